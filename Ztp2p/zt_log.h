// The transfer library's own log: texts about what went wrong inside it (a
// thread that did not begin or end in time, the file manager's debug
// output). They go to the sink the host set, else to standard error. Each
// text ends in a line end.
#pragma once

namespace ztp2p {

// Receives one text; called from any of the library's threads, one call at
// a time.
using ZtLogSink = void (*)(void* context, const char* text);

// Sets the process's sink; null goes back to standard error.
void SetZtLogSink(ZtLogSink sink, void* context);

void ZtLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ztp2p
