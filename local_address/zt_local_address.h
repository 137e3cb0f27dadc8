// The transfer library's local-address discovery. Nothing is sent: a UDP
// socket is connected, which only picks a route and a source address, and
// its local name is read. The overlay core has its own variant.
#pragma once

#include <cstdint>

namespace ztp2p {

// The port the probes connect to.
inline constexpr uint16_t kLocalProbePort = 2800;

// The local IPv4 address (host order) used to reach a pseudo-random public
// address; on a LAN without a route out (no gateway), the address of one of
// the machine's interfaces (FindInterfaceAddress). `out` (may be null) gets
// 0 and the result is false when there is none of either.
bool FindLocalIpv4(uint32_t* out);
// Whether the address (host order) is one of this machine's: the source
// address picked to reach it is the address itself.
bool IsLocalIpv4(uint32_t address);
// The local IPv6 address used to reach a pseudo-random global address; with
// no route out, the address of one of the machine's interfaces
// (FindInterfaceAddress). `out16` (may be null) gets 16 zero bytes and the
// result is false when there is none of either.
bool FindLocalIpv6(uint8_t* out16);
// Whether the IPv6 address (16 bytes, network order) is one of this machine's.
bool IsLocalIpv6(const uint8_t* address16);

}  // namespace ztp2p
