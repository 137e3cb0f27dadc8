// Peer exchange for the host: announcing a node to the network and the
// lists of sessions, peers and ranges the host reads.
#include <cstring>
#include <vector>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/include/CorePeerAddr.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreEngine.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_peer_exchange.h"
#include "TorvaneCore/core_session_view.h"

namespace {

constexpr int kNotRunning = -100;
constexpr uint8_t kServiceNodeType = 101;

bool LoadMatches(const CoreSessionView& session, uint32_t load_limit) {
  return load_limit == 0 || session.load <= load_limit;
}

// A list being written: at most `count` elements, duplicates refused where
// the caller asks.
struct AddressList {
  CorePeerAddr* out;
  uint16_t* ports;
  int count;
  int written = 0;

  bool Full() const { return written >= count; }
  bool Holds(const uint8_t* address16, size_t compare_bytes) const {
    for (int i = 0; i < written; ++i)
      if (std::memcmp(out[i].bytes, address16, compare_bytes) == 0) return true;
    return false;
  }
  void Add(const uint8_t* address16, uint16_t port) {
    std::memcpy(out[written].bytes, address16, 16);
    if (ports) ports[written] = port;
    ++written;
  }
};

}  // namespace

int CoreEngine::TryCorePeerBroadCastIpv4(uint32_t address, uint16_t port, uint8_t type, uint8_t hops,
                                          uint8_t /*unused*/, uint8_t filter, int sessions, bool port_side,
                                          int start_index, int skip_index) {
  uint8_t address16[16] = {};
  StoreLe32(address16, address);
  return AnnouncePeer(false, address16, port, type, hops, filter, sessions, port_side, start_index, skip_index);
}

int CoreEngine::TryCorePeerBroadCastIpv6(const uint8_t* address16, uint16_t port, uint8_t type, uint8_t hops,
                                          uint8_t /*unused*/, uint8_t filter, int sessions, bool port_side,
                                          int start_index, int skip_index) {
  if (address16 == nullptr) return kNotRunning;
  return AnnouncePeer(true, address16, port, type, hops, filter, sessions, port_side, start_index, skip_index);
}

int CoreEngine::AnnouncePeer(bool ipv6, const uint8_t* address16, uint16_t port, uint8_t type, uint8_t hops,
                              uint8_t filter, int sessions, bool port_side, int start_index, int skip_index) {
  if (!IsRunning() || port_ == nullptr || pasv_ == nullptr) return kNotRunning;
  CorePeerRecord record;
  record.version = kPeerRecordKind;
  record.hops = hops > kPeerRecordMaxHops ? kPeerRecordMaxHops : hops;
  record.filter = filter;
  record.type = type;
  record.ipv6 = ipv6 ? 1 : 0;
  record.port = port;
  std::memcpy(record.address, address16, 16);
  return ipv6 ? RelayPeerRecordIpv6(this, record, filter, sessions, port_side, start_index, skip_index)
              : RelayPeerRecordIpv4(this, record, filter, sessions, port_side, start_index, skip_index);
}

int CoreEngine::SwapPeerList(bool ipv6, CorePeerAddr* addresses, uint16_t* ports, int count, int start_index,
                              uint8_t filter, uint32_t load_limit, bool include_pasv, bool pasv_only) {
  if (!IsRunning() || port_ == nullptr || pasv_ == nullptr || addresses == nullptr || count <= 0) return 0;
  AddressList list{addresses, ports, count};
  const size_t compare_bytes = ipv6 ? 16 : 4;
  auto take = [&](const CoreSessionView& session, bool dedupe) {
    if (!session.Counts() || session.ipv6 != ipv6) return;
    if (!PeerFilterMatches(filter, ipv6, session.address) || !LoadMatches(session, load_limit)) return;
    if (dedupe && list.Holds(session.address, compare_bytes)) return;
    list.Add(session.address, session.port);
  };
  if (!pasv_only) {
    const int32_t slots = config_.MaxPortChannel;
    const int32_t start = start_index >= 0 && start_index < slots ? start_index : 0;
    for (int32_t step = 0; step < slots && !list.Full(); ++step) {
      CorePortChannel& slot = port_[(start + step) % slots];
      if (slot.used.load(std::memory_order_relaxed)) take(ReadPortSession(slot), false);
    }
  }
  if (include_pasv) {
    const int32_t slots = config_.PasvSlotCount();
    const int32_t start = start_index >= 0 && start_index < slots ? start_index : 0;
    for (int32_t step = 0; step < slots && !list.Full(); ++step) {
      CorePasvChannel& slot = pasv_[(start + step) % slots];
      if (slot.used.load(std::memory_order_relaxed)) take(ReadPasvSession(slot), true);
    }
  }
  return list.written;
}

