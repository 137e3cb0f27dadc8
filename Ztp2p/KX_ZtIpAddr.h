// The peer table of a transfer core: up to 512 peers it may open sessions to
// and peers that opened sessions to it, with their history. One lock guards
// everything; no operation calls out while holding it. Times are seconds
// since 1970 (GetTimeOfDay, which tests move with TestClock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/endpoint.h"
#include "base/KX_Lock.h"

namespace ztp2p {

struct ZtPeerEntry {
  uint8_t inUse;
  uint8_t completedSessions;
  uint8_t failedAttempts;
  uint8_t reserved1;
  uint8_t reserved2;
  uint8_t activeSeed;
  uint8_t reserved3[2];
  int16_t portChannel;  // -1 none
  int16_t pasvChannel;  // -1 none
  uint16_t port;        // host order
  int64_t lastUse;      // 0 = never
  uint8_t address[16];  // IPv6 bytes, or the IPv4 host-order value little-endian in bytes 0..3
};

// Whether an address may enter the table or open a session: in local-network
// mode only private IPv4 and link-local/site-local IPv6 addresses, otherwise
// only public ones; loopback never.
bool ZtAddressAdmitted(const Endpoint& address, bool local_net);

class KX_ZtIpAddr {
 public:
  static constexpr uint16_t kTableSize = 512;
  static constexpr uint16_t kFailureLimit = 3;

  KX_ZtIpAddr() = default;
  KX_ZtIpAddr(const KX_ZtIpAddr&) = delete;
  KX_ZtIpAddr& operator=(const KX_ZtIpAddr&) = delete;
  virtual ~KX_ZtIpAddr() = default;

  bool CreateTable(bool local_net);
  void Clear();

  // True only when a new entry was made. With a channel index (>= 0) an
  // existing entry is bound to that pasv or ext channel.
  bool AddIpv6Seed(const uint8_t address[16], uint16_t port, int16_t channel);
  bool AddIpv4Seed(uint32_t address, uint16_t port, int16_t channel);

  bool PickPeerIpv6(uint8_t address[16], uint16_t* port, uint16_t* entry, int16_t port_channel);
  bool PickPeerIpv4(uint32_t* address, uint16_t* port, uint16_t* entry, int16_t port_channel);

  bool ReleasePeerIpv6(const uint8_t address[16], uint16_t port, bool completed,
                       int16_t port_channel, int16_t pasv_channel);
  bool ReleasePeerIpv4(uint32_t address, uint16_t port, bool completed, int16_t port_channel,
                       int16_t pasv_channel);

  bool RemovePeerIpv6(const uint8_t address[16], uint16_t port);
  bool RemovePeerIpv4(uint32_t address, uint16_t port);

  bool ConnectFailedIpv6(const uint8_t address[16], uint16_t port);
  bool ConnectFailedIpv4(uint32_t address, uint16_t port);

  // An entry counts as an active seed while a session with it is
  // established and the peer announced a seed task; releasing the peer
  // clears it.
  bool SetActiveSeedIpv6(const uint8_t address[16], uint16_t port, bool active);
  bool SetActiveSeedIpv4(uint32_t address, uint16_t port, bool active);

  uint16_t CountActive();
  uint16_t CountActiveSeeds();

  // The "swip" answer: bound entries first ("|w0 w1 port 1"), then idle
  // entries with a completed session ("|w0 w1 port 0"), at most 16.
  uint16_t WriteSwipList(std::string* out);

  // Family-neutral forms for the net thread.
  bool AddSeed(const Endpoint& a, int16_t channel);
  bool ConnectFailed(const Endpoint& a);
  bool RemovePeer(const Endpoint& a);
  bool SetActiveSeed(const Endpoint& a, bool active);

  // A copy of entry `index` (tests and diagnostics); false when unused.
  bool EntryAt(uint16_t index, ZtPeerEntry* out);

 private:
  bool Add(const uint8_t key[16], bool ipv6, uint16_t port, int16_t channel);
  bool Pick(uint8_t key[16], uint16_t* port, uint16_t* entry, int16_t port_channel);
  bool Release(const uint8_t key[16], bool ipv6, uint16_t port, bool completed, int16_t port_channel,
               int16_t pasv_channel);
  bool Remove(const uint8_t key[16], uint16_t port);
  bool ConnectFailedKey(const uint8_t key[16], uint16_t port);
  bool SetActiveSeedKey(const uint8_t key[16], uint16_t port, bool active);
  ZtPeerEntry* Find(const uint8_t key[16], uint16_t port);
  void Prune();

  uint8_t newEntries_ = 0;
  uint8_t localNet_ = 0;
  uint16_t size_ = 0;
  uint16_t failureLimit_ = kFailureLimit;
  int64_t lastFruitlessScan_ = 0;
  std::unique_ptr<ZtPeerEntry[]> entries_;
  KX_Lock lock_;
};

}  // namespace ztp2p
