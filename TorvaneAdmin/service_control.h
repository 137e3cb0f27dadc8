// Control of the two server programs as services, behind one interface with
// two back ends: systemd where the system runs it, and a plain supervisor of
// our own for systems without it. The tool keeps the last state of each
// service as the value QueryServiceState returns; every other call returns a
// code and a sentence for the operator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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
};

// The two services with their programs in `program_folder` ("/" at its end).
ServiceDefinition NimbServiceDefinition(const std::string& program_folder);
ServiceDefinition AuthServiceDefinition(const std::string& program_folder);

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
};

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
struct SupervisorSetup {
  std::string state_folder;  // "/" at its end
  int stop_wait_ms = 90000;  // as long as the shipped units give systemd
};

std::unique_ptr<ServiceControl> MakeSystemdServiceControl(const SystemdSetup& setup);
std::unique_ptr<ServiceControl> MakeSupervisorServiceControl(const SupervisorSetup& setup);
// systemd when it runs this system (/run/systemd/system exists), else the
// supervisor.
std::unique_ptr<ServiceControl> MakeServiceControl(const SupervisorSetup& supervisor);

// The uid that owns process `pid`, -1 when there is no such process.
int64_t ProcessOwner(int64_t pid);