int CoreEngine::GetSwapPeerListIpv4(uint32_t* addresses, uint16_t* ports, int count, int start_index,
                                     uint8_t filter, uint32_t load_limit, bool include_pasv, bool pasv_only) {
  if (addresses == nullptr || count <= 0) return 0;
  std::vector<CorePeerAddr> full(static_cast<size_t>(count));
  const int written =
      SwapPeerList(false, full.data(), ports, count, start_index, filter, load_limit, include_pasv, pasv_only);
  for (int i = 0; i < written; ++i) addresses[i] = LoadLe32(full[i].bytes);
  return written;
}

int CoreEngine::GetSwapPeerListIpv6(CorePeerAddr* addresses, uint16_t* ports, int count, int start_index,
                                     uint8_t filter, uint32_t load_limit, bool include_pasv, bool pasv_only) {
  return SwapPeerList(true, addresses, ports, count, start_index, filter, load_limit, include_pasv, pasv_only);
}

int CoreEngine::GetCurrentPeerList(CorePeerAddr* addresses, int count, bool include_service, bool include_pasv,
                                    bool include_idle, bool ipv6) {
  if (!IsRunning() || port_ == nullptr || pasv_ == nullptr || addresses == nullptr || count <= 0) return 0;
  AddressList list{addresses, nullptr, count};
  // An IPv4 element stands for the /24 of the address; an IPv6 element for
  // the address's first 8 bytes, with its first two cleared.
  auto element = [ipv6](const uint8_t* address16, bool session, CorePeerAddr& out) {
    std::memset(out.bytes, 0, 16);
    if (!ipv6) {
      StoreLe32(out.bytes, LoadLe32(address16) & 0xFFFFFF00u);
      return;
    }
    std::memcpy(out.bytes, address16, 8);
    out.bytes[0] = out.bytes[1] = 0;
    std::memcpy(out.bytes + 8, session ? address16 : address16 + 8, 8);
  };
  auto take = [&](const uint8_t* address16, bool session) {
    CorePeerAddr e;
    element(address16, session, e);
    if (!list.Holds(e.bytes, 16)) list.Add(e.bytes, 0);
  };
  auto session_counts = [&](const CoreSessionView& s) {
    return s.Counts() && s.ipv6 == ipv6 && (include_service || s.node_type < kServiceNodeType);
  };
  for (int32_t i = 0; i < config_.MaxPortChannel && !list.Full(); ++i) {
    if (!port_[i].used.load(std::memory_order_relaxed)) continue;
    const CoreSessionView s = ReadPortSession(port_[i]);
    if (session_counts(s)) take(s.address, true);
  }
  for (int32_t i = 0; include_pasv && i < config_.PasvSlotCount() && !list.Full(); ++i) {
    if (!pasv_[i].used.load(std::memory_order_relaxed)) continue;
    const CoreSessionView s = ReadPasvSession(pasv_[i]);
    if (session_counts(s)) take(s.address, true);
  }
  if (include_idle && peers_) {
    KX_LockGuard guard(run_state_.peer_lock);
    for (int32_t i = 0; i < config_.MaxPeerNum && !list.Full(); ++i) {
      const CorePeerEntry& entry = peers_[i];
      if (entry.used && (entry.ipv6 != 0) == ipv6 && entry.port_channel_index < 0 && entry.tries == 0)
        take(entry.address, false);
    }
  }
  return list.written;
}

int CoreEngine::GetCurrentPeerListForBroad(CorePeerAddr* addresses, int count) {
  if (!IsRunning() || peers_ == nullptr || broadcast_ == nullptr || addresses == nullptr || count <= 0) return 0;
  AddressList list{addresses, nullptr, count};
  {
    KX_LockGuard guard(run_state_.peer_lock);
    for (int32_t i = 0; i < config_.MaxPeerNum && !list.Full(); ++i)
      if (peers_[i].used) list.Add(peers_[i].address, 0);
  }
  static constexpr uint8_t kZero[16] = {};
  KX_LockGuard guard(run_state_.broadcast_lock);
  for (int32_t i = 0; i < config_.DirectBroadCastNum && !list.Full(); ++i)
    if (std::memcmp(broadcast_[i].start_address, kZero, 16) != 0) list.Add(broadcast_[i].start_address, 0);
  return list.written;
}

int CoreEngine::ServiceNode(CorePeerAddr* addresses, uint16_t* ports, int count, bool ipv4) {
  if (!IsRunning() || port_ == nullptr || addresses == nullptr || ports == nullptr || count <= 0) return 0;
  AddressList list{addresses, ports, count};
  for (int32_t i = 0; i < config_.MaxPortChannel && !list.Full(); ++i) {
    if (!port_[i].used.load(std::memory_order_relaxed)) continue;
    const CoreSessionView s = ReadPortSession(port_[i]);
    if (s.used && s.app_login && s.node_type != 0 && s.ipv6 != ipv4) list.Add(s.address, s.port);
  }
  return list.written;
}
