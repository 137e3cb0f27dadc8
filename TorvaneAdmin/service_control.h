// Control of the two server programs as services, behind one interface with
// two back ends: systemd where the system runs it, and a plain supervisor of
// our own for systems without it. The tool keeps the last state of each
// service as the value QueryServiceState returns; every other call returns a
// code and a sentence for the operator.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Stored service states.
inline constexpr int32_t kServiceNotInstalled = 0;
inline constexpr int32_t kServiceStopped = 1;     // stopped or stopping
inline constexpr int32_t kServiceRunning = 2;     // starting or running
inline constexpr int32_t kServicePaused = 3;
inline constexpr int32_t kServiceNoManager = -1;  // the manager could not be asked
inline constexpr int32_t kServiceQueryFailed = -2;
inline constexpr int32_t kServiceOtherState = -3;

// One server program as a service.
struct ServiceDefinition {
  std::string service_name;   // "NimbServer", "AuthServer"
  std::string display_name;
  std::string description;
  std::string program_path;   // absolute path of the server program
  std::string unit_name;      // systemd unit and supervisor name: "nimbsvr", "torvaneauth"
  std::string shipped_unit;   // the unit file shipped with the server
  std::string shipped_users;  // its sysusers.d entry: the service's user and the servers' group
  std::string started_line;   // what the server writes to its console once it is at work
  std::string password_line;  // part of the console line that shows a password made for a new home
  // The port clients reach the server on, as its sample settings give it,
  // and the one a home gets instead when its user cannot bind that.
  struct SamplePort {
    std::string sample_settings;  // the sample settings file the server writes into a new home
    std::string settings_file;    // its place in the home
    std::string section;          // the port's section and key in it
    std::string key;
    uint16_t user_port = 0;
    bool stream = true;           // a TCP port, else UDP
    std::string who_names_it;     // who must name the user port, for the operator
  } port;
};

// The two services with their programs in `program_folder` ("/" at its end).
ServiceDefinition NimbServiceDefinition(const std::string& program_folder);
ServiceDefinition AuthServiceDefinition(const std::string& program_folder);

// The server program `name` in the first of `folders` ("/" at their end)
// that holds it as a program the tool may run; the path in the last folder
// when none does, so that a message names where it was looked for.
std::string FindServerProgram(const std::string& name, const std::vector<std::string>& folders);
// Empty when the service's program is there and may be run; otherwise a
// sentence for the operator that says what is missing.
std::string ServerProgramProblem(const ServiceDefinition& service);

// Codes of the calls.
inline constexpr int kServiceCallDone = 0;
inline constexpr int kServiceCallNoManager = -1;
inline constexpr int kServiceCallNotFound = -2;
inline constexpr int kServiceCallFailed = -3;
inline constexpr int kServiceCallWrongState = -100;

struct ServiceCallResult {
  int code = kServiceCallDone;
  std::string text;  // one or more lines for the operator
};

class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // A name for the operator: "systemd" or "supervisor".
  virtual const char* BackEndName() const = 0;
  virtual int32_t QueryServiceState(const ServiceDefinition& service) = 0;
  // Installs a service that is not installed; `automatic_start` starts it
  // with the system.
  virtual ServiceCallResult InstallServiceByName(const ServiceDefinition& service, bool automatic_start) = 0;
  virtual ServiceCallResult StartServiceByName(const ServiceDefinition& service) = 0;
  virtual ServiceCallResult StopServiceByName(const ServiceDefinition& service) = 0;
  // Stops the service when it runs and removes it; its home and data stay.
  virtual ServiceCallResult UninstallServiceByName(const ServiceDefinition& service) = 0;
  // The user id of the running service's main process, -1 when it does not
  // run or cannot be told.
  virtual int64_t ServiceProcessOwner(const ServiceDefinition& service) = 0;
  // The server's home folder ("/" at its end), where its settings files
  // are kept under "Config/".
  virtual std::string ServiceHome(const ServiceDefinition& service) const = 0;
  // Why the service's last start failed, in one line (the server's own last
  // error line among it); empty when it did not or the back end cannot tell.
  virtual std::string LastStartFailure(const ServiceDefinition&) const { return ""; }
};

