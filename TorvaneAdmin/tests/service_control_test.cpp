// Service control: the supervisor back end against the real server
// programs, and the systemd back end's unit text and unit handling on an
// image root.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <cstring>
#include <filesystem>
#include <spawn.h>
#include <thread>
#include <sys/wait.h>
#include <vector>

#include "TorvaneAdmin/program_runner.h"
#include "TorvaneAdmin/service_control.h"
#include "TorvaneAdmin/tests/admin_test_support.h"
#include "TorvaneAdmin/unit_text.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "tests/rig/progress_deadline.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace admin_test;

ServiceDefinition WithProgram(ServiceDefinition service, const std::string& path) {
  service.program_path = path;
  return service;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// True when a server serves 127.0.0.1:`port`: a stream port accepts a
// connection, a datagram port cannot be bound again.
bool PortServed(uint16_t port, bool stream) {
  OwnedSocket probe(CreateSocketV4(stream));
  if (!probe.valid()) return false;
  if (stream) return ConnectSocket(probe.get(), "127.0.0.1", port) == 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EADDRINUSE;
}

TEST(UnitText, WordsAreQuotedForTheUnitFormat) {
  const struct {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/Nimbsvr", "\"/usr/bin/Nimbsvr\""},
      {"/opt/my tools/Nimbsvr", "\"/opt/my tools/Nimbsvr\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/100%/$HOME", "\"/100%%/$$HOME\""},
  };
  for (const auto& c : cases) {
    std::string quoted;
    ASSERT_TRUE(QuoteUnitWord(c.word, &quoted)) << c.word;
    EXPECT_EQ(quoted, c.quoted);
  }
  std::string quoted;
  EXPECT_FALSE(QuoteUnitWord("/bin/a\nExecStartPre=/bin/evil", &quoted)) << "a line break must not reach the unit";
}

class SystemdBackEnd : public ::testing::Test {
 protected:
  // The real program behind a folder whose name needs quoting.
  void SetUp() override {
    odd_folder_ = folder_.path() / "program files 100%";
    fs::create_directories(odd_folder_);
    fs::create_symlink(NIMBSVR_PATH, odd_folder_ / "Nimbsvr");
    fs::create_symlink(TORVANEAUTH_PATH, odd_folder_ / "TorvaneAuth");
  }

  TempFolder folder_{"admin_systemd"};
  fs::path odd_folder_;
};

TEST_F(SystemdBackEnd, UnitTextPassesSystemdVerifyWithAnOddProgramFolder) {
  for (const ServiceDefinition& service : {NimbServiceDefinition(odd_folder_.string() + "/"),
                                           AuthServiceDefinition(odd_folder_.string() + "/")}) {
    std::string unit, why;
    ASSERT_TRUE(RenderServiceUnit(service, &unit, &why)) << why;
    EXPECT_NE(unit.find("ExecStart=\"" + odd_folder_.string() + "%/"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nDescription=" + service.display_name + "\n"), std::string::npos);
    EXPECT_NE(unit.find(" --home /var/lib/" + service.unit_name + "\n"), std::string::npos)
        << "the shipped arguments were lost";
    const fs::path file = folder_.path() / (service.unit_name + ".service");
    WriteFile(file, unit);
    std::string output;
    EXPECT_EQ(RunProgram({"systemd-analyze", "verify", file.string()}, &output), 0) << output;
    EXPECT_EQ(output, "") << "systemd-analyze has remarks on the unit of " << service.service_name;
  }
}

TEST_F(SystemdBackEnd, InstallEnableDisableRemoveOnAnImageRoot) {
  const fs::path root = folder_.path() / "root";
  fs::create_directories(root / "etc/systemd/system");
  auto control = MakeSystemdServiceControl(SystemdSetup{root.string()});
  const ServiceDefinition nimb = NimbServiceDefinition(odd_folder_.string() + "/");
  const ServiceDefinition auth = AuthServiceDefinition(odd_folder_.string() + "/");
  const fs::path wants = root / "etc/systemd/system/multi-user.target.wants";

  ASSERT_EQ(control->QueryServiceState(nimb), kServiceNotInstalled);
  ServiceCallResult result = control->InstallServiceByName(nimb, true);
  ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  EXPECT_EQ(control->QueryServiceState(nimb), kServiceStopped);
  EXPECT_TRUE(fs::is_symlink(wants / "nimbsvr.service")) << "automatic start did not enable the unit";
  result = control->InstallServiceByName(auth, false);
  ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  EXPECT_TRUE(fs::exists(root / "etc/systemd/system/torvaneauth.service"));
  EXPECT_FALSE(fs::exists(wants / "torvaneauth.service")) << "start on demand must not enable the unit";

  EXPECT_EQ(control->InstallServiceByName(nimb, true).code, kServiceCallWrongState);

  for (const ServiceDefinition* service : {&nimb, &auth}) {
    result = control->UninstallServiceByName(*service);
    EXPECT_EQ(result.code, kServiceCallDone) << result.text;
    EXPECT_EQ(control->QueryServiceState(*service), kServiceNotInstalled);
  }
  EXPECT_FALSE(fs::exists(wants / "nimbsvr.service")) << "the removed unit is still enabled";
  EXPECT_EQ(control->UninstallServiceByName(nimb).code, kServiceCallNotFound);
}

class SupervisorBackEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!IsolateFromOtherTests(&why)) GTEST_SKIP() << why;
    setup_.state_folder = folder_.Folder();
    setup_.stop_wait_ms = 20000;
    control_ = MakeSupervisorServiceControl(setup_);
  }
  void TearDown() override {
    if (control_ == nullptr) return;
    for (const ServiceDefinition* service : {&nimb_, &auth_}) control_->StopServiceByName(*service);
  }

  SupervisorSetup setup_;

  TempFolder folder_{"admin_supervisor"};
  ServiceDefinition nimb_ = WithProgram(NimbServiceDefinition("/"), NIMBSVR_PATH);
  ServiceDefinition auth_ = WithProgram(AuthServiceDefinition("/"), TORVANEAUTH_PATH);
  std::unique_ptr<ServiceControl> control_;
};

