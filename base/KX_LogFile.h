// The system's log file: records are collected in one memory buffer and reach
// the file only when the next record would not fit, on Flush and on Close, so
// a busy program pays one file write per many records. A record is a time
// text, " : " and the message; any number of threads may write to one log.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/Jq_FMemory.h"
#include "base/KX_Lock.h"

class KX_LogFile {
 public:
  static constexpr uint64_t kDefaultBufferBytes = 512 * 1024;
  static constexpr uint64_t kFallbackBufferBytes = 256 * 1024;
  static constexpr uint64_t kMinBufferBytes = 16 * 1024;
  static constexpr uint64_t kMaxBufferBytes = 8 * 1024 * 1024;
  static constexpr uint64_t kDefaultSizeCap = 128ull * 1024 * 1024;
  // A cap must be above this to be taken.
  static constexpr uint64_t kSmallestRefusedCap = 512 * 1024 - 1;
  // Room kept in the buffer for a record's time text and separators.
  static constexpr uint64_t kRecordReserve = 64;

  // Time kinds of Write.
  static constexpr int kTimeText = 0;  // FormatCurrentTimeText, blank, month first
  static constexpr int kTimeLine = 1;  // the C library's time line (any kind > 0)
  static constexpr int kNoTime = -1;   // no time and no " : " (any kind < 0)

  // The fixed form the serving node uses for its dump file.
  static constexpr const char* kServerDumpPath = "c:\\nsvrdump.txt";
  static constexpr uint64_t kServerDumpSizeCap = 512ull * 1024 * 1024;

  KX_LogFile() = default;
  KX_LogFile(const KX_LogFile&) = delete;
  KX_LogFile& operator=(const KX_LogFile&) = delete;
  virtual ~KX_LogFile();

  // Opens (appending) the UTF-8 path. A cap not above kSmallestRefusedCap
  // becomes kDefaultSizeCap; a buffer size outside kMinBufferBytes ..
  // kMaxBufferBytes becomes kFallbackBufferBytes. False when already open or
  // the file cannot be opened.
  bool Open(const char* path, uint64_t size_cap, uint64_t buffer_size, bool seek_to_end);
  // The serving node's form: kServerDumpPath, kServerDumpSizeCap,
  // kDefaultBufferBytes, seek to end.
  bool Open();

  // Adds one record. A length <= 0 means up to the message's zero byte. True
  // when handled, also when the message was dropped for being too large for
  // the buffer; false when the log is not open or the message is null.
  bool Write(const char* message, int64_t length, int time_kind, bool line_end = false);
  // True when held bytes were written out and the stream flushed.
  bool Flush();
  // Writes the held bytes as one block; the caller holds the log's lock.
  bool FlushBuffer();
  void Close();

  bool IsOpen() const { return open_.load(std::memory_order_relaxed); }
  uint64_t GetBufferSize() const { return buffer_size_.load(std::memory_order_relaxed); }
  uint64_t GetSizeCap() const;

 private:
  struct CloseFile {
    void operator()(FILE* file) const { std::fclose(file); }
  };

  void RestartFileAtCap(uint64_t held);

  Jq_FMemory buffer_;
  // Read before the lock is taken; every decision is checked again under it.
  std::atomic<bool> open_{false};
  mutable KX_Lock lock_;
  bool seek_to_end_ = true;
  std::atomic<uint64_t> buffer_size_{kDefaultBufferBytes};
  std::atomic<uint64_t> held_{0};
  uint64_t size_cap_ = kDefaultSizeCap;
  std::unique_ptr<FILE, CloseFile> file_;
};
