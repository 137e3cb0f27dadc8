// Host-name resolution through the system resolver.
#pragma once

#include <array>
#include <cstdint>

// Result codes of ResolveHost.
inline constexpr int kResolvedBoth = 10;
inline constexpr int kResolvedIpv4 = 4;
inline constexpr int kResolvedIpv6 = 6;
inline constexpr int kResolvedNone = 0;
inline constexpr int kResolveNoName = -1;
inline constexpr int kResolveFailed = -2;

using Ipv6Address = std::array<uint8_t, 16>;  // network order

// The first IPv4 (host byte order, first octet most significant) and first
// IPv6 address of a host name or numeric address text. Both outputs are
// optional and cleared first. Returns one of the codes above.
int ResolveHost(const char* host, uint32_t* ipv4, Ipv6Address* ipv6);
