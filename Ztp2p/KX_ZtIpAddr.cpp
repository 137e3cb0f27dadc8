#include "Ztp2p/KX_ZtIpAddr.h"
#include "base/byte_order.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/address_helpers.h"
#include "platform/clock.h"

namespace ztp2p {

namespace {

constexpr uint16_t kMinSeedPort = 1024;
constexpr uint8_t kCompletedCapIpv6 = 50;
constexpr uint8_t kCompletedCapIpv4 = 127;
constexpr int64_t kRescanSeconds = 10;
constexpr int64_t kRetryBaseSeconds = 150;
constexpr int64_t kRetryPerFailureSeconds = 180;
constexpr int64_t kRetryPerSessionSeconds = 40;
constexpr int kHeavyHistory = 6;
constexpr uint16_t kSwipItems = 16;

void KeyFromIpv4(uint32_t address, uint8_t key[16]) {
  std::memset(key, 0, 16);
  for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(address >> (8 * i));
}

void FreeEntry(ZtPeerEntry& e) {
  std::memset(&e, 0, sizeof(e));
  e.portChannel = -1;
  e.pasvChannel = -1;
}

bool Unbound(const ZtPeerEntry& e) { return e.portChannel < 0 && e.pasvChannel < 0; }

}  // namespace

bool ZtAddressAdmitted(const Endpoint& address, bool local_net) {
  return address.family == 6 ? PassesAddressFilterV6(address.Ipv6(), local_net)
                             : PassesAddressFilterV4(address.Ipv4(), local_net);
}

bool KX_ZtIpAddr::CreateTable(bool local_net) {
  KX_LockGuard g(lock_);
  entries_.reset();
  size_ = 0;
  entries_.reset(new (std::nothrow) ZtPeerEntry[kTableSize]);
  if (!entries_) return false;
  for (uint16_t i = 0; i < kTableSize; ++i) FreeEntry(entries_[i]);
  size_ = kTableSize;
  localNet_ = local_net ? 1 : 0;
  newEntries_ = 0;
  lastFruitlessScan_ = 0;
  return true;
}

void KX_ZtIpAddr::Clear() {
  KX_LockGuard g(lock_);
  entries_.reset();
  size_ = 0;
  newEntries_ = 0;
  localNet_ = 0;
  lastFruitlessScan_ = 0;
}

ZtPeerEntry* KX_ZtIpAddr::Find(const uint8_t key[16], uint16_t port) {
  for (uint16_t i = 0; i < size_; ++i) {
    ZtPeerEntry& e = entries_[i];
    if (e.inUse && e.port == port && std::memcmp(e.address, key, 16) == 0) return &e;
  }
  return nullptr;
}

void KX_ZtIpAddr::Prune() {
  uint16_t used = 0;
  for (uint16_t i = 0; i < size_; ++i) used += entries_[i].inUse ? 1 : 0;
  const uint16_t limit = static_cast<uint16_t>(2 * size_ / 3);
  if (used < limit) return;
  const uint16_t want = std::min<uint16_t>(static_cast<uint16_t>(used - limit + 1), size_ / 2);
  uint16_t freed = 0;
  for (int min_history : {kHeavyHistory, 1}) {
    for (uint16_t i = 0; i < size_ && freed < want; ++i) {
      ZtPeerEntry& e = entries_[i];
      if (e.inUse && Unbound(e) && e.completedSessions + e.failedAttempts >= min_history) {
        FreeEntry(e);
        ++freed;
      }
    }
  }
}

bool KX_ZtIpAddr::Add(const uint8_t key[16], bool ipv6, uint16_t port, int16_t channel) {
  Endpoint a = ipv6 ? Endpoint::V6(key, port) : Endpoint::V4(LoadLe32(key), port);
  KX_LockGuard g(lock_);
  if (!entries_ || port < kMinSeedPort || !ZtAddressAdmitted(a, localNet_)) return false;
  const int64_t now = GetTimeOfDay();
  if (ZtPeerEntry* e = Find(key, port)) {
    if (channel >= 0) {
      e->pasvChannel = channel;
      e->lastUse = now;
    }
    return false;
  }
  Prune();
  for (uint16_t i = 0; i < size_; ++i) {
    ZtPeerEntry& e = entries_[i];
    if (e.inUse) continue;
    FreeEntry(e);
    e.pasvChannel = channel;
    std::memcpy(e.address, key, 16);
    e.port = port;
    e.lastUse = channel >= 0 ? now : 0;
    e.inUse = 1;
    newEntries_ = 1;
    return true;
  }
  return false;
}

bool KX_ZtIpAddr::Pick(uint8_t key[16], uint16_t* port, uint16_t* entry, int16_t port_channel) {
  KX_LockGuard g(lock_);
  if (!entries_) return false;
  const int64_t now = GetTimeOfDay();
  if (lastFruitlessScan_ > now) lastFruitlessScan_ = now;
  if (!newEntries_ && now - lastFruitlessScan_ < kRescanSeconds) return false;
  for (uint16_t i = 0; i < size_; ++i) {
    ZtPeerEntry& e = entries_[i];
    if (!e.inUse || !Unbound(e)) continue;
    if (e.lastUse > now) e.lastUse = now;
    const int64_t wait = kRetryBaseSeconds + kRetryPerFailureSeconds * e.failedAttempts +
                         kRetryPerSessionSeconds * e.completedSessions;
    if (e.lastUse != 0 && now - e.lastUse < wait) continue;
    e.lastUse = now;
    e.portChannel = port_channel;
    std::memcpy(key, e.address, 16);
    if (port) *port = e.port;
    if (entry) *entry = i;
    return true;
  }
  newEntries_ = 0;
  lastFruitlessScan_ = now;
  return false;
}

bool KX_ZtIpAddr::Release(const uint8_t key[16], bool ipv6, uint16_t port, bool completed,
                          int16_t port_channel, int16_t pasv_channel) {
  KX_LockGuard g(lock_);
  ZtPeerEntry* e = entries_ ? Find(key, port) : nullptr;
  if (!e) return false;
  const uint8_t cap = ipv6 ? kCompletedCapIpv6 : kCompletedCapIpv4;
  uint8_t& counter = completed ? e->completedSessions : e->failedAttempts;
  if (counter < cap) ++counter;
  e->lastUse = GetTimeOfDay();
  e->activeSeed = 0;
  if (port_channel >= 0) e->portChannel = -1;
  if (pasv_channel >= 0) e->pasvChannel = -1;
  if (Unbound(*e) && e->failedAttempts >= failureLimit_) FreeEntry(*e);
  return true;
}

bool KX_ZtIpAddr::Remove(const uint8_t key[16], uint16_t port) {
  KX_LockGuard g(lock_);
  ZtPeerEntry* e = entries_ ? Find(key, port) : nullptr;
  if (!e) return false;
  FreeEntry(*e);
  return true;
}

bool KX_ZtIpAddr::ConnectFailedKey(const uint8_t key[16], uint16_t port) {
  KX_LockGuard g(lock_);
  ZtPeerEntry* e = entries_ ? Find(key, port) : nullptr;
  if (!e) return false;
  if (e->pasvChannel < 0) {
    FreeEntry(*e);
  } else {
    e->portChannel = -1;
    e->lastUse = GetTimeOfDay();
  }
  return true;
}

bool KX_ZtIpAddr::SetActiveSeedKey(const uint8_t key[16], uint16_t port, bool active) {
  KX_LockGuard g(lock_);
  ZtPeerEntry* e = entries_ ? Find(key, port) : nullptr;
  if (!e) return false;
  e->activeSeed = active ? 1 : 0;
  return true;
}

bool KX_ZtIpAddr::AddIpv6Seed(const uint8_t address[16], uint16_t port, int16_t channel) {
  return Add(address, true, port, channel);
}

bool KX_ZtIpAddr::AddIpv4Seed(uint32_t address, uint16_t port, int16_t channel) {
  uint8_t key[16];
  KeyFromIpv4(address, key);
  return Add(key, false, port, channel);
}

bool KX_ZtIpAddr::PickPeerIpv6(uint8_t address[16], uint16_t* port, uint16_t* entry,
                               int16_t port_channel) {
  return Pick(address, port, entry, port_channel);
}

bool KX_ZtIpAddr::PickPeerIpv4(uint32_t* address, uint16_t* port, uint16_t* entry,
                               int16_t port_channel) {
  uint8_t key[16];
  if (!Pick(key, port, entry, port_channel)) return false;
  if (address) *address = LoadLe32(key);
  return true;
}

bool KX_ZtIpAddr::ReleasePeerIpv6(const uint8_t address[16], uint16_t port, bool completed,
                                  int16_t port_channel, int16_t pasv_channel) {
  return Release(address, true, port, completed, port_channel, pasv_channel);
}

bool KX_ZtIpAddr::ReleasePeerIpv4(uint32_t address, uint16_t port, bool completed,
                                  int16_t port_channel, int16_t pasv_channel) {
  uint8_t key[16];
  KeyFromIpv4(address, key);
  return Release(key, false, port, completed, port_channel, pasv_channel);
}

bool KX_ZtIpAddr::RemovePeerIpv6(const uint8_t address[16], uint16_t port) {
  return Remove(address, port);
}

bool KX_ZtIpAddr::RemovePeerIpv4(uint32_t address, uint16_t port) {
  uint8_t key[16];
  KeyFromIpv4(address, key);
  return Remove(key, port);
}

bool KX_ZtIpAddr::ConnectFailedIpv6(const uint8_t address[16], uint16_t port) {
  return ConnectFailedKey(address, port);
}

bool KX_ZtIpAddr::ConnectFailedIpv4(uint32_t address, uint16_t port) {
  uint8_t key[16];
  KeyFromIpv4(address, key);
  return ConnectFailedKey(key, port);
}

bool KX_ZtIpAddr::SetActiveSeedIpv6(const uint8_t address[16], uint16_t port, bool active) {
  return SetActiveSeedKey(address, port, active);
}

bool KX_ZtIpAddr::SetActiveSeedIpv4(uint32_t address, uint16_t port, bool active) {
  uint8_t key[16];
  KeyFromIpv4(address, key);
  return SetActiveSeedKey(key, port, active);
}

uint16_t KX_ZtIpAddr::CountActive() {
  KX_LockGuard g(lock_);
  uint16_t n = 0;
  for (uint16_t i = 0; i < size_; ++i) n += entries_[i].inUse ? 1 : 0;
  return n;
}

uint16_t KX_ZtIpAddr::CountActiveSeeds() {
  KX_LockGuard g(lock_);
  uint16_t n = 0;
  for (uint16_t i = 0; i < size_; ++i) n += (entries_[i].inUse && entries_[i].activeSeed) ? 1 : 0;
  return n;
}

uint16_t KX_ZtIpAddr::WriteSwipList(std::string* out) {
  out->clear();
  KX_LockGuard g(lock_);
  if (!entries_) return 0;
  uint16_t written = 0;
  auto append = [&](const ZtPeerEntry& e, int bound) {
    char item[64];
    std::snprintf(item, sizeof(item), "|%" PRIx64 " %" PRIx64 " %x %d", LoadLe64(e.address),
                  LoadLe64(e.address + 8), static_cast<unsigned>(e.port), bound);
    out->append(item);
    ++written;
  };
  for (uint16_t i = 0; i < size_ && written < kSwipItems; ++i)
    if (entries_[i].inUse && !Unbound(entries_[i])) append(entries_[i], 1);
  for (uint16_t i = 0; i < size_ && written < kSwipItems; ++i)
    if (entries_[i].inUse && Unbound(entries_[i]) && entries_[i].completedSessions >= 1)
      append(entries_[i], 0);
  return written;
}

bool KX_ZtIpAddr::AddSeed(const Endpoint& a, int16_t channel) {
  return a.family == 6 ? AddIpv6Seed(a.Ipv6(), a.port, channel) : AddIpv4Seed(a.Ipv4(), a.port, channel);
}

bool KX_ZtIpAddr::ConnectFailed(const Endpoint& a) {
  return a.family == 6 ? ConnectFailedIpv6(a.Ipv6(), a.port) : ConnectFailedIpv4(a.Ipv4(), a.port);
}

bool KX_ZtIpAddr::RemovePeer(const Endpoint& a) {
  return a.family == 6 ? RemovePeerIpv6(a.Ipv6(), a.port) : RemovePeerIpv4(a.Ipv4(), a.port);
}

bool KX_ZtIpAddr::SetActiveSeed(const Endpoint& a, bool active) {
  return a.family == 6 ? SetActiveSeedIpv6(a.Ipv6(), a.port, active)
                       : SetActiveSeedIpv4(a.Ipv4(), a.port, active);
}

bool KX_ZtIpAddr::EntryAt(uint16_t index, ZtPeerEntry* out) {
  KX_LockGuard g(lock_);
  if (!entries_ || index >= size_ || !entries_[index].inUse) return false;
  *out = entries_[index];
  return true;
}

}  // namespace ztp2p
