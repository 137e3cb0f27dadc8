#include "base/ServiceFrame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kDeadlineMs = 10000;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A second server program as the frame sees it: it leaves marks in its home
// so the test can tell what ran.
class FakeProgram : public ServiceProgram {
 public:
  explicit FakeProgram(bool start_works) : start_works_(start_works) {}

  const ServiceProgramTexts& Texts() const override {
    static const ServiceProgramTexts texts = {"Fake started\n", "Fake failed\n", "Fake service catch an exception",
                                              "Log/fakedump"};
    return texts;
  }
  std::span<const SampleFile> SampleFiles() const override {
    static const char kIni[] = "[Fake]\nKey=1\n";
    static const SampleFile samples[] = {{"Config/fake.ini", kIni, sizeof kIni - 1}};
    return samples;
  }
  bool Start(const std::string& home, char* error, size_t error_size) override {
    home_ = home;
    std::ofstream(home + "started") << "yes";
    if (!start_works_) std::snprintf(error, error_size, "Error: fake start failed\n");
    return start_works_;
  }
  void Stop() override { std::ofstream(home_ + "stopped", std::ios::app) << "stop\n"; }
  void DumpThreadStates(char* out, size_t size) const override {
    std::snprintf(out, size, "Fake thread: state=Active , total=7\n");
  }

 private:
  bool start_works_;
  std::string home_;
};

class ServiceFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("frame_test_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    fs::remove_all(home_);
  }

  // Runs the frame with a fake program in a child process. `prepare` runs in
  // the child first (descriptors, environment).
  void RunChild(bool start_works, std::vector<std::string> args, const std::function<void()>& prepare = {}) {
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (prepare) prepare();
      FakeProgram program(start_works);
      std::vector<const char*> argv = {"fake"};
      for (const std::string& arg : args) argv.push_back(arg.c_str());
      _exit(RunServiceProgram(program, static_cast<int>(argv.size()), argv.data()));
    }
  }

  // The child's end: its exit code, or 128 + the signal that ended it.
  int WaitChild() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (waitpid(child_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(2000);
    }
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  fs::path home_;
  pid_t child_ = -1;
};

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path.string()) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next message, or "" when none came in time.
  std::string Next() {
    pollfd wait = {fd_, POLLIN, 0};
    if (poll(&wait, 1, kDeadlineMs) != 1) return "";
    char buffer[512];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceArguments, FormAndHomeFromTheCommandLine) {
  struct Case {
    std::vector<const char*> argv;
    bool valid;
    bool console;
    const char* home;
    bool help;
  };
  const Case cases[] = {
      {{"p"}, true, false, "", false},
      {{"p", "w"}, true, true, "", false},
      {{"p", "Wait-for-it"}, true, true, "", false},
      {{"p", "--home", "/srv/n", "w"}, true, true, "/srv/n", false},
      {{"p", "w", "--home=/srv/m"}, true, true, "/srv/m", false},
      {{"p", "--home", "/srv/n", "--help"}, true, false, "/srv/n", true},
      {{"p", "-h"}, true, false, "", true},
      {{"p", "--home"}, false, false, "", false},
      {{"p", "--home="}, false, false, "", false},
      {{"p", "x", "w"}, false, false, "", false},
      {{"p", "w", "w"}, false, true, "", false},
      {{"p", "--bogus"}, false, false, "", false},
  };
  for (const Case& c : cases) {
    const ServiceArguments parsed = ParseServiceArguments(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(parsed.valid, c.valid) << c.argv.back();
    EXPECT_EQ(parsed.console, c.console) << c.argv.back();
    EXPECT_EQ(parsed.home, c.home) << c.argv.back();
    EXPECT_EQ(parsed.help, c.help) << c.argv.back();
  }
}

TEST_F(ServiceFrameTest, NewHomeGetsSamplesAndKeepsWhatExists) {
  const std::string home = ResolveServiceHome((home_ / "a/b").string());
  ASSERT_EQ(home, (home_ / "a/b").string() + "/");
  static const char kOne[] = "one";
  static const char kTwo[] = "two";
  const SampleFile samples[] = {{"Config/one.ini", kOne, 3}, {"two.txt", kTwo, 3}};
  std::string why;
  ASSERT_TRUE(PrepareServiceHome(home, samples, &why)) << why;
  EXPECT_EQ(ReadFile(home + "Config/one.ini"), "one");
  EXPECT_EQ(fs::status(home + "Config/one.ini").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(home + "two.txt", std::ios::trunc) << "edited";
  ASSERT_TRUE(PrepareServiceHome(home, samples, &why)) << why;
  EXPECT_EQ(ReadFile(home + "two.txt"), "edited") << "an existing file was overwritten by its sample";
}

TEST_F(ServiceFrameTest, ASampleThatCannotBeWrittenWholeLeavesNoFile) {
  // A file size limit cuts the write short, as a stop in the middle would.
  const std::string home = ResolveServiceHome(home_.string());
  const std::string big(64 * 1024, 'x');
  const SampleFile samples[] = {{"big.ini", big.data(), big.size()}};
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string why;
  const bool prepared = PrepareServiceHome(home, samples, &why);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(prepared);
  EXPECT_FALSE(fs::exists(home + "big.ini")) << "a cut-short sample was left under its name";
  ASSERT_TRUE(PrepareServiceHome(home, samples, &why)) << why;
  EXPECT_EQ(ReadFile(home + "big.ini"), big) << "the next start did not write the sample whole";
  EXPECT_EQ(std::distance(fs::directory_iterator(home_), fs::directory_iterator()), 1) << "a partial file was left";
}

TEST_F(ServiceFrameTest, ServiceTellsReadyAfterStartAndStoppingOnTerm) {
  NotifySocket notify(home_ / "notify");
  ASSERT_TRUE(notify.bound());
  RunChild(true, {"--home", home_.string()}, [&] { setenv("NOTIFY_SOCKET", notify.path().c_str(), 1); });
  EXPECT_EQ(notify.Next(), "READY=1");
  EXPECT_TRUE(fs::exists(home_ / "started")) << "READY came before the start sequence ran";
  EXPECT_TRUE(fs::exists(home_ / "Config/fake.ini")) << "the sample file was not written";
  kill(child_, SIGTERM);
  EXPECT_EQ(notify.Next(), "STOPPING=1");
  EXPECT_EQ(WaitChild(), 0);
  EXPECT_EQ(ReadFile(home_ / "stopped"), "stop\n");
}

TEST_F(ServiceFrameTest, FailedStartTellsStatusStopsAndNeverReady) {
  NotifySocket notify(home_ / "notify");
  ASSERT_TRUE(notify.bound());
  RunChild(false, {"--home", home_.string()}, [&] { setenv("NOTIFY_SOCKET", notify.path().c_str(), 1); });
  EXPECT_EQ(notify.Next(), "STATUS=Error: fake start failed\n");
  EXPECT_EQ(WaitChild(), 1);
  EXPECT_EQ(ReadFile(home_ / "stopped"), "stop\n") << "a failed start was not followed by the stop sequence";
}

TEST_F(ServiceFrameTest, ConsoleStopsAndEndsOnOneKey) {
  int input[2], output[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  RunChild(true, {"w", "--home", home_.string()}, [&] {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    close(input[1]);
    close(output[0]);
  });
  close(input[0]);
  close(output[1]);
  std::string seen;
  auto read_until = [&](const std::string& text) {
    char buffer[256];
    while (seen.find(text) == std::string::npos) {
      pollfd wait = {output[0], POLLIN, 0};
      if (poll(&wait, 1, kDeadlineMs) != 1) return false;
      const ssize_t n = read(output[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(read_until("Press a key to stop service\n")) << seen;
  ASSERT_EQ(write(input[1], "\n", 1), 1);
  // The input stays open: the key alone must end the program.
  EXPECT_EQ(WaitChild(), 0);
  read_until("never printed");
  EXPECT_EQ(seen, "Fake started\nPress a key to stop service\nThe service is stopped \n");
  EXPECT_EQ(ReadFile(home_ / "stopped"), "stop\n");
  close(input[1]);
  close(output[0]);
}

TEST_F(ServiceFrameTest, HelpAndUnknownArgumentsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const fs::path home = home_ / "new";
  const Case cases[] = {
      {{"--help", "--home", home.string()}, 0},
      {{"w", "--home", home.string(), "--bogus"}, 2},
      {{"x", "--home", home.string()}, 2},
  };
  for (const Case& c : cases) {
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    RunChild(true, c.args, [&] {
      dup2(output[1], STDOUT_FILENO);
      dup2(output[1], STDERR_FILENO);
      close(output[0]);
    });
    close(output[1]);
    EXPECT_EQ(WaitChild(), c.exit_code) << c.args[0];
    std::string seen;
    char buffer[512];
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(n));
    close(output[0]);
    EXPECT_NE(seen.find("usage: fake [w] [--home DIR]\n"), std::string::npos) << seen;
    EXPECT_FALSE(fs::exists(home)) << c.args[0] << ": the home was made";
  }
}

TEST_F(ServiceFrameTest, ConsoleWithoutInputRunsUntilInterrupted) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  RunChild(true, {"w", "--home", home_.string()}, [&] {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
  });
  close(output[1]);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(home_ / "started") && std::chrono::steady_clock::now() < deadline) usleep(2000);
  ASSERT_TRUE(fs::exists(home_ / "started"));
  kill(child_, SIGINT);
  EXPECT_EQ(WaitChild(), 0);
  std::string seen;
  char buffer[256];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(n));
  close(output[0]);
  // Had the end of input counted as a key, the exit prompt would follow.
  EXPECT_EQ(seen, "Fake started\nPress a key to stop service\nThe service is stopped \n");
  EXPECT_EQ(ReadFile(home_ / "stopped"), "stop\n");
}

TEST_F(ServiceFrameTest, FatalSignalLeavesReportAndEndsByTheSignal) {
  NotifySocket notify(home_ / "notify");
  RunChild(true, {"--home", home_.string()}, [&] { setenv("NOTIFY_SOCKET", notify.path().c_str(), 1); });
  ASSERT_EQ(notify.Next(), "READY=1");
  kill(child_, SIGSEGV);
  EXPECT_EQ(WaitChild(), 128 + SIGSEGV) << "the default action did not run after the report";
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(home_ / "Log")) reports.push_back(entry.path());
  ASSERT_EQ(reports.size(), 1u) << "expected one report beside the log";
  EXPECT_TRUE(reports[0].filename().string().starts_with("fakedump-")) << reports[0];
  const std::string report = ReadFile(reports[0]);
  for (const char* part : {" : Fake service catch an exception: time=", "Signal SIGSEGV", "Current physical memory size:",
                           "Current virtual memory size::", "Fake thread: state=Active , total=7\n", "Backtrace:\n"}) {
    EXPECT_NE(report.find(part), std::string::npos) << "missing \"" << part << "\" in\n" << report;
  }
}

}  // namespace
