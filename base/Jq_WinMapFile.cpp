#include "base/Jq_WinMapFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t kProtectionMask = 0xFF;
constexpr mode_t kReadWriteBits = 0666;
// Where the system keeps the named blocks.
const std::string kSharedMemoryFolder = "/dev/shm";

struct ViewMode {
  int prot = 0;
  int flags = 0;
  bool writes = false;
};

// The view's protection and sharing for an access word; false when the word
// asks for nothing this system can give.
bool ViewModeFor(uint32_t access, ViewMode* mode) {
  if (access & Jq_WinMapFile::kFileMapWrite) {
    *mode = {PROT_READ | PROT_WRITE, MAP_SHARED, true};
  } else if (access & Jq_WinMapFile::kFileMapRead) {
    *mode = {PROT_READ, MAP_SHARED, false};
  } else if (access & Jq_WinMapFile::kFileMapCopy) {
    *mode = {PROT_READ | PROT_WRITE, MAP_PRIVATE, false};
  } else {
    return false;
  }
  return true;
}

bool ProtectAllowsWrite(uint32_t protect, bool* allows_write) {
  switch (protect & kProtectionMask) {
    case Jq_WinMapFile::kPageReadOnly:
      *allows_write = false;
      return true;
    case Jq_WinMapFile::kPageReadWrite:
      *allows_write = true;
      return true;
    default:
      return false;
  }
}

uint64_t Join(uint32_t high, uint32_t low) { return (static_cast<uint64_t>(high) << 32) | low; }

uint32_t SystemGranularity() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<uint32_t>(page) : Jq_WinMapFile::kDefaultGranularity;
}

}  // namespace

Jq_WinMapFile::Jq_WinMapFile() : granularity_(SystemGranularity()) {}

Jq_WinMapFile::~Jq_WinMapFile() { Close(); }

std::string Jq_WinMapFile::PosixName(const std::string& name) {
  if (name.empty()) return std::string();
  std::string posix = "/";
  for (char c : name) posix += (c == '\\' || c == '/') ? '_' : c;
  return posix;
}

bool Jq_WinMapFile::SetName(const char* name) {
  if (open_) return false;
  if (name == nullptr) {
    name_.clear();
    return true;
  }
  if (std::strlen(name) > kMaxNameBytes) return false;
  name_ = name;
  return true;
}

bool Jq_WinMapFile::SetCreateMode(bool create) {
  if (open_) return false;
  create_ = create;
  return true;
}

bool Jq_WinMapFile::SetProtect(uint32_t protect) {
  if (open_) return false;
  protect_ = protect;
  return true;
}

bool Jq_WinMapFile::SetMaxSize(uint32_t high, uint32_t low) {
  if (open_) return false;
  max_size_high_ = high;
  max_size_low_ = low;
  return true;
}

bool Jq_WinMapFile::SetAccess(uint32_t access) {
  if (open_) return false;
  access_ = access;
  return true;
}

bool Jq_WinMapFile::SetViewRange(uint32_t offset_high, uint32_t offset_low, uint32_t size) {
  if (open_) return false;
  uint64_t rounded = (static_cast<uint64_t>(size) + granularity_ - 1) / granularity_ * granularity_;
  if (rounded > UINT32_MAX) return false;
  view_offset_high_ = offset_high;
  view_offset_low_ = offset_low;
  view_size_ = static_cast<uint32_t>(rounded);
  return true;
}

bool Jq_WinMapFile::SetSecurity(const Jq_MapSecurity* security) {
  if (open_ || security == nullptr) return false;
  security_ = security;
  use_security_ = true;
  return true;
}

