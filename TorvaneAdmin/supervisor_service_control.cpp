// The supervisor back end, for systems without systemd. Each service has a
// folder in the supervisor's state folder:
//   installed  the install record (program path and start mode)
//   home/      the server's home, given to it with --home
//   pid        the running server's pid, locked by the server for its life
// The server runs its console form ("w") detached in its own session. The
// lock, not the pid, tells whether it runs: a lock dies with its process, so
// a stale pid file or a reused pid never reads as running.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/close_range.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TorvaneAdmin/service_control.h"
#include "base/OwnedSocket.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallRecord = "installed";
constexpr const char* kPidFile = "pid";
constexpr const char* kHomeFolder = "home/";
constexpr const char* kConsoleOutput = "console.txt";
// How often a stop looks whether the server has ended.
constexpr auto kStopPollStep = std::chrono::milliseconds(20);

// Exit codes of the in-between child that starts the server.
constexpr int kChildStarted = 0;
constexpr int kChildAlreadyRunning = 3;
constexpr int kChildFailed = 4;

class SupervisorServiceControl : public ServiceControl {
 public:
  explicit SupervisorServiceControl(const SupervisorSetup& setup) : setup_(setup) {}

  const char* BackEndName() const override { return "supervisor"; }

  int32_t QueryServiceState(const ServiceDefinition& service) override {
    if (!fs::exists(Folder(service) + kInstallRecord)) return kServiceNotInstalled;
    return RunningPid(service) > 0 ? kServiceRunning : kServiceStopped;
  }

  ServiceCallResult InstallServiceByName(const ServiceDefinition& service, bool automatic_start) override {
    if (QueryServiceState(service) != kServiceNotInstalled) {
      return {kServiceCallWrongState, service.service_name + " is installed already"};
    }
    std::error_code error;
    fs::create_directories(Folder(service) + kHomeFolder, error);
    if (error) return {kServiceCallFailed, "Install failed: cannot make " + Folder(service) + ": " + error.message()};
    std::ofstream record(Folder(service) + kInstallRecord, std::ios::trunc);
    record << "program=" << service.program_path << "\nstart=" << (automatic_start ? "auto" : "demand") << "\n";
    if (!record.flush()) return {kServiceCallFailed, "Install failed: cannot write the install record"};
    return {kServiceCallDone, "Installed " + service.service_name + " with its home " + Folder(service) + kHomeFolder};
  }

  ServiceCallResult StartServiceByName(const ServiceDefinition& service) override {
    const int32_t state = QueryServiceState(service);
    if (state == kServiceNotInstalled) return {kServiceCallNotFound, service.service_name + " is not installed"};
    if (state == kServiceRunning) return {kServiceCallWrongState, service.service_name + " runs already"};
    return Launch(service);
  }

  ServiceCallResult StopServiceByName(const ServiceDefinition& service) override {
    if (QueryServiceState(service) == kServiceNotInstalled) {
      return {kServiceCallNotFound, service.service_name + " is not installed"};
    }
    return StopRunning(service);
  }

  ServiceCallResult UninstallServiceByName(const ServiceDefinition& service) override {
    if (QueryServiceState(service) == kServiceNotInstalled) {
      return {kServiceCallNotFound, service.service_name + " is not installed"};
    }
    ServiceCallResult stopped = StopRunning(service);
    if (stopped.code != kServiceCallDone) return stopped;
    std::error_code error;
    fs::remove(Folder(service) + kInstallRecord, error);
    if (error) return {kServiceCallFailed, "Uninstall failed: " + error.message()};
    return {kServiceCallDone, stopped.text + "\nRemoved " + service.service_name + "; its home " + Folder(service) +
                                  kHomeFolder + " is kept"};
  }

  std::string ServiceHome(const ServiceDefinition& service) const override { return Folder(service) + kHomeFolder; }

  int64_t ServiceProcessOwner(const ServiceDefinition& service) override {
    const pid_t pid = RunningPid(service);
    return pid > 0 ? ProcessOwner(pid) : -1;
  }

 private:
  std::string Folder(const ServiceDefinition& service) const {
    return setup_.state_folder + service.unit_name + "/";
  }

