// Records by key in the order they were last touched, oldest first, each
// charged to an owner (the address key of the client that made it), with
// each owner's records in the same order. Finding, adding, touching and
// dropping a record, and reaching the oldest of the table or of an owner,
// cost the same however full the table is: a caller bounds the table by
// dropping from the old end, never by looking through it.
//
// A walk visits the records oldest first a few at a time, between which the
// table may change: a record dropped or touched ahead of the walk moves it
// on, and one touched or added behind it is visited again at the new end.
// Not thread-safe; the caller locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

template <typename Value>
class AgedTable {
 public:
  struct Owner;
  struct Record {
    Value value{};
    int64_t touched = 0;
    const std::string* key = nullptr;
    Owner* owner = nullptr;
    Record* older = nullptr;
    Record* newer = nullptr;
    Record* owner_older = nullptr;
    Record* owner_newer = nullptr;
  };
  struct Owner {
    const std::string* key = nullptr;
    Record* oldest = nullptr;
    Record* newest = nullptr;
    size_t count = 0;
  };

  AgedTable() = default;
  AgedTable(const AgedTable&) = delete;
  AgedTable& operator=(const AgedTable&) = delete;

  size_t Size() const { return records_.size(); }
  Record* Oldest() const { return oldest_; }
  Record* Find(const std::string& key) {
    const auto found = records_.find(key);
    return found == records_.end() ? nullptr : &found->second;
  }
  size_t OwnerCount(const std::string& owner) const {
    const auto found = owners_.find(owner);
    return found == owners_.end() ? 0 : found->second.count;
  }
  Record* OwnerOldest(const std::string& owner) const {
    const auto found = owners_.find(owner);
    return found == owners_.end() ? nullptr : found->second.oldest;
  }

  // A new record of `key` (which has none) at the new end, charged to
  // `owner`.
  Record* Add(const std::string& key, const std::string& owner, int64_t now) {
    auto [entry, added] = records_.try_emplace(key);
    Record* record = &entry->second;
    if (!added) {
      Touch(record, now);
      return record;
    }
    record->key = &entry->first;
    record->touched = now;
    auto [owner_entry, owner_added] = owners_.try_emplace(owner);
    Owner* holder = &owner_entry->second;
    if (owner_added) holder->key = &owner_entry->first;
    record->owner = holder;
    LinkNewest(record);
    record->owner_older = holder->newest;
    if (holder->newest != nullptr) holder->newest->owner_newer = record;
    holder->newest = record;
    if (holder->oldest == nullptr) holder->oldest = record;
    ++holder->count;
    return record;
  }

  // The record moves to the new end of the table and of its owner.
  void Touch(Record* record, int64_t now) {
    record->touched = now;
    if (record->newer == nullptr) return;
    if (walk_ == record) walk_ = record->newer;
    Unlink(record);
    LinkNewest(record);
    Owner* holder = record->owner;
    if (record->owner_newer == nullptr) return;
    UnlinkFromOwner(record);
    record->owner_older = holder->newest;
    record->owner_newer = nullptr;
    if (holder->newest != nullptr) holder->newest->owner_newer = record;
    holder->newest = record;
    if (holder->oldest == nullptr) holder->oldest = record;
  }

  void Erase(Record* record) {
    if (walk_ == record) walk_ = record->newer;
    Unlink(record);
    Owner* holder = record->owner;
    UnlinkFromOwner(record);
    if (--holder->count == 0) owners_.erase(*holder->key);
    records_.erase(*record->key);
  }

  void Clear() {
    records_.clear();
    owners_.clear();
    oldest_ = newest_ = walk_ = nullptr;
  }

  // Starts a walk at the oldest record.
  void BeginWalk() { walk_ = oldest_; }
  // Visits up to `most` records from where the walk stands; true once it
  // has passed the newest.
  template <typename Visit>
  bool WalkSome(size_t most, Visit visit) {
    for (size_t i = 0; i < most && walk_ != nullptr; ++i) {
      Record* record = walk_;
      walk_ = record->newer;
      visit(*record);
    }
    return walk_ == nullptr;
  }

 private:
  void LinkNewest(Record* record) {
    record->older = newest_;
    record->newer = nullptr;
    if (newest_ != nullptr) newest_->newer = record;
    newest_ = record;
    if (oldest_ == nullptr) oldest_ = record;
  }
  void Unlink(Record* record) {
    (record->older != nullptr ? record->older->newer : oldest_) = record->newer;
    (record->newer != nullptr ? record->newer->older : newest_) = record->older;
    record->older = record->newer = nullptr;
  }
  void UnlinkFromOwner(Record* record) {
    Owner* holder = record->owner;
    (record->owner_older != nullptr ? record->owner_older->owner_newer : holder->oldest) = record->owner_newer;
    (record->owner_newer != nullptr ? record->owner_newer->owner_older : holder->newest) = record->owner_older;
    record->owner_older = record->owner_newer = nullptr;
  }

  std::unordered_map<std::string, Record> records_;
  std::unordered_map<std::string, Owner> owners_;
  Record* oldest_ = nullptr;
  Record* newest_ = nullptr;
  Record* walk_ = nullptr;
};
