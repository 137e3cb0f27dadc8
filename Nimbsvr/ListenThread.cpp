#include "Nimbsvr/ListenThread.h"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Nimbsvr/CmdSession.h"
#include "Nimbsvr/MainCmdThread.h"
#include "Nimbsvr/NimbIpGuard.h"
#include "base/endpoint.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"

namespace {

// Failed waits in a row before the thread pauses.
constexpr int kFailedWaitLimit = 1000;
constexpr uint32_t kFailedWaitPauseMs = 10;

// The socket's own or its peer's address; zero when it cannot be read.
Endpoint SocketName(SOCKET s, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&address), &length)
                      : getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  Endpoint endpoint;
  if (rc != 0 || !Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&address), length, &endpoint))
    endpoint = Endpoint{};
  return endpoint;
}

}  // namespace

bool ListenThread::Prepare(SOCKET ipv4, SOCKET ipv6) {
  listeners_[0] = ipv4;
  listeners_[1] = ipv6;
  if (!waits_.Open()) return false;
  for (uint64_t i = 0; i < 2; ++i) {
    if (listeners_[i] != INVALID_SOCKET && !waits_.Add(listeners_[i], i)) return false;
  }
  return true;
}

void ListenThread::Run() {
  MarkRunning();
  admitted_ipv4_ = 0;
  admitted_ipv6_ = 0;
  int failed_waits = 0;
  epoll_event events[2];
  while (!StopRequested()) {
    Record().loop_tick = GetTickCount();
    const int count = waits_.Wait(events, 2, kWaitMs);
    if (count < 0) {
      if (++failed_waits >= kFailedWaitLimit) {
        failed_waits = 0;
        SleepMs(kFailedWaitPauseMs);
      }
      continue;
    }
    failed_waits = 0;
    for (int i = 0; i < count && !StopRequested(); ++i) {
      const uint64_t which = events[i].data.u64;
      AcceptSeries(listeners_[which], which == 1);
    }
  }
}

void ListenThread::AcceptSeries(SOCKET listener, bool ipv6) {
  for (int accepted = 1; !StopRequested(); ++accepted) {
    OwnedSocket connection(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!connection.valid()) return;  // would block, or failed: wait for the next readable state
    TakeConnection(std::move(connection), ipv6);
    if (accepted % kAcceptBurst == 0) SleepMs(kBurstPauseMs);
  }
}

void ListenThread::TakeConnection(OwnedSocket connection, bool ipv6) {
  Record().total.fetch_add(1, std::memory_order_relaxed);
  SetOobInline(connection.get(), true);
  if (ipv6) SetSendBuffer(connection.get(), kIpv6SendBuffer);
  const Endpoint local = SocketName(connection.get(), false);
  const Endpoint peer = SocketName(connection.get(), true);
  if (!guard_.Admit(peer, local) || !commands_.AddConnection(connection, peer, local)) {
    ::shutdown(connection.get(), SHUT_RDWR);
    return;  // the socket closes with `connection`
  }
  (ipv6 ? admitted_ipv6_ : admitted_ipv4_).fetch_add(1, std::memory_order_relaxed);
}