TEST_F(SupervisorBackEnd, InstallStartStopRemoveBothServersStatesFollow) {
  for (const ServiceDefinition* service : {&nimb_, &auth_}) {
    SCOPED_TRACE(service->service_name);
    EXPECT_EQ(control_->QueryServiceState(*service), kServiceNotInstalled);
    EXPECT_EQ(control_->StartServiceByName(*service).code, kServiceCallNotFound);
    ServiceCallResult result = control_->InstallServiceByName(*service, false);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
    EXPECT_EQ(control_->QueryServiceState(*service), kServiceStopped);

    result = control_->StartServiceByName(*service);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
    EXPECT_EQ(control_->QueryServiceState(*service), kServiceRunning);
    EXPECT_EQ(control_->ServiceProcessOwner(*service), static_cast<int64_t>(geteuid()));
    EXPECT_EQ(control_->StartServiceByName(*service).code, kServiceCallWrongState) << "a second copy started";
    const fs::path console = folder_.path() / service->unit_name / "console.txt";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(console).find("Success") != std::string::npos; }))
        << "the server did not report a start:\n" << ReadFile(console);
    EXPECT_TRUE(fs::exists(folder_.path() / service->unit_name / "home/Config")) << "the home was not used";

    result = control_->StopServiceByName(*service);
    EXPECT_EQ(result.code, kServiceCallDone) << result.text;
    EXPECT_EQ(control_->QueryServiceState(*service), kServiceStopped);
  }
  // Removing a running service stops it first and keeps its home.
  ASSERT_EQ(control_->StartServiceByName(nimb_).code, kServiceCallDone);
  ServiceCallResult result = control_->UninstallServiceByName(nimb_);
  EXPECT_EQ(result.code, kServiceCallDone) << result.text;
  EXPECT_EQ(control_->QueryServiceState(nimb_), kServiceNotInstalled);
  EXPECT_TRUE(fs::exists(folder_.path() / "nimbsvr/home/Config/server.ini")) << "the home was lost";
  EXPECT_EQ(control_->UninstallServiceByName(auth_).code, kServiceCallDone);
  // Every start and end made through the back end is in the log, the end
  // of the server removed while it ran too.
  const std::string log = ReadFile(folder_.path() / kSupervisorLogFile);
  for (const char* made : {"Started NimbServer (pid", "Started AuthServer (pid", "Stopped AuthServer (pid",
                           "Removed NimbServer", "Removed AuthServer"})
    EXPECT_EQ(CountOf(log, made), std::string(made).starts_with("Started Nimb") ? 2u : 1u) << made << "\n" << log;
  EXPECT_EQ(CountOf(log, "Stopped NimbServer (pid"), 2u) << log;
}

TEST_F(SupervisorBackEnd, AProgramThatCannotRunIsReportedAndLeavesTheServiceStopped) {
  const ServiceDefinition missing = WithProgram(nimb_, folder_.Folder() + "no-such-program");
  ASSERT_EQ(control_->InstallServiceByName(missing, false).code, kServiceCallDone);
  const ServiceCallResult result = control_->StartServiceByName(missing);
  EXPECT_EQ(result.code, kServiceCallFailed);
  EXPECT_NE(result.text.find("No such file"), std::string::npos) << result.text;
  EXPECT_EQ(control_->QueryServiceState(missing), kServiceStopped);
}

