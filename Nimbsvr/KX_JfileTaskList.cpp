#include "Nimbsvr/KX_JfileTaskList.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/file_helpers.h"
#include "base/text_fields.h"
#include "platform/paths.h"

namespace {

constexpr size_t kMaxListPath = 1280;
constexpr size_t kMaxLine = 3999;
constexpr size_t kMinLine = 12;
constexpr size_t kMinPath = 4;
constexpr size_t kMinLink = 7;
// Below this many candidates a size look-up scans them in order.
constexpr int32_t kScanSpan = 8;

void XorBytes(uint64_t& value, size_t& position, std::string_view text) {
  for (char c : text) {
    value ^= static_cast<uint64_t>(static_cast<uint8_t>(c)) << (8 * (position % 8));
    ++position;
  }
}

bool Readable(const std::string& path) { return access(ToNativePath(path).c_str(), R_OK) == 0; }

}  // namespace

uint32_t JfileListCheck(int64_t size, std::string_view path, std::string_view link) {
  uint64_t value = static_cast<uint64_t>(size);
  size_t position = 0;
  XorBytes(value, position, path);
  value = ~value;
  XorBytes(value, position, link);
  return static_cast<uint32_t>(value >> 32) ^ static_cast<uint32_t>(value);
}

bool KX_JfileTaskList::TakeLine(std::string_view line) {
  const size_t cut = line.find_first_of("\r\n");
  if (cut != line.npos) line = line.substr(0, cut);
  const size_t first = line.find('*');
  if (first == line.npos) return false;
  const size_t second = line.find('*', first + 1);
  if (second == line.npos) return false;
  TorvaneJfileClass entry;
  entry.path.assign(line.substr(first + 1, second - first - 1));
  entry.link.assign(line.substr(second + 1));
  if (entry.path.size() < kMinPath || entry.link.size() < kMinLink) return false;
  TextFieldScanner in(line.substr(1));
  uint64_t size = 0;
  uint32_t check = 0;
  if (!in.Hex64(&size) || !in.Hex32(&check)) return false;
  entry.size = static_cast<int64_t>(size);
  if (JfileListCheck(entry.size, entry.path, entry.link) != check || !Readable(entry.path)) return false;
  const bool known =
      std::any_of(entries_.begin(), entries_.end(), [&](const TorvaneJfileClass& e) { return e.Equals(entry); });
  if (!known) entries_.push_back(std::move(entry));
  return true;
}

int32_t KX_JfileTaskList::LoadList(const char* path) {
  entries_.clear();
  if (path == nullptr || std::string_view(path).size() >= kMaxListPath) return -1;
  FILE* file = OpenFileUtf8(path, "rb");
  if (file == nullptr) return -1;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  int32_t count = 0;
  while ((length = getline(&buffer, &capacity, file)) > 0) {
    const std::string_view line(buffer, std::min(static_cast<size_t>(length), kMaxLine));
    if (line.size() >= kMinLine && line[0] == '#' && TakeLine(line)) ++count;
  }
  std::free(buffer);
  std::fclose(file);
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const TorvaneJfileClass& a, const TorvaneJfileClass& b) { return a.size < b.size; });
  return count;
}

int32_t KX_JfileTaskList::FindBySize(int64_t size) const {
  const int32_t n = static_cast<int32_t>(entries_.size());
  if (n == 0 || size < entries_.front().size || size > entries_.back().size) return -1;
  int32_t lo = 0, hi = n - 1;
  while (hi - lo > kScanSpan) {
    const int32_t mid = (lo + hi) / 2;
    if (entries_[mid].size < size)
      lo = mid;
    else
      hi = mid;
  }
  for (int32_t i = lo; i <= hi; ++i)
    if (entries_[i].size == size) return i;
  return -1;
}
