// The search results behind the result tab: the records the message thread
// adds for every new answer, the hit count of a repeated one, and what the
// tab does with them (its rows, sorting, removing, clearing). The view only
// draws the rows; row i always shows record i.
//
// A repeated answer is found through an index over type, size, name and
// link (names and links without regard to ASCII case), not by a scan of
// every record; the index follows every change of the records. The list
// holds at most kMaxResults records: answers beyond that are dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "TorvaneP2p/data/client_records.h"
#include "base/KX_Lock.h"

class SearchResultList {
 public:
  static constexpr size_t kMaxResults = 32768;
  static constexpr size_t kColumns = 11;

  enum class Merge { kAdded, kCounted, kFull };

  SearchResultList() = default;
  SearchResultList(const SearchResultList&) = delete;
  SearchResultList& operator=(const SearchResultList&) = delete;

  // Message thread. Counts a hit on the first record with the same type and
  // size, name and link, or appends the record. Takes the lock.
  Merge AddOrCount(KX_TorvaneUnionResClass record);
  // Appends without looking for a repeat (results read from a picture).
  bool Append(KX_TorvaneUnionResClass record);

  // Window thread (each takes the lock).
  size_t Size();
  std::vector<KX_TorvaneUnionResClass> CopyFrom(size_t first);
  KX_TorvaneUnionResClass At(size_t index, bool* valid);
  // Sorts by a column of the tab (ordinary sort; the direction as given).
  void Sort(uint32_t column, bool descending);
  // Removes the records at these indices; indices outside the list are
  // passed over.
  void Remove(const std::vector<int>& indices);
  void Clear();
  uint64_t Dropped() const { return dropped_; }

  // The caller holds Lock(): the first matching record gets a hit.
  bool FindResourceRecord(int64_t size, uint8_t type, std::string_view name, std::string_view link);
  // Guards records_, index_ and dropped_. Taken by the message thread while
  // it adds and by the window thread around every read and change.
  KX_Lock& Lock() { return lock_; }
  const std::vector<KX_TorvaneUnionResClass>& RecordsLocked() const { return records_; }

 private:
  void Reindex();
  size_t FindLocked(int64_t size, uint8_t type, std::string_view name, std::string_view link) const;

  KX_Lock lock_;
  std::vector<KX_TorvaneUnionResClass> records_;
  std::unordered_multimap<uint64_t, uint32_t> index_;
  uint64_t dropped_ = 0;
};

// The text of one cell of the result tab. `refreshed` picks the size form
// of a full refresh ("1.00KB [1024]") over that of appended rows ("1.00KB").
std::array<std::string, SearchResultList::kColumns> ResultRowTexts(const KX_TorvaneUnionResClass& record, int row,
                                                                   bool refreshed, std::string_view web_info);
std::string ResultSizeText(int64_t size, bool with_bytes);
std::string ResultTypeText(uint8_t type);
// The sort order of one column: true when a goes before b ascending.
bool CompareResRecords(const KX_TorvaneUnionResClass& a, const KX_TorvaneUnionResClass& b, uint32_t column);
