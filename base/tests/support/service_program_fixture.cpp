#include "base/tests/support/service_program_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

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

}  // namespace service_test
