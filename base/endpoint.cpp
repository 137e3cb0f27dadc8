#include "base/endpoint.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "base/address_helpers.h"
#include "base/byte_order.h"

namespace {
constexpr uint32_t kLoopbackNet4 = 0x7F000000;
constexpr uint32_t kNetMask8 = 0xFF000000;
constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
}  // namespace

Endpoint Endpoint::V4(uint32_t ipv4, uint16_t port) {
  Endpoint e;
  e.family = 4;
  StoreLe32(e.address, ipv4);
  e.port = port;
  return e;
}

Endpoint Endpoint::V6(const uint8_t* address16, uint16_t port) {
  Endpoint e;
  e.family = 6;
  std::memcpy(e.address, address16, 16);
  e.port = port;
  return e;
}

Endpoint Endpoint::Of(bool ipv6, const uint8_t* address16, uint16_t port) {
  return ipv6 ? V6(address16, port) : V4(LoadLe32(address16), port);
}

uint32_t Endpoint::Ipv4() const { return LoadLe32(address); }

bool Endpoint::SameEndpoint(const Endpoint& o) const {
  return family == o.family && port == o.port && std::memcmp(address, o.address, sizeof address) == 0;
}

bool Endpoint::IsLoopback() const {
  if (family == 6) return std::memcmp(address, kLoopback6, 16) == 0;
  return (Ipv4() & kNetMask8) == kLoopbackNet4;
}

bool Endpoint::ToSockaddr(sockaddr_storage* out, socklen_t* length) const {
  std::memset(out, 0, sizeof(*out));
  if (family == 6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, address, 16);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  if (family == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr.s_addr = htonl(Ipv4());
    *length = sizeof(sockaddr_in);
    return true;
  }
  return false;
}

bool Endpoint::FromSockaddr(const sockaddr* address, socklen_t length, Endpoint* out) {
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

std::string Endpoint::Text() const {
  char text[64];
  if (family == 6) {
    snprintf(text, sizeof text, "[%s]:%u", FormatIpv6(address).c_str(), port);
  } else {
    const uint32_t a = Ipv4();
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, port);
  }
  return text;
}
