// The supervisor back end, for systems without systemd. Each service has a
// folder in the supervisor's state folder:
//   installed     the install record (name, program path and start mode)
//   wanted        there while the service should run: made by Start (and by
//                 the supervisor the login starts, for automatic services),
//                 removed by Stop and Remove before they end the server
//   control.lock  held by each call and by the supervisor while it acts, so
//                 that a restart never crosses a Stop
//   home/         the server's home, given to it with --home
//   pid           the running server's pid, locked by the server for its life
//   start-failure why the last start failed or the supervisor gave up on the
//                 server; removed by the next good start
// The server runs its console form ("w") detached in its own session. The
// lock, not the pid, tells whether it runs: a lock dies with its process, so
// a stale pid file or a reused pid never reads as running.
//
// The state folder itself holds the supervisor's lock and its log.
//
// A server's output holds the passwords it made for a new home, and the log
// and the start failures quote it: the state folder and each service's
// folder are the operator's alone (0700), and so is every file the tool
// makes there (0600). Files and folders an earlier version left open are
// closed at the next start.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/close_range.h>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/OwnedFile.h"
#include "TorvaneAdmin/service_control.h"
#include "base/KX_IniRW.h"
#include "base/OwnedSocket.h"
#include "base/file_helpers.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kInstallRecord = "installed";
constexpr const char* kPidFile = "pid";
constexpr const char* kHomeFolder = "home/";
constexpr const char* kConsoleOutput = "console.txt";
constexpr const char* kWantedMark = "wanted";
constexpr const char* kControlLock = "control.lock";
constexpr const char* kStartFailure = "start-failure";
constexpr const char* kSupervisorLock = "supervisor.lock";
constexpr const char* kSampleSettings = "sample-settings.new";
// How often a stop looks whether the server has ended.
constexpr auto kStopPollStep = std::chrono::milliseconds(20);
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;

// Exit codes of the in-between child that starts the server.
constexpr int kChildStarted = 0;
constexpr int kChildAlreadyRunning = 3;
constexpr int kChildFailed = 4;

using Clock = std::chrono::steady_clock;

// An exclusive lock on a lock file in `folder`, held for the object's life.
class ControlLock {
 public:
  ControlLock(const std::string& folder, bool wait, const char* name = kControlLock)
      : file_(open((folder + name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFile)) {
    if (!file_.valid()) return;
    while (!(held_ = flock(file_.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) && errno == EINTR) {
    }
  }
  bool held() const { return held_; }

 private:
  OwnedFile file_;
  bool held_ = false;
};

// Writes `text` into the file `path` (replaced, or appended to with
// `append`), the operator's alone.
bool WritePrivateFile(const std::string& path, const std::string& text, bool append = false) {
  const OwnedFile file(
      open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), kPrivateFile));
  return file.valid() && write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Makes `folder` and its files `names` (those there) the operator's alone.
// A folder shared with others (another owner's, or one anybody may write
// to, as /tmp) given as the state folder is left as it is.
void MakePrivate(const std::string& folder, std::initializer_list<const char*> names) {
  std::error_code error;
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & S_ISVTX)) {
    return;
  }
  fs::permissions(folder, static_cast<fs::perms>(kPrivateFolder), error);
  for (const char* name : names) {
    const fs::path path = folder + name;
    if (fs::symlink_status(path, error).type() != fs::file_type::regular) continue;
    fs::permissions(path, static_cast<fs::perms>(kPrivateFile), error);
  }
}

// The install record's "key=value" lines.
std::map<std::string, std::string> ReadRecord(const std::string& path) {
  std::map<std::string, std::string> record;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return record;
}

