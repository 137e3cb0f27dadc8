// The storage side of one transfer core: the task's data file (the
// temporary "<path>.zt$" while downloading, the complete file when seeding),
// the progress file "<path>.zc$", the block hash list from "<path>.zt", the
// block task manager, a ring cache of 512 KB blocks for reads, verified
// block writes, block packing for compression, and the hash lock that lets
// one channel at a time fetch the hash list from a peer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Ztp2p/KX_BlockTaskMgr.h"
#include "transfer_formats/zt_types.h"
#include "base/KX_Lock.h"

namespace ztp2p {

// 64-bit check of a plain block sent packed; never 0, all ones for no bytes.
uint64_t ZtBlockChecksum(const void* data, uint32_t length);

// Creates (or truncates) the file and brings it to `size` bytes without
// writing data; the space is reserved where the file system can. A file
// that was opened but could not take the size is removed again, so a full
// or failing disk leaves nothing behind. On failure `*error` (when given)
// holds the system's error number.
bool FastCreateFile(const char* path, int64_t size, int* error = nullptr);

// PrepareDownloadFile and PrepareSeedFile results.
enum ZtPrepareResult : int {
  kPrepareOk = 1,
  kPrepareCreateFailed = -1,      // download: the data file could not be created
  kPrepareLengthUnreadable = -2,  // download: its length could not be read
  kPrepareBadSize = -3,           // download: it did not get the task's size
  kPrepareNoHashFile = -1,        // seed: no hash file
  kPrepareHashMismatch = -2,      // seed: the hash file does not match the task
  kPrepareOpenFailed = -11,
  kPrepareResizeFailed = -12,     // seed: the file has another size
};

class KX_ZtDirFile {
 public:
  static constexpr uint16_t kNoHashLockHolder = 65000;
  static constexpr uint32_t kMaxCacheItems = 512;
  static constexpr uint32_t kCompressThresholdPercent = 96;
  static constexpr int64_t kProgressSaveIntervalSeconds = 30;
  static constexpr uint32_t kMinPackedBlock = 32768;
  static constexpr uint32_t kCompressMode = 1;

  KX_ZtDirFile() = default;
  KX_ZtDirFile(const KX_ZtDirFile&) = delete;
  KX_ZtDirFile& operator=(const KX_ZtDirFile&) = delete;
  virtual ~KX_ZtDirFile();

  // The task, set by the core before a start: the task's full path without
  // any extension, its size and hashes, and whether it serves a complete file.
  void SetTask(const std::string& base_path, int64_t size, const ZtHash3& quick, const ZtHash3& total, bool seed);
  void SetDebugMode(bool on) { debug_ = on; }
  // How often a download records its progress while blocks arrive (tests
  // shorten it to see resumption after a crash). Takes effect at once.
  void SetProgressSaveInterval(int64_t seconds) { save_interval_ = seconds; }
  // Whether a seed checks each block it reads from disk against its hash
  // list before it sends it (on by default). Test hosts turn it off to
  // stand for a seed that sends bad data (an older or a hostile one).
  void SetServedBlockCheck(bool on) { served_block_check_ = on; }

  bool Start(uint32_t cache_items);
  bool AllocResources();
  void FreeResources();
  int PrepareDownloadFile(const std::string& base_path, int64_t size, const ZtHash3& quick, const ZtHash3& total);
  int PrepareSeedFile(const std::string& base_path, int64_t size, const ZtHash3& quick, const ZtHash3& total);

  bool ReadBlock(uint8_t* out, uint32_t index, uint32_t length);
  bool WriteBlock(const uint8_t* data, uint32_t index, uint32_t length, uint16_t locker);
  bool IsRangeReady(int64_t offset, int64_t length);

  // `buffer` holds at least `length` bytes; after a packed result it holds
  // the archive of `*packed_length` bytes.
  bool CompressBlock(uint8_t* buffer, uint32_t index, uint32_t length, uint32_t mode, bool* packed,
                     uint32_t* packed_length, uint64_t* check);
  // `buffer` holds the archive and receives the `plain_length` plain bytes.
  bool DecompressBlock(uint8_t* buffer, uint32_t plain_length, uint32_t packed_length, uint64_t check, uint32_t mode);

  bool TryTakeHashLock(uint16_t channel);
  void ReleaseHashLock(uint16_t channel, bool loaded);
  bool HasWantedBlock();

