#include "Ztp2p/KX_ZtDirFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "base/byte_order.h"
#include "Ztp2p/zip_block.h"
#include "Ztp2p/zt_file_checks.h"
#include "Ztp2p/zt_hash.h"
#include "Ztp2p/zt_task_files.h"
#include "base/file_helpers.h"
#include "platform/library_log.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace ztp2p {
namespace {

constexpr uint32_t kChecksumRun = 7;
constexpr uint32_t kChecksumRotateEvery = 201;
constexpr uint32_t kPercent = 100;
constexpr uint32_t kArchiveRoomFactor = 2;
constexpr size_t kMinBasePathBytes = 3;
constexpr mode_t kNewFileMode = 0666;

bool ValidBlockLength(uint32_t length) { return length != 0 && length <= kZtBlockSize; }

}  // namespace

uint64_t ZtBlockChecksum(const void* data, uint32_t length) {
  if (data == nullptr || length == 0) return ~uint64_t{0};
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint8_t s[8] = {};
  uint32_t run = 0;
  for (uint32_t k = 0; k < length; ++k) {
    const uint8_t b = bytes[k];
    ++run;
    s[run - 1] ^= b;
    s[7] ^= b;
    if (run == kChecksumRun) {
      for (uint8_t& v : s) v = static_cast<uint8_t>(~v);
      run = 0;
    }
    if (k % kChecksumRotateEvery == 0) StoreLe64(s, Rotl64(LoadLe64(s), 1));
  }
  const uint64_t value = LoadLe64(s);
  return value == 0 ? ~uint64_t{0} : value;
}

