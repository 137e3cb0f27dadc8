// Records by key in the order they were last touched, oldest first, each
// charged to an owner (the address key of the client that made it), with
// each owner's records in the same order. Finding, adding, touching and
// dropping a record, and reaching the oldest of the table or of an owner,
// cost the same however full the table is: a caller bounds the table by
// dropping from the old end, never by looking through it.
//
// The table holds at most the capacity given at its making; its records
// and owners live in pools made for that many, found through open-
// addressed indexes by a keyed hash of their key (a secret per table, so
// that nobody outside can make keys meet). A record found is compared by
// its whole key, so two keys are never taken for one.
//
// A walk visits the records oldest first a few at a time, between which the
// table may change: a record dropped or touched ahead of the walk moves it
// on, and one touched or added behind it is visited again at the new end.
// Not thread-safe; the caller locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneAuth/hello_cookie.h"

// Positions by 64-bit hash, open-addressed with linear probing: each place
// holds the hash's low 32 bits and the position plus one (0: empty).
class HashIndex {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  explicit HashIndex(size_t capacity) {
    size_t places = 16;
    while (places < 2 * capacity) places *= 2;
    mask_ = places - 1;
    places_.assign(places, 0);
  }

  // The position of `hash` that `match` admits, kNone when none.
  template <typename Match>
  uint32_t Find(uint64_t hash, Match match) const {
    const uint32_t tag = static_cast<uint32_t>(hash);
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const uint64_t place = places_[i];
      if (place == 0) return kNone;
      const uint32_t position = static_cast<uint32_t>(place) - 1;
      if (static_cast<uint32_t>(place >> 32) == tag && match(position)) return position;
    }
  }
  void Insert(uint64_t hash, uint32_t position) {
    const uint32_t tag = static_cast<uint32_t>(hash);
    size_t i = tag & mask_;
    while (places_[i] != 0) i = (i + 1) & mask_;
    places_[i] = (static_cast<uint64_t>(tag) << 32) | (position + 1);
  }
  // Takes out the place of `position`; those after it in its run move back
  // so that no search stops short of them.
  void Erase(uint64_t hash, uint32_t position) {
    const uint32_t tag = static_cast<uint32_t>(hash);
    size_t i = tag & mask_;
    while (static_cast<uint32_t>(places_[i]) != position + 1) i = (i + 1) & mask_;
    for (size_t j = i;;) {
      j = (j + 1) & mask_;
      if (places_[j] == 0) break;
      const size_t home = static_cast<uint32_t>(places_[j] >> 32) & mask_;
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      places_[i] = places_[j];
      i = j;
    }
    places_[i] = 0;
  }
 private:
  size_t mask_ = 0;
  std::vector<uint64_t> places_;
};

template <typename Value>
class AgedTable {
 public:
  struct Owner;
  struct Record {
    Value value{};
    int64_t touched = 0;
    std::string key;
    Owner* owner = nullptr;
    Record* older = nullptr;
    Record* newer = nullptr;
    Record* owner_older = nullptr;
    Record* owner_newer = nullptr;
    uint64_t hash = 0;
  };
  struct Owner {
    std::string key;
    Record* oldest = nullptr;
    Record* newest = nullptr;
    size_t count = 0;
    uint64_t hash = 0;
  };

  explicit AgedTable(size_t capacity) : capacity_(capacity), records_(capacity), owners_(capacity) {
    RandomKey128(&k0_, &k1_);
    record_pool_.reserve(capacity);
    owner_pool_.reserve(capacity);
  }
  AgedTable(const AgedTable&) = delete;
  AgedTable& operator=(const AgedTable&) = delete;

  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }
  Record* Oldest() const { return oldest_; }
  Record* Find(std::string_view key) {
    const uint32_t at = records_.Find(HashOf(key), [&](uint32_t i) { return record_pool_[i].key == key; });
    return at == HashIndex::kNone ? nullptr : &record_pool_[at];
  }
  size_t OwnerCount(std::string_view owner) const {
    const Owner* found = FindOwner(owner, HashOf(owner));
    return found == nullptr ? 0 : found->count;
  }
  Record* OwnerOldest(std::string_view owner) const {
    const Owner* found = FindOwner(owner, HashOf(owner));
    return found == nullptr ? nullptr : found->oldest;
  }

  // The record of `key` at the new end, charged to `owner` when it is new
  // (one already there is touched); null when the table is full.
  Record* Add(std::string_view key, std::string_view owner, int64_t now) {
    const uint64_t hash = HashOf(key);
    const uint32_t at = records_.Find(hash, [&](uint32_t i) { return record_pool_[i].key == key; });
    if (at != HashIndex::kNone) {
      Touch(&record_pool_[at], now);
      return &record_pool_[at];
    }
    if (size_ >= capacity_) return nullptr;
    const uint64_t owner_hash = HashOf(owner);
    Owner* holder = FindOwner(owner, owner_hash);
    if (holder == nullptr) {
      const uint32_t position = Take(owner_pool_, free_owners_);
      holder = &owner_pool_[position];
      holder->key.assign(owner);
      holder->hash = owner_hash;
      owners_.Insert(owner_hash, position);
    }
    const uint32_t position = Take(record_pool_, free_records_);
    Record* record = &record_pool_[position];
    record->value = Value{};
    record->key.assign(key);
    record->hash = hash;
    record->touched = now;
    record->owner = holder;
    records_.Insert(hash, position);
    ++size_;
    LinkNewest(record);
    record->owner_older = holder->newest;
    record->owner_newer = nullptr;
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
    if (--holder->count == 0) {
      const auto position = static_cast<uint32_t>(holder - owner_pool_.data());
      owners_.Erase(holder->hash, position);
      holder->key.clear();
      free_owners_.push_back(position);
    }
    const auto position = static_cast<uint32_t>(record - record_pool_.data());
    records_.Erase(record->hash, position);
    record->owner = nullptr;
    record->key.clear();
    free_records_.push_back(position);
    --size_;
  }

  // Every record out, one by one: the indexes' places are cleared only
  // where records were.
  void Clear() {
    while (oldest_ != nullptr) Erase(oldest_);
    record_pool_.clear();
    owner_pool_.clear();
    free_records_.clear();
    free_owners_.clear();
    walk_ = nullptr;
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
  uint64_t HashOf(std::string_view key) const {
    return SipHash(k0_, k1_, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  }
  Owner* FindOwner(std::string_view owner, uint64_t hash) const {
    const uint32_t at = owners_.Find(hash, [&](uint32_t i) { return owner_pool_[i].key == owner; });
    return at == HashIndex::kNone ? nullptr : const_cast<Owner*>(&owner_pool_[at]);
  }
  // A free place of the pool (which never grows past its reserve, so
  // pointers into it stay valid).
  template <typename Item>
  static uint32_t Take(std::vector<Item>& pool, std::vector<uint32_t>& free) {
    if (!free.empty()) {
      const uint32_t position = free.back();
      free.pop_back();
      return position;
    }
    pool.emplace_back();
    return static_cast<uint32_t>(pool.size() - 1);
  }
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

  size_t capacity_;
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
  HashIndex records_;
  HashIndex owners_;
  std::vector<Record> record_pool_;
  std::vector<Owner> owner_pool_;
  std::vector<uint32_t> free_records_;
  std::vector<uint32_t> free_owners_;
  size_t size_ = 0;
  Record* oldest_ = nullptr;
  Record* newest_ = nullptr;
  Record* walk_ = nullptr;
};
