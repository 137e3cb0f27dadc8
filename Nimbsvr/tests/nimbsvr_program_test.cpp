// The Nimbsvr program as an operator and systemd meet it: its unit file, the
// service form's notify protocol and the fatal-signal report, with the
// program running in a rig host.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Nimbsvr/tests/node_test_files.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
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
    unsetenv("NOTIFY_SOCKET");
    fs::remove_all(folder_);
  }

  // Starts the program in the service form in a fresh home, its notify
  // socket pointing at a socket of the test.
  void StartService() {
    TV_MAKE_RIG_OR_SKIP(made, (rig::RigOptions{1, false}));
    rig_ = std::move(made);
    std::string why;
    notify_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder_ / "notify").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(notify_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    setenv("TORVANE_UPNP_DISCOVERY", "0", 1);
    // The fatal-signal test must not leave a core file behind.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    home_ = folder_ / "home";
    ASSERT_TRUE(rig_->StartProgramIn(0, process_, {NIMBSVR_PATH, "--home", home_.string()},
                                     (folder_ / "output.txt").string(), &why))
        << why;
  }

  std::string NextNotice() {
    pollfd wait = {notify_.get(), POLLIN, 0};
    if (poll(&wait, 1, kDeadlineMs) != 1) return "";
    char buffer[512];
    const ssize_t n = recv(notify_.get(), buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

  fs::path folder_;
  fs::path home_;
  std::unique_ptr<rig::NetRig> rig_;
  rig::NsProcess process_;
  OwnedSocket notify_;
};

TEST_F(NimbsvrProgram, UnitFilePassesSystemdVerify) {
  std::string unit = ReadWholeFile(NIMBSVR_UNIT_PATH);
  const std::string installed = "/usr/local/bin/Nimbsvr";
  const size_t at = unit.find("ExecStart=" + installed);
  ASSERT_NE(at, std::string::npos) << "the unit no longer starts " << installed;
  unit.replace(at + 10, installed.size(), NIMBSVR_PATH);
  const fs::path copy = folder_ / "nimbsvr.service";
  std::ofstream(copy) << unit;
  std::string output;
  const int status = rig::RunProgram({"systemd-analyze", "verify", copy.string()}, &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "") << "systemd-analyze has remarks on the unit";
  for (const char* line : {"Type=notify", "DynamicUser=yes", "StateDirectory=nimbsvr",
                           "AmbientCapabilities=CAP_NET_BIND_SERVICE", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"}) {
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << "the unit lacks " << line;
  }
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
  kill(process_.pid(), SIGSEGV);
  int status = 0;
  ASSERT_TRUE(process_.Wait(std::chrono::milliseconds(kDeadlineMs), &status));
  EXPECT_EQ(status, -1) << "the program did not end by the signal";
  fs::path report;
  for (const auto& entry : fs::directory_iterator(home_ / "Log")) {
    if (entry.path().filename().string().starts_with("nsvrdump-")) report = entry.path();
  }
  ASSERT_FALSE(report.empty()) << "no report in " << (home_ / "Log");
  const std::string text = ReadWholeFile(report);
  for (const char* part : {" : Nimb service catch an exception: time=", "Signal SIGSEGV",
                           "Listen thread: state=Active", "Command thread: state=Active", "Alive thread: state=Active",
                           "pcore=Normal", "Backtrace:\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing \"" << part << "\" in\n" << text;
  }
}

}  // namespace
