#include "Ztp2p/ZtPeerAddress.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace ztp2p {

namespace {
constexpr uint32_t kLoopbackNet4 = 0x7F000000;
constexpr uint32_t kNetMask8 = 0xFF000000;
}  // namespace

ZtPeerAddress ZtPeerAddress::V4(uint32_t address, uint16_t port) {
  ZtPeerAddress a;
  a.family = 4;
  a.ipv4 = address;
  a.port = port;
  return a;
}

ZtPeerAddress ZtPeerAddress::V6(const uint8_t address[16], uint16_t port) {
  ZtPeerAddress a;
  a.family = 6;
  std::memcpy(a.ipv6, address, 16);
  a.port = port;
  return a;
}

bool ZtPeerAddress::SameEndpoint(const ZtPeerAddress& o) const {
  if (family != o.family || port != o.port) return false;
  if (family == 6) return std::memcmp(ipv6, o.ipv6, 16) == 0;
  return ipv4 == o.ipv4;
}

bool ZtPeerAddress::IsLoopback() const {
  if (family == 6) {
    static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(ipv6, kLoopback6, 16) == 0;
  }
  return (ipv4 & kNetMask8) == kLoopbackNet4;
}

bool ZtPeerAddress::ToSockaddr(sockaddr_storage* out, socklen_t* length) const {
  std::memset(out, 0, sizeof(*out));
  if (family == 6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, ipv6, 16);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  if (family == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr.s_addr = htonl(ipv4);
    *length = sizeof(sockaddr_in);
    return true;
  }
  return false;
}

bool ZtPeerAddress::FromSockaddr(const sockaddr* address, socklen_t length, ZtPeerAddress* out) {
  if (!address || !out) return false;
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 s;
    std::memcpy(&s, address, sizeof(s));
    *out = V6(s.sin6_addr.s6_addr, ntohs(s.sin6_port));
    return true;
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in s;
    std::memcpy(&s, address, sizeof(s));
    *out = V4(ntohl(s.sin_addr.s_addr), ntohs(s.sin_port));
    return true;
  }
  return false;
}

}  // namespace ztp2p
