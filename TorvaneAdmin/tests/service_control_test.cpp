// Service control: the supervisor back end against the real server
// programs, and the systemd back end's unit text and unit handling on an
// image root.
#include <gtest/gtest.h>

#include <filesystem>

#include "TorvaneAdmin/program_runner.h"
#include "TorvaneAdmin/service_control.h"
#include "TorvaneAdmin/tests/admin_test_support.h"
#include "TorvaneAdmin/unit_text.h"

namespace {

namespace fs = std::filesystem;
using namespace admin_test;

ServiceDefinition WithProgram(ServiceDefinition service, const std::string& path) {
  service.program_path = path;
  return service;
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
    SupervisorSetup setup{folder_.Folder(), 20000};
    control_ = MakeSupervisorServiceControl(setup);
  }
  void TearDown() override {
    if (control_ == nullptr) return;
    for (const ServiceDefinition* service : {&nimb_, &auth_}) control_->StopServiceByName(*service);
  }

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
}

TEST_F(SupervisorBackEnd, AProgramThatCannotRunIsReportedAndLeavesTheServiceStopped) {
  const ServiceDefinition missing = WithProgram(nimb_, folder_.Folder() + "no-such-program");
  ASSERT_EQ(control_->InstallServiceByName(missing, false).code, kServiceCallDone);
  const ServiceCallResult result = control_->StartServiceByName(missing);
  EXPECT_EQ(result.code, kServiceCallFailed);
  EXPECT_NE(result.text.find("No such file"), std::string::npos) << result.text;
  EXPECT_EQ(control_->QueryServiceState(missing), kServiceStopped);
}

}  // namespace
