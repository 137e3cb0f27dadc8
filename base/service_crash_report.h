// The fatal-signal report of the server programs (see ServiceFrame.h). The
// handler runs on its own stack for the thread that installed it, writes with
// plain system calls into buffers prepared at install time, and then lets the
// signal's default action run.
#pragma once

#include <cstdint>
#include <string>

class ServiceProgram;

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. The
// report goes to `report_stem` followed by "-YYYYMMDD-HHMMSS.txt" (local
// time). The program must outlive the process's last fatal signal.
void InstallCrashReport(const ServiceProgram& program, const std::string& report_stem);

// The report's file name for the time `time` (seconds since 1970).
std::string CrashReportPath(const std::string& report_stem, int64_t time);
