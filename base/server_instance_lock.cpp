#include "base/server_instance_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Jq_WinMapFile.h"

namespace {

// Readable by anyone, so that a second server of any user can name the
// holder; written only by its owner.
constexpr mode_t kLockFileMode = 0644;
constexpr size_t kHolderTextBytes = 4096;
// A lock file replaced between its opening and its locking is opened again
// this many times at most.
constexpr int kOpenTries = 8;

bool SameFile(int fd, const std::string& name) {
  const int named = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (named < 0) return false;
  struct stat a {}, b {};
  const bool same = fstat(fd, &a) == 0 && fstat(named, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  close(named);
  return same;
}

// The holder's text ("pid home"), read from the file while another process
// holds it.
std::string HolderText(int fd) {
  char text[kHolderTextBytes] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  std::string holder(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
  return holder;
}

std::string RefusalLine(const std::string& block_name, const std::string& holder) {
  const size_t blank = holder.find(' ');
  const std::string pid = blank == std::string::npos ? holder : holder.substr(0, blank);
  const std::string home = blank == std::string::npos ? std::string() : holder.substr(blank + 1);
  return "Error: another server runs with the status block " + block_name + ": process " +
         (pid.empty() ? std::string("?") : pid) + ", home " + (home.empty() ? std::string("?") : home) +
         "; stop it first\n";
}

}  // namespace

std::string ServerInstanceLock::LockName(const std::string& block_name) {
  const std::string posix = Jq_WinMapFile::PosixName(block_name);
  return posix.empty() ? posix : posix + ".lock";
}

bool ServerInstanceLock::Acquire(const std::string& block_name, const std::string& home, std::string* refusal) {
  Release();
  const std::string name = LockName(block_name);
  if (name.empty()) return true;
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
    // Another user's lock file can still be locked through a read-only
    // opening.
    if (fd < 0 && errno == EACCES) fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd < 0) {
      *refusal = "Error: cannot open the lock of the status block " + block_name + ": " + std::strerror(errno) + "\n";
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      *refusal = error == EWOULDBLOCK ? RefusalLine(block_name, HolderText(fd))
                                      : "Error: cannot lock the status block " + block_name + ": " +
                                            std::strerror(error) + "\n";
      close(fd);
      return false;
    }
    // The last holder removes the file as it lets go: a lock taken on a
    // file that no longer carries the name is taken again on the new one.
    if (!SameFile(fd, name)) {
      close(fd);
      continue;
    }
    // Without the text (another user's file, a failed write) the lock still
    // holds; a refused server then names no process.
    struct stat own {};
    // The mode is set past the umask, so that a server of another user can
    // read who holds the lock.
    if (fstat(fd, &own) == 0 && own.st_uid == geteuid() && fchmod(fd, kLockFileMode) == 0 && ftruncate(fd, 0) == 0) {
      const std::string holder = std::to_string(getpid()) + " " + home + "\n";
      (void)!pwrite(fd, holder.data(), holder.size(), 0);
    }
    fd_ = fd;
    name_ = name;
    return true;
  }
  *refusal = "Error: the lock of the status block " + block_name + " keeps changing\n";
  return false;
}

void ServerInstanceLock::Release() {
  if (fd_ < 0) return;
  struct stat own {};
  if (fstat(fd_, &own) == 0 && own.st_uid == geteuid() && SameFile(fd_, name_)) shm_unlink(name_.c_str());
  close(fd_);
  fd_ = -1;
  name_.clear();
}
