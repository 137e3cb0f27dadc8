// The address and port of a ZT2 peer, as the channel records and the net
// thread compare them: family 4 with the IPv4 address in host byte order, or
// family 6 with the 16 address bytes in network order; the port in host order.
#pragma once

#include <cstdint>
#include <sys/socket.h>

namespace ztp2p {

struct ZtPeerAddress {
  uint8_t family = 4;
  uint16_t port = 0;
  uint32_t ipv4 = 0;
  uint8_t ipv6[16] = {};

  static ZtPeerAddress V4(uint32_t address, uint16_t port);
  static ZtPeerAddress V6(const uint8_t address[16], uint16_t port);

  // Address and port equal (the IPv6 scope is not compared).
  bool SameEndpoint(const ZtPeerAddress& other) const;
  // Loopback: 127.0.0.0/8 or ::1.
  bool IsLoopback() const;

  // The socket address for sendto; false for an unknown family.
  bool ToSockaddr(sockaddr_storage* out, socklen_t* length) const;
  // From a received sender address; false for families other than IPv4/IPv6.
  static bool FromSockaddr(const sockaddr* address, socklen_t length, ZtPeerAddress* out);
};

}  // namespace ztp2p
