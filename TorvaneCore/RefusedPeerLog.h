// The notice of peers that the AcceptPeerType filter refuses. A refused peer
// is otherwise dropped without a word: a peer-file line, a peer the host
// appends, a node another node announces. On an IPv6 LAN of unique-local
// addresses (which count as public) a local-kind core refuses every peer, so
// each refused address is logged once, with the setting that admits it; at
// most a few lines a minute, since announced nodes come from outside.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/log_throttle.h"

class RefusedPeerLog {
 public:
  // Addresses remembered as logged; past them new ones are still logged,
  // within the throttle, maybe more than once.
  static constexpr size_t kRemembered = 256;
  static constexpr uint32_t kLinesPerWindow = 5;
  static constexpr int64_t kWindowSeconds = 60;

  // Logs (through LibraryLog) that the address was refused by the filter
  // of `local_network_only`, unless it was logged before or the other
  // network kind would refuse it too (loopback). `now` in seconds.
  void Note(bool ipv6, const uint8_t* address16, bool local_network_only, int64_t now);
  // Forgets the logged addresses and the throttle's count (a new run).
  void Clear();

 private:
  using Key = std::array<uint8_t, 17>;
  bool Logged(const Key& key) const;

  // Guards everything below; taken by any thread that adds peers.
  std::mutex lock_;
  std::vector<Key> logged_;
  LogThrottle throttle_{kLinesPerWindow, kWindowSeconds};
};
