#include "Ztp2p/zt_file_checks.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Ztp2p/zt_hash.h"
#include "transfer_formats/zt_link.h"
#include "Ztp2p/zt_task_files.h"
#include "base/file_helpers.h"
#include "platform/library_log.h"

namespace ztp2p {
namespace {

constexpr char kLinkPrefix[] = "Zt:|";

enum class CheckLevel { kFileSize, kQuickHash, kAllHash, kRehash };

size_t LastSeparator(std::string_view path) { return path.find_last_of("\\/"); }

// The name after the last separator of a full path; false without one or
// for a name over the link limit.
bool NameOfFullPath(const char* path, std::string& name) {
  if (path == nullptr || std::strlen(path) > kZtMaxPathBytes) return false;
  const std::string_view text(path);
  const size_t separator = LastSeparator(text);
  if (separator == std::string_view::npos) return false;
  name.assign(text.substr(separator + 1));
  return name.size() <= kZtMaxNameBytes;
}

std::string HashFilePath(const char* path) { return std::string(path) + kZtHashExt; }

bool WriteLink(const std::string& name, int64_t size, const ZtHash3& quick, const ZtHash3& total, bool encode,
               char* link) {
  if (link == nullptr) return false;
  MakeZtlText(name.c_str(), size, 0, quick, total, 0, encode, link, kZtLinkBufferBytes, true, true);
  return std::strncmp(link, kLinkPrefix, sizeof kLinkPrefix - 1) == 0;
}

bool CheckLink(const char* path, const char* link, CheckLevel level, int workers, uint8_t* abort) {
  std::string name;
  if (!NameOfFullPath(path, name) || link == nullptr) return false;
  uint64_t length = 0;
  if (!GetFileSizeUtf8(path, &length) || length == 0) return false;
  const int64_t size = static_cast<int64_t>(length);
  ZtLinkPara para;
  if (!SplitZtlText(link, &para) || para.file_size != size || para.file_name != name) return false;
  if (level == CheckLevel::kFileSize) return true;

  ZtHash3 quick{};
  int64_t quick_size = 0;
  if (!ZtQuickHashOfFile(path, &quick, &quick_size) || quick != para.quick_hash || quick_size != size) return false;
  if (level == CheckLevel::kQuickHash) return true;

  ZtHash3 total{};
  std::vector<uint64_t> stored;
  if (!ReadZtHashFile(HashFilePath(path).c_str(), size, quick, &total, &stored, nullptr, nullptr) ||
      total != para.total_hash) {
    return false;
  }
  if (level == CheckLevel::kAllHash) return true;

  std::vector<uint64_t> fresh;
  uint32_t block_size = 0;
  int64_t fresh_size = 0;
  if (!ZtMakeBlockHashList(path, &fresh, &block_size, &fresh_size, workers, nullptr, nullptr, abort)) return false;
  return fresh == stored && fresh_size == size;
}

}  // namespace

namespace {

// A file whose hash file cannot be written is not shared; the notice says
// why (a read-only or full folder).
bool WriteShareHashFile(const char* path, int64_t size, const ZtHash3& quick, const ZtHash3& total,
                        const std::vector<uint64_t>& list) {
  const std::string hash_path = HashFilePath(path);
  if (WriteZtHashFile(hash_path.c_str(), size, quick, total, list)) return true;
  LibraryLog("Error: the hash file %s cannot be written (%s): %s is not shared", hash_path.c_str(),
             std::strerror(errno), path);
  return false;
}

}  // namespace

bool MakeFileCrcHash(const char* path, uint64_t* hashes, uint32_t capacity, uint32_t* block_size,
                     int64_t* file_size) {
  std::vector<uint64_t> list;
  if (!ZtMakeBlockHashList(path, &list, block_size, file_size, 1, nullptr, nullptr, nullptr)) return false;
  if (hashes != nullptr) {
    const size_t copied = list.size() < capacity ? list.size() : capacity;
    std::memcpy(hashes, list.data(), copied * sizeof(uint64_t));
  }
  return true;
}

bool MakeLocalFileForZtWithZtlAndProcess(const char* path, char* link, int workers, uint32_t* block_count,
                                         int32_t* progress, uint8_t* abort) {
  if (path == nullptr) return false;
  if (block_count) *block_count = 0;
  if (progress) std::atomic_ref<int32_t>(*progress).store(0);
  std::vector<uint64_t> list;
  uint32_t block_size = 0;
  int64_t size = 0;
  ZtHash3 quick{}, total{};
  if (!ZtMakeBlockHashList(path, &list, &block_size, &size, workers, block_count, progress, abort)) return false;
  if (!ZtQuickHashOfFile(path, &quick, nullptr)) return false;
  ZtTotalHashOfList(list, &total, nullptr);
  if (!WriteShareHashFile(path, size, quick, total, list)) return false;
  if (link != nullptr) {
    const std::string_view text(path);
    const size_t separator = LastSeparator(text);
    const std::string name(separator == std::string_view::npos ? text : text.substr(separator + 1));
    WriteLink(name, size, quick, total, false, link);
  }
  return true;
}

bool DirectMakeZtFromFile(const char* path, char* link, int64_t* file_size, uint32_t* block_count,
                          int32_t* progress, uint8_t* abort, int workers, bool encode) {
  std::string name;
  if (!NameOfFullPath(path, name)) return false;
  ZtHash3 quick{}, total{};
  int64_t quick_size = 0;
  if (!ZtQuickHashOfFile(path, &quick, &quick_size) || quick_size <= 0) return false;
  std::vector<uint64_t> list;
  uint32_t block_size = 0;
  int64_t size = 0;
  if (!ZtMakeBlockHashList(path, &list, &block_size, &size, workers, block_count, progress, abort)) return false;
  if (file_size) *file_size = size;
  if (size != quick_size) return false;
  ZtTotalHashOfList(list, &total, nullptr);
  if (!WriteShareHashFile(path, size, quick, total, list)) return false;
  if (link != nullptr) WriteLink(name, size, quick, total, encode, link);
  return true;
}

bool TryGetUrlDirectFromZtFile(const char* path, char* link, bool encode) {
  std::string name;
  if (!NameOfFullPath(path, name)) return false;
  uint64_t length = 0;
  ZtHash3 quick{}, total{};
  int64_t quick_size = 0;
  if (!GetFileSizeUtf8(path, &length) || length == 0) return false;
  if (!ZtQuickHashOfFile(path, &quick, &quick_size) || quick_size != static_cast<int64_t>(length)) return false;
  if (!ReadZtHashFile(HashFilePath(path).c_str(), quick_size, quick, &total, nullptr, nullptr, nullptr)) return false;
  return WriteLink(name, quick_size, quick, total, encode, link);
}

bool CheckZtUrlWithFilesize(const char* path, const char* link) {
  return CheckLink(path, link, CheckLevel::kFileSize, 0, nullptr);
}

bool CheckZtUrlWithQuickhash(const char* path, const char* link) {
  return CheckLink(path, link, CheckLevel::kQuickHash, 0, nullptr);
}

bool CheckZtUrlWithAllhash(const char* path, const char* link) {
  return CheckLink(path, link, CheckLevel::kAllHash, 0, nullptr);
}

bool CheckZtUrlWithReHashFile(const char* path, const char* link, int workers, uint8_t* abort) {
  return CheckLink(path, link, CheckLevel::kRehash, workers, abort);
}

bool FileHasTotalHash(const char* path, int64_t size, const ZtHash3& total, std::vector<uint64_t>* list) {
  std::vector<uint64_t> private_list;
  std::vector<uint64_t>& hashes = list ? *list : private_list;
  uint32_t block_size = 0;
  int64_t hashed_size = 0;
  if (!ZtMakeBlockHashList(path, &hashes, &block_size, &hashed_size, 0, nullptr, nullptr, nullptr) ||
      hashed_size != size)
    return false;
  ZtHash3 computed{};
  ZtTotalHashOfList(hashes, &computed, nullptr);
  return computed == total;
}

}  // namespace ztp2p
