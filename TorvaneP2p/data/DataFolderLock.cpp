#include "TorvaneP2p/data/DataFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

constexpr char kLockName[] = "torvanep2p.lock";

}  // namespace

DataFolderLock::Result DataFolderLock::Take(const std::string& data_folder, std::string* why) {
  std::error_code error;
  std::filesystem::create_directories(data_folder, error);
  std::string path = data_folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kLockName;
  OwnedFile file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return kFailed;
  }
  while (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      *why = "another client runs on the data folder " + data_folder;
      return kHeldByAnother;
    }
    *why = "cannot lock " + path + ": " + std::strerror(errno);
    return kFailed;
  }
  file_ = std::move(file);
  return kTaken;
}
