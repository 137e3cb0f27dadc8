#include "base/ServiceFrame.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <utility>

#include "base/file_helpers.h"
#include "base/service_crash_report.h"

namespace {

constexpr const char* kHomeOption = "--home";
constexpr const char* kStopPrompt = "Press a key to stop service\n";
constexpr const char* kStoppedText = "The service is stopped \n";

// The signals that stop a running program, taken through one descriptor by
// the frame's thread after they were blocked in every thread.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, signal_number);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  ~StopSignals() {
    if (fd_ >= 0) ::close(fd_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_; }
  // Takes one pending signal; true when there was one.
  bool Take() {
    signalfd_siginfo info{};
    return ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
  }

 private:
  sigset_t set_;
  int fd_ = -1;
};

// Waits for one byte of standard input (on a terminal: Enter) or a stop
// signal. The end of input, or input that cannot be read, is no key: the
// wait goes on for a signal alone. The rest of a typed line is dropped, so
// it does not reach the shell after the program ends.
void WaitForKeyOrSignal(StopSignals& signals) {
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int count = input_open ? 2 : 1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // the frame can no longer wait: stop
    }
    if ((fds[0].revents & POLLIN) != 0 && signals.Take()) return;
    if (input_open && fds[1].revents != 0) {
      char key = 0;
      if (::read(STDIN_FILENO, &key, 1) == 1) {
        if (::isatty(STDIN_FILENO) == 1) ::tcflush(STDIN_FILENO, TCIFLUSH);
        return;
      }
      input_open = false;
    }
  }
}

void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void PrintError(const char* error) {
  if (error[0] == '\0') return;
  std::fputs(error, stderr);
  if (error[std::strlen(error) - 1] != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
}

int RunConsole(ServiceProgram& program, const std::string& home, StopSignals& signals) {
  char error[kServiceErrorBytes] = {};
  if (!program.Start(home, error, sizeof error)) {
    Print(program.Texts().failed);
    PrintError(error);
    program.Stop();
    return 1;
  }
  Print(program.Texts().started);
  Print(kStopPrompt);
  WaitForKeyOrSignal(signals);
  program.Stop();
  Print(kStoppedText);
  return 0;
}

int RunService(ServiceProgram& program, const std::string& home, StopSignals& signals) {
  char error[kServiceErrorBytes] = {};
  if (!program.Start(home, error, sizeof error)) {
    Print(program.Texts().failed);
    PrintError(error);
    sd_notifyf(0, "STATUS=%s", error);
    program.Stop();
    return 1;
  }
  Print(program.Texts().started);
  sd_notify(0, "READY=1");
  while (!signals.Take()) {
    pollfd wait = {signals.fd(), POLLIN, 0};
    if (::poll(&wait, 1, -1) < 0 && errno != EINTR) break;
  }
  sd_notify(0, "STOPPING=1");
  program.Stop();
  Print(kStoppedText);
  return 0;
}

// A server keeps one descriptor per session: take all the system allows.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A new home's files are the server's own (0600): the key file among them
// holds the private network's keys. A sample appears under its name only
// whole: it is written beside it first and linked into place, so a server
// stopped while writing leaves no cut-short file that later starts would
// keep as the operator's own. A file that appeared meanwhile is kept.
bool WriteSample(const std::string& path, const SampleFile& sample) {
  const std::string partial = path + ".new" + std::to_string(::getpid());
  ::unlink(partial.c_str());
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < sample.size) {
    const ssize_t n = ::write(fd, sample.data + done, sample.size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool whole = ::fsync(fd) == 0 && ::close(fd) == 0 && done == sample.size;
  const bool placed = whole && (::link(partial.c_str(), path.c_str()) == 0 || errno == EEXIST);
  ::unlink(partial.c_str());
  return placed;
}

}  // namespace

ServiceArguments ParseServiceArguments(int argc, const char* const* argv) {
  ServiceArguments arguments;
  bool form_seen = false;
  auto refuse = [&arguments](std::string why) {
    arguments.valid = false;
    arguments.error = std::move(why);
    return arguments;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == kHomeOption) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return refuse("--home needs a folder");
      arguments.home = argv[++i];
    } else if (argument.starts_with("--home=")) {
      arguments.home = std::string(argument.substr(7));
      if (arguments.home.empty()) return refuse("--home needs a folder");
    } else if (argument == "--help" || argument == "-h") {
      arguments.help = true;
    } else if (!form_seen && (argument.starts_with('w') || argument.starts_with('W'))) {
      form_seen = true;
      arguments.console = true;
    } else {
      return refuse("unknown argument: " + std::string(argument));
    }
  }
  return arguments;
}

std::string ServiceUsage(std::string_view program) {
  const std::string name(program.substr(program.rfind('/') == std::string_view::npos ? 0 : program.rfind('/') + 1));
  return "usage: " + name + " [w] [--home DIR]\n" +
         "  w           console form: stops on Enter, Ctrl-C or SIGTERM\n"
         "              (without it, the service form: tells systemd READY, stops on SIGTERM)\n"
         "  --home DIR  the folder of its settings, keys and logs (made and filled when new;\n"
         "              default: the program's own folder)\n"
         "  --help      this text\n";
}

std::string ResolveServiceHome(const std::string& given) {
  std::string folder = given;
  if (folder.empty() && !GetProgramDirectory(folder)) return {};
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(folder, error);
  if (error) return {};
  std::string text = path.lexically_normal().string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

bool PrepareServiceHome(const std::string& home, std::span<const SampleFile> samples, std::string* why,
                        std::vector<std::string>* written) {
  if (!CreateDirectoryPath(home.c_str())) {
    if (why != nullptr) *why = "cannot make the home folder " + home;
    return false;
  }
  for (const SampleFile& sample : samples) {
    const std::string path = home + sample.name;
    if (FileExistsUtf8(path.c_str())) continue;
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (!CreateDirectoryPath(folder.c_str()) || !WriteSample(path, sample)) {
      if (why != nullptr) *why = "cannot write " + path;
      return false;
    }
    if (written != nullptr) written->push_back(sample.name);
  }
  return true;
}

int RunServiceProgram(ServiceProgram& program, int argc, const char* const* argv) {
  const ServiceArguments arguments = ParseServiceArguments(argc, argv);
  const std::string usage = ServiceUsage(argc > 0 ? argv[0] : "");
  if (!arguments.valid) {
    std::fprintf(stderr, "%s\n%s", arguments.error.c_str(), usage.c_str());
    return 2;
  }
  if (arguments.help) {
    Print(usage.c_str());
    return 0;
  }
  const std::string home = ResolveServiceHome(arguments.home);
  const std::string report_stem = home + program.Texts().crash_report_stem;
  std::string why;
  std::vector<std::string> written;
  if (home.empty()) {
    why = "cannot find the home folder";
  } else if (PrepareServiceHome(home, program.SampleFiles(), &why, &written)) {
    const std::string report_folder = report_stem.substr(0, report_stem.rfind('/') + 1);
    if (!CreateDirectoryPath(report_folder.c_str())) why = "cannot make the folder " + report_folder;
  }
  if (!why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    sd_notifyf(0, "STATUS=%s", why.c_str());
    return 1;
  }
  program.SamplesWritten(home, written);
  std::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();
  StopSignals signals;
  InstallCrashReport(program, report_stem);
  return arguments.console ? RunConsole(program, home, signals) : RunService(program, home, signals);
}