// The port an installed service's home settings give it (the sample
// port's key), 0 when it is not installed or they cannot be read or do not
// say.
uint16_t InstalledServicePort(ServiceControl& control, const ServiceDefinition& service);

// Where the systemd back end works: "" is the running system; any other
// folder is an image root for `systemctl --root` (unit files and their
// links only, no running manager).
struct SystemdSetup {
  std::string root;
  std::string systemctl = "systemctl";
  std::string sysusers = "systemd-sysusers";
};

// Where the supervisor keeps each service: a folder per service holding its
// home ("home/"), its install record and its pid file.
//
// The supervisor itself is the tool's program run without a window
// (`program --supervise <state folder>`): run by the login, it starts the
// services installed to start automatically; it starts a service again
// whenever it ends without having been stopped, waiting longer after each
// quick end. Start runs it when it does not run, for the services started
// (`--wanted-only`: one stopped or given up stays so); it ends when no
// service is left to watch.
// An install with automatic start writes a desktop autostart entry that runs
// it when the operator's session starts; Remove takes the entry away when
// no automatic service is left.
struct SupervisorSetup {
  std::string state_folder;  // "/" at its end
  int stop_wait_ms = 90000;  // as long as the shipped units give systemd
  // The tool's own program; empty: no supervisor is run.
  std::string supervisor_program;
  // The desktop's autostart folder ("/" at its end); empty: no entry.
  std::string autostart_folder;
  // Waits before a service that ended by itself is started again: the first,
  // doubled after each further end up to the longest. A service that ran
  // for `settled_ms` starts again after the first wait.
  int first_restart_delay_ms = 1000;
  int longest_restart_delay_ms = 60000;
  int settled_ms = 60000;
  int watch_step_ms = 250;  // how often the supervisor looks
  // Start waits for the server to write its started line while the server
  // writes something at least every `start_check_ms`, at most
  // `start_check_longest_ms` in all; a server that ends meanwhile failed to
  // start, and Start says why with the server's own error line. One still
  // starting at the end is taken as started, and Start says it is still
  // starting.
  int start_check_ms = 10000;
  int start_check_longest_ms = 60000;
  // Whether the supervisor marks the services installed to start
  // automatically as wanted when it starts: the login's, not Start's.
  bool session_start = true;
  // A server that ends this soon after its start, `quick_ends_to_give_up`
  // times in a row, is left stopped: it would only fail again.
  int quick_end_ms = 10000;
  int quick_ends_to_give_up = 5;
  // Whether this user may bind `port` (TCP when `stream`, else UDP); empty:
  // a bind is tried. A home made by Install for a user who cannot bind the
  // server's sample port gets the server's user port instead.
  std::function<bool(uint16_t port, bool stream)> may_bind_port;
};

// The supervisor's log, its lock and the autostart entry's name.
inline constexpr const char* kSupervisorLogFile = "supervisor.log";
inline constexpr const char* kSupervisorAutostartFile = "torvaneadmin-supervisor.desktop";
inline constexpr const char* kSupervisorArgument = "--supervise";
// After the state folder: the supervisor run by Start, which watches the
// wanted services only.
inline constexpr const char* kSupervisorWantedOnlyArgument = "--wanted-only";

// Runs the supervisor over `setup.state_folder` until no service is left to
// watch or `stop` is set. 0 when it ran, 1 when another supervisor holds
// the folder, 2 when the folder cannot be used.
int RunServiceSupervisor(const SupervisorSetup& setup, const std::atomic<bool>& stop);

std::unique_ptr<ServiceControl> MakeSystemdServiceControl(const SystemdSetup& setup);
std::unique_ptr<ServiceControl> MakeSupervisorServiceControl(const SupervisorSetup& setup);
// systemd when it runs this system (/run/systemd/system exists), else the
// supervisor.
std::unique_ptr<ServiceControl> MakeServiceControl(const SupervisorSetup& supervisor);

// The uid that owns process `pid`, -1 when there is no such process.
int64_t ProcessOwner(int64_t pid);
