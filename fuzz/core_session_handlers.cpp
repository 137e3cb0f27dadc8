// Feeds one datagram through the receive threads' checks and the session
// handlers (handshake, keep-alive, close, data, message, reliable packets
// and their acknowledgements, global messages) against a few slots set up
// before every input: logged-in, accepted, connecting and logging-in ones.
// The environment drops every send, so no answer leaves the process.
//
// The first input byte picks the sender's family (bit 0) and whether it
// sends from the slots' peer port or another one (bit 1); the rest is the
// datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/KX_StrStack.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_session.h"
#include "fuzz/core_prepared_peer.h"

namespace fuzz_sessions {

using namespace fuzz_core;

constexpr int32_t kSlots = 3;
constexpr uint16_t kInitiatorSequence = 100;
constexpr uint16_t kAcceptorSequence = 200;

struct World {
  QuietCoreEnv env;
  CoreEngine engine{env};
  CorePasvChannel* pasv = nullptr;
  CorePortChannel* port = nullptr;

  World() {
    CoreConfig& config = engine.Config();
    ConfigureSmallCore(config);
    config.MaxPasvChannel = 2;
    config.MaxPortChannel = kSlots;
    config.MaxSubDataChannel = 2;
    config.AcceptGlobalMsg = 1;
    config.NoopTimeOut = 300;
    config.WaitForSendTimeInMsec = 0;
    engine.AllocChannels();
    pasv = engine.PasvChannels();
    port = engine.PortChannels();
  }
};

template <typename Slot>
void SetPeer(Slot& slot, bool ipv6, uint16_t check_word, int32_t state) {
  slot.reliable_state = kReliableIdle;
  slot.resend_count = 0;
  LoginStartTime(slot) = 0;
  DropReliableCopy(slot);
  SetSenderPeer(slot, ipv6, check_word, 0, state);
}

// Slot 0 of each array is logged in; pasv 1 accepted, port 1 connecting,
// port 2 logging in; pasv 2 is free.
void Reset(World& w, bool ipv6) {
  for (int32_t i = 0; i < kSlots; ++i) w.pasv[i].used = 0;
  SetPeer(w.pasv[0], ipv6, kPasvCheckWord, kSlotLoggedIn);
  SetPeer(w.pasv[1], ipv6, kPasvCheckWord, kPasvAccepted);
  for (int32_t i = 0; i < 2; ++i) {
    CorePasvChannel& s = w.pasv[i];
    s.acceptor_key = kAcceptorKey;
    s.initiator_key = kInitiatorKey;
    s.expected_sequence = kInitiatorSequence;
    s.own_sequence = kAcceptorSequence;
    s.reliable_result = kResultWaiting;
    s.reliable_send_count = 0;
    s.last_activity = 0;
  }
  SetPeer(w.port[0], ipv6, kPortCheckWord, kSlotLoggedIn);
  SetPeer(w.port[1], ipv6, kPortCheckWord, kPortConnecting);
  SetPeer(w.port[2], ipv6, kPortCheckWord, kPortLoggingIn);
  for (int32_t i = 0; i < kSlots; ++i) {
    CorePortChannel& s = w.port[i];
    s.initiator_key = kInitiatorKey;
    s.acceptor_key = kAcceptorKey;
    s.expected_sequence = kAcceptorSequence;
    s.own_sequence = kInitiatorSequence;
    s.step_result = kResultWaiting;
    s.send_count = 0;
    s.last_answer_code = 0;
    s.peer_noop_timeout = 0;
    s.last_keep_alive_answer = 0;
  }
  // A queued reliable packet on port slot 0 waits for its acknowledgement.
  w.port[0].reliable_copy.reset(new uint8_t[4]{1, 2, 3, 4});
  w.port[0].reliable_length = 4;
  w.port[0].copy_owned = 1;
  w.port[0].packet_queued = 1;
  w.port[0].reliable_state = kReliableQueued;
}

}  // namespace fuzz_sessions

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_sessions;
  static World world;
  if (size < 1 || size - 1 > kCoreReceiveBufferSize) return 0;
  const bool ipv6 = (data[0] & 1) != 0;
  Reset(world, ipv6);
  uint8_t buffer[kCoreReceiveBufferSize];
  std::memcpy(buffer, data + 1, size - 1);
  const Endpoint from = FromSender(ipv6, (data[0] & 2) != 0 ? kStrangerPort : kSenderPort);
  world.engine.HandleDatagram(std::span<uint8_t>(buffer, size - 1), from, CoreReceiver{});
  DrainPool(world.engine.Pool());
  return 0;
}
