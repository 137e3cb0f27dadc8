// The serving node's program log: each message is stamped with a 20-character
// local time stamp and collected in a 200 KB buffer that reaches the file when
// the next message would not fit and on FlushLog. The plain write functions
// take no lock: a caller that shares the log holds GetLock() around them or
// uses the Locked forms. The program's one log and the free functions over it
// are in program_log.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/Jq_Memory.h"
#include "base/KX_Lock.h"

class Jq_LogFile {
 public:
  static constexpr uint64_t kInitialSizeLimit = 512ull * 1024 * 1024;
  static constexpr uint64_t kServerSizeLimit = 256ull * 1024 * 1024;
  static constexpr uint64_t kInitialRecordLimit = 128 * 1024;
  // The buffer's size once open; a message must be shorter than it minus the
  // stamp.
  static constexpr uint64_t kOpenRecordLimit = 204800;
  static constexpr size_t kStampLength = 20;

  Jq_LogFile();
  Jq_LogFile(const Jq_LogFile&) = delete;
  Jq_LogFile& operator=(const Jq_LogFile&) = delete;
  virtual ~Jq_LogFile();

  // Size limit 256 MB. True.
  bool SetLogSizeLimit();
  // Opens the UTF-8 path for appending, making an existing read-only file
  // writable first. A log that is open already is written out and closed.
  // A log that cannot be opened, or later written (a full disk), says so
  // once on standard error, the process's console, with the system's
  // reason; a log written again after a failure says that once too.
  bool OpenNimbLog(const char* path);
  // "hh:mm:ss  MM/DD/YY  " of the current local time.
  void MakeLogTimeStamp();
  const char* GetTimeStamp() const { return stamp_; }
  // Stamps and buffers one message; false when no log is open, the text is
  // null or empty, or it is kOpenRecordLimit - kStampLength bytes or longer.
  bool WriteLogText(const char* text, uint64_t length);
  bool WriteLogString(const char* text);
  bool LockedWriteLogText(const char* text, uint64_t length);
  bool LockedWriteLogString(const char* text);
  // Writes what is held and flushes the stream, under the log lock.
  void FlushLog();
  // The file's position; 0 when no log is open.
  uint64_t GetLogFilePosition();
  // Seeks the file to its start when a log is open. True.
  bool RewindLog();
  KX_Lock& GetLock() { return lock_; }

 private:
  struct CloseFile {
    void operator()(FILE* file) const { std::fclose(file); }
  };

  void WriteHeld();
  // Tells the console once when the log stops or starts being written.
  void NoteWriteResult(bool written, int error);
  void RestartFileAtLimit(uint64_t held);

  std::unique_ptr<FILE, CloseFile> file_;
  uint64_t size_limit_ = kInitialSizeLimit;
  uint64_t record_limit_ = kInitialRecordLimit;
  Jq_Memory buffer_;
  KX_Lock lock_;
  bool seek_to_end_ = true;
  std::string path_;
  bool failing_ = false;  // the last write or open failed; guarded by lock_
  char stamp_[kStampLength + 1];
  // The log lock already serialises the writers, so the stream's own lock is
  // skipped.
  bool unlocked_write_ = true;
};
