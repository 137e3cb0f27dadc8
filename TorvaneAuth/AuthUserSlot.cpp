#include "TorvaneAuth/AuthUserSlot.h"

#include <algorithm>
#include <cstdio>
#include <new>

void Aio_ResetSlot(AuthUserSlot& slot) {
  slot.used.store(0, std::memory_order_relaxed);
  slot.closing.store(0, std::memory_order_relaxed);
  slot.verdict.store(0, std::memory_order_relaxed);
  slot.state.store(kSlotNone, std::memory_order_relaxed);
  slot.login_token = 0;
  slot.updt_reply_value = 0;
  slot.group = 0;
  slot.sequence = 0;
  slot.session_key = 0;
  slot.pending = false;
  slot.acknowledged = false;
  slot.send_count = 0;
  slot.pending_length = 0;
  slot.last_send_tick = 0;
  slot.attribute = 0;
  slot.login_time = 0;
  slot.last_activity_time = 0;
  slot.last_update_time = 0;
  slot.credit = 0;
  slot.user_id = kUserIdNone;
  slot.download_amount = 0;
  slot.upload_amount = 0;
  slot.unbooked_download = 0;
  slot.unbooked_upload = 0;
  slot.file_value = 0;
  slot.share = 0;
  slot.replaces = -1;
  slot.replaces_wire = 0;
}

void SlotAddressText(const Endpoint& peer, std::string* out) {
  char text[48];
  if (!peer.IsV6()) {
    const uint32_t a = peer.Ipv4();
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  } else {
    const uint8_t* b = peer.Ipv6();
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", (b[0] << 8) | b[1],
                  (b[2] << 8) | b[3], (b[4] << 8) | b[5], (b[6] << 8) | b[7], (b[8] << 8) | b[9],
                  (b[10] << 8) | b[11], (b[12] << 8) | b[13], (b[14] << 8) | b[15]);
  }
  out->assign(text);
}

std::string SlotAddressText(const Endpoint& peer) {
  std::string text;
  SlotAddressText(peer, &text);
  return text;
}

bool AuthSlotTable::Allocate(int32_t count) {
  Free();
  slots_.reset(new (std::nothrow) AuthUserSlot[static_cast<size_t>(count)]);
  if (!slots_) return false;
  count_ = count;
  for (int32_t i = 0; i < count_; ++i) Aio_ResetSlot(slots_[i]);
  // Bucket tables for a full table up front: no rehash while serving.
  by_peer_.reserve(static_cast<size_t>(count));
  by_wire_.reserve(static_cast<size_t>(count));
  account_of_.assign(static_cast<size_t>(count), std::string());
  unproven_at_.assign(static_cast<size_t>(count), 0);
  Reindex();
  return true;
}

void AuthSlotTable::Free() {
  slots_.reset();
  count_ = 0;
  by_peer_.clear();
  by_wire_.clear();
  unused_.clear();
  per_address_.clear();
  per_account_.clear();
  account_of_.clear();
  unproven_at_.clear();
  unproven_.clear();
}

AuthSlotTable::PeerKey AuthSlotTable::KeyOf(const Endpoint& peer) {
  PeerKey key;
  key.bytes[0] = peer.family;
  key.bytes[1] = static_cast<uint8_t>(peer.port & 0xff);
  key.bytes[2] = static_cast<uint8_t>(peer.port >> 8);
  std::copy(peer.address, peer.address + sizeof peer.address, key.bytes + 3);
  return key;
}

void AuthSlotTable::Reindex() {
  by_peer_.clear();
  by_wire_.clear();
  unused_.clear();
  per_address_.clear();
  per_account_.clear();
  unproven_.clear();
  for (int32_t i = 0; i < count_; ++i) {
    account_of_[i].clear();
    unproven_at_[i] = 0;
    if (slots_[i].used.load(std::memory_order_relaxed) != 0) {
      by_peer_.emplace(KeyOf(slots_[i].peer), i);
      by_wire_[slots_[i].wire_slot.load(std::memory_order_relaxed)] = i;
      ++per_address_[AddressKeyOf(slots_[i].peer)];
      unproven_at_[i] = next_order_++;
      unproven_.emplace(unproven_at_[i], i);
    } else {
      unused_.insert(unused_.end(), i);
    }
  }
}

