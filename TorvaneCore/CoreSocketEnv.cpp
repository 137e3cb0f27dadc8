#include "TorvaneCore/CoreSocketEnv.h"

#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr int kRetryAttempts = 3;
constexpr uint32_t kRetryWaitMs = 100;

// A full send buffer: the socket is non-blocking, so Linux reports it as
// would-block where other systems report no buffer space.
bool NoBufferSpace(int error) { return error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK; }

ssize_t SendOnce(SOCKET socket, const Endpoint& to, std::span<const uint8_t> datagram) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!to.ToSockaddr(&address, &length)) return -1;
  return sendto(socket, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                length);
}

}  // namespace

uint32_t CoreSocketEnv::Tick() { return GetTickCount(); }

int64_t CoreSocketEnv::Seconds() { return GetTimeOfDay(); }

void CoreSocketEnv::SendNow(const Endpoint& to, std::span<const uint8_t> datagram) {
  const SOCKET socket = Socket(to.IsV6());
  if (socket != INVALID_SOCKET) SendOnce(socket, to, datagram);
}

int CoreSocketEnv::SendTo(const Endpoint& to, std::span<const uint8_t> datagram, uint32_t wait_ms) {
  const SOCKET socket = Socket(to.IsV6());
  if (socket == INVALID_SOCKET) return -1;
  // A socket with room takes the datagram at once; only a full one is
  // waited for.
  ssize_t sent = SendOnce(socket, to, datagram);
  if (sent >= 0) return static_cast<int>(sent);
  if (!NoBufferSpace(errno)) return -1;
  bool writable = false;
  // A failed wait leaves `writable` set: the send then meets the error.
  if (WaitWritable(socket, writable, wait_ms) && !writable) return 0;
  sent = SendOnce(socket, to, datagram);
  if (sent >= 0) return static_cast<int>(sent);
  return NoBufferSpace(errno) ? 0 : -1;
}

int CoreSocketEnv::SendWithRetry(const Endpoint& to, std::span<const uint8_t> datagram) {
  const SOCKET socket = Socket(to.IsV6());
  if (socket == INVALID_SOCKET) return -1;
  const auto length = static_cast<ssize_t>(datagram.size());
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    const ssize_t sent = SendOnce(socket, to, datagram);
    if (sent == length) return static_cast<int>(length);
    if (sent >= 0) return -1;  // a datagram goes out whole or not at all
    if (!NoBufferSpace(errno)) return -1;
    bool writable = false;
    if (!WaitWritable(socket, writable, kRetryWaitMs)) return 0;
  }
  return 0;
}

void CoreSocketEnv::Post(CoreThreadRole to, uint32_t message, WPARAM wparam, LPARAM lparam) {
  const uint32_t thread = threads_[static_cast<int>(to)].load(std::memory_order_relaxed);
  // A thread without a queue (or id 0, no host yet) misses the message.
  if (thread != 0) PostThreadMessage(thread, message, wparam, lparam);
}

bool CoreSocketEnv::IsLocalAddress(const Endpoint& address) {
  // Only a local address can be bound.
  Endpoint probe_at = address;
  probe_at.port = 0;
  sockaddr_storage local;
  socklen_t length = 0;
  if (!probe_at.ToSockaddr(&local, &length)) return false;
  OwnedSocket probe(socket(address.IsV6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0));
  if (!probe.valid()) return false;
  return bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), length) == 0;
}

std::vector<Endpoint> CoreSocketEnv::OwnEndpoints(bool ipv6) {
  std::vector<Endpoint> out;
  if (forwarded_[ipv6 ? 1 : 0]) out.push_back(*forwarded_[ipv6 ? 1 : 0]);
  const SOCKET socket = Socket(ipv6);
  if (socket == INVALID_SOCKET) return out;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  Endpoint at;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
      !Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&bound), length, &at))
    return out;
  static const uint8_t kAny[16] = {};
  if (std::memcmp(at.address, kAny, sizeof kAny) != 0) {
    out.push_back(at);
    return out;
  }
  // Bound to every address: each address of the machine, with the port.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != (ipv6 ? AF_INET6 : AF_INET)) continue;
    const socklen_t size = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    Endpoint address;
    if (!Endpoint::FromSockaddr(i->ifa_addr, size, &address)) continue;
    address.port = at.port;
    out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}
