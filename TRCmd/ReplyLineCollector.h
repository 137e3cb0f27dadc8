// Collects the bytes the serving node sends into lines ending in CR LF. A
// line longer than the collector holds is cut: its first kMaxLineBytes bytes
// come out as one line and the rest is read as the next line, so that a
// node that never ends a line cannot stall the reader.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

class ReplyLineCollector {
 public:
  static constexpr size_t kMaxLineBytes = 4000;

  // Where the next received bytes go; never empty.
  char* FreeSpace() { return buffer_.data() + used_; }
  size_t FreeBytes() const { return buffer_.size() - used_; }
  // Takes `count` bytes written to FreeSpace and hands every line completed
  // by them (without CR LF) to `on_line`.
  void Commit(size_t count, const std::function<void(std::string_view)>& on_line);

 private:
  // Room for the longest line and its CR LF.
  std::array<char, kMaxLineBytes + 2> buffer_{};
  size_t used_ = 0;
};
