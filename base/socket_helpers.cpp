#include "base/socket_helpers.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "platform/socket_errors.h"

namespace {

// The only version the layer offers, as major and minor.
constexpr int kVersionMajor = 2;
constexpr int kVersionMinor = 2;

std::atomic<int> g_start_count{0};

// The first IPv4 address of a host: dotted text first, else a name look-up
// restricted to IPv4. False when the name does not resolve.
bool FindIpv4Address(const char* host, in_addr* out) {
  in_addr_t numeric = inet_addr(host);
  if (numeric != INADDR_NONE) {
    out->s_addr = numeric;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
    if (list != nullptr) freeaddrinfo(list);
    return false;
  }
  bool found = false;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, sizeof(*out));
      found = true;
      break;
    }
  }
  freeaddrinfo(list);
  return found;
}

bool WaitFor(SOCKET s, bool& ready, uint32_t ms, short events) {
  ready = true;
  if (s < 0) return false;
  pollfd pfd{};
  pfd.fd = s;
  pfd.events = events;
  int timeout = ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
  int count = poll(&pfd, 1, timeout);
  if (count < 0) return false;
  if (count > 0 && (pfd.revents & POLLNVAL) != 0) return false;
  // An error or hang-up also counts as ready: the next call reports it.
  ready = count != 0;
  return true;
}

void ZeroV4(uint32_t* address, uint16_t* port) {
  if (address != nullptr) *address = 0;
  if (port != nullptr) *port = 0;
}

void ZeroV6(uint8_t* address16, uint16_t* port) {
  if (address16 != nullptr) std::memset(address16, 0, 16);
  if (port != nullptr) *port = 0;
}

bool ReadNameV4(SOCKET s, bool peer, uint32_t* address, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0 || sa.sin_family != AF_INET) {
    ZeroV4(address, port);
    return false;
  }
  if (address != nullptr) *address = ntohl(sa.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(sa.sin_port);
  return true;
}

bool ReadNameV6(SOCKET s, bool peer, uint8_t* address16, uint16_t* port) {
  sockaddr_in6 sa{};
  socklen_t len = sizeof(sa);
  int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0 || sa.sin6_family != AF_INET6) {
    ZeroV6(address16, port);
    return false;
  }
  if (address16 != nullptr) std::memcpy(address16, &sa.sin6_addr, 16);
  if (port != nullptr) *port = ntohs(sa.sin6_port);
  return true;
}

bool SetBufferOption(SOCKET s, int option, int bytes) {
  if (bytes < 0) return false;
  return setsockopt(s, SOL_SOCKET, option, &bytes, sizeof(bytes)) == 0;
}

// The failure a connect to the unspecified address gives on the system the
// programs were written for, where it never reaches this machine.
int RefuseUnspecified() {
  errno = EADDRNOTAVAIL;
  return -1;
}

int MapDataResult(ssize_t n) {
  if (n > 0) return static_cast<int>(n);
  if (n == 0) return kSocketNothingMoved;
  return WSAGetLastError() == WSAEWOULDBLOCK ? kSocketWouldBlock : kSocketError;
}

}  // namespace

bool StartWinsock() { return StartWinsock(kVersionMajor, kVersionMinor); }

bool StartWinsock(int major, int minor) {
  if (major == 0) {
    major = kVersionMajor;
    minor = kVersionMinor;
  }
  // A different version than the one asked would be granted: refused.
  if (major != kVersionMajor || minor != kVersionMinor) return false;
  g_start_count.fetch_add(1);
  return true;
}

int StopWinsock() {
  int count = g_start_count.load();
  while (count > 0) {
    if (g_start_count.compare_exchange_weak(count, count - 1)) return 0;
  }
  return -1;
}

