// Handlers the receive threads dispatch to whose protocols (node discovery,
// peer records, Jfile sub-channels) are not part of this build yet: until
// they are, each handler takes the checked datagram and drops it. The
// session handlers have files of their own.
#include "TorvaneCore/core_receive.h"

void HandleControlPacket(CoreThreadContext& /*context*/, const CoreReceivedDatagram& /*datagram*/) {
  // Hellos and answers are dropped: this build has no node discovery.
}

void HandleSubChannelPacket(CoreThreadContext& /*context*/, const CoreReceivedDatagram& /*datagram*/) {
  // Sub-channel packets are dropped: this build has no Jfile transfers.
}

void HandlePeerRecordPacket(CoreThreadContext& /*context*/, const CoreReceivedDatagram& /*datagram*/) {
  // Peer records are dropped: this build has no peer exchange.
}
