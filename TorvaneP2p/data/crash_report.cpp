#include "TorvaneP2p/data/crash_report.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/paths.h"

namespace {

constexpr size_t kFolderBytes = 1024;
constexpr size_t kPathBytes = kFolderBytes + 96;
constexpr int kMaxFrames = 64;
constexpr int kMaxNameTries = 100;
constexpr char kReportPrefix[] = "torvanep2p-crash-";
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The handler runs here, so that an overflowed stack still leaves a report.
alignas(16) char g_signal_stack[64 * 1024];

// Written once before any handler is installed, read by the handler.
char g_folder[kFolderBytes] = "";

// A fixed-size text built without allocation.
class FixedText {
 public:
  FixedText(char* buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }
  FixedText& Add(const char* text) {
    while (*text != '\0' && length_ + 1 < size_) buffer_[length_++] = *text++;
    buffer_[length_] = '\0';
    return *this;
  }
  FixedText& Number(uint64_t value, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || n < min_digits);
    char reversed[24];
    for (int i = 0; i < n; ++i) reversed[i] = digits[n - 1 - i];
    reversed[n] = '\0';
    return Add(reversed);
  }
  size_t Length() const { return length_; }
  const char* Text() const { return buffer_; }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
};

struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970 to a date of the proleptic Gregorian calendar.
CivilTime ToCivil(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t mp = (5 * day_of_year + 2) / 153;
  CivilTime t{};
  t.day = static_cast<unsigned>(day_of_year - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  t.year = year_of_era + era * 400 + (t.month <= 2 ? 1 : 0);
  t.hour = static_cast<unsigned>(rest / 3600);
  t.minute = static_cast<unsigned>(rest / 60 % 60);
  t.second = static_cast<unsigned>(rest % 60);
  return t;
}

const char* SignalName(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    default: return "signal";
  }
}

void WriteText(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

int CreateReportFile(const CivilTime& t, char* path, size_t path_size) {
  for (int attempt = 0; attempt < kMaxNameTries; ++attempt) {
    FixedText name(path, path_size);
    name.Add(g_folder).Add(kReportPrefix).Number(static_cast<uint64_t>(t.year), 4).Number(t.month, 2);
    name.Number(t.day, 2).Add("-").Number(t.hour, 2).Number(t.minute, 2).Number(t.second, 2).Add("-");
    name.Number(static_cast<uint64_t>(::getpid()));
    if (attempt > 0) name.Add("-").Number(static_cast<uint64_t>(attempt));
    name.Add(".txt");
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void OnFatalSignal(int signal_number) {
  const int saved_errno = errno;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  WriteCrashReport(signal_number, static_cast<int64_t>(now.tv_sec), nullptr, 0);
  // The handler was reset on entry: the signal, blocked until this returns,
  // then ends the process with its default action (a fault raised by an
  // instruction raises it again on return as well).
  ::raise(signal_number);
  errno = saved_errno;
}

}  // namespace

bool SetCrashReportFolder(const std::string& folder) {
  const std::string native = ToNativePath(folder);
  if (native.size() + 1 > kFolderBytes) return false;
  std::memcpy(g_folder, native.c_str(), native.size() + 1);
  // The first backtrace loads the unwinder, which allocates: done here, not
  // in the handler.
  void* frames[1];
  ::backtrace(frames, 1);
  return true;
}

bool WriteCrashReport(int signal_number, int64_t now, char* path_out, size_t path_out_size) {
  if (g_folder[0] == '\0') return false;
  const CivilTime t = ToCivil(now);
  char path[kPathBytes];
  const int fd = CreateReportFile(t, path, sizeof path);
  if (fd < 0) return false;
  char line[256];
  FixedText head(line, sizeof line);
  head.Add("Torvanep2p ended on ").Add(SignalName(signal_number)).Add(" (").Number(static_cast<uint64_t>(signal_number));
  head.Add(")\nTime (UTC): ").Number(static_cast<uint64_t>(t.year), 4).Add("-").Number(t.month, 2).Add("-");
  head.Number(t.day, 2).Add(" ").Number(t.hour, 2).Add(":").Number(t.minute, 2).Add(":").Number(t.second, 2);
  head.Add("\nProcess: ").Number(static_cast<uint64_t>(::getpid()));
  head.Add("\nThread: ").Number(static_cast<uint64_t>(::syscall(SYS_gettid))).Add("\nBacktrace:\n");
  WriteText(fd, head.Text(), head.Length());
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, count, fd);
  ::fsync(fd);
  ::close(fd);
  if (path_out != nullptr && path_out_size > 0) {
    FixedText out(path_out, path_out_size);
    out.Add(path);
  }
  return true;
}

void InstallCrashHandler() {
  stack_t alternate {};
  alternate.ss_sp = g_signal_stack;
  alternate.ss_size = sizeof g_signal_stack;
  ::sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  for (int signal_number : kFatalSignals) ::sigaction(signal_number, &action, nullptr);
}

std::vector<std::string> CrashReportsIn(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  std::error_code error;
  for (fs::directory_iterator it(ToNativePath(folder), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kReportPrefix) || !name.ends_with(".txt") || !it->is_regular_file(error)) continue;
    found.emplace_back(it->last_write_time(error), it->path().string());
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> paths;
  for (auto& [time, path] : found) paths.push_back(std::move(path));
  return paths;
}
