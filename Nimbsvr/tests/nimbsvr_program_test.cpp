// The Nimbsvr program as an operator and systemd meet it: its unit file, the
// service form's notify protocol and the fatal-signal report, with the
// program running in a rig host.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Nimbsvr/tests/node_test_files.h"
#include "base/Jq_WinMapFile.h"
#include "base/NimbStatusBlock.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "platform/threads.h"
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
    shm_ = folder_ / "shm";
  }
  void TearDown() override {
    process_.Stop();
    fs::remove_all(folder_);
  }

  // Starts the program in the service form in a fresh home, its notify
  // socket pointing at a socket of the test. Its /dev/shm is a folder of
  // the test.
  void StartService() {
    TV_MAKE_RIG_OR_SKIP(made, (rig::RigOptions{1, false}));
    rig_ = std::move(made);
    ASSERT_TRUE(notify_.Listen((folder_ / "notify").string()));
    setenv("TORVANE_UPNP_DISCOVERY", "0", 1);
    service_test::ForbidCoreFiles();
    service_test::MakeSharedMemoryFolder(shm_);
    home_ = folder_ / "home";
    ASSERT_TRUE(StartNode(process_, home_, "output.txt"));
  }
  bool StartNode(rig::NsProcess& process, const fs::path& home, const std::string& output) {
    std::string why;
    process.UseSharedMemoryFolder(shm_.string());
    const bool started = rig_->StartProgramIn(0, process, {NIMBSVR_PATH, "--home", home.string()},
                                              (folder_ / output).string(), &why);
    EXPECT_TRUE(started) << why;
    return started;
  }

  std::string NextNotice() { return notify_.NextNotice(kDeadlineMs); }

  fs::path folder_;
  fs::path shm_;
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
                                        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "LimitNICE=-5"});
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
  EXPECT_NE(log.find("a new administrator account was made"), std::string::npos) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << "the new password is in the log:\n" << log;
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


