// The libraries' notices (LibraryLog) of the whole process, kept for a test
// to read while the object lives. One capture at a time; any thread may log.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/library_log.h"

namespace rig {

class LibraryLogCapture {
 public:
  LibraryLogCapture() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
    SetLibraryLogSink(&LibraryLogCapture::Take);
  }
  ~LibraryLogCapture() { SetLibraryLogSink(nullptr); }
  LibraryLogCapture(const LibraryLogCapture&) = delete;
  LibraryLogCapture& operator=(const LibraryLogCapture&) = delete;

  // The lines that hold `part`.
  static std::vector<std::string> With(const std::string& part) {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<std::string> out;
    std::copy_if(lines_.begin(), lines_.end(), std::back_inserter(out),
                 [&](const std::string& line) { return line.find(part) != std::string::npos; });
    return out;
  }
  // How many lines hold `part`.
  static int Count(const std::string& part) { return static_cast<int>(With(part).size()); }
  // Whether exactly this line was logged.
  static bool Holds(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  static void Take(const char* line) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.emplace_back(line);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;
};

}  // namespace rig
