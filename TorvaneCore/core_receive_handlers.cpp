// Handlers the engine dispatches to whose protocol (Jfile sub-channels) is
// not part of this build yet: until it is, the handler takes the checked
// datagram and drops it. The session, discovery and peer record handlers
// have files of their own.
#include "TorvaneCore/core_receive.h"

void HandleSubChannelPacket(CoreEngine& /*engine*/, const CoreReceivedDatagram& /*datagram*/) {
  // Sub-channel packets are dropped: this build has no Jfile transfers.
}
