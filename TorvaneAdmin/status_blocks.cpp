#include "TorvaneAdmin/status_blocks.h"

#include <atomic>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Jq_WinMapFile.h"

namespace {

constexpr const char* kSharedMemoryFolder = "/dev/shm";

bool OperatorInGroup(gid_t group) {
  if (getegid() == group) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == group) return true;
  }
  return false;
}

std::string GroupName(gid_t group) {
  const struct group* entry = getgrgid(group);
  return entry != nullptr ? entry->gr_name : std::to_string(group);
}

// Why a block could not be opened, from its entry in the shared-memory
// folder.
BlockAccess DiagnoseOpenFailure(const StatusBlockPlace& place, std::string* detail) {
  const std::string path = kSharedMemoryFolder + Jq_WinMapFile::PosixName(place.name);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *detail = "No status block " + place.name;
    return BlockAccess::kMissing;
  }
  const uid_t me = geteuid();
  if (me != 0 && st.st_uid != me && !((st.st_mode & S_IRGRP) && OperatorInGroup(st.st_gid))) {
    *detail = "Your user is not in the group " + GroupName(st.st_gid) +
              " of the service's status block; add it to that group to see the status and send commands";
    return BlockAccess::kNotInGroup;
  }
  if (st.st_uid != me && st.st_uid != 0 && static_cast<int64_t>(st.st_uid) != place.trusted_owner) {
    *detail = "The status block " + place.name + " belongs to user " + std::to_string(st.st_uid) +
              ", not to the running service; it is ignored";
    return BlockAccess::kForeignOwner;
  }
  if (static_cast<uint64_t>(st.st_size) < place.bytes) {
    *detail = "The status block " + place.name + " has " + std::to_string(st.st_size) + " bytes, fewer than " +
              std::to_string(place.bytes);
    return BlockAccess::kTooSmall;
  }
  *detail = "The status block " + place.name + " cannot be opened";
  return BlockAccess::kOtherFailure;
}

// A block opened with the view of the whole block.
class OpenedBlock {
 public:
  OpenedBlock(const StatusBlockPlace& place, bool write) {
    security_.trusted_owner = place.trusted_owner;
    file_.SetName(place.name.c_str());
    file_.SetCreateMode(false);
    file_.SetAccess(write ? Jq_WinMapFile::kFileMapWrite : Jq_WinMapFile::kFileMapRead);
    file_.SetViewRange(0, 0, 0);
    file_.SetSecurity(&security_);
    if (!file_.Open()) {
      access_ = DiagnoseOpenFailure(place, &detail_);
    } else if (file_.GetMappedBytes() < place.bytes) {
      access_ = BlockAccess::kTooSmall;
      detail_ = "The status block " + place.name + " has " + std::to_string(file_.GetMappedBytes()) +
                " bytes, fewer than " + std::to_string(place.bytes);
    } else {
      access_ = BlockAccess::kOpened;
    }
  }
  BlockAccess access() const { return access_; }
  const std::string& detail() const { return detail_; }
  int64_t* words() const { return static_cast<int64_t*>(file_.GetView()); }

 private:
  Jq_MapSecurity security_;
  Jq_WinMapFile file_;
  BlockAccess access_ = BlockAccess::kOtherFailure;
  std::string detail_;
};

}  // namespace

StatusBlockCopy ReadStatusBlock(const StatusBlockPlace& place) {
  StatusBlockCopy copy;
  OpenedBlock block(place, false);
  copy.access = block.access();
  copy.detail = block.detail();
  if (copy.access != BlockAccess::kOpened) return copy;
  copy.words.resize(place.bytes / sizeof(int64_t));
  for (size_t i = 0; i < copy.words.size(); ++i) {
    copy.words[i] = std::atomic_ref<int64_t>(block.words()[i]).load(std::memory_order_relaxed);
  }
  return copy;
}

CommandOutcome WriteCommandWord(const StatusBlockPlace& place, size_t offset, int64_t value) {
  CommandOutcome outcome;
  if (offset % sizeof(int64_t) != 0 || offset + sizeof(int64_t) > place.bytes) return outcome;
  OpenedBlock block(place, true);
  outcome.access = block.access();
  outcome.detail = block.detail();
  if (outcome.access != BlockAccess::kOpened) return outcome;
  int64_t expected = 0;
  if (std::atomic_ref<int64_t>(block.words()[offset / sizeof(int64_t)])
          .compare_exchange_strong(expected, value, std::memory_order_relaxed)) {
    outcome.result = CommandResult::kWritten;
  } else {
    outcome.result = CommandResult::kPending;
    outcome.pending = expected;
  }
  return outcome;
}
