#include "base/tests/support/service_program_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "tests/rig/net_rig.h"

namespace service_test {

namespace {

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

NotifyListener::~NotifyListener() {
  if (socket_.get() != INVALID_SOCKET) unsetenv("NOTIFY_SOCKET");
}

bool NotifyListener::Listen(const std::string& path) {
  socket_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  return true;
}

std::string NotifyListener::NextNotice(int timeout_ms) {
  pollfd wait = {socket_.get(), POLLIN, 0};
  if (poll(&wait, 1, timeout_ms) != 1) return "";
  char buffer[512];
  const ssize_t n = recv(socket_.get(), buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

void ForbidCoreFiles() {
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
}

void ExpectUnitPassesVerify(const std::string& unit_path, const std::string& installed_program,
                            const std::string& built_program, const std::filesystem::path& copy,
                            std::initializer_list<const char*> required_lines) {
  std::string unit = ReadWhole(unit_path);
  const std::string exec_start = "ExecStart=";
  const size_t at = unit.find(exec_start + installed_program);
  ASSERT_NE(at, std::string::npos) << "the unit no longer starts " << installed_program;
  unit.replace(at + exec_start.size(), installed_program.size(), built_program);
  std::ofstream(copy) << unit;
  std::string output;
  EXPECT_EQ(rig::RunProgram({"systemd-analyze", "verify", copy.string()}, &output), 0) << output;
  EXPECT_EQ(output, "") << "systemd-analyze has remarks on the unit";
  for (const char* line : required_lines)
    EXPECT_NE(unit.find(std::string("\n") + line + "\n"), std::string::npos) << "the unit lacks " << line;
}

void ExpectFatalSignalReport(rig::NsProcess& process, int timeout_ms, const std::filesystem::path& log_folder,
                             const std::string& report_prefix, std::initializer_list<const char*> parts) {
  kill(process.pid(), SIGSEGV);
  int status = 0;
  ASSERT_TRUE(process.Wait(std::chrono::milliseconds(timeout_ms), &status));
  EXPECT_EQ(status, -1) << "the program did not end by the signal";
  std::filesystem::path report;
  for (const auto& entry : std::filesystem::directory_iterator(log_folder)) {
    if (entry.path().filename().string().starts_with(report_prefix)) report = entry.path();
  }
  ASSERT_FALSE(report.empty()) << "no report in " << log_folder;
  const std::string text = ReadWhole(report);
  for (const char* part : parts)
    EXPECT_NE(text.find(part), std::string::npos) << "missing \"" << part << "\" in\n" << text;
}

SharedMemoryFile::SharedMemoryFile(const std::filesystem::path& file, size_t bytes) {
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* view = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (view == MAP_FAILED) return;
  view_ = view;
  bytes_ = bytes;
}

SharedMemoryFile::~SharedMemoryFile() {
  if (view_ != nullptr) munmap(view_, bytes_);
}

void MakeSharedMemoryFolder(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
}

void ExpectHelpAndUnknownArgumentsStartNothing(rig::NetRig& rig, const std::string& program,
                                               const std::filesystem::path& home) {
  const std::string name = std::filesystem::path(program).filename().string();
  const std::string usage = "usage: " + name + " [w] [--home DIR]\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{"--help"}, 0},
      {{"--home", home.string(), "--help"}, 0},
      {{"--bogus", "--home", home.string()}, 2},
      {{"x", "--home", home.string()}, 2},
      {{"--home", home.string(), "w", "extra"}, 2},
      {{"--home"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string output;
    EXPECT_EQ(rig.RunProgramIn(0, argv, &output), c.exit_code) << c.args[0] << "\n" << output;
    EXPECT_NE(output.find(usage), std::string::npos) << c.args[0] << ": no usage\n" << output;
    EXPECT_FALSE(std::filesystem::exists(home)) << c.args[0] << ": the program wrote its home";
  }
}

void ExpectEnterEndsTheConsoleForm(rig::NetRig& rig, const std::string& program, const std::filesystem::path& home,
                                   const std::filesystem::path& output, const std::filesystem::path& shm_folder,
                                   const std::string& started_text) {
  // Standard input comes from a pipe held open by the test, as a terminal's
  // would be: only the Enter written into it may end the program.
  const std::filesystem::path fifo = output.parent_path() / "console_input";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(input, 0);
  rig::NsProcess process;
  MakeSharedMemoryFolder(shm_folder);
  process.UseSharedMemoryFolder(shm_folder.string());
  std::string why;
  ASSERT_TRUE(rig.StartProgramIn(0, process,
                                 {"/bin/sh", "-c", "exec \"$0\" w --home \"$1\" <\"$2\"", program, home.string(),
                                  fifo.string()},
                                 output.string(), &why))
      << why;
  // The program's start takes as long as it takes: wait for its words, or
  // for its end.
  const std::string prompt = started_text + "Press a key to stop service\n";
  int status = -1;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadWhole(output).find(prompt) == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no start in time:\n" << ReadWhole(output);
    if (process.Wait(std::chrono::milliseconds(20), &status)) {
      ended = true;
      break;
    }
  }
  ASSERT_FALSE(ended) << "the console form ended before the key:\n" << ReadWhole(output);
  ASSERT_EQ(write(input, "\n", 1), 1);
  EXPECT_TRUE(process.Wait(std::chrono::seconds(60), &status)) << "one Enter did not end the program:\n"
                                                               << ReadWhole(output);
  close(input);
  EXPECT_EQ(status, 0);
  const std::string text = ReadWhole(output);
  EXPECT_TRUE(text.ends_with("The service is stopped \n")) << text;
  EXPECT_EQ(text.find("Press a key to exit"), std::string::npos) << text;
}

}  // namespace service_test