// A word of a desktop entry's Exec line, quoted as the entry format asks.
std::string ExecWord(const std::string& word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

long long MillisecondsSince(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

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
    MakePrivate(&service);
    // Nothing was started since: a failure of an earlier install is gone.
    KeepStartFailure(service, "");
    if (!WritePrivateFile(Folder(service) + kInstallRecord,
                          "name=" + service.service_name + "\nprogram=" + service.program_path +
                              "\nstart=" + (automatic_start ? "auto" : "demand") + "\n")) {
      return {kServiceCallFailed, "Install failed: cannot write the install record"};
    }
    std::string text = "Installed " + service.service_name + " (program " + service.program_path + ") with its home " +
                       Folder(service) + kHomeFolder;
    Log(text);
    const std::string port = ChooseUserPort(service);
    if (!port.empty()) {
      Log(port);
      text += "\n" + port;
    }
    if (automatic_start) text += "\n" + WriteAutostartEntry();
    return {kServiceCallDone, text};
  }

  ServiceCallResult StartServiceByName(const ServiceDefinition& service) override {
    const int32_t state = QueryServiceState(service);
    if (state == kServiceNotInstalled) return {kServiceCallNotFound, service.service_name + " is not installed"};
    if (state == kServiceRunning) return {kServiceCallWrongState, service.service_name + " runs already"};
    ServiceCallResult result;
    {
      ControlLock lock(Folder(service), true);
      const uintmax_t console_offset = ConsoleSize(service);
      result = Launch(service);
      if (result.code == kServiceCallDone) result = AwaitStart(service, console_offset, std::move(result));
      // A program that cannot start is not tried again and again.
      MarkWanted(service, result.code == kServiceCallDone);
      KeepStartFailure(service, result.code == kServiceCallDone ? "" : result.text);
    }
    Log(result.text);
    if (result.code == kServiceCallDone) result.text += StartSupervisor();
    return result;
  }

  ServiceCallResult StopServiceByName(const ServiceDefinition& service) override {
    if (QueryServiceState(service) == kServiceNotInstalled) {
      return {kServiceCallNotFound, service.service_name + " is not installed"};
    }
    ControlLock lock(Folder(service), true);
    MarkWanted(service, false);
    KeepStartFailure(service, "");  // the operator has taken over
    return Logged(StopRunning(service));
  }

  ServiceCallResult UninstallServiceByName(const ServiceDefinition& service) override {
    if (QueryServiceState(service) == kServiceNotInstalled) {
      return {kServiceCallNotFound, service.service_name + " is not installed"};
    }
    ControlLock lock(Folder(service), true);
    MarkWanted(service, false);
    ServiceCallResult stopped = Logged(StopRunning(service));
    if (stopped.code != kServiceCallDone) return stopped;
    std::error_code error;
    fs::remove(Folder(service) + kInstallRecord, error);
    if (error) return {kServiceCallFailed, "Uninstall failed: " + error.message()};
    KeepStartFailure(service, "");
    Log("Removed " + service.service_name);
    std::string text =
        stopped.text + "\nRemoved " + service.service_name + "; its home " + Folder(service) + kHomeFolder + " is kept";
    if (!AnyAutomaticService()) text += RemoveAutostartEntry();
    return {kServiceCallDone, text};
  }

  std::string ServiceHome(const ServiceDefinition& service) const override { return Folder(service) + kHomeFolder; }

  std::string LastStartFailure(const ServiceDefinition& service) const override {
    std::ifstream in(Folder(service) + kStartFailure);
    std::string line;
    std::getline(in, line);
    return line;
  }

  int64_t ServiceProcessOwner(const ServiceDefinition& service) override {
    const pid_t pid = RunningPid(service);
    return pid > 0 ? ProcessOwner(pid) : -1;
  }

  int Supervise(const std::atomic<bool>& stop) {
    std::error_code error;
    fs::create_directories(setup_.state_folder, error);
    MakePrivate(nullptr);
    auto lock = std::make_unique<ControlLock>(setup_.state_folder, false, kSupervisorLock);
    if (!lock->held()) return error ? 2 : 1;
    Log(FormatSupervisorStart());
    // Automatic services start with the operator's session, when the login
    // runs the supervisor; one run by Start watches what is wanted only, so
    // that a server stopped or given up stays so.
    for (const ServiceDefinition& service : InstalledServices()) {
      if (!setup_.session_start) break;
      if (ReadRecord(Folder(service) + kInstallRecord)["start"] != "auto") continue;
      ControlLock control(Folder(service), true);
      MarkWanted(service, true);
    }
    std::map<std::string, Watch> watches;
    while (!stop.load()) {
      bool any_wanted = false;
      for (const ServiceDefinition& service : InstalledServices()) {
        any_wanted |= WatchOnce(service, &watches[service.unit_name]);
      }
      if (!any_wanted) {
        // Let go, then look once more: a Start that came in between either
        // saw this supervisor's lock (and its mark is seen now) or runs a
        // supervisor of its own.
        lock.reset();
        if (!AnyWanted()) break;
        lock = std::make_unique<ControlLock>(setup_.state_folder, false, kSupervisorLock);
        if (!lock->held()) return 0;
      }
      for (int waited = 0; waited < setup_.watch_step_ms && !stop.load(); waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    Log(stop.load() ? "Supervisor ends as asked; the services keep running"
                    : "Supervisor ends: no service is left to watch");
    return 0;
  }

 private:
  // What the supervisor knows of one service between its looks.
  struct Watch {
    bool running = false;
    pid_t pid = 0;
    Clock::time_point since;
    Clock::time_point next_start;
    int delay_ms = -1;  // the next wait after an end; -1 before the first look
    int quick_ends = 0;  // ends soon after a start, one after the other
    uintmax_t console_offset = 0;  // where the console output of the last start began
  };

  std::string Folder(const ServiceDefinition& service) const {
    return setup_.state_folder + service.unit_name + "/";
  }

  // The state folder and the service's folder with the files the tool and
  // the server's output make there, as earlier versions may have left them.
  void MakePrivate(const ServiceDefinition* service) const {
    ::MakePrivate(setup_.state_folder, {kSupervisorLock, kSupervisorLogFile});
    if (service == nullptr) return;
    ::MakePrivate(Folder(*service), {kInstallRecord, kPidFile, kConsoleOutput, kWantedMark, kControlLock,
                                     kStartFailure, kSampleSettings});
  }

  std::string FormatSupervisorStart() const {
    return "Supervisor started (pid " + std::to_string(getpid()) + ") over " + setup_.state_folder;
  }

  // Appends to the log; a text of several lines is written as one entry.
  void Log(std::string line) const {
    std::replace(line.begin(), line.end(), '\n', ' ');
    WritePrivateFile(setup_.state_folder + kSupervisorLogFile, LocalTimeText() + "  " + line + "\n", true);
  }

  ServiceCallResult Logged(ServiceCallResult result) const {
    Log(result.text);
    return result;
  }

  // A new home for a user who cannot bind the server's sample port gets the
  // sample settings with the server's user port; a home that has its
  // settings keeps them. What was done, for the operator; empty for nothing.
  std::string ChooseUserPort(const ServiceDefinition& service) const {
    const ServiceDefinition::SamplePort& port = service.port;
    if (port.key.empty() || port.section.empty() || port.user_port == 0) return "";
    const std::string path = ServiceHome(service) + port.settings_file;
    std::error_code error;
    if (fs::exists(path, error)) return "";
    // The sample is read and changed beside the home, then moved where the
    // server finds it.
    const std::string sample_path = Folder(service) + kSampleSettings;
    fs::remove(sample_path, error);
    if (!WritePrivateFile(sample_path, port.sample_settings)) {
      return "Failed to write " + sample_path + " with a port this user can bind: " + std::strerror(errno);
    }
    KX_IniRW settings;
    settings.Open(sample_path.c_str());
    const int32_t sample_port = settings.GetInt(port.section.c_str(), port.key.c_str());
    if (sample_port <= 0 || sample_port > 65535 || MayBind(static_cast<uint16_t>(sample_port), port.stream)) {
      settings.Open(nullptr);
      fs::remove(sample_path, error);
      return "";
    }
    const bool written = settings.WriteInt(port.section.c_str(), port.key.c_str(), port.user_port) && settings.Save();
    settings.Open(nullptr);
    std::error_code folder_error;
    if (written) fs::create_directories(fs::path(path).parent_path(), folder_error);
    if (!written || folder_error || !RenameFileUtf8(sample_path.c_str(), path.c_str())) {
      const std::string why = folder_error ? folder_error.message() : std::strerror(errno);
      fs::remove(sample_path, error);
      return "Failed to write " + path + " with a port this user can bind: " + why;
    }
    return "This user cannot bind " + service.service_name + "'s port " + std::to_string(sample_port) +
           ", so its new home uses port " + std::to_string(port.user_port) + " (" + port.key + " in " + path +
           "); " + port.who_names_it;
  }

  bool MayBind(uint16_t port, bool stream) const {
    if (setup_.may_bind_port) return setup_.may_bind_port(port, stream);
    const OwnedSocket probe(socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
    if (!probe.valid()) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only a refusal for want of the right tells; a port in use is a
    // matter for the server's start.
    return bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno != EACCES;
  }

  // Keeps `text` (one line) as the reason of the last failed start; empty
  // removes it.
  void KeepStartFailure(const ServiceDefinition& service, std::string text) const {
    const std::string path = Folder(service) + kStartFailure;
    std::error_code error;
    if (text.empty()) {
      fs::remove(path, error);
      return;
    }
    std::replace(text.begin(), text.end(), '\n', ' ');
    WritePrivateFile(path, text + "\n");
  }

  uintmax_t ConsoleSize(const ServiceDefinition& service) const {
    std::error_code error;
    const uintmax_t size = fs::file_size(Folder(service) + kConsoleOutput, error);
    return error ? 0 : size;
  }

  // What the server wrote to its console from `offset` on.
  std::string ConsoleSince(const ServiceDefinition& service, uintmax_t offset) const {
    std::ifstream in(Folder(service) + kConsoleOutput, std::ios::binary);
    if (!in.seekg(static_cast<std::streamoff>(offset))) return "";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Why a server ended, from what it wrote: its first error line (the later
  // ones follow from it), else its last line.
  static std::string EndReason(const std::string& output) {
    std::string last, first_error;
    size_t start = 0;
    while (start < output.size()) {
      size_t end = output.find('\n', start);
      if (end == std::string::npos) end = output.size();
      std::string line = output.substr(start, end - start);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) last = line;
      if (first_error.empty() && line.rfind("Error", 0) == 0) first_error = line;
      start = end + 1;
    }
    if (!first_error.empty()) return first_error;
    return last.empty() ? "it wrote nothing" : last;
  }

  // After a good launch: waits for the server to write its started line
  // while its output still moves (a start may take a while: the node tries
  // its router first). A server that ends before failed to start, with its
  // own reason; one that falls silent without the line is still starting.
  ServiceCallResult AwaitStart(const ServiceDefinition& service, uintmax_t console_offset,
                               ServiceCallResult launched) const {
    const auto longest = Clock::now() + std::chrono::milliseconds(setup_.start_check_longest_ms);
    auto quiet_until = Clock::now() + std::chrono::milliseconds(setup_.start_check_ms);
    size_t seen = 0;
    while (true) {
      const bool ended = RunningPid(service) <= 0;
      const std::string output = ConsoleSince(service, console_offset);
      if (ended) {
        return {kServiceCallFailed,
                service.service_name + " ended during its start: " + EndReason(output) + " (its output is in " +
                    Folder(service) + kConsoleOutput + ")"};
      }
      if (output.size() != seen) {
        seen = output.size();
        quiet_until = Clock::now() + std::chrono::milliseconds(setup_.start_check_ms);
      }
      const bool started = !service.started_line.empty() && output.find(service.started_line) != std::string::npos;
      const bool waited = Clock::now() >= quiet_until || Clock::now() >= longest;
      if (started || waited) {
        if (!started) {
          launched.text += "\n" + service.service_name + " is still starting: it has not said yet that it is at " +
                           "work; the service tab shows it once it is (its output is in " + Folder(service) +
                           kConsoleOutput + ")";
        }
        // A new home's passwords are shown once, on the server's console
        // only; the operator is told where, not what.
        if (!service.password_line.empty() && output.find(service.password_line) != std::string::npos) {
          launched.text += "\nThe passwords made for its new home were written once to " + Folder(service) +
                           kConsoleOutput + ": read them there";
        }
        return launched;
      }
      std::this_thread::sleep_for(kStopPollStep);
    }
  }

  // The installed services, as their records name them.
  std::vector<ServiceDefinition> InstalledServices() const {
    std::vector<ServiceDefinition> services;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(setup_.state_folder, error)) {
      const std::string folder = entry.path().string() + "/";
      if (!fs::exists(folder + kInstallRecord, error)) continue;
      std::map<std::string, std::string> record = ReadRecord(folder + kInstallRecord);
      ServiceDefinition service;
      service.unit_name = entry.path().filename().string();
      service.service_name = record["name"].empty() ? service.unit_name : record["name"];
      service.program_path = record["program"];
      services.push_back(std::move(service));
    }
    std::sort(services.begin(), services.end(),
              [](const ServiceDefinition& a, const ServiceDefinition& b) { return a.unit_name < b.unit_name; });
    return services;
  }

  bool AnyWanted() const {
    std::error_code error;
    for (const ServiceDefinition& service : InstalledServices()) {
      if (fs::exists(Folder(service) + kWantedMark, error)) return true;
    }
    return false;
  }

  bool AnyAutomaticService() const {
    for (const ServiceDefinition& service : InstalledServices()) {
      if (ReadRecord(Folder(service) + kInstallRecord)["start"] == "auto") return true;
    }
    return false;
  }

  void MarkWanted(const ServiceDefinition& service, bool wanted) const {
    const std::string mark = Folder(service) + kWantedMark;
    std::error_code error;
    if (!wanted) {
      fs::remove(mark, error);
      return;
    }
    WritePrivateFile(mark, "");
  }

  // One look at one service; true while it should run.
  bool WatchOnce(const ServiceDefinition& service, Watch* watch) {
    ControlLock control(Folder(service), false);
    if (!control.held()) return true;  // a call of the tool is at work on it
    if (watch->delay_ms < 0) watch->delay_ms = setup_.first_restart_delay_ms;
    const pid_t pid = RunningPid(service);
    if (pid > 0) {
      if (!watch->running || watch->pid != pid) {
        watch->running = true;
        watch->pid = pid;
        watch->since = Clock::now();
      }
      std::error_code error;
      return fs::exists(Folder(service) + kWantedMark, error);
    }
    std::error_code error;
    const bool wanted = fs::exists(Folder(service) + kWantedMark, error);
    if (watch->running) {
      watch->running = false;
      const long long ran_ms = MillisecondsSince(watch->since);
      const std::string who = service.service_name + " (pid " + std::to_string(watch->pid) + ")";
      if (wanted) {
        if (ran_ms >= setup_.settled_ms) watch->delay_ms = setup_.first_restart_delay_ms;
        watch->quick_ends = ran_ms < setup_.quick_end_ms ? watch->quick_ends + 1 : 0;
        const std::string reason = EndReason(ConsoleSince(service, watch->console_offset));
        if (watch->quick_ends >= setup_.quick_ends_to_give_up) {
          MarkWanted(service, false);
          const std::string text = who + " ended " + std::to_string(watch->quick_ends) + " times in a row within " +
                                   std::to_string(setup_.quick_end_ms / 1000) +
                                   " s of its start; it is left stopped: " + reason;
          KeepStartFailure(service, text);
          Log(text);
          *watch = Watch{};
          return false;
        }
        Log(who + " ended without being stopped after " + std::to_string(ran_ms / 1000) + " s; it starts again in " +
            std::to_string(watch->delay_ms) + " ms; from its output: " + reason);
        watch->next_start = Clock::now() + std::chrono::milliseconds(watch->delay_ms);
        watch->delay_ms = std::min(watch->delay_ms * 2, setup_.longest_restart_delay_ms);
      } else {
        Log(who + " was stopped; it is not started again");
      }
    }
    if (!wanted) return false;
    if (Clock::now() < watch->next_start) return true;
    pid_t started = 0;
    watch->console_offset = ConsoleSize(service);
    ServiceCallResult result = Launch(service, &started);
    if (result.code == kServiceCallDone) {
      Log(result.text);
      // A start that went well makes an earlier failure old news, as the
      // tool's own Start does: the tab would show it, with its old pid,
      // whenever the server is next found stopped.
      KeepStartFailure(service, "");
      watch->running = true;
      watch->pid = started;
      watch->since = Clock::now();
    } else if (result.code != kServiceCallWrongState) {
      Log(result.text + "; next try in " + std::to_string(watch->delay_ms) + " ms");
      watch->next_start = Clock::now() + std::chrono::milliseconds(watch->delay_ms);
      watch->delay_ms = std::min(watch->delay_ms * 2, setup_.longest_restart_delay_ms);
    }
    return true;
  }

  // Runs the supervisor detached when none runs over the state folder.
  std::string StartSupervisor() const {
    if (setup_.supervisor_program.empty()) return "";
    {
      ControlLock probe(setup_.state_folder, false, kSupervisorLock);
      if (!probe.held()) return "";  // one runs
    }
    std::vector<std::string> args = {setup_.supervisor_program, kSupervisorArgument, setup_.state_folder,
                                     kSupervisorWantedOnlyArgument};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return std::string("\nThe supervisor could not be started: ") + std::strerror(errno);
    if (child == 0) {
      setsid();
      const pid_t supervisor = fork();
      if (supervisor == 0) {
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(argv[0], argv.data());
        _exit(127);
      }
      _exit(supervisor < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "\nThe supervisor could not be started";
    return "\nThe supervisor (" + setup_.supervisor_program + ") watches it and starts it again if it ends";
  }

  std::string AutostartPath() const { return setup_.autostart_folder + kSupervisorAutostartFile; }

  std::string WriteAutostartEntry() const {
    if (setup_.autostart_folder.empty() || setup_.supervisor_program.empty()) {
      return "No autostart entry was written: the supervisor's program or the autostart folder is not known";
    }
    std::error_code error;
    fs::create_directories(setup_.autostart_folder, error);
    std::ofstream entry(AutostartPath(), std::ios::trunc);
    entry << "[Desktop Entry]\nType=Application\nName=TorvaneAdmin supervisor\n"
             "Comment=Starts the servers installed to start automatically and keeps them running\n"
          << "Exec=" << ExecWord(setup_.supervisor_program) << " " << kSupervisorArgument << " "
          << ExecWord(setup_.state_folder) << "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    if (!entry.flush()) return "Failed to write the autostart entry " + AutostartPath();
    return "It starts with the operator's session (autostart entry " + AutostartPath() + ")";
  }

  std::string RemoveAutostartEntry() const {
    std::error_code error;
    if (setup_.autostart_folder.empty() || !fs::remove(AutostartPath(), error)) return "";
    return "\nNo service starts automatically now; removed " + AutostartPath();
  }

  // The pid of the running server, 0 when none holds the lock.
  pid_t RunningPid(const ServiceDefinition& service) const { return PidInFile(service, true); }

  // The pid the pid file names; with `running`, 0 unless a server holds its
  // lock. A server may end before its start is reported: the pid the starter
  // wrote still names it.
  pid_t PidInFile(const ServiceDefinition& service, bool running) const {
    const OwnedFile file(open((Folder(service) + kPidFile).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return 0;
    if (running) {
      if (flock(file.get(), LOCK_SH | LOCK_NB) == 0) return 0;  // nobody holds it
      if (errno != EWOULDBLOCK) return 0;
    }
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

  // Starts the server; `started` (may be null) gets its pid.
  ServiceCallResult Launch(const ServiceDefinition& service, pid_t* started = nullptr) {
    // Everything the children need is made before the fork: after it only
    // async-signal-safe calls are allowed (the tool has other threads).
    const std::string folder = Folder(service);
    const std::string pid_path = folder + kPidFile;
    const std::string output_path = folder + kConsoleOutput;
    const std::string home = folder + kHomeFolder;
    MakePrivate(&service);
    std::vector<std::string> args = {service.program_path, "w", "--home", home};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int report[2];  // the grandchild's exec error; closed by a good exec
    if (pipe2(report, O_CLOEXEC) != 0) return {kServiceCallFailed, std::string("pipe: ") + std::strerror(errno)};
    OwnedFile report_read(report[0]);
    OwnedFile report_write(report[1]);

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
    const pid_t pid = PidInFile(service, false);
    if (started != nullptr) *started = pid;
    return {kServiceCallDone,
            "Started " + service.service_name + " (pid " + std::to_string(pid) + ") with its home " + home};
  }

  // The in-between child: a new session, the pid file locked, then the
  // server forked off and this child gone, so the server belongs to no one's
  // process group and is never the tool's zombie. The lock lives on in the
  // server through the shared open file.
  [[noreturn]] static void RunStarterChild(const char* pid_path, const char* output_path,
                                           char* const* argv, int report_fd) {
    setsid();
    const int pid_fd = open(pid_path, O_RDWR | O_CREAT, kPrivateFile);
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
    const int out = open(output_path, O_WRONLY | O_CREAT | O_APPEND, kPrivateFile);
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

int RunServiceSupervisor(const SupervisorSetup& setup, const std::atomic<bool>& stop) {
  return SupervisorServiceControl(setup).Supervise(stop);
}

std::string FindServerProgram(const std::string& name, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    const std::string path = folder + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) return path;
  }
  return folders.empty() ? name : folders.back() + name;
}

std::string ServerProgramProblem(const ServiceDefinition& service) {
  struct stat st;
  if (stat(service.program_path.c_str(), &st) != 0) {
    return "The program of " + service.service_name + ", " + service.program_path + ", is not there: " +
           std::strerror(errno);
  }
  if (!S_ISREG(st.st_mode) || access(service.program_path.c_str(), X_OK) != 0) {
    return "The program of " + service.service_name + ", " + service.program_path + ", cannot be run";
  }
  return "";
}

uint16_t InstalledServicePort(ServiceControl& control, const ServiceDefinition& service) {
  const ServiceDefinition::SamplePort& port = service.port;
  if (port.key.empty() || control.QueryServiceState(service) == kServiceNotInstalled) return 0;
  KX_IniRW settings;
  settings.Open((control.ServiceHome(service) + port.settings_file).c_str());
  const int32_t value = settings.GetInt(port.section.c_str(), port.key.c_str());
  return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}
