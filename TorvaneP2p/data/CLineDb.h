// Files of checksummed records, one record per line: the task list and the
// share list. A record is a list of text fields; a damaged line is known by
// its checksum and skipped on reading, so it costs one record, not the file.
// The checksum detects damage only; it carries no secret.
//
// Line: "+", the payload's checksum as 16 upper-case hexadecimal digits, the
// payload (every field followed by the separator "<*:?~*>", an empty field
// written as one blank), CR LF. "abc" alone is "+ED19000000000013abc<*:?~*>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share/file_store.h"

class CLineDb {
 public:
  static constexpr char kSeparator[] = "<*:?~*>";
  static constexpr size_t kLineBufferBytes = 16384;
  static constexpr size_t kPayloadOffset = 17;
  // Payloads of this many bytes or more are refused.
  static constexpr size_t kPayloadLimit = kLineBufferBytes - kPayloadOffset - 15;  // 16352
  // Longest piece one read takes; a longer line continues as a line of its own.
  static constexpr size_t kReadLimit = kLineBufferBytes - 2;
  // Lines shorter than this hold no field.
  static constexpr size_t kMinLineBytes = 18;

  CLineDb() = default;
  CLineDb(const CLineDb&) = delete;
  CLineDb& operator=(const CLineDb&) = delete;
  virtual ~CLineDb();

  static uint64_t Checksum(std::string_view payload);
  // The line of a record without its line end; nullopt when the payload
  // would reach kPayloadLimit or a field holds the separator, CR or LF
  // (which would split it when read back).
  static std::optional<std::string> EncodeRecord(const std::vector<std::string>& fields);
  // The fields of one line (cut at its first CR or LF), each without its
  // leading blanks, appended to `fields`; -1 for a damaged line.
  static int DecodeLine(std::string_view line, std::vector<std::string>& fields);

  // Writing: records go to a new file that replaces the old one at Commit.
  bool OpenWrite(const std::string& path);
  bool WriteRecord(const std::vector<std::string>& fields);
  bool Commit();

  // Reading.
  bool OpenRead(const std::string& path);
  // Reads from an open stream the caller keeps (fuzzing, tests).
  void AttachRead(FILE* file);
  // Number of fields of the next good line, appended to `fields`; -1 at the
  // end of the file or on a read error.
  int ReadRecord(std::vector<std::string>& fields);

  // Closes the file read and abandons an uncommitted write.
  void Close();

 private:
  FILE* read_file_ = nullptr;
  bool owns_read_file_ = false;
  std::unique_ptr<AtomicFileWriter> writer_;
};
