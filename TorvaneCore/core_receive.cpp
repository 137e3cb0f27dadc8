// The two receive threads: wait for the socket, read bursts of datagrams in
// batches and hand each to the engine with the endpoint it was sent to.
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_threads.h"
#include "TorvaneCore/core_wire.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kReadableWaitMs = 500;
constexpr uint32_t kFailedWaitsBeforeYield = 5000;
constexpr int kZeroLengthPerBurst = 512;
constexpr uint32_t kNoSocketPauseMs = 20;
// Datagrams taken from the kernel by one call: under a flood the cost of a
// read is shared by a batch.
constexpr unsigned kBatch = 32;
// Room for one packet-info message of either family.
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(in6_pktinfo)) > CMSG_SPACE(sizeof(in_pktinfo))
                                     ? CMSG_SPACE(sizeof(in6_pktinfo))
                                     : CMSG_SPACE(sizeof(in_pktinfo));

// Asks the kernel to tell, with each datagram, the address it was sent to:
// a socket bound to every address learns which of them a sender used
// without listing the machine's addresses.
void AskForDestination(SOCKET socket, bool ipv6) {
  const int on = 1;
  if (ipv6)
    setsockopt(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  else
    setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

// The endpoint a datagram was sent to, from its packet information; none
// when the kernel gave none.
std::optional<Endpoint> DestinationOf(msghdr& header, uint16_t port) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return Endpoint::V4(ntohl(info.ipi_addr.s_addr), port);
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return Endpoint::V6(info.ipi6_addr.s6_addr, port);
    }
  }
  return std::nullopt;
}

// One batch of datagrams with their senders and packet information.
struct ReadBatch {
  std::array<std::array<uint8_t, kCoreReceiveBufferSize>, kBatch> bytes;
  std::array<sockaddr_storage, kBatch> from;
  std::array<std::array<uint8_t, kControlBytes>, kBatch> control;
  std::array<iovec, kBatch> parts;
  std::array<mmsghdr, kBatch> messages;

  // Sets every header back to its full buffers before a read.
  void Prepare() {
    for (unsigned i = 0; i < kBatch; ++i) {
      parts[i] = iovec{bytes[i].data(), bytes[i].size()};
      msghdr& h = messages[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &from[i];
      h.msg_namelen = sizeof from[i];
      h.msg_iov = &parts[i];
      h.msg_iovlen = 1;
      h.msg_control = control[i].data();
      h.msg_controllen = control[i].size();
      messages[i].msg_len = 0;
    }
  }
};

// Reads datagrams until the socket has no more or reports an error, or until
// 512 empty ones came in this burst.
void ReadBurst(CoreThreadContext& context, SOCKET socket, uint16_t port, ReadBatch& batch) {
  KXNcNetCore& core = *context.core;
  int empty_in_burst = 0;
  for (;;) {
    batch.Prepare();
    const int got = recvmmsg(socket, batch.messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    context.datagrams_read.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
    for (int i = 0; i < got; ++i) {
      mmsghdr& message = batch.messages[static_cast<size_t>(i)];
      if (message.msg_len == 0) {
        if (++empty_in_burst >= kZeroLengthPerBurst) return;
        continue;
      }
      context.datagrams_nonempty.fetch_add(1, std::memory_order_relaxed);
      Endpoint sender;
      if (!Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&batch.from[static_cast<size_t>(i)]),
                                  message.msg_hdr.msg_namelen, &sender))
        continue;
      const std::optional<Endpoint> to = DestinationOf(message.msg_hdr, port);
      const CoreReceiver receiver{context.loop_counter.load(std::memory_order_relaxed), &context.state_code};
      const std::span<uint8_t> bytes(batch.bytes[static_cast<size_t>(i)].data(), message.msg_len);
      if (!core.HandleDatagram(bytes, sender, receiver, to ? &*to : nullptr))
        context.datagrams_refused.fetch_add(1, std::memory_order_relaxed);
    }
    if (static_cast<unsigned>(got) < kBatch) return;
  }
}

uint32_t ReceiveLoop(CoreThreadContext& context, bool ipv6) {
  context.Enter();
  const SOCKET socket = context.core->SocketEnv().Socket(ipv6);
  if (socket == INVALID_SOCKET) {
    SleepMs(kNoSocketPauseMs);
    context.running.store(0, std::memory_order_release);
    return 0;
  }
  AskForDestination(socket, ipv6);
  // The port the socket is bound to; 0 when it cannot be read.
  uint16_t port = 0;
  if (ipv6)
    GetSockNameV6(socket, nullptr, &port);
  else
    GetSockNameV4(socket, nullptr, &port);
  auto batch = std::make_unique<ReadBatch>();
  uint32_t failed_waits = 0;
  while (!context.StopRequested()) {
    context.NotePass();
    bool readable = false;
    const bool waited = WaitReadable(socket, readable, kReadableWaitMs);
    if (context.StopRequested()) break;
    if (!waited) {
      if (++failed_waits >= kFailedWaitsBeforeYield) {
        sched_yield();
        failed_waits = 0;
      }
      continue;
    }
    if (readable) ReadBurst(context, socket, port, *batch);
  }
  context.running.store(0, std::memory_order_release);
  return 0;
}

}  // namespace

uint32_t CoreReadIpv4Thread(CoreThreadContext& context) { return ReceiveLoop(context, false); }

uint32_t CoreReadIpv6Thread(CoreThreadContext& context) { return ReceiveLoop(context, true); }
