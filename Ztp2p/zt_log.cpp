#include "Ztp2p/zt_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace ztp2p {

namespace {

constexpr size_t kLogTextBytes = 1024;

// Guards the sink and its context; taken by the host's thread that sets the
// sink and by every library thread that logs.
std::mutex g_sink_mutex;
ZtLogSink g_sink = nullptr;
void* g_context = nullptr;

}  // namespace

void SetZtLogSink(ZtLogSink sink, void* context) {
  std::lock_guard<std::mutex> guard(g_sink_mutex);
  g_sink = sink;
  g_context = context;
}

void ZtLog(const char* format, ...) {
  char text[kLogTextBytes];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  if (n < 0) return;
  std::lock_guard<std::mutex> guard(g_sink_mutex);
  if (g_sink)
    g_sink(g_context, text);
  else
    std::fputs(text, stderr);
}

}  // namespace ztp2p