// A user who may not bind ports below 1024 (the seam stands for the
// system's refusal): the homes Install makes get the servers' user ports,
// which the servers then serve; the log says so. A home that has its
// settings keeps them.
TEST_F(SupervisorBackEnd, HomesMadeForAUserWhoCannotBindTheSamplePortsGetUserPorts) {
  setup_.may_bind_port = [](uint16_t port, bool) { return port >= 1024; };
  control_ = MakeSupervisorServiceControl(setup_);
  const struct {
    const ServiceDefinition* service;
    const char* settings;
    const char* sample_line;
    const char* line;
    uint16_t port;
    bool stream;
    bool names_links;
  } cases[] = {{&nimb_, "nimbsvr/home/Config/server.ini", "\nZt_CmdServicePort=28\n", "\nZt_CmdServicePort=2828\n",
                2828, true, true},
               {&auth_, "torvaneauth/home/Config/torvaneauth.ini", "\nAuth_ServicePort=36\n",
                "\nAuth_ServicePort=3636\n", 3636, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service->service_name);
    EXPECT_EQ(InstalledServicePort(*control_, *c.service), 0) << "a service not installed has a port";
    ServiceCallResult result = control_->InstallServiceByName(*c.service, false);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
    EXPECT_NE(result.text.find("uses port " + std::to_string(c.port)), std::string::npos) << result.text;
    EXPECT_EQ(result.text.find("nimb links") != std::string::npos, c.names_links) << result.text;
    EXPECT_EQ(InstalledServicePort(*control_, *c.service), c.port);
    // The settings are the sample's with the port changed, in the INI
    // writer's line ends.
    std::string settings = ReadFile(folder_.path() / c.settings);
    std::erase(settings, '\r');
    std::string expected = c.service->port.sample_settings;
    ASSERT_NE(expected.find(c.sample_line), std::string::npos);
    expected.replace(expected.find(c.sample_line), std::string(c.sample_line).size(), c.line);
    EXPECT_EQ(settings, expected) << "more than the port was changed";
    EXPECT_EQ(fs::status(folder_.path() / c.settings).permissions() & fs::perms::others_read, fs::perms::none);
    EXPECT_FALSE(fs::exists(folder_.path() / c.service->unit_name / "sample-settings.new"));
    result = control_->StartServiceByName(*c.service);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
    EXPECT_TRUE(WaitFor([&] { return PortServed(c.port, c.stream); })) << "the server does not serve its user port";
  }
  const std::string log = ReadFile(folder_.path() / kSupervisorLogFile);
  EXPECT_EQ(CountOf(log, "so its new home uses port"), 2u) << log;

  // Removed and installed again: the home's settings, changed meanwhile,
  // stay as they are.
  ASSERT_EQ(control_->UninstallServiceByName(nimb_).code, kServiceCallDone);
  const fs::path nimb_settings = folder_.path() / cases[0].settings;
  std::string changed = ReadFile(nimb_settings);
  changed.replace(changed.find("=2828"), 5, "=2900");
  WriteFile(nimb_settings, changed);
  const ServiceCallResult again = control_->InstallServiceByName(nimb_, false);
  ASSERT_EQ(again.code, kServiceCallDone) << again.text;
  EXPECT_EQ(again.text.find("uses port"), std::string::npos) << again.text;
  EXPECT_EQ(ReadFile(nimb_settings), changed);
  EXPECT_EQ(InstalledServicePort(*control_, nimb_), 2900);
}

// A user who may bind the sample port: the new home is left for the server
// to fill, and the port it names is the sample's once it did.
TEST_F(SupervisorBackEnd, AHomeForAUserWhoMayBindTheSamplePortIsLeftToTheServer) {
  setup_.may_bind_port = [](uint16_t, bool) { return true; };
  control_ = MakeSupervisorServiceControl(setup_);
  const ServiceCallResult result = control_->InstallServiceByName(nimb_, false);
  ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  EXPECT_EQ(result.text.find("uses port"), std::string::npos) << result.text;
  EXPECT_TRUE(fs::is_empty(folder_.path() / "nimbsvr/home")) << "the tool wrote into the new home";
  EXPECT_EQ(InstalledServicePort(*control_, nimb_), 0);
  ASSERT_EQ(control_->StartServiceByName(nimb_).code, kServiceCallDone);
  EXPECT_EQ(InstalledServicePort(*control_, nimb_), 28);
}

// What a server writes holds the passwords made for its new home: the
// files the tool keeps beside a server, and their folders, are the
// operator's alone, and so become those an earlier version left open once
// the server starts again.
TEST_F(SupervisorBackEnd, ServerOutputPidAndLockFilesAreTheOperatorsAloneAlsoThoseLeftOpenBefore) {
  for (const ServiceDefinition* service : {&nimb_, &auth_}) {
    ASSERT_EQ(control_->InstallServiceByName(*service, false).code, kServiceCallDone);
  }
  // The authentication server's files as an earlier run left them.
  const fs::path earlier = folder_.path() / "torvaneauth";
  const fs::path log = folder_.path() / kSupervisorLogFile;
  for (const fs::path& file : {earlier / "console.txt", earlier / "pid", earlier / "control.lock", log}) {
    WriteFile(file, file.filename() == "pid" ? "" : "from an earlier run\n");
    fs::permissions(file, fs::perms(0644));
  }
  for (const fs::path& folder : {earlier, folder_.path()}) fs::permissions(folder, fs::perms(0755));

  for (const ServiceDefinition* service : {&nimb_, &auth_}) {
    const ServiceCallResult result = control_->StartServiceByName(*service);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  }
  const auto mode = [](const fs::path& path) { return static_cast<int>(fs::status(path).permissions()); };
  EXPECT_EQ(mode(folder_.path()), 0700);
  EXPECT_EQ(mode(log), 0600);
  EXPECT_EQ(admin_test::OpenAsNobody(log), "refused");
  for (const ServiceDefinition* service : {&nimb_, &auth_}) {
    SCOPED_TRACE(service->service_name);
    const fs::path folder = folder_.path() / service->unit_name;
    EXPECT_EQ(mode(folder), 0700);
    EXPECT_NE(ReadFile(folder / "console.txt").find(service->password_line), std::string::npos)
        << "the server wrote no password";
    for (const char* name : {"console.txt", "pid", "control.lock", "installed", "wanted"}) {
      EXPECT_EQ(mode(folder / name), 0600) << name;
    }
    // Even with the folder open, the files are not.
    fs::permissions(folder, fs::perms(0755));
    for (const char* name : {"console.txt", "pid"}) EXPECT_EQ(admin_test::OpenAsNobody(folder / name), "refused") << name;
    fs::permissions(folder, fs::perms(0700));
  }
}

