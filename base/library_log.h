// Where the libraries' own notices go (a thread that missed its stop
// deadline, a wait that gave up): one line a notice, in the system's
// "Warning: " / "Error: " form. The host may set a sink (its log file or log
// list); until it does, notices go to standard error. Any thread may log.
#pragma once

using LibraryLogSink = void (*)(const char* line);

// Null restores the default.
void SetLibraryLogSink(LibraryLogSink sink);
void LibraryLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