SOCKET CreateSocketV4(bool stream) {
  int s = socket(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  return s < 0 ? INVALID_SOCKET : s;
}

SOCKET CreateSocketV6(bool stream) {
  int s = socket(AF_INET6, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s < 0) return INVALID_SOCKET;
  // IPv6 only, as the programs expect: they bind an IPv4 and an IPv6 socket
  // to the same port side by side.
  int on = 1;
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  return s;
}

int ConnectSocket(SOCKET s, const char* host, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (host != nullptr && !FindIpv4Address(host, &sa.sin_addr)) return -1;
  // Linux would take the any-address as this machine; a connect to it must fail.
  if (sa.sin_addr.s_addr == htonl(INADDR_ANY)) return RefuseUnspecified();
  return connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

int ConnectSocketV6(SOCKET s, const char* host, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  if (ResolveHostPort(host, nullptr, sa.sin6_addr.s6_addr, port) <= 0) return -1;
  if (IN6_IS_ADDR_UNSPECIFIED(&sa.sin6_addr)) return RefuseUnspecified();
  return connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : -1;
}

bool BindSocketV4(SOCKET s, const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address != nullptr && !FindIpv4Address(address, &sa.sin_addr)) return false;
  return bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

bool BindSocketV4(SOCKET s, uint16_t port) { return BindSocketV4(s, nullptr, port); }

bool BindSocketV6(SOCKET s, const char* address, uint16_t port) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  if (address != nullptr && inet_pton(AF_INET6, address, &sa.sin6_addr) != 1) return false;
  sa.sin6_port = htons(port);
  return bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
}

bool BindSocketV6(SOCKET s, uint16_t port) { return BindSocketV6(s, nullptr, port); }

bool WaitReadable(SOCKET s, bool& ready, uint32_t ms) { return WaitFor(s, ready, ms, POLLIN); }

bool WaitWritable(SOCKET s, bool& ready, uint32_t ms) { return WaitFor(s, ready, ms, POLLOUT); }

bool GetSockNameV4(SOCKET s, uint32_t* address, uint16_t* port) {
  return ReadNameV4(s, false, address, port);
}

bool GetPeerNameV4(SOCKET s, uint32_t* address, uint16_t* port) {
  return ReadNameV4(s, true, address, port);
}

bool GetSockNameV6(SOCKET s, uint8_t* address16, uint16_t* port) {
  return ReadNameV6(s, false, address16, port);
}

bool GetPeerNameV6(SOCKET s, uint8_t* address16) { return ReadNameV6(s, true, address16, nullptr); }

int ResolveHostPort(const char* host, uint32_t* ipv4, uint8_t* ipv6_16, uint16_t port) {
  if (ipv4 != nullptr) *ipv4 = 0;
  if (ipv6_16 != nullptr) std::memset(ipv6_16, 0, 16);
  if (host == nullptr) return kResolveNoHost;

  char service[8];
  std::snprintf(service, sizeof(service), "%u", static_cast<unsigned>(port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, port != 0 ? service : nullptr, &hints, &list) != 0) {
    if (list != nullptr) freeaddrinfo(list);
    return kResolveFailed;
  }
  bool have_v4 = false;
  bool have_v6 = false;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !have_v4 && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      have_v4 = true;
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      if (ipv4 != nullptr) *ipv4 = ntohl(sa->sin_addr.s_addr);
    } else if (ai->ai_family == AF_INET6 && !have_v6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      have_v6 = true;
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (ipv6_16 != nullptr) std::memcpy(ipv6_16, &sa->sin6_addr, 16);
    }
  }
  freeaddrinfo(list);
  if (have_v4 && have_v6) return kResolveBoth;
  if (have_v4) return kResolveIpv4Only;
  if (have_v6) return kResolveIpv6Only;
  return kResolveNeither;
}

bool SetSendBuffer(SOCKET s, int bytes) { return SetBufferOption(s, SO_SNDBUF, bytes); }

bool SetRecvBuffer(SOCKET s, int bytes) { return SetBufferOption(s, SO_RCVBUF, bytes); }

bool SetOobInline(SOCKET s, bool on) {
  if (s == INVALID_SOCKET) return false;
  int value = on ? 1 : 0;
  return setsockopt(s, SOL_SOCKET, SO_OOBINLINE, &value, sizeof(value)) == 0;
}

bool SetReuseAddress(SOCKET s, bool on) {
  int value = on ? 1 : 0;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value)) == 0;
}

bool SetNonBlocking(SOCKET s, bool blocking) {
  int non_blocking = blocking ? 0 : 1;
  return ioctl(s, FIONBIO, &non_blocking) == 0;
}

int SendSocketData(SOCKET s, const void* data, int length, int flags) {
  if (length < 0) return kSocketError;
  return MapDataResult(send(s, data, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
}

int RecvSocketData(SOCKET s, void* buffer, int size, int flags) {
  if (size < 0) return kSocketError;
  return MapDataResult(recv(s, buffer, static_cast<size_t>(size), flags));
}
