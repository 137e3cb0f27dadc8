// The TorvaneP2p program as a user starts it: --help prints the usage and
// ends with 0, arguments it does not know print the usage and end with 2,
// and neither opens a window nor makes the data folder; a second start on
// the data folder of a running client brings that client forward and ends,
// or, without a runtime folder to reach it by, ends with its message.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file_helpers.h"
#include "tests/rig/net_rig.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ClientProgram() {
  std::string program;
  GetProgramDirectory(program);
  return program + "/TorvaneP2p";
}

TEST(ClientProgramArguments, HelpAndUnknownArgumentsEndBeforeAnythingIsMade) {
  const std::string program = ClientProgram();
  const fs::path user = fs::temp_directory_path() / ("client_arguments_" + std::to_string(getpid()));
  fs::remove_all(user);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* named;  // what a refusal says, naming the argument
  };
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"1", "zt:abcdefghij", "-h"}, 0, ""},
      {{"--bogus"}, 2, "unknown argument: --bogus\n"},
      {{"x"}, 2, "unknown argument: x\n"},
      {{"2", "zt:abcdefghij"}, 2, "unknown argument: 2\n"},
      {{"1"}, 2, "missing argument after 1\n"},
      {{"1", "zt:abcdefghij", "extra"}, 2, "unknown argument: extra\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + user.string(), "DISPLAY=", program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(rig::RunProgram(argv, &output), c.exit_code) << c.args[0] << "\n" << output;
    EXPECT_NE(output.find("usage: TorvaneP2p "), std::string::npos) << c.args[0] << "\n" << output;
    EXPECT_NE(output.find(c.named), std::string::npos) << c.args[0] << "\n" << output;
    EXPECT_FALSE(fs::exists(user)) << c.args[0] << ": the data folder was made";
  }
}

// The first client runs in this test's display; a second start on the same
// data folder and runtime folder asks it for its window and ends, whether
// its HOME names the folder as the first's does or by a path relative to
// its own working folder.
TEST(ClientProgramArguments, SecondStartOnTheSameDataFolderBringsTheFirstForward) {
  const fs::path work = fs::temp_directory_path() / ("client_second_start_" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work / "run");
  fs::permissions(work / "run", fs::perms::owner_all, fs::perm_options::replace);
  const std::string home = "HOME=" + (work / "home").string();
  const std::string runtime = "XDG_RUNTIME_DIR=" + (work / "run").string();
  const std::string program = ClientProgram();
  std::vector<const char*> argv = {"env", "-u", "XDG_DATA_HOME", home.c_str(), runtime.c_str(), program.c_str(),
                                   nullptr};
  pid_t first = -1;
  ASSERT_EQ(posix_spawnp(&first, "env", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ), 0);
  // The first client is ready once it takes hand-overs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool first_ended = false;
  while (!fs::exists(work / "run/torvanep2p.sock") && !first_ended && std::chrono::steady_clock::now() < deadline) {
    first_ended = waitpid(first, &status, WNOHANG) == first;
    usleep(10000);
  }
  ASSERT_FALSE(first_ended) << "the first client ended by itself";
  ASSERT_TRUE(fs::exists(work / "run/torvanep2p.sock")) << "the first client never took hand-overs";

  const struct {
    const char* what;
    std::vector<std::string> start;
    std::string folder;  // as the second start names it
  } cases[] = {
      {"the same HOME", {"env", "-u", "XDG_DATA_HOME", home, runtime, program}, (work / "home").string()},
      {"a relative HOME",
       {"env", "-C", work.string(), "-u", "XDG_DATA_HOME", "HOME=./home", runtime, program},
       "./home"},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(rig::RunProgram(c.start, &output), 0) << c.what << "\n" << output;
    EXPECT_NE(output.find("TorvaneP2p already runs on the data folder " + c.folder +
                          "/.local/share/TorvaneP2p/: its window is brought forward"),
              std::string::npos)
        << c.what << "\n" << output;
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first client ended";
  }
  kill(first, SIGKILL);
  waitpid(first, &status, 0);
  fs::remove_all(work);
}

// Without XDG_RUNTIME_DIR there is no hand-over socket: the data folder's
// lock still keeps a second client off the folder, with or without a link.
TEST(ClientProgramArguments, SecondStartWithoutRuntimeFolderEndsWhileTheFirstRuns) {
  const fs::path work = fs::temp_directory_path() / ("client_second_no_runtime_" + std::to_string(getpid()));
  fs::remove_all(work);
  const std::string user = "XDG_DATA_HOME=" + (work / "user").string();
  const std::string data_folder = (work / "user/TorvaneP2p/").string();
  const std::string program = ClientProgram();
  std::vector<const char*> argv = {"env", "-u", "XDG_RUNTIME_DIR", user.c_str(), program.c_str(), nullptr};
  pid_t first = -1;
  ASSERT_EQ(posix_spawnp(&first, "env", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ), 0);
  // The first client holds the folder's lock once it runs.
  auto lock_held = [&] {
    const int fd = open((data_folder + "torvanep2p.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool first_ended = false;
  while (!lock_held() && !first_ended && std::chrono::steady_clock::now() < deadline) {
    first_ended = waitpid(first, &status, WNOHANG) == first;
    usleep(10000);
  }
  ASSERT_FALSE(first_ended) << "the first client ended by itself";
  ASSERT_TRUE(lock_held()) << "the first client never took the data folder's lock";

  const std::vector<std::vector<std::string>> starts = {
      {"env", "-u", "XDG_RUNTIME_DIR", user, program},
      {"env", "-u", "XDG_RUNTIME_DIR", user, program, "1", "nimb:10.95.0.1|2828|Served file||8|1000|AB|CD*x"},
  };
  for (const std::vector<std::string>& start : starts) {
    std::string output;
    EXPECT_EQ(rig::RunProgram(start, &output), 1) << output;
    EXPECT_NE(output.find("TorvaneP2p already runs on the data folder " + data_folder + ": this start ends"),
              std::string::npos)
        << output;
    EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first client ended";
  }
  kill(first, SIGKILL);
  waitpid(first, &status, 0);
  fs::remove_all(work);
}

}  // namespace
