// The Nimbsvr program as an operator and systemd meet it: its unit file, the
// service form's notify protocol and the fatal-signal report, with the
// program running in a rig host.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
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

namespace {

// Settings files the node cannot use are named on the console and in the
// log, and left as they are; the node starts on the defaults.
TEST_F(NimbsvrProgram, UnreadableSettingsAreNamedAndKept) {
  const fs::path config = folder_ / "home/Config";
  fs::create_directories(config);
  std::string random_bytes(512, '\0');
  for (size_t i = 0; i < random_bytes.size(); ++i) random_bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  std::ofstream(config / "server.ini", std::ios::binary) << random_bytes;
  const std::string core = "[Torvane_p2p_program]\r\nMaxPortChannel=abc\r\n";
  std::ofstream(config / "torvane.ini", std::ios::binary) << core;
  StartService();
  if (IsSkipped()) return;
  ASSERT_EQ(NextNotice(), "READY=1") << ReadWholeFile(folder_ / "output.txt");
  const std::string output = ReadWholeFile(folder_ / "output.txt");
  const std::string log = ReadWholeFile(home_ / "Log/nimblog.txt");
  const std::string server_warning = "Warning: the settings file " + (home_ / "Config/server.ini").string() +
                                     " is not a text file (it holds zero bytes); the defaults are used";
  const std::string core_warning = "Warning: in the settings file " + (home_ / "Config/torvane.ini").string() +
                                   ", [Torvane_p2p_program] MaxPortChannel=abc is not a number";
  for (const std::string& warning : {server_warning, core_warning}) {
    EXPECT_NE(output.find(warning), std::string::npos) << output;
    EXPECT_NE(log.find(warning), std::string::npos) << log;
  }
  EXPECT_EQ(ReadWholeFile(config / "server.ini"), random_bytes) << "the unreadable file was replaced";
  EXPECT_EQ(ReadWholeFile(config / "torvane.ini"), core);
}

// A command port another program holds stops the start, and the console
// says which port and why.
TEST_F(NimbsvrProgram, TakenCommandPortIsNamedOnTheConsole) {
  TV_MAKE_RIG_OR_SKIP(made, (rig::RigOptions{1, false}));
  rig_ = std::move(made);
  OwnedSocket v4, v6;
  rig_->RunIn(0, [&] {
    v4.Reset(CreateSocketV4(true));
    v6.Reset(CreateSocketV6(true));
    ASSERT_TRUE(BindSocketV4(v4.get(), 28) && listen(v4.get(), 1) == 0);
    ASSERT_TRUE(BindSocketV6(v6.get(), 28) && listen(v6.get(), 1) == 0);
  });
  setenv("TORVANE_UPNP_DISCOVERY", "0", 1);
  std::string output;
  EXPECT_EQ(rig_->RunProgramIn(0, {NIMBSVR_PATH, "--home", (folder_ / "home").string()}, &output), 1);
  for (const char* family : {"IPv4", "IPv6"}) {
    EXPECT_NE(output.find(std::string("Error: the command port 28 (") + family +
                          ") cannot be bound: Address already in use"),
              std::string::npos)
        << output;
  }
}

}  // namespace