void AuthSlotTable::Forget(int32_t index) {
  AuthUserSlot& slot = slots_[index];
  auto [first, last] = by_peer_.equal_range(KeyOf(slot.peer));
  for (auto entry = first; entry != last; ++entry) {
    if (entry->second == index) {
      by_peer_.erase(entry);
      break;
    }
  }
  const auto wire = by_wire_.find(slot.wire_slot.load(std::memory_order_relaxed));
  if (wire != by_wire_.end() && wire->second == index) by_wire_.erase(wire);
  const auto address = per_address_.find(AddressKeyOf(slot.peer));
  if (address != per_address_.end() && --address->second <= 0) per_address_.erase(address);
  CountAccount(index, "");
  Proven(index);
}

int32_t AuthSlotTable::AddressCount(const Endpoint& peer) const {
  const auto found = per_address_.find(AddressKeyOf(peer));
  return found == per_address_.end() ? 0 : found->second;
}

int32_t AuthSlotTable::AccountCount(std::string_view account) const {
  const auto found = per_account_.find(AccountKeyOf(account));
  return found == per_account_.end() ? 0 : found->second;
}

void AuthSlotTable::CountAccount(int32_t index, std::string_view account) {
  std::string& held = account_of_[index];
  if (!held.empty()) {
    const auto found = per_account_.find(held);
    if (found != per_account_.end() && --found->second <= 0) per_account_.erase(found);
    held.clear();
  }
  if (account.empty()) return;
  held = AccountKeyOf(account);
  ++per_account_[held];
}

void AuthSlotTable::Proven(int32_t index) {
  if (unproven_at_[index] == 0) return;
  unproven_.erase({unproven_at_[index], index});
  unproven_at_[index] = 0;
}

void AuthSlotTable::Occupy(int32_t index, const Endpoint& peer, uint32_t wire) {
  AuthUserSlot& slot = slots_[index];
  if (slot.used.load(std::memory_order_relaxed) != 0) Forget(index);
  unused_.erase(index);
  slot.peer = peer;
  slot.wire_slot.store(wire, std::memory_order_relaxed);
  by_peer_.emplace(KeyOf(peer), index);
  by_wire_[wire] = index;
  ++per_address_[AddressKeyOf(peer)];
  unproven_at_[index] = next_order_++;
  unproven_.emplace(unproven_at_[index], index);
  slot.used.store(1, std::memory_order_release);
}

void AuthSlotTable::Release(int32_t index) {
  Forget(index);
  slots_[index].used.store(0, std::memory_order_release);
  unused_.insert(index);
}

int32_t AuthSlotTable::Aio_FindSlot(const Endpoint& peer) {
  auto [first, last] = by_peer_.equal_range(KeyOf(peer));
  for (auto entry = first; entry != last; ++entry) {
    const AuthUserSlot& slot = slots_[entry->second];
    if (slot.used.load(std::memory_order_relaxed) != 0 && slot.closing.load(std::memory_order_relaxed) == 0 &&
        slot.peer == peer) {
      return entry->second;
    }
  }
  return -1;
}

int32_t AuthSlotTable::FindWire(uint32_t wire) {
  const auto entry = by_wire_.find(wire);
  if (entry == by_wire_.end()) return -1;
  const AuthUserSlot& slot = slots_[entry->second];
  return slot.used.load(std::memory_order_relaxed) != 0 && slot.wire_slot.load(std::memory_order_relaxed) == wire
             ? entry->second
             : -1;
}

int32_t AuthSlotTable::ScanForWire(uint32_t wire) const {
  for (int32_t i = 0; i < count_; ++i) {
    if (slots_[i].used.load(std::memory_order_acquire) != 0 &&
        slots_[i].wire_slot.load(std::memory_order_relaxed) == wire) {
      return i;
    }
  }
  return -1;
}

int32_t AuthSlotTable::Aio_FindFreeSlot() {
  // A slot made used by other means than Occupy is passed over.
  while (!unused_.empty()) {
    const int32_t index = *unused_.begin();
    if (slots_[index].used.load(std::memory_order_relaxed) == 0) return index;
    unused_.erase(unused_.begin());
  }
  return -1;
}

int32_t AuthSlotTable::UsedCount() const {
  int32_t used = 0;
  for (int32_t i = 0; i < count_; ++i) used += slots_[i].used.load(std::memory_order_relaxed) != 0 ? 1 : 0;
  return used;
}
