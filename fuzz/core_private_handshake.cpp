// Feeds a short run of session datagrams through a core in private mode (a
// network key set): the return-word step, the member checks with masked
// keys, the admission guard (return words, connects that took a slot) with
// its clock moving, a wrong login ending its slot, the initiator's taking of
// a return word and the probe's answers. The environment drops every send.
//
// The input is a run of records of kRecordSize bytes, each one datagram:
//   flags: bit 0 IPv6, bits 1-2 which of four senders, bit 3 the check word
//          (and for answers word B) made right, bit 4 the network word and
//          the masked key made right, bit 5 the datagram goes to a port slot
//   advance: seconds the clock moves before it, times kSecondsPerStep
//   command, version, sub-channel byte, then the little-endian 16-bit check
//   word, sender index, receiver index, words A, B and C.
// The "made right" bits let inputs reach what only a member or a sender that
// receives at its address reaches; without them the fields stay as given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/KX_StrStack.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_wire.h"
#include "base/byte_order.h"
#include "base/wire_constants.h"
#include "fuzz/core_prepared_peer.h"

namespace fuzz_private {

using namespace fuzz_core;

constexpr uint64_t kNetworkKey = 0x0123456789ABCDEFULL;
constexpr int32_t kSlots = 3;
constexpr uint16_t kOwnPort = 65108;
constexpr size_t kRecordSize = 17;
constexpr size_t kMaxRecords = 16;
constexpr int64_t kSecondsPerStep = 37;
constexpr uint16_t kPortSequence = 100;

// The quiet environment with a clock the input moves and one endpoint of
// our own per family, so that the member checks have something to fit.
class PrivateEnv : public QuietCoreEnv {
 public:
  int64_t Seconds() override { return now; }
  std::vector<Endpoint> OwnEndpoints(bool ipv6) override {
    static constexpr uint8_t kOwnIpv6[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    return {ipv6 ? Endpoint::V6(kOwnIpv6, kOwnPort) : Endpoint::V4(0x0A000009, kOwnPort)};
  }
  int64_t now = 1'700'000'000;
};

struct World {
  PrivateEnv env;
  CoreEngine engine{env};

