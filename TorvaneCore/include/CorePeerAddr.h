// The address element of the peer-list operations: an IPv4 address as the
// host-order u32 in the first four bytes (little-endian) and 12 zero bytes,
// or the 16 bytes of an IPv6 address in network order.
#pragma once

#include <cstdint>

#include "TorvaneCore/include/torvane_core.h"

// Defined by the public header.

static_assert(sizeof(CorePeerAddr) == 16);
