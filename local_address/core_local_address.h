// The overlay core's local-address discovery: the transfer library's probe
// with the core's differences. The probe socket is first bound to a fixed
// local port (with two fall-backs), and the target port is 1280. Nothing is
// sent: connecting a UDP socket only picks a route and a source address.
#pragma once

#include <cstdint>

#include "platform/compat.h"

namespace torvanecore {

inline constexpr uint16_t kCoreProbePort = 1280;
inline constexpr uint16_t kProbeBindPortFirst = 65530;
inline constexpr uint16_t kProbeBindPortRangeStart = 10051;
inline constexpr uint32_t kProbeBindPortRangeSize = 40000;
inline constexpr uint16_t kProbeBindPortLast = 65533;

// The local IPv4 address (host order); `out` (may be null) gets 0 and the
// result is false when none was found. The probe socket is bound to
// `first_bind_port` first (the serving node gives a port of its own).
bool FindLocalIpv4(uint32_t* out, uint16_t first_bind_port = kProbeBindPortFirst);
// The local IPv6 address; `out16` (may be null) gets 16 zero bytes and the
// result is false when none was found.
bool FindLocalIpv6(uint8_t* out16);

// Binds a probe socket to the any-address on `first_port`, else on
// kProbeBindPortRangeStart + (tick mod kProbeBindPortRangeSize), else on
// kProbeBindPortLast. The port bound, or 0 when none was free.
uint16_t BindProbeSocket(SOCKET s, bool v6, uint32_t tick, uint16_t first_port = kProbeBindPortFirst);

}  // namespace torvanecore
