// A file reached through one descriptor with 64-bit offsets and UTF-8 paths,
// as the overlay core uses it for the files it sends and receives.
//
// Sharing: a file opened for reading and writing (Create, OpenReadWrite) is
// held exclusively, and a file opened for reading lets others read but not
// write. This is kept with advisory whole-file locks (flock), so it binds
// every opener in this system; programs that take no such lock are not held
// back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace torvanecore {

class Gx_File64 {
 public:
  Gx_File64() = default;
  virtual ~Gx_File64();
  Gx_File64(const Gx_File64&) = delete;
  Gx_File64& operator=(const Gx_File64&) = delete;

  // Each open first closes a file still open, refuses a null path and one
  // longer than 1279 bytes, and leaves the object closed when it fails. The
  // flag is not read.
  // Read and write; created when missing (read and write permission), never
  // truncated; no other opener may read or write.
  bool OpenReadWrite(const char* path, int flag = 0);
  // Read and write, created or truncated to 0 bytes; no other opener may
  // read or write.
  bool Create(const char* path, int flag = 0);
  // Read only; others may read but not write.
  bool OpenRead(const char* path, int flag = 0);

  // Bytes read or written, or -1 when no file is open or the call fails.
  int32_t Read(void* buffer, int32_t length);
  int32_t Write(const void* buffer, int32_t length);
  // Positions at `offset` bytes from the start.
  bool Seek(int64_t offset);
  // Puts what was written onto the disk; false when no file is open or the
  // disk refused it.
  bool Sync();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // UTF-8 to UTF-16 with the terminator; invalid bytes become U+FFFD. The
  // number of units written, terminator included; 0 when `capacity` units
  // cannot hold them (the buffer is then zeroed).
  static int Utf8ToWide(const char* text, char16_t* buffer, size_t capacity);

 private:
  bool Open(const char* path, bool write, bool truncate);

  int fd_ = -1;
};

}  // namespace torvanecore
