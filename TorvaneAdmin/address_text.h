// Addresses written as text in the tool's settings and links.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

// True for 0.0.0.0 and :: in any of their written forms: no peer can reach
// a server there.
inline bool IsUnspecifiedAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return v4.s_addr == 0;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6);
}
