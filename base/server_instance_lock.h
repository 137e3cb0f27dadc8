// One running server per status block. A server takes this lock before it
// touches anything of its home or its block and holds it for as long as it
// runs: an exclusive lock (flock) on a small file beside the block's shared
// memory name ("/dev/shm/Global_Name.lock"), which holds the holder's process
// id and home. The system drops the lock when the holder ends, however it
// ends, so a lock that can be taken means the last holder is gone and its
// block may be replaced; one that cannot be taken names the live server that
// holds it.
#pragma once

#include <string>

class ServerInstanceLock {
 public:
  ServerInstanceLock() = default;
  ServerInstanceLock(const ServerInstanceLock&) = delete;
  ServerInstanceLock& operator=(const ServerInstanceLock&) = delete;
  ~ServerInstanceLock() { Release(); }

  // Takes the lock of the status block `block_name` for a server whose home
  // is `home`. False when it cannot be taken; `refusal` then holds one line
  // that names the block and the process that holds it with its home.
  bool Acquire(const std::string& block_name, const std::string& home, std::string* refusal);
  // Lets the lock go (and removes its file while it still holds it).
  void Release();
  bool Held() const { return fd_ >= 0; }

  // The shared memory name of the lock file of a block name.
  static std::string LockName(const std::string& block_name);

 private:
  int fd_ = -1;
  std::string name_;  // the lock file's shared memory name while held
};
