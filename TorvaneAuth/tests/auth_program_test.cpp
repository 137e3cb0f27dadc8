// The TorvaneAuth program as an operator and systemd meet it: its unit file,
// and the service form in a fresh home (its own network namespace, so the
// shipped port 36 is free): READY once started, the embedded database made
// with the example users told once, a hello answered, STOPPING and exit
// code 0 on SIGTERM; a fatal signal leaves its report beside the logs.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "TorvaneAuth/tests/auth_test_support.h"
#include "base/AuthStatusBlock.h"
#include "base/Jq_WinMapFile.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "base/tests/support/service_program_fixture.h"
#include "tests/rig/rig_gtest.h"

namespace {

namespace fs = std::filesystem;
using namespace auth_test;

constexpr int kDeadlineMs = 20000;
constexpr uint16_t kShippedPort = 36;

class TorvaneAuthProgram : public ::testing::Test {
 protected:
  void TearDown() override { process_.Stop(); }

  // Starts the program in the service form in a fresh home, its notify
  // socket pointing at a socket of the test.
  void StartService() {
    TV_MAKE_RIG_OR_SKIP(made, (rig::RigOptions{1, false}));
    rig_ = std::move(made);
    ASSERT_TRUE(notify_.Listen((folder_.path() / "notify").string()));
    service_test::ForbidCoreFiles();
    service_test::MakeSharedMemoryFolder(shm_);
    ASSERT_TRUE(StartServer(process_, home_, output_path_));
  }
  // Starts the program on `home`; its /dev/shm is the test's folder.
  bool StartServer(rig::NsProcess& process, const fs::path& home, const fs::path& output) {
    std::string why;
    process.UseSharedMemoryFolder(shm_.string());
    const bool started =
        rig_->StartProgramIn(0, process, {TORVANEAUTH_PATH, "--home", home.string()}, output.string(), &why);
    EXPECT_TRUE(started) << why;
    return started;
  }

  // The next notice the program sends to its notify socket, "" when none
  // comes in time.
  std::string NextNotice() { return notify_.NextNotice(kDeadlineMs); }

  TempFolder folder_{"torvaneauth_program"};
  fs::path home_ = folder_.path() / "home";
  fs::path output_path_ = folder_.path() / "output.txt";
  fs::path shm_ = folder_.path() / "shm";
  std::unique_ptr<rig::NetRig> rig_;
  rig::NsProcess process_;
  service_test::NotifyListener notify_;
};

TEST_F(TorvaneAuthProgram, UnitFilePassesSystemdVerify) {
  service_test::ExpectUnitPassesVerify(TORVANEAUTH_UNIT_PATH, "/usr/local/bin/TorvaneAuth", TORVANEAUTH_PATH,
                                       folder_.path() / "torvaneauth.service",
                                       {"Type=notify", "User=torvaneauth", "Group=torvane", "StateDirectory=torvaneauth"});
}

TEST_F(TorvaneAuthProgram, ServiceTellsReadyAnswersAHelloAndStopsOnTerm) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  if (IsSkipped()) return;
  ASSERT_EQ(NextNotice(), "READY=1") << ReadFile(output_path_);
  EXPECT_TRUE(fs::exists(home_ / "Config/torvaneauth.ini")) << "the sample files were not written";
  EXPECT_TRUE(fs::exists(home_ / "torvaneauth.db")) << "the embedded database was not made";
  // The network's keys and the users' password hashes are the server's alone.
  for (const char* secret : {"Config/torvanekey.ini", "torvaneauth.db"}) {
    EXPECT_EQ(fs::status(home_ / secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << secret;
  }

  OwnedSocket client;
  ClientSession session;
  rig_->RunIn(0, [&] {
    client.Reset(CreateSocketV4(false));
    ASSERT_EQ(ConnectSocket(client.get(), "127.0.0.1", kShippedPort), 0);
  });
  const std::vector<uint8_t> hello = session.Hello();
  ASSERT_EQ(send(client.get(), hello.data(), hello.size(), 0), static_cast<ssize_t>(hello.size()));
  pollfd ready = {client.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, kDeadlineMs), 1) << "no answer to a hello on port 36";
  uint8_t reply[256];
  const ssize_t n = recv(client.get(), reply, sizeof reply, 0);
  EXPECT_TRUE(n > 0 && session.TakeHelloReply({reply, static_cast<size_t>(n)})) << "the answer is no hello reply";

  kill(process_.pid(), SIGTERM);
  EXPECT_EQ(NextNotice(), "STOPPING=1");
  int status = -1;
  ASSERT_TRUE(process_.Wait(std::chrono::milliseconds(kDeadlineMs), &status));
  EXPECT_EQ(status, 0);
  const std::string output = ReadFile(output_path_);
  for (const char* user : {"alice", "bob", "carol"}) {
    EXPECT_NE(output.find(std::string("Example user ") + user + " has the password "), std::string::npos)
        << user << "'s new password was not told:\n" << output;
  }
  const std::string log = ReadFile(home_ / "Log/AuthInfoLog.txt");
  const std::string told = "Example user alice has the password ";
  const size_t at = output.find(told);
  if (at != std::string::npos) {
    const std::string password = output.substr(at + told.size(), output.find('\n', at) - at - told.size());
    EXPECT_EQ(log.find(password), std::string::npos) << "alice's password is in the log:\n" << log;
  }
  EXPECT_NE(log.find("administrator logins are refused"), std::string::npos)
      << "the log does not say that the empty AdminPass shuts the administrator out:\n" << log;
}

TEST_F(TorvaneAuthProgram, FatalSignalLeavesTheReportBesideTheLog) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  if (IsSkipped()) return;
  ASSERT_EQ(NextNotice(), "READY=1") << ReadFile(output_path_);
  service_test::ExpectFatalSignalReport(process_, kDeadlineMs, home_ / "Log", "TAuthdump",
                                        {"Auth service catch an exception", "Signal SIGSEGV",
                                         "Receive thread: state=Active", "Service thread: state=Active",
                                         "SQL worker 1: state=Active", "Backtrace:\n"});
}


