#include "Nimbsvr/nimb_log.h"

#include <cstdarg>
#include <cstdio>

#include "base/program_log.h"

namespace {

constexpr size_t kLogLineBytes = 2048;

}  // namespace

std::atomic<int32_t>& NimbLogLevel() {
  static std::atomic<int32_t> level{0};
  return level;
}

void NimbLog(int32_t level, const char* format, ...) {
  if (NimbLogLevel().load(std::memory_order_relaxed) < level) return;
  char line[kLogLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LockedWriteLogString(line);
}
