// What the receive threads hand to the handlers of each command code: the
// datagram after its envelope and header checks, and where it came from.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <sys/socket.h>

#include "TorvaneCore/CorePacketInfo.h"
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

// The record handed to the host with a packet of this datagram. Byte 1 tells
// the host which family it came on, so that it answers the sender on the
// same one. `side` is kCorePacketSidePasv or kCorePacketSidePort for a
// session packet (index, remote index, check word and session id of the
// session), kCorePacketSideGlobal for a global message (all of them 0).
CorePacketInfo MakeCorePacketInfo(const CoreReceivedDatagram& datagram, uint8_t side, uint8_t detail,
                                  uint16_t payload_length, int32_t local_index, int32_t session_id);

// The sender of a datagram as 16 address bytes (an IPv4 address in its
// first four, little-endian, the rest 0) and a port, the form of the peer
// table and the session slots.
void SenderAddress(const CoreReceivedDatagram& datagram, uint8_t* address16, uint16_t& port);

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