TEST_F(TorvaneAuthProgram, SecondServerRefusesALiveBlockAndTheFirstKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  if (IsSkipped()) return;
  ASSERT_EQ(NextNotice(), "READY=1") << ReadFile(output_path_);
  const fs::path block_file = shm_ / Jq_WinMapFile::PosixName(kAuthStatusBlockName).substr(1);
  service_test::SharedMemoryFile view(block_file, kAuthStatusBlockBytes);
  auto* block = static_cast<AuthStatusBlock*>(view.get());
  ASSERT_NE(block, nullptr) << "no status block";
  ASSERT_TRUE(rig::WaitUntil([&] { return AuthStatusLoad(block->running) == 1; },
                             std::chrono::milliseconds(kDeadlineMs)));
  const int64_t start_time = AuthStatusLoad(block->start_time);

  // Another home of the same user, on a port of its own.
  const fs::path other_home = folder_.path() / "other";
  fs::create_directories(other_home / "Config");
  std::string settings = ReadFile(home_ / "Config/torvaneauth.ini");
  const size_t port = settings.find("Auth_ServicePort=36");
  ASSERT_NE(port, std::string::npos);
  settings.replace(port, 19, "Auth_ServicePort=37");
  std::ofstream(other_home / "Config/torvaneauth.ini") << settings;
  const std::string expected = "Error: another server runs with the status block " +
                               std::string(kAuthStatusBlockName) + ": process " + std::to_string(process_.pid()) +
                               ", home " + home_.string() + "/; stop it first";
  for (const fs::path& home : {home_, other_home}) {
    rig::NsProcess second;
    const fs::path output = folder_.path() / ("second-" + home.filename().string() + ".txt");
    ASSERT_TRUE(StartServer(second, home, output));
    EXPECT_EQ(NextNotice(), "STATUS=" + expected) << "home " << home;
    int status = -1;
    ASSERT_TRUE(second.Wait(std::chrono::milliseconds(kDeadlineMs), &status));
    EXPECT_EQ(status, 1);
    EXPECT_NE(ReadFile(output).find(expected + "\n"), std::string::npos) << ReadFile(output);
  }
  EXPECT_FALSE(fs::exists(other_home / "Log/AuthInfoLog.txt")) << "the refused server opened its log";

  // The first server's block is whole and still takes the control word.
  EXPECT_EQ(AuthStatusLoad(block->running), 1);
  EXPECT_EQ(AuthStatusLoad(block->start_time), start_time);
  AuthStatusStore(block->control, kAuthControlDumpSessions);
  EXPECT_TRUE(rig::WaitUntil([&] { return fs::exists(home_ / "Log/AuthSvrData.txt"); },
                             std::chrono::milliseconds(kDeadlineMs)))
      << "the first server no longer reads its block";
  EXPECT_EQ(AuthStatusLoad(block->control), 0);
}

}  // namespace

