// What the engine hands to the handlers of each command code: the datagram
// after its envelope and header checks, where it came from, and the
// receiving thread's loan (CoreReceiver).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "TorvaneCore/include/CorePacketInfo.h"
#include "TorvaneCore/core_wire.h"
#include "base/endpoint.h"

class CoreEngine;
struct CoreReceiver;

struct CoreReceivedDatagram {
  Endpoint from;  // answers go back to it, on the socket of its family
  // The endpoint of this node the sender sent to (the socket's port), when
  // the socket told it.
  std::optional<Endpoint> to;
  const CoreReceiver* receiver = nullptr;
  CoreHeader header;           // session packets only
  std::span<uint8_t> payload;  // after the header (session) or the control packet

  bool Ipv6() const { return from.IsV6(); }
  void NoteState(uint32_t code) const;
  uint32_t LoopWord() const;
};

// The record handed to the host with a packet of this datagram. Byte 1 tells
// the host which family it came on, so that it answers the sender on the
// same one. `side` is kCorePacketSidePasv or kCorePacketSidePort for a
// session packet (index, remote index, check word and session id of the
// session), kCorePacketSideGlobal for a global message (all of them 0).
CorePacketInfo MakeCorePacketInfo(const CoreReceivedDatagram& datagram, uint8_t side, uint8_t detail,
                                  uint16_t payload_length, int32_t local_index, int32_t session_id);

// Whether the dispatch takes `command` in `direction`, and in service mode.
bool DispatchTakes(uint8_t command, uint8_t direction, bool service_mode);

// Handlers by protocol. Each gets only datagrams that passed the envelope,
// header and index checks (control packets: ControlPacketCheck).
void HandleControlPacket(CoreEngine& engine, const CoreReceivedDatagram& datagram);
void HandleSessionCommand(CoreEngine& engine, const CoreReceivedDatagram& datagram);
void HandleSessionTraffic(CoreEngine& engine, const CoreReceivedDatagram& datagram);
void HandleSubChannelPacket(CoreEngine& engine, const CoreReceivedDatagram& datagram);
void HandlePeerRecordPacket(CoreEngine& engine, const CoreReceivedDatagram& datagram);