// A server that keeps writing while it starts is waited for as long as it
// does; one that falls silent before it says it is at work is reported as
// still starting.
TEST_F(SupervisorBackEnd, StartWaitsWhileTheOutputMovesAndSaysWhenTheServerIsStillStarting) {
  setup_.start_check_ms = 1500;
  control_ = MakeSupervisorServiceControl(setup_);
  const fs::path script = folder_.path() / "slow-server";
  ServiceDefinition slow;
  slow.service_name = "SlowServer";
  slow.unit_name = "slowsvr";
  slow.program_path = script.string();
  slow.started_line = "at work";
  const struct {
    const char* body;
    bool still_starting;
  } cases[] = {
      {"i=0\nwhile [ $i -lt 40 ]; do echo \"trying the router $i\"; sleep 0.1; i=$((i+1)); done\necho at work\n", false},
      {"echo trying the router\n", true},
  };
  ASSERT_EQ(control_->InstallServiceByName(slow, false).code, kServiceCallDone);
  for (const auto& c : cases) {
    WriteFile(script, std::string("#!/bin/sh\n") + c.body + "exec sleep 600\n");
    fs::permissions(script, fs::perms::owner_all);
    const ServiceCallResult result = control_->StartServiceByName(slow);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
    EXPECT_EQ(result.text.find("SlowServer is still starting") != std::string::npos, c.still_starting) << result.text;
    if (!c.still_starting) {
      EXPECT_NE(ReadFile(folder_.path() / "slowsvr/console.txt").find("at work"), std::string::npos)
          << "Start ended before the server was at work";
    }
    EXPECT_EQ(control_->QueryServiceState(slow), kServiceRunning);
    EXPECT_EQ(control_->StopServiceByName(slow).code, kServiceCallDone);
  }
}

// The words of a desktop entry's Exec line: quoted words with their
// backslash escapes, or bare words.
std::vector<std::string> ExecWords(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word += line[i];
      }
      ++i;
    } else {
      while (i < line.size() && line[i] != ' ') word += line[i++];
    }
    words.push_back(word);
  }
  return words;
}

std::string ExecLineOf(const fs::path& entry) {
  const std::string text = ReadFile(entry);
  const size_t at = text.find("\nExec=");
  if (at == std::string::npos) return "";
  const size_t end = text.find('\n', at + 1);
  return text.substr(at + 6, end - at - 6);
}

// The supervisor as the desktop starts it from the autostart entry: no
// display in its environment.
pid_t RunWithoutDisplay(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0) env_texts.push_back(*e);
  }
  std::vector<char*> env;
  for (std::string& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

class Supervisor : public SupervisorBackEnd {
 protected:
  void SetUp() override {
    SupervisorBackEnd::SetUp();
    if (control_ == nullptr) return;
    setup_.supervisor_program = TORVANEADMIN_PATH;
    setup_.autostart_folder = folder_.Folder() + "autostart/";
    control_ = MakeSupervisorServiceControl(setup_);
  }
  void TearDown() override {
    SupervisorBackEnd::TearDown();
    if (supervisor_ > 0) {
      kill(supervisor_, SIGTERM);
      waitpid(supervisor_, nullptr, 0);
    }
  }
  pid_t PidOf(const ServiceDefinition& service) const {
    return static_cast<pid_t>(std::atol(ReadFile(folder_.path() / service.unit_name / "pid").c_str()));
  }
  std::string Log() const { return ReadFile(folder_.path() / kSupervisorLogFile); }
  bool Has(const std::string& part) const { return Log().find(part) != std::string::npos; }
  bool SupervisorEnded() {
    if (supervisor_ <= 0) return true;
    int status = 0;
    if (waitpid(supervisor_, &status, WNOHANG) != supervisor_) return false;
    supervisor_exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    supervisor_ = -1;
    return true;
  }
  // Start of the authentication server alone, with the node stopped: once
  // the supervisor Start ran (the `supervisors`-th in the log) has started
  // the server again after a kill, it has looked at every service more
  // than once, and the node is still stopped and was not started again.
  void StartAuthAndExpectTheNodeLeftStopped(size_t supervisors) {
    const size_t node_starts = CountOf(Log(), "Started NimbServer (pid");
    const ServiceCallResult result = control_->StartServiceByName(auth_);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
    ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "Supervisor started") == supervisors; })) << Log();
    const pid_t killed = PidOf(auth_);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([&] {
      return control_->QueryServiceState(auth_) == kServiceRunning && PidOf(auth_) != killed;
    })) << Log();
    EXPECT_EQ(control_->QueryServiceState(nimb_), kServiceStopped) << Log();
    EXPECT_EQ(CountOf(Log(), "Started NimbServer (pid"), node_starts) << Log();
    EXPECT_FALSE(fs::exists(folder_.path() / "nimbsvr/wanted"));
  }
  pid_t supervisor_ = -1;
  int supervisor_exit_ = -1;
};

