#include "TorvaneCore/core_send.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "base/byte_order.h"
#include "base/socket_helpers.h"

namespace {

constexpr int kRetryAttempts = 3;
constexpr uint32_t kRetryWaitMs = 100;

int SendAfterWait(SOCKET socket, const uint8_t* bytes, int length, const sockaddr* to, socklen_t to_length,
                  uint32_t wait_ms) {
  bool writable = false;
  // A failed wait leaves `writable` set: the send then meets the error.
  if (WaitWritable(socket, writable, wait_ms) && !writable) return 0;
  const ssize_t sent = sendto(socket, bytes, static_cast<size_t>(length), MSG_DONTWAIT, to, to_length);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

// A full send buffer: the socket is non-blocking, so Linux reports it as
// would-block where other systems report no buffer space.
bool NoBufferSpace(int error) { return error == ENOBUFS || error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

CoreSendTarget MakeSendTarget(bool ipv6, const uint8_t* address16, uint16_t port) {
  CoreSendTarget target;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&target.address);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, address16, 16);
    a->sin6_port = htons(port);
    target.length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&target.address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(LoadLe32(address16));
    a->sin_port = htons(port);
    target.length = sizeof(sockaddr_in);
  }
  return target;
}

int SendToIpv4(SOCKET socket, const uint8_t* bytes, int length, const sockaddr_in& to, uint32_t wait_ms) {
  return SendAfterWait(socket, bytes, length, reinterpret_cast<const sockaddr*>(&to), sizeof to, wait_ms);
}

int SendToIpv6(SOCKET socket, const uint8_t* bytes, int length, const sockaddr_in6& to, uint32_t wait_ms) {
  return SendAfterWait(socket, bytes, length, reinterpret_cast<const sockaddr*>(&to), sizeof to, wait_ms);
}

int SendToTarget(SOCKET socket, const uint8_t* bytes, int length, const CoreSendTarget& to, uint32_t wait_ms) {
  if (to.address.ss_family == AF_INET6)
    return SendToIpv6(socket, bytes, length, reinterpret_cast<const sockaddr_in6&>(to.address), wait_ms);
  return SendToIpv4(socket, bytes, length, reinterpret_cast<const sockaddr_in&>(to.address), wait_ms);
}

int SendToWithRetry(SOCKET socket, const uint8_t* bytes, int length, const sockaddr* to, socklen_t to_length) {
  for (int attempt = 0; attempt < kRetryAttempts; ++attempt) {
    const ssize_t sent = sendto(socket, bytes, static_cast<size_t>(length), MSG_DONTWAIT, to, to_length);
    if (sent == length) return length;
    if (sent >= 0) return -1;  // a datagram goes out whole or not at all
    if (!NoBufferSpace(errno)) return -1;
    bool writable = false;
    if (!WaitWritable(socket, writable, kRetryWaitMs)) return 0;
  }
  return 0;
}
