// The systemd back end: the unit file written from the shipped unit, every
// other step through systemctl called with an argument list.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "TorvaneAdmin/program_runner.h"
#include "TorvaneAdmin/service_control.h"
#include "TorvaneAdmin/unit_text.h"
#include "base/text_numbers.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUnitFolder = "etc/systemd/system/";
constexpr const char* kUsersFolder = "etc/sysusers.d/";

class SystemdServiceControl : public ServiceControl {
 public:
  explicit SystemdServiceControl(const SystemdSetup& setup) : setup_(setup) {}

  const char* BackEndName() const override { return "systemd"; }

  int32_t QueryServiceState(const ServiceDefinition& service) override {
    // An image root has no running manager: a unit there is installed and
    // stopped.
    if (OnImage()) return fs::exists(UnitPath(service)) ? kServiceStopped : kServiceNotInstalled;
    std::map<std::string, std::string> properties;
    if (!ShowProperties(service, &properties)) return kServiceNoManager;
    if (properties["LoadState"] == "not-found") return kServiceNotInstalled;
    const std::string& active = properties["ActiveState"];
    if (active == "inactive" || active == "failed" || active == "deactivating") return kServiceStopped;
    if (active == "active" || active == "activating" || active == "reloading") return kServiceRunning;
    return active.empty() ? kServiceQueryFailed : kServiceOtherState;
  }

  ServiceCallResult InstallServiceByName(const ServiceDefinition& service, bool automatic_start) override {
    const int32_t state = QueryServiceState(service);
    if (state != kServiceNotInstalled) {
      return {kServiceCallWrongState, service.service_name + " is installed already or its state is unknown"};
    }
    std::string unit, why;
    if (!RenderServiceUnit(service, &unit, &why)) return {kServiceCallFailed, "Install failed: " + why};
    // The unit names a fixed user and group: they must exist before it can
    // start, so the sysusers entry goes first and is applied at once.
    ServiceCallResult users = InstallUsers(service);
    if (users.code != kServiceCallDone) return users;
    if (!WriteUnitFile(UnitPath(service), unit, &why)) return {kServiceCallFailed, "Install failed: " + why};
    ServiceCallResult result{kServiceCallDone, users.text + "Installed " + UnitName(service) + " as " + UnitPath(service)};
    if (!OnImage()) Note(&result, Systemctl({"daemon-reload"}));
    if (automatic_start) Note(&result, Systemctl({"enable", UnitName(service)}));
    return result;
  }

  ServiceCallResult StartServiceByName(const ServiceDefinition& service) override {
    return Report(Systemctl({"start", "--no-block", UnitName(service)}), "Start of " + UnitName(service));
  }

  ServiceCallResult StopServiceByName(const ServiceDefinition& service) override {
    return Report(Systemctl({"stop", "--no-block", UnitName(service)}), "Stop of " + UnitName(service));
  }

  ServiceCallResult UninstallServiceByName(const ServiceDefinition& service) override {
    const std::string path = UnitPath(service);
    if (!fs::exists(path)) return {kServiceCallNotFound, UnitName(service) + " is not installed by this tool"};
    ServiceCallResult result{kServiceCallDone, ""};
    if (!OnImage()) Note(&result, Systemctl({"stop", "--no-block", UnitName(service)}));
    Note(&result, Systemctl({"disable", UnitName(service)}));
    std::error_code error;
    if (!fs::remove(path, error)) {
      result.code = kServiceCallFailed;
      result.text += "Failed to remove " + path + ": " + error.message() + "\n";
      return result;
    }
    if (!OnImage()) Note(&result, Systemctl({"daemon-reload"}));
    result.text += "Removed " + path;
    return result;
  }

  // The shipped units keep the home in the service's state folder.
  std::string ServiceHome(const ServiceDefinition& service) const override {
    std::string root = OnImage() ? setup_.root : "/";
    if (!root.ends_with('/')) root += '/';
    return root + "var/lib/" + service.unit_name + "/";
  }

  int64_t ServiceProcessOwner(const ServiceDefinition& service) override {
    if (OnImage()) return -1;
    std::map<std::string, std::string> properties;
    if (!ShowProperties(service, &properties)) return -1;
    int64_t pid = 0;
    return ParseSigned(properties["MainPID"], &pid) && pid > 0 ? ProcessOwner(pid) : -1;
  }