  // Writes the hash file of a download from its received block hashes:
  // 1, or -1 no hashes, -2 seed, -3 already written, -4 wrong count, -5 total
  // hash differs, -6 check value differs, -7 cannot create, -10 no memory,
  // -11 short write.
  int WriteHashFileOnFinish(const uint64_t* hashes, uint32_t count, const std::string& task_path, int64_t size,
                            const ZtHash3& quick, const ZtHash3& total, uint64_t check);
  bool FinishHashFile();
  // At stop: records the progress of a download and releases everything.
  void SaveProgress();

  // The storage fault that stopped this task's file work since the last
  // start, as one line naming the file, the bytes wanted and the system's
  // reason: a data file that could not be made or written, a hash file that
  // could not be written, a seed's file that is missing or no longer
  // matches its hashes. Empty when there is none. Any thread.
  std::string Fault() const;
  bool HasFault() const { return has_fault_.load() != 0; }

  KX_BlockTaskMgr& BlockMgr() { return block_mgr_; }
  // One entry per block; a peer's list is received straight into it.
  uint64_t* HashList() { return hash_list_.data(); }
  bool IsHashListLoaded() const { return hash_loaded_.load() != 0; }
  bool IsHashFileWritten() const { return hash_file_written_.load() != 0; }
  // Whether the last start found the download's final file already there,
  // complete, and took it as its data file (nothing is then fetched or
  // written, and no progress file is kept).
  bool FoundFinishedFile() const { return found_finished_file_; }
  bool HasDataFile();
  uint32_t BlockCount() const { return block_count_; }
  int64_t FileSize() const { return file_size_; }
  bool IsSeed() const { return seed_mode_; }
  const std::string& BasePath() const { return base_path_; }
  const ZtHash3& QuickHash() const { return quick_; }
  const ZtHash3& TotalHash() const { return total_; }

 private:
  struct CacheItem {
    uint8_t in_use = 0;
    uint16_t hits = 0;
    uint32_t length = 0;
    uint32_t index = 0;
    uint8_t* data = nullptr;  // into cache_data_
  };
  struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
  };

  std::string PathWith(const char* ext) const { return base_path_ + ext; }
  void Debug(const char* format, ...) const;
  // Records a fault (the first one stays) and raises it as a library
  // notice, once for each different text.
  void NoteFault(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void ClearFault();
  bool ServedBlockMatches(const uint8_t* data, uint32_t index, uint32_t length);
  bool OpenDataFile(const std::string& path, const char* mode);
  bool ReadFromDataFile(uint8_t* out, uint32_t index, uint32_t length);
  bool AdoptFinishedFile();
  void CheckBlocksOnDisk();
  void LogFailedListedBlocks(const std::vector<uint32_t>& failed, uint32_t listed) const;
  bool ResizeDataFile(int64_t size);
  int64_t DataFileLength();
  bool CacheLookup(uint8_t* out, uint32_t index);
  void CacheStore(const uint8_t* data, uint32_t index, uint32_t length, bool only_when_missing);
  void SaveProgressAfterWriteLocked();
  bool SyncDataFileLocked();

  KX_Lock unpack_lock_;
  std::vector<uint8_t> unpack_buffer_;
  bool debug_ = false;
  bool seed_mode_ = false;
  bool found_finished_file_ = false;
  bool served_block_check_ = true;
  std::atomic<uint8_t> hash_file_written_{0};
  std::atomic<uint8_t> hash_loaded_{0};
  std::atomic<uint8_t> has_fault_{0};
  uint8_t hash_lock_held_ = 0;
  uint16_t hash_lock_holder_ = kNoHashLockHolder;
  uint32_t cache_items_ = 0;
  uint32_t cache_position_ = 0;
  uint32_t block_count_ = 0;
  uint32_t compress_threshold_ = kCompressThresholdPercent;
  int64_t save_interval_ = kProgressSaveIntervalSeconds;
  int64_t last_save_time_ = 0;
  ZtHash3 quick_{};
  ZtHash3 total_{};
  int64_t file_size_ = 0;
  uint64_t hash_file_check_ = 0;
  KX_Lock hash_lock_;
  mutable KX_Lock fault_lock_;  // guards fault_ and last_noted_; any thread
  std::string fault_;
  std::string last_noted_;
  KX_Lock cache_lock_;
  KX_Lock file_lock_;
  KX_BlockTaskMgr block_mgr_;
  std::string base_path_;
  std::unique_ptr<FILE, FileCloser> data_file_;
  std::vector<CacheItem> cache_;
  std::vector<uint8_t> cache_data_;
  std::vector<uint64_t> hash_list_;
  std::vector<int32_t> finished_flags_;
};

}  // namespace ztp2p
