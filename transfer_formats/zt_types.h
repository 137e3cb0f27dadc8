// Types and constants shared by the transfer library's files, hashes and
// links: the 512 KB block, the three-word hash and the task file extensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Ztp2p/include/ztp2p.h"

// Hashes compare word by word.
inline bool operator==(const ZtHash3& a, const ZtHash3& b) {
  return a.word[0] == b.word[0] && a.word[1] == b.word[1] && a.word[2] == b.word[2];
}

namespace ztp2p {

// A transferred file is cut into blocks of this many bytes; every block but
// the last is full.
inline constexpr uint32_t kZtBlockSize = 524288;

// Paths are UTF-8 texts of at most this many bytes.
inline constexpr size_t kZtMaxPathBytes = 1279;

// File names inside links and tasks: UTF-8, 1 to 200 bytes.
inline constexpr size_t kZtMaxNameBytes = 200;

// Companion files of a task, named by appending these to the task's path.
inline constexpr char kZtHashExt[] = ".zt";
inline constexpr char kZtTempExt[] = ".zt$";
inline constexpr char kZtProgressExt[] = ".zc$";
inline constexpr char kZtBackupExt[] = ".bak";

// A file's quick hash or total hash (defined by the public header).
using ::ZtHash3;
static_assert(sizeof(ZtHash3) == 24, "ZtHash3 crosses the library's exports as three words");
static_assert(offsetof(ZtHash3, word) == 0);

// True when `path` ends in `ext`, ASCII letters compared without case.
inline bool EndsWithNoCase(std::string_view path, std::string_view ext) {
  if (path.size() < ext.size()) return false;
  const std::string_view tail = path.substr(path.size() - ext.size());
  for (size_t i = 0; i < ext.size(); ++i) {
    char a = tail[i], b = ext[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Number of blocks of a file of `size` bytes (0 for sizes below 1).
inline constexpr uint64_t ZtBlockCount(int64_t size) {
  return size <= 0 ? 0 : (static_cast<uint64_t>(size) + kZtBlockSize - 1) / kZtBlockSize;
}

// Length of block `index` of a file of `size` bytes; 0 beyond the last block.
inline constexpr uint32_t ZtBlockLength(int64_t size, uint64_t index) {
  const uint64_t count = ZtBlockCount(size);
  if (index >= count) return 0;
  if (index + 1 < count) return kZtBlockSize;
  const uint64_t rest = static_cast<uint64_t>(size) % kZtBlockSize;
  return rest == 0 ? kZtBlockSize : static_cast<uint32_t>(rest);
}

}  // namespace ztp2p
