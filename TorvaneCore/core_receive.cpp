// The two receive threads: wait for the socket, read bursts of datagrams,
// check envelope and header, dispatch by command code.
#include "TorvaneCore/core_receive.h"

#include <cerrno>
#include <cstring>
#include <sched.h>

#include "TorvaneCore/CoreConfig.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_threads.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kReadableWaitMs = 500;
constexpr uint32_t kFailedWaitsBeforeYield = 5000;
constexpr int kZeroLengthPerBurst = 512;
constexpr uint32_t kNoSocketPauseMs = 20;

void HandleControlDatagram(CoreThreadContext& context, CoreReceivedDatagram& datagram) {
  std::span<const uint8_t, kCoreControlPacketSize> packet = datagram.payload.first<kCoreControlPacketSize>();
  if (!ControlPacketCheck(packet)) return;  // dropped without counting
  context.run_state->control_received.fetch_add(1, std::memory_order_relaxed);
  HandleControlPacket(context, datagram);
}

void Refuse(CoreThreadContext& context) { context.datagrams_refused.fetch_add(1, std::memory_order_relaxed); }

void Dispatch(CoreThreadContext& context, const CoreReceivedDatagram& datagram) {
  const CoreHeader& header = datagram.header;
  if (!DispatchTakes(header.command, header.direction, context.run_state->service_mode != 0)) return;
  switch (header.command) {
    case kCoreCmdKeepAlive:
    case kCoreCmdLogin:
    case kCoreCmdConnect:
    case kCoreCmdKeepAliveAnswer:
    case kCoreCmdConnectAccepted:
    case kCoreCmdNoFreeSlot:
    case kCoreCmdConnectRefused:
    case kCoreCmdLoginRefused:
    case kCoreCmdLoginAccepted:
    case kCoreCmdClose:
      HandleSessionCommand(context, datagram);
      break;
    case kCoreCmdReliableData:
    case kCoreCmdAcknowledgement:
    case kCoreCmdData:
    case kCoreCmdMessage:
    case kCoreCmdGlobalMessage:
      HandleSessionTraffic(context, datagram);
      break;
    case kCoreCmdSubChannelControl:
    case kCoreCmdSubChannelBlock:
    case kCoreCmdSubChannelBlockAck:
      HandleSubChannelPacket(context, datagram);
      break;
    case kCoreCmdPeerRecord:
      HandlePeerRecordPacket(context, datagram);
      break;
    default:
      break;
  }
}

// Reads datagrams until the socket has no more or reports an error, or until
// 512 empty ones came in this burst.
void ReadBurst(CoreThreadContext& context, SOCKET socket, bool ipv6, uint8_t* buffer) {
  int empty_in_burst = 0;
  for (;;) {
    CoreReceivedDatagram datagram;
    datagram.ipv6 = ipv6;
    datagram.socket = socket;
    datagram.from_length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    const ssize_t got = recvfrom(socket, buffer, kCoreReceiveBufferSize, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&datagram.from), &datagram.from_length);
    if (got < 0) return;
    context.datagrams_read.fetch_add(1, std::memory_order_relaxed);
    if (got == 0) {
      if (++empty_in_burst >= kZeroLengthPerBurst) return;
      continue;
    }
    context.datagrams_nonempty.fetch_add(1, std::memory_order_relaxed);
    HandleReceivedDatagram(context, datagram, std::span<uint8_t>(buffer, static_cast<size_t>(got)));
  }
}

uint32_t ReceiveLoop(CoreThreadContext& context, bool ipv6) {
  context.Enter();
  const SOCKET socket = ipv6 ? context.run_state->ipv6_socket : context.run_state->ipv4_socket;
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
    if (readable) ReadBurst(context, socket, ipv6, buffer);
  }
  context.running.store(0, std::memory_order_release);
  return 0;
}

}  // namespace

bool DispatchTakes(uint8_t command, uint8_t direction, bool service_mode) {
  switch (command) {
    case kCoreCmdKeepAlive:
    case kCoreCmdLogin:
    case kCoreCmdConnect:
      return direction == kCoreDirectionToPasv;
    case kCoreCmdKeepAliveAnswer:
    case kCoreCmdConnectAccepted:
    case kCoreCmdNoFreeSlot:
    case kCoreCmdConnectRefused:
    case kCoreCmdLoginRefused:
    case kCoreCmdLoginAccepted:
      return direction == kCoreDirectionToPort;
    case kCoreCmdClose:
    case kCoreCmdReliableData:
    case kCoreCmdAcknowledgement:
    case kCoreCmdData:
    case kCoreCmdMessage:
    case kCoreCmdGlobalMessage:
    case kCoreCmdSubChannelControl:
    case kCoreCmdSubChannelBlock:
    case kCoreCmdSubChannelBlockAck:
      return true;
    case kCoreCmdPeerRecord:
      return !service_mode;
    default:
      return false;
  }
}

void HandleReceivedDatagram(CoreThreadContext& context, CoreReceivedDatagram& datagram, std::span<uint8_t> bytes) {
  const int packet_class = EnvelopeOpen(bytes);
  if (packet_class < 0) return Refuse(context);
  datagram.payload = bytes.subspan(kCoreEnvelopeSize);
  if (packet_class == kCoreClassControl) return HandleControlDatagram(context, datagram);

  const CoreConfig& config = *context.config;
  if (CoreHeaderValidate(datagram.payload) < 0) return Refuse(context);
  std::span<const uint8_t, kCoreHeaderSize> header = datagram.payload.first<kCoreHeaderSize>();
  if (CoreHeaderIndexCheck(header, static_cast<uint32_t>(config.PasvSlotCount()),
                           static_cast<uint32_t>(config.MaxPortChannel)) < 0)
    return Refuse(context);
  datagram.header = DecodeCoreHeader(header);
  datagram.payload = datagram.payload.subspan(kCoreHeaderSize);
  context.state_code.store(datagram.header.command, std::memory_order_relaxed);
  Dispatch(context, datagram);
}

CorePacketInfo MakeCorePacketInfo(const CoreReceivedDatagram& datagram, uint8_t side, uint8_t detail,
                                  uint16_t payload_length, int32_t local_index, int32_t session_id) {
  CorePacketInfo info{};
  info.ipv6 = datagram.ipv6 ? 1 : 0;
  info.side = side;
  info.packet_type = datagram.header.command;
  info.detail = detail;
  info.payload_length = payload_length;
  if (side != kCorePacketSideGlobal) {
    info.check_word = datagram.header.check_word;
    info.local_index = local_index;
    info.remote_index = datagram.header.sender_index;
    info.session_id = session_id;
  }
  return info;
}

uint32_t CoreReadIpv4Thread(CoreThreadContext& context) { return ReceiveLoop(context, false); }

uint32_t CoreReadIpv6Thread(CoreThreadContext& context) { return ReceiveLoop(context, true); }

void SenderAddress(const CoreReceivedDatagram& datagram, uint8_t* address16, uint16_t& port) {
  std::memset(address16, 0, 16);
  if (datagram.ipv6) {
    const auto& from = reinterpret_cast<const sockaddr_in6&>(datagram.from);
    std::memcpy(address16, &from.sin6_addr, 16);
    port = ntohs(from.sin6_port);
  } else {
    const auto& from = reinterpret_cast<const sockaddr_in&>(datagram.from);
    StoreLe32(address16, ntohl(from.sin_addr.s_addr));
    port = ntohs(from.sin_port);
  }
}
