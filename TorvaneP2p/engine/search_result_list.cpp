#include "TorvaneP2p/engine/search_result_list.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/list_keys.h"

namespace {

// Names and links are shown cut to this many UTF-16 units.
constexpr size_t kShownTextUnits = 2800;
constexpr int64_t kKilo = 1024;
constexpr int64_t kMega = 1048576;
constexpr int64_t kGiga = 1073741824;


uint64_t MixIn(uint64_t hash, uint64_t value) {
  hash ^= value;
  return hash * 0x100000001B3ULL;
}

// A hash that equal records (by FindResourceRecord's rule) share.
uint64_t RecordKey(uint8_t type, int64_t size, std::string_view name, std::string_view link) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  hash = MixIn(hash, type);
  hash = MixIn(hash, static_cast<uint64_t>(size));
  for (char c : name) hash = MixIn(hash, static_cast<uint8_t>(AsciiLowerChar(c)));
  hash = MixIn(hash, 0x100);
  for (char c : link) hash = MixIn(hash, static_cast<uint8_t>(AsciiLowerChar(c)));
  return hash;
}

int CompareText(const std::string& a, const std::string& b) { return a.compare(b); }

int CompareColumn(const KX_TorvaneUnionResClass& a, const KX_TorvaneUnionResClass& b, uint32_t column) {
  switch (column) {
    case 0:
    case 2:
      return CompareText(a.name, b.name);
    case 1:
      return CompareKey<uint32_t>(a.type, b.type);
    case 3:
      return CompareKey(a.size, b.size);
    case 4:
      return CompareText(a.link, b.link);
    case 5:
      return CompareKey(a.from_user_id, b.from_user_id);
    case 6:
      return CompareKey<uint32_t>(a.high, b.high);
    default:
      return CompareKey(a.time_found, b.time_found);
  }
}

std::string TimeText(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return "Out of time";
  char text[64];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d%c%02d-%02d-%d", local.tm_hour, local.tm_min, local.tm_sec, ' ',
                local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
  return text;
}

}  // namespace

SearchResultList::Merge SearchResultList::AddOrCount(KX_TorvaneUnionResClass record) {
  KX_LockGuard guard(lock_);
  if (FindResourceRecord(record.size, record.type, record.name, record.link)) return Merge::kCounted;
  if (records_.size() >= kMaxResults) {
    ++dropped_;
    return Merge::kFull;
  }
  index_.emplace(RecordKey(record.type, record.size, record.name, record.link),
                 static_cast<uint32_t>(records_.size()));
  records_.push_back(std::move(record));
  return Merge::kAdded;
}

bool SearchResultList::Append(KX_TorvaneUnionResClass record) {
  KX_LockGuard guard(lock_);
  if (records_.size() >= kMaxResults) {
    ++dropped_;
    return false;
  }
  index_.emplace(RecordKey(record.type, record.size, record.name, record.link),
                 static_cast<uint32_t>(records_.size()));
  records_.push_back(std::move(record));
  return true;
}

size_t SearchResultList::FindLocked(int64_t size, uint8_t type, std::string_view name, std::string_view link) const {
  size_t found = records_.size();
  const auto [first, last] = index_.equal_range(RecordKey(type, size, name, link));
  for (auto it = first; it != last; ++it) {
    const KX_TorvaneUnionResClass& r = records_[it->second];
    if (it->second < found && r.type == type && r.size == size && EqualsNoCase(r.name, name) &&
        EqualsNoCase(r.link, link))
      found = it->second;
  }
  return found;
}

bool SearchResultList::FindResourceRecord(int64_t size, uint8_t type, std::string_view name, std::string_view link) {
  const size_t index = FindLocked(size, type, name, link);
  if (index >= records_.size()) return false;
  ++records_[index].node_attribute;
  return true;
}

size_t SearchResultList::Size() {
  KX_LockGuard guard(lock_);
  return records_.size();
}

std::vector<KX_TorvaneUnionResClass> SearchResultList::CopyFrom(size_t first) {
  KX_LockGuard guard(lock_);
  if (first >= records_.size()) return {};
  return std::vector<KX_TorvaneUnionResClass>(records_.begin() + static_cast<std::ptrdiff_t>(first), records_.end());
}

KX_TorvaneUnionResClass SearchResultList::At(size_t index, bool* valid) {
  KX_LockGuard guard(lock_);
  *valid = index < records_.size();
  return *valid ? records_[index] : KX_TorvaneUnionResClass();
}

void SearchResultList::Sort(uint32_t column, bool descending) {
  KX_LockGuard guard(lock_);
  std::sort(records_.begin(), records_.end(), [&](const KX_TorvaneUnionResClass& a, const KX_TorvaneUnionResClass& b) {
    return descending ? CompareResRecords(b, a, column) : CompareResRecords(a, b, column);
  });
  Reindex();
}

void SearchResultList::Remove(const std::vector<int>& indices) {
  KX_LockGuard guard(lock_);
  std::vector<int> sorted = indices;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
    if (*it >= 0 && static_cast<size_t>(*it) < records_.size()) records_.erase(records_.begin() + *it);
  Reindex();
}

void SearchResultList::Clear() {
  KX_LockGuard guard(lock_);
  records_.clear();
  index_.clear();
}

void SearchResultList::Reindex() {
  index_.clear();
  for (size_t i = 0; i < records_.size(); ++i) {
    const KX_TorvaneUnionResClass& r = records_[i];
    index_.emplace(RecordKey(r.type, r.size, r.name, r.link), static_cast<uint32_t>(i));
  }
}

bool CompareResRecords(const KX_TorvaneUnionResClass& a, const KX_TorvaneUnionResClass& b, uint32_t column) {
  return CompareColumn(a, b, column) < 0;
}

std::string ResultTypeText(uint8_t type) {
  switch (type) {
    case 0:
      return "ZT";
    case 1:
      return "Jfile";
    case 2:
      return "Nimb";
    case 4:
      return "Http";
    default:
      return "?";
  }
}

std::string ResultSizeText(int64_t size, bool with_bytes) {
  char text[96];
  if (size < kKilo) {
    std::snprintf(text, sizeof text, "%" PRId64 "Bytes", size);
    return text;
  }
  float value;
  const char* unit;
  if (size < kMega) {
    value = static_cast<float>(size) / static_cast<float>(kKilo);
    unit = "KB";
  } else if (size < kGiga) {
    value = static_cast<float>(size) / static_cast<float>(kMega);
    unit = "MB";
  } else {
    value = static_cast<float>(size) / static_cast<float>(kGiga);
    unit = "GB";
  }
  if (with_bytes)
    std::snprintf(text, sizeof text, "%.2f%s [%" PRId64 "]", static_cast<double>(value), unit, size);
  else
    std::snprintf(text, sizeof text, "%.2f%s", static_cast<double>(value), unit);
  return text;
}

std::array<std::string, SearchResultList::kColumns> ResultRowTexts(const KX_TorvaneUnionResClass& r, int row,
                                                                   bool refreshed, std::string_view web_info) {
  const bool web_site = r.type == 4;
  return {std::to_string(row),
          ResultTypeText(r.type),
          CutToUtf16Units(r.name, kShownTextUnits),
          ResultSizeText(r.size, refreshed),
          CutToUtf16Units(r.link, kShownTextUnits),
          std::to_string(r.from_user_id),
          r.high ? "High" : "-",
          std::to_string(r.node_attribute),
          web_site ? std::string(web_info) : std::string(),
          TimeText(r.time_found),
          std::string()};
}
