// The client's side of the authentication protocol fed the server's side
// at random: a session is opened (hello and its reply) before every input,
// then the input is a series of records, each a control byte, a length byte
// and that many bytes. Control bit 0 "build": the bytes become the plain
// text of a reply datagram for the client's slot whose sequence lies
// (bits 1-2) 0 or 1 below the client's, or is taken from the first bytes;
// bit 3 makes it a header-only acknowledgement or close instead; otherwise
// the bytes are the datagram as it stands. Bits 4-7 move the clock before
// the timers run.
//
// Every datagram the client sends passes the codec's checks, its state is
// one the session knows, and a logged-in client has a session.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "TorvaneP2p/auth/auth_client_protocol.h"
#include "base/auth_packet.h"

namespace {

constexpr uint32_t kSlot = 9;
constexpr uint32_t kSessionKey = 0x5151AAAA;

class CheckingEnvironment : public AuthClientEnvironment {
 public:
  int64_t now = 1'800'000'000;
  uint32_t tick = 77'000;
  std::vector<uint8_t> last;
  int64_t NowSeconds() override { return now; }
  uint32_t Tick() override { return tick; }
  void Send(std::span<const uint8_t> datagram) override {
    AuthPacket packet;
    if (!CheckAuthPacket(datagram, &packet)) std::abort();
    last.assign(datagram.begin(), datagram.end());
  }
  uint32_t ThreadValue() override { return 3; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckingEnvironment env;
  AuthClientProtocol client(env, "alice", "secret");
  client.IdleStep();
  AuthPacket hello_packet;
  if (!CheckAuthPacket(env.last, &hello_packet)) std::abort();
  uint8_t plain[kAuthHelloBytes];
  AuthHello hello;
  if (!hello_packet.OpenPayload(0, hello_packet.header.sequence, plain) || !AuthHello::Decode(plain, &hello)) std::abort();
  uint32_t sequence = hello_packet.header.sequence;
  AuthHelloReply reply;
  reply.nonce = hello.nonce;
  reply.session_key = kSessionKey;
  reply.Encode(plain, hello.client_value);
  uint8_t datagram[kAuthMaxDatagram];
  client.OnDatagram({datagram, BuildAuthPacket(datagram, AuthPacketType::kHelloReply, sequence, kSlot, plain,
                                               hello.client_value, sequence)});
  ++sequence;

  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t control = data[at];
    const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
    const uint8_t* bytes = data + at + 2;
    at += 2 + length;
    if ((control & 1) == 0) {
      client.OnDatagram({bytes, length});
    } else {
      uint32_t seq = sequence - ((control >> 1) & 1);
      if ((control & 4) != 0 && length >= 4) seq = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
      size_t n = 0;
      if ((control & 8) != 0) {
        n = BuildAuthSignal(datagram, (control & 2) != 0 ? AuthPacketType::kClose : AuthPacketType::kAck, seq, kSlot,
                            length > 0 ? bytes[0] : 0);
      } else {
        n = BuildAuthPacket(datagram, AuthPacketType::kData, seq, kSlot, {bytes, length}, hello.client_value, seq);
      }
      client.OnDatagram({datagram, n});
      // The client's own sequence moves with what it sends.
      AuthPacket sent;
      if (CheckAuthPacket(env.last, &sent) && sent.Type() == AuthPacketType::kData) sequence = sent.header.sequence;
    }
    env.now += control >> 4;
    env.tick += static_cast<uint32_t>(control >> 4) * 1000 + 150;
    client.RunTimers();
    if (!client.Active()) client.IdleStep();
    const uint16_t state = client.State();
    if (state != 0 && state != 1 && state != 2 && state != 3 && state != 10) std::abort();
    if (client.Logged() && !client.Active()) std::abort();
    client.AddTraffic(length, control);
  }
  return 0;
}