TEST_F(NimbsvrProgram, SecondNodeRefusesALiveBlockAndReplacesADeadOnesBlock) {
  StartService();
  if (HasFatalFailure()) return;
  ASSERT_EQ(NextNotice(), "READY=1") << ReadWholeFile(folder_ / "output.txt");
  const fs::path block_file = shm_ / Jq_WinMapFile::PosixName(kNimbStatusBlockName).substr(1);
  auto block_ready = [&](int64_t* start_time) {
    service_test::SharedMemoryFile view(block_file, kNimbStatusBlockBytes);
    const auto* block = static_cast<const NimbStatusBlock*>(view.get());
    if (block == nullptr || NimbStatusLoad(block->version) != kNimbStatusVersion) return false;
    *start_time = NimbStatusLoad(block->start_time);
    return true;
  };
  int64_t first_start = 0;
  ASSERT_TRUE(rig::WaitUntil([&] { return block_ready(&first_start); }, std::chrono::milliseconds(kDeadlineMs)));

  // A second node on the same home, and one on another home of the same
  // user: each refuses with one line naming the first and its home.
  const std::string expected = "Error: another server runs with the status block " +
                               std::string(kNimbStatusBlockName) + ": process " + std::to_string(process_.pid()) +
                               ", home " + home_.string() + "/; stop it first\n";
  // The other home has a command port of its own.
  const fs::path other_home = folder_ / "other";
  fs::create_directories(other_home / "Config");
  std::ofstream(other_home / "Config/server.ini") << "[Nimb_Service]\nZt_CmdServicePort=2929\n";
  for (const fs::path& home : {home_, other_home}) {
    rig::NsProcess second;
    const std::string output = "second-" + home.filename().string() + ".txt";
    ASSERT_TRUE(StartNode(second, home, output));
    EXPECT_EQ(NextNotice(), "STATUS=" + expected) << "home " << home;
    int status = -1;
    ASSERT_TRUE(second.Wait(std::chrono::milliseconds(kDeadlineMs), &status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadWholeFile(folder_ / output).find(expected), std::string::npos) << ReadWholeFile(folder_ / output);
  }
  EXPECT_FALSE(fs::exists(other_home / "Log/nimblog.txt")) << "the refused node opened its log";

  // The first node's block is still there, still its own, and takes the
  // reload word.
  {
    service_test::SharedMemoryFile view(block_file, kNimbStatusBlockBytes);
    auto* block = static_cast<NimbStatusBlock*>(view.get());
    ASSERT_NE(block, nullptr) << "the first node's block is gone";
    EXPECT_EQ(NimbStatusLoad(block->version), kNimbStatusVersion);
    EXPECT_EQ(NimbStatusLoad(block->start_time), first_start);
    NimbStatusStore(block->command, kNimbCommandReloadList);
    EXPECT_TRUE(rig::WaitUntil([&] { return NimbStatusLoad(block->command) == 0; },
                               std::chrono::milliseconds(kDeadlineMs)))
        << "the first node no longer reads its block";
  }

  // A node that died without stopping leaves its block and lock file
  // behind: the next node replaces them.
  kill(process_.pid(), SIGKILL);
  int status = -1;
  ASSERT_TRUE(process_.Wait(std::chrono::milliseconds(kDeadlineMs), &status));
  ASSERT_TRUE(fs::exists(block_file));
  rig::NsProcess next;
  ASSERT_TRUE(StartNode(next, other_home, "next.txt"));
  ASSERT_EQ(NextNotice(), "READY=1") << ReadWholeFile(folder_ / "next.txt");
  int64_t next_start = 0;
  EXPECT_TRUE(rig::WaitUntil([&] { return block_ready(&next_start) && next_start != first_start; },
                             std::chrono::milliseconds(kDeadlineMs)))
      << "the dead node's block was not replaced";
  kill(next.pid(), SIGTERM);
  EXPECT_TRUE(next.Wait(std::chrono::milliseconds(kDeadlineMs), &status));
}


// The unit's nice limit is what "above normal" needs: a thread of an
// unprivileged user under that limit is raised, one without it is not.
TEST(NimbsvrUnitLimits, NiceLimitOfTheUnitLetsAnUnprivilegedThreadRunAboveNormal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  rlimit own{};
  getrlimit(RLIMIT_NICE, &own);
  if (own.rlim_max < 25 && setrlimit(RLIMIT_NICE, &own) == 0) {
    const rlimit wider{own.rlim_cur, 25};
    if (setrlimit(RLIMIT_NICE, &wider) != 0) GTEST_SKIP() << "this machine does not let root raise the nice limit";
    setrlimit(RLIMIT_NICE, &own);
  }
  constexpr uid_t kNobody = 65534;
  auto raised_as_nobody = [](rlim_t nice_limit) {
    const pid_t child = fork();
    if (child == 0) {
      // LimitNICE=-5 is the limit 20 - (-5).
      const rlimit limit{nice_limit, nice_limit};
      if (setrlimit(RLIMIT_NICE, &limit) != 0 || setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
          setuid(kNobody) != 0)
        _exit(2);
      _exit(SetThreadAboveNormal(CurrentSystemThreadId(), true) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(raised_as_nobody(25), 0) << "the unit's limit does not let the node raise its threads";
  EXPECT_EQ(raised_as_nobody(0), 1) << "a thread was raised without the limit";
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
                                              folder_ / "shm", "Success to start nimb service\n");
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
                                     " is not a text file (it holds NUL bytes); the defaults are used";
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
  service_test::MakeSharedMemoryFolder(shm_);
  EXPECT_EQ(rig_->RunProgramIn(0, {NIMBSVR_PATH, "--home", (folder_ / "home").string()}, &output, shm_.string()), 1);
  // The shipped settings ask for IPv4, so its port is the one that stops
  // the start.
  EXPECT_NE(output.find("Error: the command port 28 (IPv4) cannot be bound: Address already in use"),
            std::string::npos)
      << output;
}

}  // namespace
