#include "TorvaneAdmin/tests/admin_test_support.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TorvaneAdmin/status_blocks.h"
#include "base/OwnedSocket.h"

namespace admin_test {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& name) {
  std::string pattern = (fs::temp_directory_path() / (name + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code error;
  if (!path_.empty()) fs::remove_all(path_, error);
}

bool IsolateFromOtherTests(std::string* why) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    *why = std::string("cannot make private namespaces (needs root): ") + std::strerror(errno);
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    *why = std::string("cannot mount a private /dev/shm: ") + std::strerror(errno);
    return false;
  }
  OwnedSocket control(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!control.valid() || ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
    *why = "cannot read the loopback interface";
    return false;
  }
  request.ifr_flags |= IFF_UP;
  if (ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) {
    *why = "cannot bring the loopback interface up";
    return false;
  }
  return true;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reads the block as user nobody with `groups` as its groups, in a child
// process; the child's report is the access and the detail.
std::string ReadAsNobody(const StatusBlockPlace& place, std::vector<gid_t> groups) {
  int report[2];
  if (pipe(report) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const StatusBlockCopy copy = ReadStatusBlock(place);
    const std::string text = std::to_string(static_cast<int>(copy.access)) + ":" + copy.detail;
    if (write(report[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return text;
}

std::string OpenAsNobody(const fs::path& path) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    _exit(file >= 0 ? 0 : errno == EACCES ? 1 : 3);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child failed";
  switch (WEXITSTATUS(status)) {
    case 0: return "opened";
    case 1: return "refused";
    case 2: return "cannot become nobody";
    default: return "not there";
  }
}

std::string PatternBytes(size_t count, char seed) {
  std::string text(count, '\0');
  for (size_t i = 0; i < count; ++i) text[i] = static_cast<char>(seed + (i * 13) % 251);
  return text;
}

}  // namespace admin_test
