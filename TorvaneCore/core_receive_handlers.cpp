// Handlers the receive threads dispatch to. The protocols behind them (node
// discovery, the session handshake, data and reliable packets, peer records,
// Jfile sub-channels) are not part of this build yet: until they are, each
// handler takes the checked datagram and drops it.
#include "TorvaneCore/core_receive.h"

void HandleControlPacket(CoreThreadContext& /*context*/, const CoreReceivedDatagram& /*datagram*/) {
  // Hellos and answers are dropped: this build has no node discovery.
}

void HandleSessionCommand(CoreThreadContext& /*context*/, const CoreReceivedDatagram& /*datagram*/) {
  // Session commands are dropped: this build has no session protocol.
}

void HandleSessionTraffic(CoreThreadContext& /*context*/, const CoreReceivedDatagram& /*datagram*/) {
  // Data, message and reliable packets are dropped: without the session
  // protocol no session can match them.
}

void HandleSubChannelPacket(CoreThreadContext& /*context*/, const CoreReceivedDatagram& /*datagram*/) {
  // Sub-channel packets are dropped: this build has no Jfile transfers.
}

void HandlePeerRecordPacket(CoreThreadContext& /*context*/, const CoreReceivedDatagram& /*datagram*/) {
  // Peer records are dropped: this build has no peer exchange.
}