TEST_F(Supervisor, StartsTheAutomaticServiceAtSessionStartRestartsItAfterAKillAndNotAfterStop) {
  ServiceCallResult result = control_->InstallServiceByName(nimb_, true);
  ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  ASSERT_EQ(control_->InstallServiceByName(auth_, false).code, kServiceCallDone);
  const fs::path entry = folder_.path() / "autostart" / kSupervisorAutostartFile;
  ASSERT_TRUE(fs::exists(entry)) << result.text;

  // The session starts: the desktop runs the entry's command, without a
  // display. Only the automatic service starts.
  const std::vector<std::string> words = ExecWords(ExecLineOf(entry));
  ASSERT_EQ(words, (std::vector<std::string>{TORVANEADMIN_PATH, kSupervisorArgument, folder_.Folder()}))
      << ReadFile(entry);
  supervisor_ = RunWithoutDisplay(words);
  ASSERT_GT(supervisor_, 0);
  ASSERT_TRUE(WaitFor([&] {
    return control_->QueryServiceState(nimb_) == kServiceRunning && Has("Started NimbServer");
  })) << "the automatic service was not started:\n" << Log();
  EXPECT_EQ(control_->QueryServiceState(auth_), kServiceStopped) << "a service started on demand was started";

  // Killed twice: started again each time, after a longer wait the second
  // time, and the log says so.
  const fs::path console = folder_.path() / "nimbsvr/console.txt";
  const auto starts_reported = [&] {
    const std::string text = ReadFile(console);
    size_t count = 0;
    const std::string started = "Success to start nimb service";
    for (size_t at = text.find(started); at != std::string::npos; at = text.find(started, at + 1)) ++count;
    return count;
  };
  size_t reported = 0;
  for (const char* wait : {"starts again in 1000 ms", "starts again in 2000 ms"}) {
    // Killed once it is at work, as a crash would end it.
    ASSERT_TRUE(WaitFor([&] { return starts_reported() > reported; })) << ReadFile(console);
    reported = starts_reported();
    const pid_t killed = PidOf(nimb_);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] {
      return control_->QueryServiceState(nimb_) == kServiceRunning && PidOf(nimb_) != killed && Has(wait);
    })) << "not started again after a kill:\n" << Log();
    EXPECT_TRUE(Has("NimbServer (pid " + std::to_string(killed) + ") ended without being stopped")) << Log();
  }

  // Stopped by Stop: not started again, and the supervisor, with nothing
  // left to watch, ends.
  result = control_->StopServiceByName(nimb_);
  ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  EXPECT_TRUE(WaitFor([&] { return SupervisorEnded(); })) << "the supervisor did not end:\n" << Log();
  EXPECT_EQ(supervisor_exit_, 0);
  EXPECT_TRUE(Has("was stopped; it is not started again")) << Log();
  EXPECT_EQ(control_->QueryServiceState(nimb_), kServiceStopped);

  // Removing the last automatic service takes the autostart entry away.
  result = control_->UninstallServiceByName(nimb_);
  EXPECT_EQ(result.code, kServiceCallDone) << result.text;
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(Supervisor, StartRunsTheSupervisorSoThatAServiceOnDemandIsKeptRunningUntilRemoved) {
  ASSERT_EQ(control_->InstallServiceByName(auth_, false).code, kServiceCallDone);
  EXPECT_FALSE(fs::exists(folder_.path() / "autostart" / kSupervisorAutostartFile));
  ServiceCallResult result = control_->StartServiceByName(auth_);
  ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  EXPECT_NE(result.text.find("supervisor"), std::string::npos) << result.text;
  ASSERT_TRUE(WaitFor([&] { return Has("Supervisor started"); })) << "no supervisor ran";
  const pid_t killed = PidOf(auth_);
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  EXPECT_TRUE(WaitFor([&] {
    return control_->QueryServiceState(auth_) == kServiceRunning && PidOf(auth_) != killed;
  })) << Log();
  result = control_->UninstallServiceByName(auth_);
  ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  EXPECT_TRUE(WaitFor([&] { return Has("Supervisor ends"); })) << Log();
  EXPECT_EQ(control_->QueryServiceState(auth_), kServiceNotInstalled);
}


