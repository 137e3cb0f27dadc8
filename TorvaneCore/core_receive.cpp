// The two receive threads: wait for the socket, read bursts of datagrams and
// hand each to the engine.
#include <sched.h>
#include <sys/socket.h>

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

// Reads datagrams until the socket has no more or reports an error, or until
// 512 empty ones came in this burst.
void ReadBurst(CoreThreadContext& context, SOCKET socket, uint8_t* buffer) {
  KXNcNetCore& core = *context.core;
  int empty_in_burst = 0;
  for (;;) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = recvfrom(socket, buffer, kCoreReceiveBufferSize, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) return;
    context.datagrams_read.fetch_add(1, std::memory_order_relaxed);
    if (got == 0) {
      if (++empty_in_burst >= kZeroLengthPerBurst) return;
      continue;
    }
    context.datagrams_nonempty.fetch_add(1, std::memory_order_relaxed);
    Endpoint sender;
    if (!Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), from_length, &sender)) continue;
    const CoreReceiver receiver{context.loop_counter.load(std::memory_order_relaxed), &context.state_code};
    if (!core.HandleDatagram(std::span<uint8_t>(buffer, static_cast<size_t>(got)), sender, receiver))
      context.datagrams_refused.fetch_add(1, std::memory_order_relaxed);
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
  uint8_t buffer[kCoreReceiveBufferSize];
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
    if (readable) ReadBurst(context, socket, buffer);
  }
  context.running.store(0, std::memory_order_release);
  return 0;
}

}  // namespace

uint32_t CoreReadIpv4Thread(CoreThreadContext& context) { return ReceiveLoop(context, false); }

uint32_t CoreReadIpv6Thread(CoreThreadContext& context) { return ReceiveLoop(context, true); }
