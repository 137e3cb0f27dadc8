// One range of addresses to probe with hellos. Guarded by the broadcast lock
// of the run state.
#pragma once

#include <cstddef>
#include <cstdint>

struct CoreBroadcastEntry {
  uint8_t used;
  uint8_t ipv6;
  uint16_t port;
  uint16_t address_count;
  uint8_t reserved[2];
  // IPv4: the host-order u32 in the first four bytes; IPv6: 16 bytes.
  uint8_t start_address[16];
};
static_assert(sizeof(CoreBroadcastEntry) == 24);
static_assert(offsetof(CoreBroadcastEntry, address_count) == 4);
static_assert(offsetof(CoreBroadcastEntry, start_address) == 8);
