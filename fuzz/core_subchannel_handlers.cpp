// Feeds one datagram through the receive threads' checks and the Jfile
// sub-channel handlers (block packets, their acknowledgements, a peer's
// close) against a session on each side and two bound sub-data channels set
// up before every input: one receiving on the pasv session, armed for a unit
// or idle, and one sending on the port session with a packet outstanding.
// An acknowledgement that fits has the sending channel's next packet built
// and "sent"; the environment drops every send and post.
//
// The first input byte picks the sender's family (bit 0), whether it sends
// from the sessions' peer port or another one (bit 1) and whether the
// receiving channel is idle instead of armed (bit 2); the rest is the
// datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TorvaneCore/CoreJfileSubChannel.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreSubDataChannel.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_subchannel.h"
#include "fuzz/core_prepared_peer.h"

namespace fuzz_subchannels {

using namespace fuzz_core;

constexpr int32_t kRemoteIndex = 3;  // the peer's index for both sessions
constexpr uint8_t kLocalSub = 2;
constexpr uint8_t kRemoteSub = 1;
constexpr uint16_t kExpected = 501;  // the receiving channel waits for this packet
constexpr uint16_t kSent = 701;      // the sending channel's outstanding packet
constexpr uint16_t kSentLength = 1400;
constexpr uint16_t kSentWordB = 0x6789;
constexpr uint32_t kUnitLength = 4000;

struct World {
  QuietCoreEnv env;
  CoreEngine engine{env};
  uint8_t unit[2][kUnitLength] = {};

  World() {
    CoreConfig& config = engine.Config();
    ConfigureSmallCore(config);
    config.MaxPasvChannel = 1;
    config.MaxPortChannel = 1;
    config.MaxUploadChannel = 1;
    config.MaxDownloadChannel = 1;
    config.MaxSubDataChannel = 3;
    config.SendTimeout = 20;
    config.ReceiveTimeout = 20;
    engine.AllocChannels();
    engine.SetRunning(true);
  }
};

template <typename Slot>
void LogIn(Slot& slot, bool ipv6, uint16_t check_word) {
  slot.initiator_key = kInitiatorKey;
  slot.acceptor_key = kAcceptorKey;
  SetSenderPeer(slot, ipv6, check_word, kRemoteIndex, kSlotLoggedIn);
}

void Bind(World& w, int32_t index, bool pasv, bool ipv6, uint16_t check_word, int32_t session_id) {
  CoreSubDataChannel& c = w.engine.SubDataChannels()[index];
  c.used = 1;
  c.closed = 0;
  c.pasv = pasv ? 1 : 0;
  c.sending = pasv ? 0 : 1;
  c.owner_slot_index = 0;
  c.remote_index = kRemoteIndex;
  c.local_sub_channel = kLocalSub;
  c.remote_sub_channel = kRemoteSub;
  c.session_id = session_id;
  c.check_word = check_word;
  c.own_key = pasv ? kAcceptorKey : kInitiatorKey;
  c.peer_key = pasv ? kInitiatorKey : kAcceptorKey;
  c.ipv6 = ipv6 ? 1 : 0;
  c.peer_port = kSenderPort;
  std::memset(c.peer_address, 0, 16);
  if (ipv6) std::memcpy(c.peer_address, kSenderIpv6, 16);
  else std::memcpy(c.peer_address, &kSenderIpv4, 4);
  c.notify_slot = index;
  c.unit_buffer = w.unit[index];
  c.unit_length = kUnitLength;
  c.unit_progress = 0;
  c.unit_flag = 0;
  c.retry_counter = 1;
  c.held.present = 0;
  c.last_activity_time = 1'700'000'000;
  c.last_send_tick = 1000;
  CoreJfileSubChannel& slot = w.engine.JfileChannels()[index];
  slot.unit_result = kUnitUnderWay;
  c.unit_result = &slot.unit_result;
}

// The pasv session with a receiving channel waiting for packet kExpected
// (or idle); the port session with a sending channel whose packet kSent is
// outstanding.
void Reset(World& w, bool ipv6, bool receiver_idle) {
  CorePasvChannel& pasv = w.engine.PasvChannels()[0];
  CorePortChannel& port = w.engine.PortChannels()[0];
  LogIn(pasv, ipv6, kPasvCheckWord);
  LogIn(port, ipv6, kPortCheckWord);
  w.engine.PasvChannels()[1].used = 0;
  Bind(w, 0, true, ipv6, kPasvCheckWord, pasv.session_id.load());
  Bind(w, 1, false, ipv6, kPortCheckWord, port.session_id.load());
  CoreSubDataChannel& receiving = w.engine.SubDataChannels()[0];
  receiving.expected_sequence = kExpected;
  if (receiver_idle) {
    receiving.unit_length = 0;
    receiving.retry_counter = 0;
  }
  CoreSubDataChannel& sending = w.engine.SubDataChannels()[1];
  sending.sent_sequence = kSent;
  sending.last_length = kSentLength;
  sending.last_word_b = kSentWordB;
  sending.unit_progress = 0;
  w.engine.SubDataChannels()[2].used = 0;
}

}  // namespace fuzz_subchannels

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_subchannels;
  static World world;
  if (size < 1 || size - 1 > kCoreReceiveBufferSize) return 0;
  const bool ipv6 = (data[0] & 1) != 0;
  Reset(world, ipv6, (data[0] & 4) != 0);
  uint8_t buffer[kCoreReceiveBufferSize];
  std::memcpy(buffer, data + 1, size - 1);
  const Endpoint from = FromSender(ipv6, (data[0] & 2) != 0 ? kStrangerPort : kSenderPort);
  world.engine.HandleDatagram(std::span<uint8_t>(buffer, size - 1), from, CoreReceiver{});
  return 0;
}
