// "_u8_.txt", the files the node offers over the overlay core's Jfile
// sub-channels: one line per file,
//   #<size, hex> <check, hex>*<local path>*<Jfile link>
// kept by the operator. A line counts only when its check matches and its
// local file can be read. The list is sorted by size; it is loaded once, by
// the thread that then reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TorvaneJfileClass {
 public:
  virtual ~TorvaneJfileClass() = default;
  // Size and local path equal (byte for byte).
  bool Equals(const TorvaneJfileClass& other) const { return size == other.size && path == other.path; }

  int64_t size = 0;
  std::string path;
  std::string link;
};

// The check of a line: the size, with the path's bytes and then, after the
// whole value is complemented, the link's bytes XORed into it byte by byte
// (byte 0 the least significant, the position running on from the path to
// the link); the upper half XOR the lower half.
uint32_t JfileListCheck(int64_t size, std::string_view path, std::string_view link);

class KX_JfileTaskList {
 public:
  virtual ~KX_JfileTaskList() = default;

  // The number of valid lines read (duplicates of size and path counted but
  // kept once), or -1 when the path has 1280 bytes or more or the file
  // cannot be opened. The list is emptied first.
  int32_t LoadList(const char* path);
  // The position of the first entry of that size, or -1.
  int32_t FindBySize(int64_t size) const;
  const std::vector<TorvaneJfileClass>& Entries() const { return entries_; }

 private:
  bool TakeLine(std::string_view line);

  std::vector<TorvaneJfileClass> entries_;
};
