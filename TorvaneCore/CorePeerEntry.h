// One known node the core may open sessions to. Guarded by the peer lock of
// the run state.
#pragma once

#include <cstddef>
#include <cstdint>

struct CorePeerEntry {
  uint8_t used;
  uint8_t ipv6;
  uint8_t tries;
  uint8_t server;
  uint8_t type;
  // Private mode: the node answered with a return word, then kept this one
  // out; it is tried again after growing pauses (PickPeerToConnect).
  uint8_t refused;
  uint16_t port;
  int32_t port_channel_index;  // -1 when no port slot serves the entry
  int32_t caller_value;
  int64_t last_try_time;
  // IPv4: the host-order u32 in the first four bytes; IPv6: 16 bytes.
  uint8_t address[16];
  // The host gave this node to connect to (a peer file, a server, a node
  // added by hand: appended with the server flag), so it is tried for as
  // long as the core runs and never pruned; a connect in or an
  // announcement, which clear the server flag, leave this mark.
  uint8_t given;
};
static_assert(sizeof(CorePeerEntry) == 48);
static_assert(offsetof(CorePeerEntry, given) == 40);
static_assert(offsetof(CorePeerEntry, refused) == 5);
static_assert(offsetof(CorePeerEntry, port) == 6);
static_assert(offsetof(CorePeerEntry, port_channel_index) == 8);
static_assert(offsetof(CorePeerEntry, last_try_time) == 16);
static_assert(offsetof(CorePeerEntry, address) == 24);