  // The pid of the running server, 0 when none holds the lock.
  pid_t RunningPid(const ServiceDefinition& service) const {
    OwnedSocket file(open((Folder(service) + kPidFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return 0;
    if (flock(file.get(), LOCK_SH | LOCK_NB) == 0) return 0;  // nobody holds it
    if (errno != EWOULDBLOCK) return 0;
    char text[32] = {};
    const ssize_t n = pread(file.get(), text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
  }

  ServiceCallResult StopRunning(const ServiceDefinition& service) {
    const pid_t pid = RunningPid(service);
    if (pid <= 0) return {kServiceCallDone, service.service_name + " is not running"};
    if (kill(pid, SIGTERM) != 0) {
      return {kServiceCallFailed, "Failed to stop " + service.service_name + ": " + std::strerror(errno)};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(setup_.stop_wait_ms);
    while (RunningPid(service) > 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return {kServiceCallFailed, service.service_name + " (pid " + std::to_string(pid) + ") did not stop within " +
                                        std::to_string(setup_.stop_wait_ms / 1000) + " s"};
      }
      std::this_thread::sleep_for(kStopPollStep);
    }
    return {kServiceCallDone, "Stopped " + service.service_name + " (pid " + std::to_string(pid) + ")"};
  }

  ServiceCallResult Launch(const ServiceDefinition& service) {
    // Everything the children need is made before the fork: after it only
    // async-signal-safe calls are allowed (the tool has other threads).
    const std::string folder = Folder(service);
    const std::string pid_path = folder + kPidFile;
    const std::string output_path = folder + kConsoleOutput;
    const std::string home = folder + kHomeFolder;
    std::vector<std::string> args = {service.program_path, "w", "--home", home};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int report[2];  // the grandchild's exec error; closed by a good exec
    if (pipe2(report, O_CLOEXEC) != 0) return {kServiceCallFailed, std::string("pipe: ") + std::strerror(errno)};
    OwnedSocket report_read(report[0]);
    OwnedSocket report_write(report[1]);

    const pid_t child = fork();
    if (child < 0) return {kServiceCallFailed, std::string("fork: ") + std::strerror(errno)};
    if (child == 0) RunStarterChild(pid_path.c_str(), output_path.c_str(), argv.data(), report[1]);
    report_write.Reset();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int exec_error = 0;
    const ssize_t n = read(report_read.get(), &exec_error, sizeof exec_error);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kChildFailed;
    if (code == kChildAlreadyRunning) return {kServiceCallWrongState, service.service_name + " runs already"};
    if (code != kChildStarted) return {kServiceCallFailed, "Failed to start " + service.service_name};
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
      return {kServiceCallFailed, "Failed to start " + service.program_path + ": " + std::strerror(exec_error)};
    }
    return {kServiceCallDone, "Started " + service.service_name + " (pid " + std::to_string(RunningPid(service)) +
                                  ") with its home " + home};
  }

  // The in-between child: a new session, the pid file locked, then the
  // server forked off and this child gone, so the server belongs to no one's
  // process group and is never the tool's zombie. The lock lives on in the
  // server through the shared open file.
  [[noreturn]] static void RunStarterChild(const char* pid_path, const char* output_path,
                                           char* const* argv, int report_fd) {
    setsid();
    const int pid_fd = open(pid_path, O_RDWR | O_CREAT, 0644);
    if (pid_fd < 0) _exit(kChildFailed);
    if (flock(pid_fd, LOCK_EX | LOCK_NB) != 0) _exit(errno == EWOULDBLOCK ? kChildAlreadyRunning : kChildFailed);
    const pid_t server = fork();
    if (server < 0) _exit(kChildFailed);
    if (server == 0) ExecServer(output_path, argv, pid_fd, report_fd);
    char text[24];
    const int length = FormatPid(server, text);
    if (ftruncate(pid_fd, 0) != 0 || pwrite(pid_fd, text, static_cast<size_t>(length), 0) != length) {
      kill(server, SIGTERM);
      _exit(kChildFailed);
    }
    _exit(kChildStarted);
  }

  [[noreturn]] static void ExecServer(const char* output_path, char* const* argv, int pid_fd, int report_fd) {
    // The server keeps the locked pid file and nothing else of the tool's.
    if (pid_fd > 3) close_range(3, static_cast<unsigned>(pid_fd) - 1, CLOSE_RANGE_CLOEXEC);
    close_range(static_cast<unsigned>(pid_fd) + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(output_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    // Signals the tool blocks or ignores must not stay so in the server.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_DFL);
    execv(argv[0], argv);
    const int error = errno;
    // Let the lock go before telling the tool, so that it reads "stopped".
    close(pid_fd);
    if (write(report_fd, &error, sizeof error) < 0) {
    }
    _exit(127);
  }

  // Writes `pid` in decimal with a newline; async-signal-safe.
  static int FormatPid(pid_t pid, char* text) {
    char digits[16];
    int count = 0;
    unsigned long value = static_cast<unsigned long>(pid);
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && count < 16);
    int length = 0;
    while (count > 0) text[length++] = digits[--count];
    text[length++] = '\n';
    return length;
  }

  SupervisorSetup setup_;
};

}  // namespace

std::unique_ptr<ServiceControl> MakeSupervisorServiceControl(const SupervisorSetup& setup) {
  return std::make_unique<SupervisorServiceControl>(setup);
}