bool FastCreateFile(const char* path, int64_t size, int* error) {
  int scratch = 0;
  int& err = error != nullptr ? *error : scratch;
  err = 0;
  if (path == nullptr || std::strlen(path) > kZtMaxPathBytes || size < 0) {
    err = EINVAL;
    return false;
  }
  const std::string native = ToNativePath(path);
  const int fd = open(native.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    err = errno;
    return false;
  }
  bool ok = true;
  if (size > 0 && fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
    err = errno;
    ok = false;
    // Reserved, not written; file systems that cannot reserve space still
    // take the length.
    if (err == EOPNOTSUPP || err == ENOSYS) {
      ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
      err = ok ? 0 : errno;
    }
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (close(fd) != 0 && ok) {
    err = errno;
    ok = false;
  }
  // A file that could not take its size is of no use to anyone.
  if (!ok) unlink(native.c_str());
  return ok;
}

KX_ZtDirFile::~KX_ZtDirFile() { FreeResources(); }

void KX_ZtDirFile::Debug(const char* format, ...) const {
  if (!debug_) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void KX_ZtDirFile::NoteFault(const char* format, ...) {
  char line[kZtMaxPathBytes * 2 + 256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  bool raise = false;
  {
    KX_LockGuard guard(fault_lock_);
    if (fault_.empty()) fault_ = line;
    raise = last_noted_ != line;
    if (raise) last_noted_ = line;
  }
  has_fault_.store(1);
  if (raise) LibraryLog("%s", line);
}

void KX_ZtDirFile::ClearFault() {
  KX_LockGuard guard(fault_lock_);
  fault_.clear();
  last_noted_.clear();
  has_fault_.store(0);
}

std::string KX_ZtDirFile::Fault() const {
  if (has_fault_.load() == 0) return {};
  KX_LockGuard guard(fault_lock_);
  return fault_;
}

void KX_ZtDirFile::SetTask(const std::string& base_path, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                           bool seed) {
  base_path_ = base_path;
  file_size_ = size;
  quick_ = quick;
  total_ = total;
  seed_mode_ = seed;
}

bool KX_ZtDirFile::HasDataFile() {
  KX_LockGuard guard(file_lock_);
  return data_file_ != nullptr;
}

bool KX_ZtDirFile::Start(uint32_t cache_items) {
  last_save_time_ = GetTimeOfDay();
  FreeResources();
  ClearFault();
  if (file_size_ <= 0 || base_path_.size() < kMinBasePathBytes) return false;
  if (ZtBlockCount(file_size_) > UINT32_MAX) return false;
  hash_file_written_.store(0);
  uint64_t items = cache_items < kMaxCacheItems ? cache_items : kMaxCacheItems;
  const uint64_t whole_blocks = static_cast<uint64_t>(file_size_) / kZtBlockSize;
  cache_items_ = static_cast<uint32_t>(items < whole_blocks ? items : whole_blocks);
  if (!AllocResources()) {
    Debug("Error: failed to call mallocresource function.\n");
    return false;
  }
  found_finished_file_ = !seed_mode_ && AdoptFinishedFile();
  const int prepared = seed_mode_             ? PrepareSeedFile(base_path_, file_size_, quick_, total_)
                       : found_finished_file_ ? kPrepareOk
                                              : PrepareDownloadFile(base_path_, file_size_, quick_, total_);
  if (prepared < 0) {
    if (seed_mode_) Debug("Error: prepare file xmode function failed:%d\n", prepared);
    FreeResources();
    return false;
  }
  if (!block_mgr_.Init(file_size_, finished_flags_)) {
    Debug("Error: failed to call blockmgr start function.\n");
    FreeResources();
    return false;
  }
  block_mgr_.SetComplete(seed_mode_);
  return true;
}

bool KX_ZtDirFile::AllocResources() {
  const uint64_t count = ZtBlockCount(file_size_);
  block_count_ = static_cast<uint32_t>(count);
  try {
    finished_flags_.assign(count, 0);
    hash_list_.assign(count, 0);
    KX_LockGuard guard(cache_lock_);
    cache_position_ = 0;
    cache_.assign(cache_items_, CacheItem{});
    cache_data_.assign(static_cast<size_t>(cache_items_) * kZtBlockSize, 0);
    for (uint32_t i = 0; i < cache_items_; ++i) cache_[i].data = cache_data_.data() + size_t{i} * kZtBlockSize;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void KX_ZtDirFile::FreeResources() {
  finished_flags_.clear();
  finished_flags_.shrink_to_fit();
  {
    KX_LockGuard guard(cache_lock_);
    cache_.clear();
    cache_.shrink_to_fit();
    cache_data_.clear();
    cache_data_.shrink_to_fit();
    cache_position_ = 0;
  }
  hash_list_.clear();
  hash_list_.shrink_to_fit();
  hash_loaded_.store(0);
  {
    KX_LockGuard guard(file_lock_);
    data_file_.reset();
  }
  block_mgr_.Clear();
  KX_LockGuard guard(unpack_lock_);
  unpack_buffer_.clear();
  unpack_buffer_.shrink_to_fit();
}

bool KX_ZtDirFile::OpenDataFile(const std::string& path, const char* mode) {
  KX_LockGuard guard(file_lock_);
  data_file_.reset(OpenFileUtf8(path.c_str(), mode));
  return data_file_ != nullptr;
}

int64_t KX_ZtDirFile::DataFileLength() {
  KX_LockGuard guard(file_lock_);
  uint64_t length = 0;
  if (!data_file_ || !StatOpenFile(data_file_.get(), &length, nullptr)) return -1;
  return static_cast<int64_t>(length);
}

bool KX_ZtDirFile::ResizeDataFile(int64_t size) {
  KX_LockGuard guard(file_lock_);
  if (!data_file_ || std::fflush(data_file_.get()) != 0) return false;
  return ftruncate(fileno(data_file_.get()), static_cast<off_t>(size)) == 0;
}

int KX_ZtDirFile::PrepareDownloadFile(const std::string& base_path, int64_t size, const ZtHash3& quick,
                                      const ZtHash3& total) {
  const std::string hash_path = base_path + kZtHashExt;
  const std::string progress_path = base_path + kZtProgressExt;
  const std::string temp_path = base_path + kZtTempExt;
  if (!FileExistsUtf8(hash_path.c_str())) DeleteFileUtf8(progress_path.c_str());

  uint64_t temp_length = 0;
  const bool temp_there = GetFileSizeUtf8(temp_path.c_str(), &temp_length);
  const bool temp_fits = temp_there && temp_length == static_cast<uint64_t>(size);
  if (!temp_fits) {
    // A data file of another size (cut short, copied, changed by hand) is
    // not the one the progress file speaks of: the user loses the whole
    // download, so it is said.
    if (temp_there) {
      LibraryLog("Warning: %s has %llu bytes, not the task's %lld: it is made anew, its progress dropped, and "
                 "every block is fetched again",
                 temp_path.c_str(), static_cast<unsigned long long>(temp_length), static_cast<long long>(size));
    }
    DeleteFileUtf8(progress_path.c_str());
    int error = 0;
    if (!FastCreateFile(temp_path.c_str(), size, &error)) {
      Debug("Failed to call fast create file function\n");
      NoteFault("Error: cannot reserve %lld bytes (%.1f MiB) for the data file %s: %s", static_cast<long long>(size),
                static_cast<double>(size) / (1024.0 * 1024.0), temp_path.c_str(), std::strerror(error));
      return kPrepareCreateFailed;
    }
    if (!GetFileSizeUtf8(temp_path.c_str(), &temp_length)) {
      Debug("Failed to call fast get file length and attr function\n");
      NoteFault("Error: the length of the data file %s cannot be read: %s", temp_path.c_str(), std::strerror(errno));
      return kPrepareLengthUnreadable;
    }
    if (temp_length != static_cast<uint64_t>(size)) {
      Debug("Bad file size found\n");
      NoteFault("Error: the data file %s has %llu bytes after it was made at %lld", temp_path.c_str(),
                static_cast<unsigned long long>(temp_length), static_cast<long long>(size));
      return kPrepareBadSize;
    }
  }

  std::vector<uint64_t> list;
  ZtHash3 stored_total{};
  const bool hash_valid = ReadZtHashFile(hash_path.c_str(), size, quick, &stored_total, &list, nullptr, nullptr) &&
                          stored_total == total && list.size() == hash_list_.size();
  {
    KX_LockGuard guard(hash_lock_);
    hash_lock_held_ = 0;
    hash_lock_holder_ = kNoHashLockHolder;
  }
  if (!hash_valid) {
    DeleteFileUtf8(hash_path.c_str());
    hash_loaded_.store(0);
  } else {
    std::copy(list.begin(), list.end(), hash_list_.begin());
    hash_loaded_.store(1);
  }
  if (!OpenDataFile(temp_path, "r+b")) {
    Debug("Failed to call open main file\n");
    NoteFault("Error: the data file %s cannot be opened for writing: %s", temp_path.c_str(), std::strerror(errno));
    return kPrepareOpenFailed;
  }
  bool resized = false;
  if (DataFileLength() != size) {
    if (!ResizeDataFile(size)) {
      const int error = errno;
      {
        KX_LockGuard guard(file_lock_);
        data_file_.reset();
      }
      NoteFault("Error: the data file %s cannot be brought to %lld bytes: %s", temp_path.c_str(),
                static_cast<long long>(size), std::strerror(error));
      return kPrepareResizeFailed;
    }
    resized = true;
  }
  std::fill(finished_flags_.begin(), finished_flags_.end(), 0);
  if (hash_valid && !resized) {
    if (!ReadZtProgressFile(progress_path.c_str(), size, quick, total, finished_flags_)) {
      std::fill(finished_flags_.begin(), finished_flags_.end(), 0);
    }
    // A data file made just now holds nothing to find.
    if (temp_fits) CheckBlocksOnDisk();
  } else if (resized) {
    DeleteFileUtf8(progress_path.c_str());
  }
  return kPrepareOk;
}

// A restart after the final rename, or after a kill between the rename and
// the progress file's removal, finds the final file there: when it has the
// task's size and total hash the download is complete, served from that
// file as it is, and the data and progress files left beside it go. A file
// of that name that is not the task's is never touched.
bool KX_ZtDirFile::AdoptFinishedFile() {
  uint64_t length = 0;
  if (!GetFileSizeUtf8(base_path_.c_str(), &length) || length != static_cast<uint64_t>(file_size_)) return false;
  std::vector<uint64_t> list;
  if (!FileHasTotalHash(base_path_.c_str(), file_size_, total_, &list) || list.size() != hash_list_.size()) {
    LibraryLog("Warning: %s is there with the task's size but is not the task's file; the download goes on "
               "beside it",
               base_path_.c_str());
    return false;
  }
  if (!OpenDataFile(base_path_, "rb")) return false;
  for (const std::string& leftover :
       {PathWith(kZtTempExt), PathWith(kZtProgressExt), PathWith(kZtProgressExt) + kZtBackupExt})
    DeleteFileUtf8(leftover.c_str());
  std::copy(list.begin(), list.end(), hash_list_.begin());
  hash_loaded_.store(1);
  {
    KX_LockGuard guard(hash_lock_);
    hash_lock_held_ = 0;
    hash_lock_holder_ = kNoHashLockHolder;
  }
  std::fill(finished_flags_.begin(), finished_flags_.end(), 1);
  return true;
}

// The progress file only says what was on disk when it was last saved: a
// kill loses every block written after that save (up to the save interval
// of a fast download), and a flipped flag can pass its check words or the
// data file may have been changed since. So every block of a data file that
// kept its size is hashed against the list: a listed block that fails is
// fetched again, an unlisted one that matches is kept, and the progress file
// is brought up to date at once.
void KX_ZtDirFile::CheckBlocksOnDisk() {
  std::vector<uint8_t> block;
  try {
    block.resize(kZtBlockSize);
  } catch (const std::bad_alloc&) {
    std::fill(finished_flags_.begin(), finished_flags_.end(), 0);
    return;
  }
  uint32_t listed = 0;
  uint32_t kept = 0;
  std::vector<uint32_t> failed;
  for (uint32_t i = 0; i < block_count_; ++i) {
    const bool was_listed = finished_flags_[i] != 0;
    const uint32_t length = ZtBlockLength(file_size_, i);
    const bool matches =
        ReadFromDataFile(block.data(), i, length) && ZtBlockHash(block.data(), length) == hash_list_[i];
    finished_flags_[i] = matches ? 1 : 0;
    if (was_listed) ++listed;
    if (was_listed && !matches) failed.push_back(i);
    if (!was_listed && matches) ++kept;
  }
  if (!failed.empty()) LogFailedListedBlocks(failed, listed);
  if (kept == 0) return;
  LibraryLog("Info: %u blocks of %s that its progress file did not list match their hash and are kept", kept,
             base_path_.c_str());
  KX_LockGuard guard(file_lock_);
  SaveProgressAfterWriteLocked();
}

void KX_ZtDirFile::LogFailedListedBlocks(const std::vector<uint32_t>& failed, uint32_t listed) const {
  constexpr size_t kLoggedBlocks = 8;
  std::string which;
  for (size_t k = 0; k < failed.size() && k < kLoggedBlocks; ++k) {
    which += ' ';
    which += std::to_string(failed[k]);
  }
  if (failed.size() > kLoggedBlocks) which += " ...";
  LibraryLog("Warning: %zu of the %u blocks that the progress file of %s calls finished fail their hash and are "
             "fetched again (blocks%s)",
             failed.size(), listed, base_path_.c_str(), which.c_str());
}

int KX_ZtDirFile::PrepareSeedFile(const std::string& base_path, int64_t size, const ZtHash3& quick,
                                  const ZtHash3& total) {
  const std::string hash_path = base_path + kZtHashExt;
  if (!FileExistsUtf8(hash_path.c_str())) {
    NoteFault("Error: the shared file %s has no hash file %s: it is not served", base_path.c_str(), hash_path.c_str());
    return kPrepareNoHashFile;
  }
  std::vector<uint64_t> list;
  ZtHash3 stored_total{};
  if (!ReadZtHashFile(hash_path.c_str(), size, quick, &stored_total, &list, nullptr, nullptr) ||
      stored_total != total || list.size() != hash_list_.size()) {
    NoteFault("Error: the hash file %s is not the one of the shared file %s of %lld bytes: it is not served",
              hash_path.c_str(), base_path.c_str(), static_cast<long long>(size));
    return kPrepareHashMismatch;
  }
  std::copy(list.begin(), list.end(), hash_list_.begin());
  hash_loaded_.store(1);
  if (!OpenDataFile(base_path, "rb")) {
    NoteFault("Error: the shared file %s cannot be opened: %s; it is not served", base_path.c_str(),
              std::strerror(errno));
    return kPrepareOpenFailed;
  }
  const int64_t length = DataFileLength();
  if (length != size) {
    {
      KX_LockGuard guard(file_lock_);
      data_file_.reset();
    }
    NoteFault("Error: the shared file %s has %lld bytes, not the %lld it was shared with: it changed and is not "
              "served",
              base_path.c_str(), static_cast<long long>(length), static_cast<long long>(size));
    return kPrepareResizeFailed;
  }
  std::fill(finished_flags_.begin(), finished_flags_.end(), 1);
  return kPrepareOk;
}

bool KX_ZtDirFile::CacheLookup(uint8_t* out, uint32_t index) {
  KX_LockGuard guard(cache_lock_);
  for (CacheItem& item : cache_) {
    if (item.in_use && item.index == index) {
      ++item.hits;
      std::memcpy(out, item.data, item.length);
      return true;
    }
  }
  return false;
}

void KX_ZtDirFile::CacheStore(const uint8_t* data, uint32_t index, uint32_t length, bool only_when_missing) {
  KX_LockGuard guard(cache_lock_);
  if (cache_.empty()) return;
  if (only_when_missing) {
    for (const CacheItem& item : cache_) {
      if (item.in_use && item.index == index) return;
    }
  }
  CacheItem& slot = cache_[cache_position_];
  std::memcpy(slot.data, data, length);
  slot.length = length;
  slot.in_use = 1;
  slot.index = index;
  ++slot.hits;
  if (++cache_position_ >= cache_.size()) cache_position_ = 0;
}

bool KX_ZtDirFile::ReadBlock(uint8_t* out, uint32_t index, uint32_t length) {
  if (out == nullptr || index >= block_count_ || !ValidBlockLength(length)) return false;
  const bool full = length == kZtBlockSize;
  if (full && CacheLookup(out, index)) return true;
  if (seed_mode_ && has_fault_.load() != 0) return false;
  if (!ReadFromDataFile(out, index, length)) {
    if (seed_mode_)
      NoteFault("Error: block %u of the shared file %s cannot be read (cut or removed since it was shared): it is "
                "not served",
                index, base_path_.c_str());
    return false;
  }
  if (seed_mode_ && !ServedBlockMatches(out, index, length)) return false;
  if (full) CacheStore(out, index, length, false);
  return true;
}

// A seed's file may be changed in place after it was shared; a block that
// no longer hashes to its list entry would only be refused by every
// downloader, so the file stops being served and the seed's user is told.
bool KX_ZtDirFile::ServedBlockMatches(const uint8_t* data, uint32_t index, uint32_t length) {
  if (!served_block_check_) return true;
  if (index < hash_list_.size() && ZtBlockHash(data, length) == hash_list_[index]) return true;
  NoteFault("Error: block %u of the shared file %s no longer matches its hash: the file changed since it was shared "
            "and is not served",
            index, base_path_.c_str());
  return false;
}

bool KX_ZtDirFile::ReadFromDataFile(uint8_t* out, uint32_t index, uint32_t length) {
  KX_LockGuard guard(file_lock_);
  if (!data_file_) return false;
  if (fseeko(data_file_.get(), static_cast<off_t>(uint64_t{index} * kZtBlockSize), SEEK_SET) != 0) return false;
  return std::fread(out, 1, length, data_file_.get()) == length;
}

bool KX_ZtDirFile::SyncDataFileLocked() {
  return data_file_ && std::fflush(data_file_.get()) == 0 && fdatasync(fileno(data_file_.get())) == 0;
}

void KX_ZtDirFile::SaveProgressAfterWriteLocked() {
  // The blocks the progress file calls finished must be on disk first.
  if (!SyncDataFileLocked()) return;
  const std::string progress_path = PathWith(kZtProgressExt);
  if (WriteZtProgressFile(progress_path.c_str(), file_size_, quick_, total_, finished_flags_)) {
    DeleteFileUtf8((progress_path + kZtBackupExt).c_str());
  }
  last_save_time_ = GetTimeOfDay();
}

bool KX_ZtDirFile::WriteBlock(const uint8_t* data, uint32_t index, uint32_t length, uint16_t locker) {
  if (!HasDataFile()) {
    block_mgr_.ReleaseBlock(index, locker, false);
    return false;
  }
  if (data == nullptr || index >= block_count_ || !ValidBlockLength(length)) return false;
  // A block written short would be recorded as complete.
  if (length != ZtBlockLength(file_size_, index)) return false;
  {
    KX_LockGuard guard(file_lock_);
    if (finished_flags_[index] != 0) return true;
    const bool written =
        data_file_ && fseeko(data_file_.get(), static_cast<off_t>(uint64_t{index} * kZtBlockSize), SEEK_SET) == 0 &&
        std::fwrite(data, 1, length, data_file_.get()) == length;
    if (!written) {
      const int error = errno;
      block_mgr_.ReleaseBlock(index, locker, false);
      NoteFault("Error: block %u (%u bytes) cannot be written to the data file %s: %s", index, length,
                PathWith(kZtTempExt).c_str(), std::strerror(error));
      return false;
    }
    finished_flags_[index] = 1;
    const int64_t now = GetTimeOfDay();
    if (now < last_save_time_) last_save_time_ = now;
    if (now - last_save_time_ > save_interval_ || block_mgr_.FinishedCount() + 1 >= block_count_) {
      SaveProgressAfterWriteLocked();
    }
  }
  block_mgr_.ReleaseBlock(index, locker, true);
  CacheStore(data, index, length, true);
  return true;
}

bool KX_ZtDirFile::IsRangeReady(int64_t offset, int64_t length) {
  if (seed_mode_) return true;
  if (offset < 0 || offset > file_size_ || length < 0 || block_count_ == 0) return false;
  const int64_t end = length > file_size_ - offset ? file_size_ : offset + length;
  const uint64_t first = static_cast<uint64_t>(offset) / kZtBlockSize;
  uint64_t last = static_cast<uint64_t>(end) / kZtBlockSize + 1;
  if (last >= block_count_) last = block_count_ - 1;
  if (first < block_count_) block_mgr_.SetPosition(static_cast<uint32_t>(first));
  for (uint64_t i = first; i <= last; ++i) {
    if (!block_mgr_.IsBlockFinished(static_cast<uint32_t>(i))) return false;
  }
  return true;
}

bool KX_ZtDirFile::CompressBlock(uint8_t* buffer, uint32_t index, uint32_t length, uint32_t mode, bool* packed,
                                 uint32_t* packed_length, uint64_t* check) {
  if (packed) *packed = false;
  if (!ReadBlock(buffer, index, length)) return false;
  if (mode != kCompressMode || length < kMinPackedBlock) return true;
  std::vector<uint8_t> archive;
  try {
    archive.resize(size_t{length} * kArchiveRoomFactor);
  } catch (const std::bad_alloc&) {
    return true;
  }
  const size_t archive_length = PackBlockZip(buffer, length, archive.data(), archive.size());
  if (archive_length == 0) return true;
  if (kPercent * archive_length / length >= compress_threshold_ || archive_length >= length) return true;
  if (check) *check = ZtBlockChecksum(buffer, length);
  std::memcpy(buffer, archive.data(), archive_length);
  if (packed_length) *packed_length = static_cast<uint32_t>(archive_length);
  if (packed) *packed = true;
  return true;
}

bool KX_ZtDirFile::DecompressBlock(uint8_t* buffer, uint32_t plain_length, uint32_t packed_length, uint64_t check,
                                   uint32_t mode) {
  if (buffer == nullptr || mode != kCompressMode || packed_length == 0 || !ValidBlockLength(plain_length)) {
    return false;
  }
  KX_LockGuard guard(unpack_lock_);
  if (unpack_buffer_.empty()) {
    try {
      unpack_buffer_.resize(kZtBlockSize);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (!UnpackBlockZip(buffer, packed_length, unpack_buffer_.data(), plain_length)) return false;
  if (check != 0 && check != ZtBlockChecksum(unpack_buffer_.data(), plain_length)) return false;
  std::memcpy(buffer, unpack_buffer_.data(), plain_length);
  return true;
}

bool KX_ZtDirFile::TryTakeHashLock(uint16_t channel) {
  if (hash_loaded_.load()) return false;
  KX_LockGuard guard(hash_lock_);
  if (hash_loaded_.load() || hash_lock_held_) return false;
  hash_lock_holder_ = channel;
  hash_lock_held_ = 1;
  return true;
}

void KX_ZtDirFile::ReleaseHashLock(uint16_t channel, bool loaded) {
  KX_LockGuard guard(hash_lock_);
  if (hash_loaded_.load() || !hash_lock_held_ || hash_lock_holder_ != channel) return;
  hash_lock_held_ = 0;
  hash_lock_holder_ = kNoHashLockHolder;
  if (loaded) hash_loaded_.store(1);
}

bool KX_ZtDirFile::HasWantedBlock() {
  if (seed_mode_ || block_count_ == 0) return false;
  return block_mgr_.HasUnclaimedBlock();
}

int KX_ZtDirFile::WriteHashFileOnFinish(const uint64_t* hashes, uint32_t count, const std::string& task_path,
                                        int64_t size, const ZtHash3& quick, const ZtHash3& total, uint64_t check) {
  if (hashes == nullptr || count == 0) return -1;
  if (seed_mode_) return -2;
  if (hash_file_written_.load()) return -3;
  if (count != block_count_) return -4;
  ZtHash3 computed{};
  uint64_t fold = 0;
  ZtTotalHashOfBlocks(hashes, count, &computed, &fold);
  if (computed != total) return -5;
  if (check != 0 && check != fold) return -6;
  const std::string path = task_path + kZtHashExt;
  if (path.size() > kZtMaxPathBytes) return -7;
  std::vector<uint8_t> bytes;
  try {
    bytes = EncodeZtHashFile(size, quick, total, std::span<const uint64_t>(hashes, count), check);
  } catch (const std::bad_alloc&) {
    return -10;
  }
  int error = 0;
  switch (WriteWholeZtFile(path.c_str(), bytes, &error)) {
    case ZtFileWrite::kWritten:
      break;
    case ZtFileWrite::kNotMade:
      NoteFault("Error: the hash file %s cannot be made: %s", path.c_str(), std::strerror(error));
      return -7;
    case ZtFileWrite::kNotWritten:
      NoteFault("Error: the hash file %s (%zu bytes) cannot be written: %s", path.c_str(), bytes.size(),
                std::strerror(error));
      return -11;
  }
  return 1;
}

bool KX_ZtDirFile::FinishHashFile() {
  if (hash_file_written_.load()) return true;
  KX_LockGuard guard(file_lock_);
  if (hash_file_written_.load()) return true;
  const int result = WriteHashFileOnFinish(hash_list_.data(), block_count_, base_path_, file_size_, quick_, total_,
                                           hash_file_check_);
  if (result <= 0) return false;
  hash_file_written_.store(1);
  return true;
}

void KX_ZtDirFile::SaveProgress() {
  {
    KX_LockGuard guard(file_lock_);
    // A final file found complete at the start keeps no progress file.
    if (!finished_flags_.empty() && !hash_list_.empty() && !seed_mode_ && !found_finished_file_ &&
        block_count_ != 0 && data_file_ && file_size_ > 0) {
      SaveProgressAfterWriteLocked();
    }
  }
  block_mgr_.Clear();
  FreeResources();
}

}  // namespace ztp2p
