// Address classes and the text form of IPv6 addresses, shared by the overlay
// core and the transfer library. Every local-network-only or public-only
// filter of the system rests on these classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Class of an IPv4 address (host order, first octet most significant):
// -1 10/8, -2 172.16/12, -3 192.168/16 (private); 0 127/8 (loopback);
// 1 first octet 1-126, 2 128-191, 3 192-223, 4 224-239, 5 240-254 (public
// or other); 10 first octet 0 or 255.
int32_t ClassifyIpv4(uint32_t address);

// Class of an IPv6 address (16 bytes, network order): 0 ::1; -1 fe80::/10
// (link-local); -2 fec0::/10 (site-local); 1 every other address, :: too.
int32_t ClassifyIpv6(const uint8_t* address16);

// The local-network-only filter admits only negative classes, the
// public-only filter only positive ones; loopback passes neither.
inline bool PassesAddressFilter(int32_t address_class, bool local_network_only) {
  return local_network_only ? address_class < 0 : address_class > 0;
}
inline bool PassesAddressFilterV4(uint32_t address, bool local_network_only) {
  return PassesAddressFilter(ClassifyIpv4(address), local_network_only);
}
inline bool PassesAddressFilterV6(const uint8_t* address16, bool local_network_only) {
  return PassesAddressFilter(ClassifyIpv6(address16), local_network_only);
}

// Longest text of FormatIpv6 with its terminator.
inline constexpr size_t kIpv6TextBytes = 40;

// The eight 16-bit groups in lower-case hexadecimal without leading zeros,
// joined by ":" and never shortened with "::". Writes the text and its
// terminator into `out` and returns the number of characters; 0 (and an
// empty text where one fits) when `out_size` is below kIpv6TextBytes.
int FormatIpv6(const uint8_t* address16, char* out, size_t out_size);
std::string FormatIpv6(const uint8_t* address16);
// An IPv4 address (host order) in dotted form.
std::string FormatIpv4(uint32_t address);