// Two servers installed to start automatically. Start of one runs a
// supervisor that watches the one started only: the other, stopped by the
// operator, stays stopped. The login's supervisor starts both.
TEST_F(Supervisor, StartOfOneServerLeavesTheOtherStoppedAndTheLoginStartsBoth) {
  for (const ServiceDefinition* service : {&nimb_, &auth_}) {
    ASSERT_EQ(control_->InstallServiceByName(*service, true).code, kServiceCallDone);
  }
  const fs::path entry = folder_.path() / "autostart" / kSupervisorAutostartFile;
  ASSERT_TRUE(fs::exists(entry));
  // Both run under the supervisor Start ran; the operator stops both.
  for (const ServiceDefinition* service : {&nimb_, &auth_}) {
    const ServiceCallResult result = control_->StartServiceByName(*service);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  }
  ASSERT_TRUE(WaitFor([&] { return Has("Supervisor started"); })) << Log();
  for (const ServiceDefinition* service : {&nimb_, &auth_}) {
    ASSERT_EQ(control_->StopServiceByName(*service).code, kServiceCallDone);
  }
  ASSERT_TRUE(WaitFor([&] { return Has("Supervisor ends"); })) << Log();

  // Start of the authentication server alone runs a supervisor again: the
  // node stays stopped.
  StartAuthAndExpectTheNodeLeftStopped(2);

  // The login: its supervisor starts both automatic servers.
  ASSERT_EQ(control_->StopServiceByName(auth_).code, kServiceCallDone);
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "Supervisor ends") == 2; })) << Log();
  supervisor_ = RunWithoutDisplay(ExecWords(ExecLineOf(entry)));
  ASSERT_GT(supervisor_, 0);
  EXPECT_TRUE(WaitFor([&] {
    return control_->QueryServiceState(nimb_) == kServiceRunning && control_->QueryServiceState(auth_) == kServiceRunning;
  })) << Log();
}

// The built tool, run from the build tree as a process through its
// window-free supervisor entry, starts both servers it finds beside itself.
// Each is killed within its first second: the tool starts it again once and
// the new one stays. Stop through the back end ends each for good, and the
// tool, with nothing left to watch, ends.
TEST_F(Supervisor, TheBuiltToolStartsBothServersAgainAfterAnEarlyKillAndStopsEndThem) {
  const std::string tool_folder = fs::path(TORVANEADMIN_PATH).parent_path().string() + "/";
  struct Server {
    ServiceDefinition service;
    uint16_t port;
    bool stream;
    const char* started;
    pid_t killed = 0;
  };
  std::vector<Server> servers = {
      {nimb_, 28, true, "Success to start nimb service"},   // the command port
      {auth_, 36, false, "Aio_StartNow function result=Success"},
  };
  for (Server& server : servers) {
    const std::string program = fs::path(server.service.program_path).filename().string();
    server.service.program_path = FindServerProgram(program, {tool_folder, folder_.Folder() + "prefix/bin/"});
    ASSERT_EQ(server.service.program_path, tool_folder + program) << "not found beside the built tool";
    ASSERT_TRUE(fs::equivalent(server.service.program_path, server.service.service_name == "NimbServer"
                                                                ? NIMBSVR_PATH
                                                                : TORVANEAUTH_PATH));
    const ServiceCallResult result = control_->InstallServiceByName(server.service, true);
    ASSERT_EQ(result.code, kServiceCallDone) << result.text;
    ASSERT_FALSE(PortServed(server.port, server.stream));
  }
  const auto console = [&](const Server& server) {
    return ReadFile(folder_.path() / server.service.unit_name / "console.txt");
  };
  // What the tool and the servers write moves while they start.
  const auto written = [&] {
    std::string all = Log();
    for (const Server& server : servers) all += console(server);
    return all.size();
  };
  constexpr auto kStall = std::chrono::seconds(30);

  supervisor_ = RunWithoutDisplay({TORVANEADMIN_PATH, kSupervisorArgument, folder_.Folder()});
  ASSERT_GT(supervisor_, 0);
  for (Server& server : servers) {
    SCOPED_TRACE(server.service.service_name);
    // Killed as soon as the pid file names it, long before it is at work.
    ASSERT_TRUE(rig::WaitWhileMoving([&] { return PidOf(server.service) > 0; }, written, kStall)) << Log();
    server.killed = PidOf(server.service);
    ASSERT_EQ(kill(server.killed, SIGKILL), 0);
  }
  for (const Server& server : servers) {
    SCOPED_TRACE(server.service.service_name);
    ASSERT_TRUE(rig::WaitWhileMoving(
        [&] {
          return PidOf(server.service) != server.killed && control_->QueryServiceState(server.service) ==
                                                                 kServiceRunning &&
                 console(server).find(server.started) != std::string::npos && PortServed(server.port, server.stream);
        },
        written, kStall))
        << "not started again after an early kill:\n" << Log() << console(server);
    EXPECT_EQ(CountOf(Log(), server.service.service_name + " (pid " + std::to_string(server.killed) +
                                 ") ended without being stopped"),
              1u)
        << Log();
  }
  // Started twice each: a start after the kill that ended by itself would
  // show as a third.
  for (const Server& server : servers) {
    EXPECT_EQ(CountOf(Log(), "Started " + server.service.service_name + " (pid"), 2u) << Log();
  }

  for (const Server& server : servers) {
    const ServiceCallResult result = control_->StopServiceByName(server.service);
    EXPECT_EQ(result.code, kServiceCallDone) << result.text;
  }
  EXPECT_TRUE(rig::WaitWhileMoving([&] { return SupervisorEnded(); }, written, kStall))
      << "the tool did not end:\n" << Log();
  EXPECT_EQ(supervisor_exit_, 0);
  for (const Server& server : servers) {
    EXPECT_EQ(control_->QueryServiceState(server.service), kServiceStopped);
    EXPECT_FALSE(PortServed(server.port, server.stream)) << server.service.service_name << " still listens";
    EXPECT_EQ(CountOf(Log(), server.service.service_name + " (pid " + std::to_string(PidOf(server.service)) +
                                 ") was stopped; it is not started again"),
              1u)
        << Log();
  }
}

