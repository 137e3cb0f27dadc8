// What the core's threads share for one start: the sockets, the node seed,
// the counters and the locks of the broadcast list, the peer table and the
// sub-data assignment. The sockets, the seed and the service-mode copy are
// written only while no core thread runs; the counters are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/KX_Lock.h"
#include "platform/compat.h"

struct CoreRunState {
  // Totals kept for the host's queries; nothing in the core advances them.
  std::atomic<uint64_t> total_upload{0};
  std::atomic<uint64_t> second_total{0};
  std::atomic<uint64_t> total_download{0};
  std::atomic<uint64_t> fourth_total{0};

  std::atomic<uint64_t> pool_overflows{0};  // one per CoreBroadMsg post
  std::atomic<uint64_t> control_received{0};
  std::atomic<uint64_t> control_sent{0};
  std::atomic<uint64_t> peer_already_connected{0};
  // Probes of a live session (CoreSessionProbe) its peer answered, and those
  // that ended it by silence.
  std::atomic<uint64_t> probes_answered{0};
  std::atomic<uint64_t> probes_unanswered{0};
  // Probes running now: while there are any, the command thread steps them
  // at every tick of the core's clock.
  std::atomic<int32_t> probes_running{0};

  uint64_t node_seed = 0;
  std::atomic<int32_t> pasv_connections{0};
  std::atomic<int32_t> port_connections{0};
  int32_t service_mode = 0;  // the service-mode flag as it was at start

  SOCKET ipv4_socket = INVALID_SOCKET;
  SOCKET ipv6_socket = INVALID_SOCKET;

  KX_Lock broadcast_lock;
  KX_Lock peer_lock;
  KX_Lock subdata_lock;
};