 private:
  struct Outcome {
    std::string command;
    int exit_code = 0;
    std::string output;
  };

  bool OnImage() const { return !setup_.root.empty(); }
  static std::string UnitName(const ServiceDefinition& service) { return service.unit_name + ".service"; }
  std::string UnitPath(const ServiceDefinition& service) const {
    std::string root = OnImage() ? setup_.root : "/";
    if (!root.ends_with('/')) root += '/';
    return root + kUnitFolder + UnitName(service);
  }

  std::string UsersPath(const ServiceDefinition& service) const {
    std::string root = OnImage() ? setup_.root : "/";
    if (!root.ends_with('/')) root += '/';
    return root + kUsersFolder + service.unit_name + ".conf";
  }

  // Writes the service's sysusers.d entry and makes its user and the
  // servers' group. The entry stays when the service is removed: the
  // service's state folder stays too, owned by that user.
  ServiceCallResult InstallUsers(const ServiceDefinition& service) const {
    if (service.shipped_users.empty()) return {kServiceCallDone, ""};
    std::string why;
    const std::string path = UsersPath(service);
    if (!WriteUnitFile(path, service.shipped_users, &why)) return {kServiceCallFailed, "Install failed: " + why};
    std::vector<std::string> argv = {setup_.sysusers};
    if (OnImage()) argv.push_back("--root=" + setup_.root);
    argv.push_back(path);
    std::string output;
    const int exit_code = RunProgram(argv, &output);
    if (exit_code != 0) {
      return {kServiceCallFailed, "Install failed: " + setup_.sysusers + " " + path + " (" +
                                      std::to_string(exit_code) + "): " + output};
    }
    return {kServiceCallDone, "Made the service's user and group from " + path + "\n"};
  }

  Outcome Systemctl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {setup_.systemctl};
    if (OnImage()) argv.push_back("--root=" + setup_.root);
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome outcome;
    for (const std::string& arg : argv) outcome.command += (outcome.command.empty() ? "" : " ") + arg;
    outcome.exit_code = RunProgram(argv, &outcome.output);
    return outcome;
  }

  bool ShowProperties(const ServiceDefinition& service, std::map<std::string, std::string>* properties) const {
    const Outcome outcome =
        Systemctl({"show", "--property=LoadState,ActiveState,MainPID", UnitName(service)});
    if (outcome.exit_code != 0) return false;
    std::istringstream in(outcome.output);
    for (std::string line; std::getline(in, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) (*properties)[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return !properties->empty();
  }

  // Adds a step's outcome to a result; a failed step fails the result.
  static void Note(ServiceCallResult* result, const Outcome& outcome) {
    if (outcome.exit_code == 0) return;
    result->code = kServiceCallFailed;
    result->text += outcome.command + " failed (" + std::to_string(outcome.exit_code) + "): " + outcome.output;
    if (!result->text.ends_with('\n')) result->text += '\n';
  }

  static ServiceCallResult Report(const Outcome& outcome, const std::string& what) {
    if (outcome.exit_code == 0) return {kServiceCallDone, what + " requested"};
    ServiceCallResult result{kServiceCallDone, ""};
    Note(&result, outcome);
    return result;
  }

  static bool WriteUnitFile(const std::string& path, const std::string& unit, std::string* why) {
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    const std::string temporary = path + ".new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << unit;
      if (!out.flush()) {
        *why = "cannot write " + temporary;
        return false;
      }
    }
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                   fs::perms::others_read, error);
    fs::rename(temporary, path, error);
    if (error) {
      *why = "cannot write " + path + ": " + error.message();
      fs::remove(temporary, error);
      return false;
    }
    return true;
  }

  SystemdSetup setup_;
};

}  // namespace

std::unique_ptr<ServiceControl> MakeSystemdServiceControl(const SystemdSetup& setup) {
  return std::make_unique<SystemdServiceControl>(setup);
}

std::unique_ptr<ServiceControl> MakeServiceControl(const SupervisorSetup& supervisor) {
  std::error_code error;
  if (fs::is_directory("/run/systemd/system", error)) return MakeSystemdServiceControl(SystemdSetup{});
  return MakeSupervisorServiceControl(supervisor);
}

int64_t ProcessOwner(int64_t pid) {
  if (pid <= 0) return -1;
  struct stat st;
  const std::string path = "/proc/" + std::to_string(pid);
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_uid);
}