  World() {
    CoreConfig& config = engine.Config();
    ConfigureSmallCore(config);
    config.MaxPasvChannel = kSlots;
    config.MaxPortChannel = kSlots;
    config.MaxSubDataChannel = 2;
    config.NoopTimeOut = 300;
    config.WaitForSendTimeInMsec = 0;
    config.private_mode = 1;
    config.network_key = kNetworkKey;
    engine.AllocChannels();
  }
};

// Every pasv slot free; port slot 0 connecting and port slot 1 logged in,
// both with the first sender.
void Reset(World& w) {
  w.env.now = 1'700'000'000;
  w.engine.Admission().Clear();
  for (int32_t i = 0; i < w.engine.Config().PasvSlotCount(); ++i) {
    CorePasvChannel& s = w.engine.PasvChannels()[i];
    s.used = 0;
    s.abort = 0;
    s.probe.Stop();
  }
  CorePortChannel* port = w.engine.PortChannels();
  for (int32_t i = 0; i < kSlots; ++i) port[i].used = 0;
  SetSenderPeer(port[0], false, kPortCheckWord, 0, kPortConnecting);
  SetSenderPeer(port[1], false, kPortCheckWord, 1, kSlotLoggedIn);
  for (int32_t i = 0; i < 2; ++i) {
    port[i].initiator_key = kInitiatorKey;
    port[i].acceptor_key = kAcceptorKey;
    port[i].own_sequence = kPortSequence;
    port[i].step_result = kResultWaiting;
    port[i].return_words_taken = 0;
    port[i].probe.Stop();
  }
}

Endpoint Sender(uint8_t flags) {
  const bool ipv6 = (flags & 1) != 0;
  const uint8_t which = static_cast<uint8_t>((flags >> 1) & 3);
  Endpoint from = FromSender(ipv6, static_cast<uint16_t>(kSenderPort + (which & 1)));
  from.address[ipv6 ? 15 : 0] = static_cast<uint8_t>(from.address[ipv6 ? 15 : 0] + (which >> 1));
  return from;
}

// A connect made right: the return word as its check word, and the network
// word and masked key a member would send.
void MakeConnectRight(World& w, const Endpoint& from, uint8_t flags, CoreHeader& h) {
  if ((flags & 8) != 0) h.check_word = w.engine.Admission().ReturnWord(from, w.env.now, h.word_c, h.sender_index);
  if ((flags & 16) == 0) return;
  CoreHandshakeFacts f;
  f.check_word = h.check_word;
  f.initiator_key = h.word_a != 0 ? h.word_a : 1;
  f.initiator_sequence = h.word_c;
  f.initiator_index = h.sender_index;
  f.acceptor_at = w.env.OwnEndpoints(from.IsV6()).front();
  const PrivateStepWords words = PrivateStep(kNetworkKey, CoreHandshakeStep::kConnect, f, f.initiator_key);
  h.word_a = words.key_word;
  h.word_b = words.network_word;
}

// A login or keep-alive answer to a pasv slot made right for that slot.
void MakePasvRight(World& w, uint8_t flags, CoreHeader& h) {
  if (h.receiver_index < 0 || h.receiver_index >= w.engine.Config().PasvSlotCount()) return;
  CorePasvChannel& slot = w.engine.PasvChannels()[h.receiver_index];
  if (!slot.used.load()) return;
  if ((flags & 8) != 0) {
    h.check_word = slot.check_word.load();
    h.sender_index = slot.remote_index.load();
    if (h.command == kCoreCmdKeepAliveAnswer)
      h.word_b = KeepAliveProof(kNetworkKey, h.check_word, slot.initiator_key, slot.acceptor_key, slot.probe.fresh);
  }
  if ((flags & 16) != 0 && h.command == kCoreCmdLogin) {
    const PrivateStepWords words =
        PrivateStep(kNetworkKey, CoreHandshakeStep::kLogin, FactsOf(slot, h.receiver_index), slot.initiator_key);
    h.word_a = words.key_word;
    h.word_b = words.network_word;
    h.word_c = words.second_word;
  }
}

// An answer to port slot 0's connect made right: its check word and
// sequence, and for a refusal the return-word mark.
void MakePortRight(World& w, uint8_t flags, CoreHeader& h) {
  if ((flags & 8) == 0) return;
  const CorePortChannel& slot = w.engine.PortChannels()[0];
  h.receiver_index = 0;
  h.check_word = slot.check_word.load();
  h.word_c = kPortSequence;
  if (h.command == kCoreCmdConnectRefused) h.word_b = wire::kCoreReturnWordMark16;
}

CoreHeader ReadHeader(const uint8_t* r) {
  CoreHeader h;
  h.command = r[2];
  h.version = r[3];
  h.sender_sub_channel = r[4] & 0x0f;
  h.receiver_sub_channel = static_cast<uint8_t>(r[4] >> 4);
  h.check_word = LoadLe16(r + 5);
  h.sender_index = LoadLe16(r + 7) % 8;
  h.receiver_index = LoadLe16(r + 9) % 8;
  h.word_a = LoadLe16(r + 11);
  h.word_b = LoadLe16(r + 13);
  h.word_c = LoadLe16(r + 15);
  return h;
}

void Feed(World& w, const uint8_t* r) {
  const uint8_t flags = r[0];
  w.env.now += static_cast<int64_t>(r[1]) * kSecondsPerStep;
  const Endpoint from = Sender(flags);
  CoreHeader h = ReadHeader(r);
  const bool to_port = (flags & 32) != 0;
  h.direction = to_port ? kCoreDirectionToPort : kCoreDirectionToPasv;
  if (to_port)
    MakePortRight(w, flags, h);
  else if (h.command == kCoreCmdConnect)
    MakeConnectRight(w, from, flags, h);
  else
    MakePasvRight(w, flags, h);
  uint8_t datagram[kCoreMaxDatagram];
  const int length = BuildSessionDatagram(h, {}, false, 0, datagram);
  if (length <= 0) return;
  w.engine.HandleDatagram(std::span<uint8_t>(datagram, static_cast<size_t>(length)), from, CoreReceiver{});
}

}  // namespace fuzz_private

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_private;
  static World world;
  if (size < kRecordSize || size > kRecordSize * kMaxRecords) return 0;
  Reset(world);
  for (size_t at = 0; at + kRecordSize <= size; at += kRecordSize) Feed(world, data + at);
  DrainPool(world.engine.Pool());
  return 0;
}