// The node's command port taken on every IPv4 and IPv6 address, as another
// program (or a port the user may not bind) would leave it.
std::vector<OwnedSocket> HoldStreamPort(uint16_t port) {
  std::vector<OwnedSocket> held;
  for (bool ipv6 : {false, true}) {
    OwnedSocket s(ipv6 ? CreateSocketV6(true) : CreateSocketV4(true));
    if (s.valid() && (ipv6 ? BindSocketV6(s.get(), port) : BindSocketV4(s.get(), port)) && listen(s.get(), 1) == 0) {
      held.push_back(std::move(s));
    }
  }
  return held;
}

// A node that cannot bind its command port: Start says it failed with the
// node's own line and leaves it stopped; the supervisor, at session start,
// tries it a few times, then leaves it stopped with that line and ends.
// Both go to the log, and the status row keeps the reason until a start
// succeeds.
TEST_F(Supervisor, AServerThatCannotBindItsPortFailsItsStartAndIsLeftStoppedAfterQuickEnds) {
  std::vector<OwnedSocket> held = HoldStreamPort(28);
  ASSERT_FALSE(held.empty()) << std::strerror(errno);
  ASSERT_EQ(control_->InstallServiceByName(nimb_, true).code, kServiceCallDone);
  const std::string bind_line = "Error: the command port 28 (";
  ServiceCallResult result = control_->StartServiceByName(nimb_);
  EXPECT_EQ(result.code, kServiceCallFailed) << result.text;
  EXPECT_NE(result.text.find(bind_line), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("cannot be bound: Address already in use"), std::string::npos) << result.text;
  EXPECT_EQ(control_->QueryServiceState(nimb_), kServiceStopped);
  EXPECT_TRUE(Has("NimbServer ended during its start: " + bind_line)) << Log();
  EXPECT_NE(control_->LastStartFailure(nimb_).find(bind_line), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_.path() / "nimbsvr/wanted")) << "a failed start is tried again";

  // The session starts: the automatic service is tried three times, each
  // ending at once, and then left alone.
  SupervisorSetup quick = setup_;
  quick.first_restart_delay_ms = 20;
  quick.longest_restart_delay_ms = 40;
  quick.watch_step_ms = 20;
  quick.quick_ends_to_give_up = 3;
  std::atomic<bool> stop{false};
  int supervised = -1;
  std::thread supervisor([&] { supervised = RunServiceSupervisor(quick, stop); });
  const bool ended = WaitFor([&] { return Has("Supervisor ends"); }, std::chrono::seconds(60));
  stop.store(true);
  supervisor.join();
  ASSERT_TRUE(ended) << "the supervisor kept trying:\n" << Log();
  EXPECT_EQ(supervised, 0);
  EXPECT_TRUE(Has("Supervisor ends: no service is left to watch")) << Log();
  EXPECT_EQ(CountOf(Log(), "Started NimbServer (pid"), 3u) << Log();
  EXPECT_TRUE(Has("ended 3 times in a row within 10 s of its start; it is left stopped: " + bind_line)) << Log();
  EXPECT_EQ(control_->QueryServiceState(nimb_), kServiceStopped);
  EXPECT_NE(control_->LastStartFailure(nimb_).find("it is left stopped: " + bind_line), std::string::npos);

  // With its port free it starts, and the reason is gone.
  held.clear();
  result = control_->StartServiceByName(nimb_);
  ASSERT_EQ(result.code, kServiceCallDone) << result.text;
  EXPECT_EQ(control_->LastStartFailure(nimb_), "");
  EXPECT_EQ(CountOf(Log(), "Started NimbServer (pid"), 4u) << "the tool's own start is not in the log:\n" << Log();

  // A failed start, then Remove and Install: nothing was started since, so
  // no failure is shown.
  ASSERT_EQ(control_->StopServiceByName(nimb_).code, kServiceCallDone);
  held = HoldStreamPort(28);
  ASSERT_EQ(control_->StartServiceByName(nimb_).code, kServiceCallFailed);
  ASSERT_NE(control_->LastStartFailure(nimb_), "");
  ASSERT_EQ(control_->UninstallServiceByName(nimb_).code, kServiceCallDone);
  EXPECT_EQ(control_->LastStartFailure(nimb_), "");
  ASSERT_EQ(control_->InstallServiceByName(nimb_, true).code, kServiceCallDone);
  EXPECT_EQ(control_->LastStartFailure(nimb_), "");
}

