// What the receive threads hand to the handlers of each command code: the
// datagram after its envelope and header checks, and where it came from.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>

#include "TorvaneCore/core_wire.h"
#include "platform/compat.h"

struct CoreThreadContext;

struct CoreReceivedDatagram {
  bool ipv6 = false;
  SOCKET socket = INVALID_SOCKET;  // the socket it came on; answers go out on it
  sockaddr_storage from{};
  socklen_t from_length = 0;
  CoreHeader header;                 // session packets only
  std::span<uint8_t> payload;        // after the header (session) or the control packet
};

// A datagram as read from the socket: open, check, count and dispatch it.
void HandleReceivedDatagram(CoreThreadContext& context, CoreReceivedDatagram& datagram,
                            std::span<uint8_t> bytes);

// Whether the dispatch takes `command` in `direction`, and in service mode.
bool DispatchTakes(uint8_t command, uint8_t direction, bool service_mode);

// Handlers by protocol. Each gets only datagrams that passed the envelope,
// header and index checks (control packets: ControlPacketCheck).
void HandleControlPacket(CoreThreadContext& context, const CoreReceivedDatagram& datagram);
void HandleSessionCommand(CoreThreadContext& context, const CoreReceivedDatagram& datagram);
void HandleSessionTraffic(CoreThreadContext& context, const CoreReceivedDatagram& datagram);
void HandleSubChannelPacket(CoreThreadContext& context, const CoreReceivedDatagram& datagram);
void HandlePeerRecordPacket(CoreThreadContext& context, const CoreReceivedDatagram& datagram);
