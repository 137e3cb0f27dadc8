// An endpoint of a datagram or connection: family, address and port, in the
// one form that both libraries, their peer tables and their session slots
// use. IPv6 addresses are their 16 bytes in network order; an IPv4 address is
// the host-order 32-bit value stored little-endian in the first four bytes,
// the other twelve zero (the form of the overlay core's wire peer records).
// Ports are in host order.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

struct Endpoint {
  uint8_t family = 4;  // 4 or 6
  uint16_t port = 0;
  uint8_t address[16] = {};

  static Endpoint V4(uint32_t address, uint16_t port);
  static Endpoint V6(const uint8_t* address16, uint16_t port);
  // From the 16-byte form above and a family flag.
  static Endpoint Of(bool ipv6, const uint8_t* address16, uint16_t port);
  // From a received sender or peer address; false for other families or a
  // short length.
  static bool FromSockaddr(const sockaddr* address, socklen_t length, Endpoint* out);

  bool IsV6() const { return family == 6; }
  // The IPv4 address in host order (meaningful for family 4).
  uint32_t Ipv4() const;
  const uint8_t* Ipv6() const { return address; }

  // Family, address and port equal.
  bool SameEndpoint(const Endpoint& other) const;
  bool operator==(const Endpoint& other) const { return SameEndpoint(other); }
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;

  // The socket address for sendto or connect; false for an unknown family.
  bool ToSockaddr(sockaddr_storage* out, socklen_t* length) const;
  // "a.b.c.d:port" or "[v6]:port", for logs and test messages.
  std::string Text() const;
};