// A start failure, then a good start by the login's supervisor: the failure
// is gone, so that the tab does not show it, with its old pid, when the
// server is next found stopped (here: killed once the supervisor has ended).
TEST_F(Supervisor, AGoodStartByTheSupervisorClearsAnEarlierStartFailure) {
  std::vector<OwnedSocket> held = HoldStreamPort(28);
  ASSERT_FALSE(held.empty()) << std::strerror(errno);
  ASSERT_EQ(control_->InstallServiceByName(nimb_, true).code, kServiceCallDone);
  ASSERT_EQ(control_->StartServiceByName(nimb_).code, kServiceCallFailed);
  ASSERT_NE(control_->LastStartFailure(nimb_), "");

  held.clear();
  std::atomic<bool> stop{false};
  std::thread login([&] { RunServiceSupervisor(setup_, stop); });
  const bool started = WaitFor([&] { return control_->QueryServiceState(nimb_) == kServiceRunning; });
  stop.store(true);
  login.join();
  ASSERT_TRUE(started) << Log();
  EXPECT_TRUE(Has("Supervisor ends as asked")) << Log();
  EXPECT_EQ(control_->LastStartFailure(nimb_), "") << "an old failure outlived a good start";

  const pid_t pid = PidOf(nimb_);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return control_->QueryServiceState(nimb_) == kServiceStopped; }));
  EXPECT_EQ(control_->LastStartFailure(nimb_), "");
}

// A node the login's supervisor gave up on (its port taken) stays stopped
// when the authentication server is started.
TEST_F(Supervisor, StartOfOneServerLeavesTheOtherGivenUpStopped) {
  for (const ServiceDefinition* service : {&nimb_, &auth_}) {
    ASSERT_EQ(control_->InstallServiceByName(*service, true).code, kServiceCallDone);
  }
  std::vector<OwnedSocket> held = HoldStreamPort(28);
  ASSERT_FALSE(held.empty()) << std::strerror(errno);
  SupervisorSetup quick = setup_;
  quick.first_restart_delay_ms = 20;
  quick.longest_restart_delay_ms = 40;
  quick.watch_step_ms = 20;
  quick.quick_ends_to_give_up = 3;
  std::atomic<bool> stop{false};
  std::thread login([&] { RunServiceSupervisor(quick, stop); });
  const bool gave_up = WaitFor([&] { return Has("it is left stopped"); }, std::chrono::seconds(60));
  stop.store(true);
  login.join();
  ASSERT_TRUE(gave_up) << Log();
  ASSERT_EQ(control_->StopServiceByName(auth_).code, kServiceCallDone);
  StartAuthAndExpectTheNodeLeftStopped(2);
}

TEST(ServerPrograms, FoundBesideTheToolFirstThenInTheInstallFolderAndAMissingOneIsNamed) {
  TempFolder folder("admin_programs");
  fs::create_directories(folder.path() / "tool");
  fs::create_directories(folder.path() / "bin");
  const std::string tool = folder.Folder() + "tool/";
  const std::string bin = folder.Folder() + "bin/";
  WriteFile(folder.path() / "bin/Nimbsvr", "#!/bin/sh\n");
  fs::permissions(folder.path() / "bin/Nimbsvr", fs::perms::owner_all);
  EXPECT_EQ(FindServerProgram("Nimbsvr", {tool, bin}), bin + "Nimbsvr");
  WriteFile(folder.path() / "tool/Nimbsvr", "#!/bin/sh\n");
  EXPECT_EQ(FindServerProgram("Nimbsvr", {tool, bin}), bin + "Nimbsvr") << "a file that cannot run was taken";
  fs::permissions(folder.path() / "tool/Nimbsvr", fs::perms::owner_all);
  EXPECT_EQ(FindServerProgram("Nimbsvr", {tool, bin}), tool + "Nimbsvr");
  EXPECT_EQ(FindServerProgram("TorvaneAuth", {tool, bin}), bin + "TorvaneAuth");

  ServiceDefinition auth = WithProgram(AuthServiceDefinition("/"), bin + "TorvaneAuth");
  const std::string problem = ServerProgramProblem(auth);
  EXPECT_NE(problem.find(bin + "TorvaneAuth"), std::string::npos) << problem;
  EXPECT_NE(problem.find("is not there"), std::string::npos) << problem;
  EXPECT_EQ(ServerProgramProblem(WithProgram(auth, TORVANEAUTH_PATH)), "");
}

}  // namespace
