#include "platform/library_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr size_t kLineBytes = 512;

std::atomic<LibraryLogSink> g_sink{nullptr};

}  // namespace

void SetLibraryLogSink(LibraryLogSink sink) { g_sink.store(sink, std::memory_order_release); }

void LibraryLog(const char* format, ...) {
  char line[kLineBytes];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const LibraryLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr)
    sink(line);
  else
    std::fprintf(stderr, "%s\n", line);
}
