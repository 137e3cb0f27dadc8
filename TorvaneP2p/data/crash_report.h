// The report a fatal signal leaves behind: a text file in the data folder
// named "torvanep2p-crash-YYYYMMDD-HHMMSS-<pid>[-n].txt" (UTC), with the
// signal, the time, the process and thread, and a backtrace. The file is
// always a new one: never an existing file, never through a link.
//
// WriteCrashReport runs inside a signal handler: it allocates nothing and
// calls only async-signal-safe functions (the backtrace is prepared by
// SetCrashReportFolder so that the handler does not load anything).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The folder the report goes to, with its final separator. False when it is
// too long to keep.
bool SetCrashReportFolder(const std::string& folder);

// Writes the report for `signal_number` at `now` (seconds since 1970) and
// copies its path into `path_out` (when given). False when no file could be
// created.
bool WriteCrashReport(int signal_number, int64_t now, char* path_out, size_t path_out_size);

// Installs the handler of the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT): it writes the report, then the signal ends the process as it
// would have without the handler.
void InstallCrashHandler();

// The paths of the reports in `folder` (with its final separator), newest
// first.
std::vector<std::string> CrashReportsIn(const std::string& folder);
