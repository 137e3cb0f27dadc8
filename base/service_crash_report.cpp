#include "base/service_crash_report.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/ServiceFrame.h"
#include "base/time_text.h"
#include "platform/clock.h"
#include "platform/memory_status.h"

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kPathBytes = 4096;
constexpr size_t kLineBytes = 512;
constexpr size_t kThreadStateBytes = 64 * 1024;
constexpr int kBacktraceFrames = 64;
constexpr size_t kAltStackBytes = 64 * 1024;

// Everything the handler touches is made before any fault can happen.
struct CrashState {
  const ServiceProgram* program = nullptr;
  char stem[kPathBytes] = {};
  char thread_states[kThreadStateBytes] = {};
  char alt_stack[kAltStackBytes] = {};
};
CrashState g_crash;

// The stem and "-YYYYMMDD-HHMMSS.txt"; false when it does not fit.
bool FormatReportPath(char* out, size_t size, const char* stem, int64_t time) {
  const std::time_t when = static_cast<std::time_t>(time);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) local = std::tm{};
  const int n = std::snprintf(out, size, "%s-%04d%02d%02d-%02d%02d%02d.txt", stem, local.tm_year + 1900,
                              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n > 0 && static_cast<size_t>(n) < size;
}

void WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void WriteText(int fd, const char* text) { WriteAll(fd, text, std::strlen(text)); }

// One record: the time text, " : " and the line.
void WriteRecord(int fd, const char* line) {
  char stamp[kTimeTextBytes];
  FormatCurrentTimeText(stamp, sizeof stamp, false, ' ');
  WriteText(fd, stamp);
  WriteText(fd, " : ");
  WriteText(fd, line);
}

void WriteReport(int fd, int signal_number, const siginfo_t* info, int saved_errno) {
  char line[kLineBytes];
  std::snprintf(line, sizeof line, "%s: time=%lld , tick=%u ,Lasterror=%u\n", g_crash.program->Texts().crash_title,
                static_cast<long long>(GetTimeOfDay()), GetTickCount(), static_cast<unsigned>(saved_errno));
  WriteRecord(fd, line);
  const char* name = sigabbrev_np(signal_number);
  std::snprintf(line, sizeof line, "Signal SIG%s (%d), code %d, address %p\n", name != nullptr ? name : "?",
                signal_number, info != nullptr ? info->si_code : 0, info != nullptr ? info->si_addr : nullptr);
  WriteRecord(fd, line);
  MemoryStatus memory;
  GetMemoryStatus(&memory);
  std::snprintf(line, sizeof line, "Current physical memory size:%llu:%llu\n",
                static_cast<unsigned long long>(memory.physical_free),
                static_cast<unsigned long long>(memory.physical_total));
  WriteRecord(fd, line);
  std::snprintf(line, sizeof line, "Current virtual memory size::%llu:%llu\n",
                static_cast<unsigned long long>(memory.virtual_free),
                static_cast<unsigned long long>(memory.virtual_total));
  WriteRecord(fd, line);
  g_crash.thread_states[0] = '\0';
  g_crash.program->DumpThreadStates(g_crash.thread_states, sizeof g_crash.thread_states);
  WriteText(fd, g_crash.thread_states);
  WriteText(fd, "Backtrace:\n");
  void* frames[kBacktraceFrames];
  backtrace_symbols_fd(frames, backtrace(frames, kBacktraceFrames), fd);
}

void OnFatalSignal(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  char path[kPathBytes];
  if (g_crash.program != nullptr && FormatReportPath(path, sizeof path, g_crash.stem, GetTimeOfDay())) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      WriteReport(fd, signal_number, info, saved_errno);
      ::fsync(fd);
      ::close(fd);
    }
  }
  // The handler was reset to the default on entry (SA_RESETHAND); the signal
  // stays blocked until the handler returns, and is then delivered again with
  // its default action, whether it came from a fault or from kill().
  ::raise(signal_number);
}

}  // namespace

std::string CrashReportPath(const std::string& report_stem, int64_t time) {
  char path[kPathBytes];
  return FormatReportPath(path, sizeof path, report_stem.c_str(), time) ? std::string(path) : std::string();
}

void InstallCrashReport(const ServiceProgram& program, const std::string& report_stem) {
  g_crash.program = &program;
  std::snprintf(g_crash.stem, sizeof g_crash.stem, "%s", report_stem.c_str());
  // backtrace loads its unwinder on first use, which allocates: do it now.
  void* frames[4];
  backtrace(frames, 4);
  stack_t stack{};
  stack.ss_sp = g_crash.alt_stack;
  stack.ss_size = sizeof g_crash.alt_stack;
  sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
}