bool Jq_WinMapFile::CreateBlock(const std::string& posix_name, uint64_t* size) {
  *size = Join(max_size_high_, max_size_low_);
  if (*size == 0 || *size > static_cast<uint64_t>(INT64_MAX)) return false;
  // A name another user holds is never taken over, not even where this
  // process could remove it. A block of this user's earlier run is never
  // reused: remove the name, then insist on a new object.
  struct stat held;
  if (lstat((kSharedMemoryFolder + posix_name).c_str(), &held) == 0 && held.st_uid != geteuid()) {
    foreign_owner_ = static_cast<int64_t>(held.st_uid);
    return false;
  }
  shm_unlink(posix_name.c_str());
  fd_ = shm_open(posix_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd_ < 0) return false;
  created_name_ = posix_name;
  creator_pid_ = getpid();
  // The owner always keeps read and write: it maps the block and removes it.
  const mode_t mode = use_security_ ? ((security_->mode & kReadWriteBits) | 0600) : 0600;
  bool made = fchmod(fd_, mode) == 0;
  if (made && use_security_ && security_->group != Jq_MapSecurity::kNone) {
    made = fchown(fd_, static_cast<uid_t>(-1), static_cast<gid_t>(security_->group)) == 0;
  }
  return made && ftruncate(fd_, static_cast<off_t>(*size)) == 0;
}

bool Jq_WinMapFile::OpenBlock(const std::string& posix_name, uint64_t* size) {
  ViewMode mode;
  if (!ViewModeFor(access_, &mode)) return false;
  fd_ = shm_open(posix_name.c_str(), mode.writes ? O_RDWR : O_RDONLY, 0);
  if (fd_ < 0) return false;
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const bool trusted = st.st_uid == geteuid() || st.st_uid == 0 ||
                       (use_security_ && security_->trusted_owner != Jq_MapSecurity::kNone &&
                        st.st_uid == static_cast<uid_t>(security_->trusted_owner));
  if (!trusted) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool Jq_WinMapFile::MapView(uint64_t block_size) {
  ViewMode mode;
  if (!ViewModeFor(access_, &mode)) return false;
  if (create_) {
    bool allows_write = false;
    if (!ProtectAllowsWrite(protect_, &allows_write)) return false;
    if (mode.writes && !allows_write) return false;
    if (!allows_write) mode.prot = PROT_READ;
  }
  const uint64_t offset = Join(view_offset_high_, view_offset_low_);
  if (offset % granularity_ != 0 || offset >= block_size) return false;
  const uint64_t length = view_size_ != 0 ? view_size_ : block_size - offset;
  // Pages beyond the block's end would fault on first touch.
  if (length > block_size - offset || length > SIZE_MAX) return false;
  void* view = fd_ >= 0 ? mmap(nullptr, static_cast<size_t>(length), mode.prot, mode.flags, fd_,
                               static_cast<off_t>(offset))
                        : mmap(nullptr, static_cast<size_t>(length), mode.prot,
                               MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (view == MAP_FAILED) return false;
  view_ = view;
  view_length_ = static_cast<size_t>(length);
  return true;
}

bool Jq_WinMapFile::Open() {
  Close();
  foreign_owner_ = -1;
  const std::string posix_name = PosixName(name_);
  uint64_t block_size = 0;
  bool ready = false;
  if (create_ && posix_name.empty()) {
    // An unnamed block is shared with child processes only.
    block_size = Join(max_size_high_, max_size_low_);
    ready = block_size != 0;
  } else if (create_) {
    ready = CreateBlock(posix_name, &block_size);
  } else if (!posix_name.empty()) {
    ready = OpenBlock(posix_name, &block_size);
  }
  if (!ready || !MapView(block_size)) {
    Close();
    return false;
  }
  open_ = true;
  return true;
}

void Jq_WinMapFile::RemoveCreatedName() {
  if (created_name_.empty()) return;
  // A forked child shares the object but did not create it; and the name
  // is removed only while it still names this block, not a newer one.
  if (getpid() == creator_pid_ && fd_ >= 0) {
    struct stat ours, named;
    const int named_fd = shm_open(created_name_.c_str(), O_RDONLY, 0);
    if (named_fd >= 0) {
      if (fstat(fd_, &ours) == 0 && fstat(named_fd, &named) == 0 && ours.st_dev == named.st_dev &&
          ours.st_ino == named.st_ino) {
        shm_unlink(created_name_.c_str());
      }
      close(named_fd);
    }
  }
  created_name_.clear();
  creator_pid_ = 0;
}

void Jq_WinMapFile::Close() {
  if (view_ != nullptr) munmap(view_, view_length_);
  view_ = nullptr;
  view_length_ = 0;
  RemoveCreatedName();
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  open_ = false;
}
