// Where the libraries' own notices go (a thread that missed its stop
// deadline, a wait that gave up, a refused peer): one line a notice, in the
// system's "Warning: " / "Error: " form. The host may set a sink (its log
// file or log list); until it does, notices go to standard error. Any thread
// may log. The sink lives in the platform library, one per process, so a
// notice raised inside the overlay core's or the transfer library's shared
// library reaches the sink the program set.
#pragma once

using LibraryLogSink = void (*)(const char* line);

// Null restores the default.
void SetLibraryLogSink(LibraryLogSink sink);
void LibraryLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
