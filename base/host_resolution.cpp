#include "base/host_resolution.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

struct FreeAddrInfo {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

int ResolveHost(const char* host, uint32_t* ipv4, Ipv6Address* ipv6) {
  if (ipv4) *ipv4 = 0;
  if (ipv6) ipv6->fill(0);
  if (host == nullptr || host[0] == '\0') return kResolveNoName;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &raw) != 0) return kResolveFailed;
  std::unique_ptr<addrinfo, FreeAddrInfo> answers(raw);

  bool have_ipv4 = false, have_ipv6 = false;
  for (const addrinfo* a = answers.get(); a != nullptr; a = a->ai_next) {
    if (a->ai_addr == nullptr) continue;
    if (a->ai_family == AF_INET && !have_ipv4 && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in4;
      std::memcpy(&in4, a->ai_addr, sizeof(in4));
      if (ipv4) *ipv4 = ntohl(in4.sin_addr.s_addr);
      have_ipv4 = true;
    } else if (a->ai_family == AF_INET6 && !have_ipv6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6;
      std::memcpy(&in6, a->ai_addr, sizeof(in6));
      if (ipv6) std::memcpy(ipv6->data(), &in6.sin6_addr, ipv6->size());
      have_ipv6 = true;
    }
  }
  if (have_ipv4 && have_ipv6) return kResolvedBoth;
  if (have_ipv4) return kResolvedIpv4;
  if (have_ipv6) return kResolvedIpv6;
  return kResolvedNone;
}
