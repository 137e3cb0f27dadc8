// A file reached through one descriptor with 64-bit offsets and UTF-8 paths,
// in the form the transfer library uses: a creator lets others read, a reader
// keeps writers out, and the length can be asked.
//
// Linux has no sharing modes on open. "Others may not write" is kept with
// advisory whole-file flock() locks taken right after the open: a writer
// holds an exclusive lock, a reader a shared one, and an open whose lock is
// refused fails and leaves the file untouched. Programs that open files
// without these locks are not kept out.
#pragma once

#include <cstdint>

namespace ztp2p {

class Gx_File64 {
 public:
  Gx_File64() = default;
  Gx_File64(const Gx_File64&) = delete;
  Gx_File64& operator=(const Gx_File64&) = delete;
  virtual ~Gx_File64();

  // Read and write, created or truncated to 0 bytes; other openers may read
  // but not write. `unused` is not read.
  bool Create(const char* path, bool unused = false);
  // Read only; other openers may read but not write. With `utf8` false the
  // path is a legacy code-page path and has no length limit of its own.
  bool OpenRead(const char* path, bool utf8 = true);

  // Bytes moved, or -1 when no file is open or the call fails.
  int32_t Read(void* buffer, int32_t length);
  int32_t Write(const void* buffer, int32_t length);
  // Positions at `offset` bytes from the start.
  bool Seek(int64_t offset);
  // The file's length, -1 when no file is open.
  int64_t GetLength() const;
  // Puts the file's data on disk before returning.
  bool SyncData();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Converts the whole UTF-8 text with its terminator into `out` (zeroed
  // first for the text's byte count plus one) and returns the number of wide
  // characters written, the terminator included.
  static int Utf8ToWide(const char* text, wchar_t* out);

 private:
  bool OpenLocked(const char* native_path, int flags, int lock_kind);

  int fd_ = -1;
};

}  // namespace ztp2p
