#include "tests/rig/small_filesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace rig {

bool RunWithFolderFault(const std::string& folder, FolderFault fault, int64_t bytes, const std::function<void()>& body,
                        std::string* why) {
  bool ran = false;
  std::thread([&] {
    auto fail = [&](const char* what) { *why = std::string(what) + ": " + std::strerror(errno); };
    if (unshare(CLONE_NEWNS) != 0) return fail("cannot make a private mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("cannot make / private");
    if (fault == FolderFault::kSmallTmpfs) {
      const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
      if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        return fail("cannot mount a small tmpfs");
    } else {
      if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return fail("cannot bind the folder read-only");
    }
    ran = true;
    body();
  }).join();
  return ran;
}

int64_t FillFolder(const std::string& folder) {
  const std::string path = folder + "/filler";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::vector<char> chunk(64 * 1024, 'f');
  int64_t written = 0;
  for (;;) {
    const ssize_t n = write(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    written += n;
  }
  close(fd);
  return written;
}

}  // namespace rig
