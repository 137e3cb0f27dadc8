// The Nimbsvr program as an operator and systemd meet it: its unit file, the
// service form's notify protocol and the fatal-signal report, with the
// program running in a rig host.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "Nimbsvr/tests/node_test_files.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "base/tests/support/service_program_fixture.h"
#include "tests/rig/rig_gtest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDeadlineMs = 20000;

class NimbsvrProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("nimbsvr_program_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    process_.Stop();
    fs::remove_all(folder_);
  }

  // Starts the program in the service form in a fresh home, its notify
  // socket pointing at a socket of the test.
  void StartService() {
    TV_MAKE_RIG_OR_SKIP(made, (rig::RigOptions{1, false}));
    rig_ = std::move(made);
    std::string why;
    ASSERT_TRUE(notify_.Listen((folder_ / "notify").string()));
    setenv("TORVANE_UPNP_DISCOVERY", "0", 1);
    service_test::ForbidCoreFiles();
    home_ = folder_ / "home";
    ASSERT_TRUE(rig_->StartProgramIn(0, process_, {NIMBSVR_PATH, "--home", home_.string()},
                                     (folder_ / "output.txt").string(), &why))
        << why;
  }

  std::string NextNotice() { return notify_.NextNotice(kDeadlineMs); }

  fs::path folder_;
  fs::path home_;
  std::unique_ptr<rig::NetRig> rig_;
  rig::NsProcess process_;
  service_test::NotifyListener notify_;
};

TEST_F(NimbsvrProgram, UnitFilePassesSystemdVerify) {
  service_test::ExpectUnitPassesVerify(NIMBSVR_UNIT_PATH, "/usr/local/bin/Nimbsvr", NIMBSVR_PATH,
                                       folder_ / "nimbsvr.service",
                                       {"Type=notify", "User=nimbsvr", "Group=torvane", "StateDirectory=nimbsvr",
                                        "AmbientCapabilities=CAP_NET_BIND_SERVICE",
                                        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"});
}

TEST_F(NimbsvrProgram, ServiceTellsReadyServesAndStopsOnTerm) {
  StartService();
  ASSERT_EQ(NextNotice(), "READY=1") << ReadWholeFile(folder_ / "output.txt");
  OwnedSocket client;
  rig_->RunIn(0, [&] {
    client.Reset(CreateSocketV6(true));
    ASSERT_EQ(ConnectSocketV6(client.get(), "::1", 28), 0);
  });
  EXPECT_TRUE(fs::exists(home_ / "Config/server.ini")) << "the sample files were not written";
  EXPECT_TRUE(fs::exists(home_ / "IP/FBlackIp.txt"));
  for (const char* secret : {"Config/torvanekey.ini", "Config/rootuser.ini"}) {
    EXPECT_EQ(fs::status(home_ / secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << secret << " is not the node's alone";
  }
  kill(process_.pid(), SIGTERM);
  EXPECT_EQ(NextNotice(), "STOPPING=1");
  int status = -1;
  ASSERT_TRUE(process_.Wait(std::chrono::milliseconds(kDeadlineMs), &status));
  EXPECT_EQ(status, 0);
  const std::string output = ReadWholeFile(folder_ / "output.txt");
  const size_t told = output.find("password ");
  ASSERT_NE(told, std::string::npos) << "the new administrator password was not told:\n" << output;
  const std::string password = output.substr(told + 9, 16);
  EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos) << output;
  const std::string log = ReadWholeFile(home_ / "Log/nimblog.txt");
  EXPECT_NE(log.find("password " + password), std::string::npos) << "the new password is not in the log:\n" << log;
  EXPECT_EQ(log.find("Error"), std::string::npos) << log;
}

TEST_F(NimbsvrProgram, FatalSignalLeavesTheReportBesideTheLog) {
  StartService();
  ASSERT_EQ(NextNotice(), "READY=1") << ReadWholeFile(folder_ / "output.txt");
  service_test::ExpectFatalSignalReport(process_, kDeadlineMs, home_ / "Log", "nsvrdump-",
                                        {" : Nimb service catch an exception: time=", "Signal SIGSEGV",
                                         "Listen thread: state=Active", "Command thread: state=Active",
                                         "Alive thread: state=Active", "pcore=Normal", "Backtrace:\n"});
}

}  // namespace

namespace {

TEST_F(NimbsvrProgram, HelpAndUnknownArgumentsStartNothing) {
  TV_MAKE_RIG_OR_SKIP(rig, (rig::RigOptions{1, false}));
  service_test::ExpectHelpAndUnknownArgumentsStartNothing(*rig, NIMBSVR_PATH, folder_ / "home");
}

TEST_F(NimbsvrProgram, EnterEndsTheConsoleForm) {
  TV_MAKE_RIG_OR_SKIP(rig, (rig::RigOptions{1, false}));
  setenv("TORVANE_UPNP_DISCOVERY", "0", 1);
  service_test::ExpectEnterEndsTheConsoleForm(*rig, NIMBSVR_PATH, folder_ / "home", folder_ / "output.txt",
                                              "Success to start nimb service\n");
}

}  // namespace