namespace {

TEST_F(TorvaneAuthProgram, HelpAndUnknownArgumentsStartNothing) {
  TV_MAKE_RIG_OR_SKIP(rig, (rig::RigOptions{1, false}));
  service_test::ExpectHelpAndUnknownArgumentsStartNothing(*rig, TORVANEAUTH_PATH, home_);
}

TEST_F(TorvaneAuthProgram, EnterEndsTheConsoleForm) {
  TV_MAKE_RIG_OR_SKIP(rig, (rig::RigOptions{1, false}));
  service_test::ExpectEnterEndsTheConsoleForm(*rig, TORVANEAUTH_PATH, home_, output_path_, shm_,
                                              "Aio_StartNow function result=Success\n");
}

}  // namespace

namespace {

// A settings file the server cannot read stops the start with the file named
// and why, not with the empty statement that follows from it, and stays as
// it was.
TEST_F(TorvaneAuthProgram, UnreadableSettingsFileIsNamedAndKept) {
  TV_MAKE_RIG_OR_SKIP(rig, (rig::RigOptions{1, false}));
  const fs::path ini = home_ / "Config/torvaneauth.ini";
  std::string random_bytes(300, '\0');
  for (size_t i = 0; i < random_bytes.size(); ++i) random_bytes[i] = static_cast<char>((i * 7919 + 5) % 253);
  struct Case {
    const char* name;
    bool folder;
    const char* why;
  };
  const Case cases[] = {
      {"random bytes", false, " is not a text file (it holds NUL bytes)"},
      {"folder", true, " cannot be read (Is a directory)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_ / "Config");
    if (c.folder) {
      fs::create_directory(ini);
    } else {
      std::ofstream(ini, std::ios::binary) << random_bytes;
    }
    std::string output;
    service_test::MakeSharedMemoryFolder(shm_);
    EXPECT_EQ(rig->RunProgramIn(0, {TORVANEAUTH_PATH, "--home", home_.string()}, &output, shm_.string()), 1)
        << c.name;
    EXPECT_NE(output.find("the settings file " + ini.string() + c.why), std::string::npos) << c.name << "\n"
                                                                                          << output;
    EXPECT_EQ(output.find("Sql_DriverDsn is empty"), std::string::npos) << output;
    if (!c.folder) {
      EXPECT_EQ(ReadFile(ini), random_bytes) << "the unreadable file was replaced";
    }
  }
}

}  // namespace

namespace {

// A misspelt placeholder between apostrophes in the login statement stops
// the start with the reason on the console.
TEST_F(TorvaneAuthProgram, QuotedUnknownPlaceholderStopsTheStart) {
  TV_MAKE_RIG_OR_SKIP(rig, (rig::RigOptions{1, false}));
  const std::string shipped = ReadFile(fs::path(TORVANEAUTH_SAMPLES_DIR) / "Config/torvaneauth.ini");
  const std::string login = "WHERE username = '?_username?'";
  const size_t at = shipped.find(login);
  ASSERT_NE(at, std::string::npos) << "the shipped login statement changed";
  for (const char* wrong : {"'?_usrname?'", "'?_bogus?'"}) {
    std::string settings = shipped;
    settings.replace(at + login.size() - 13, 13, wrong);
    fs::remove_all(home_);
    fs::create_directories(home_ / "Config");
    std::ofstream(home_ / "Config/torvaneauth.ini") << settings;
    std::string output;
    service_test::MakeSharedMemoryFolder(shm_);
    EXPECT_EQ(rig->RunProgramIn(0, {TORVANEAUTH_PATH, "w", "--home", home_.string()}, &output, shm_.string()), 1)
        << output;
    const std::string name(wrong + 1, std::strlen(wrong) - 2);
    EXPECT_NE(output.find("Sql_LoginStr: unknown placeholder " + name), std::string::npos) << output;
    EXPECT_EQ(output.find("result=Success"), std::string::npos) << output;
  }
}

}  // namespace
