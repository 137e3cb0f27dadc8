// Fuzz target: one received ZT2 datagram through the acceptance test and the
// net engine's dispatch, with channels in every session state (a pending
// request, an established session sending and receiving, an accepted one
// waiting for its confirmation). The first input byte chooses the sender
// and whether the harness fixes the datagram's check bytes, so that the
// fuzzer reaches the handlers and the text parsers behind the checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Ztp2p/ZtHandshake.h"
#include "Ztp2p/ZtNetEngine.h"

namespace {

using namespace ztp2p;

constexpr uint16_t kPorts = 2, kPasv = 2, kExt = 1;
constexpr uint16_t kCount = kPorts + kPasv + kExt;
constexpr uint16_t kBoundPort = 40000;
constexpr uint16_t kRemoteCounter = 0x2222;
// A small window keeps each run's channel setup cheap.
constexpr uint16_t kWindowSlots = 6;

class QuietEnv : public ZtNetEnv {
 public:
  uint32_t Tick() override { return tick_ += 7; }
  int64_t Seconds() override { return 1'700'000'000 + tick_ / 1000; }
  int SendTo(const Endpoint&, std::span<const uint8_t> d) override { return static_cast<int>(d.size()); }
  void Yield() override {}
  void PostTask(uint32_t, WPARAM, LPARAM) override {}
  bool IsLocalAddress(const Endpoint&) override { return false; }
  void ReleaseBlockClaim(uint16_t, uint32_t) override {}
  void ReleaseHashLock(uint16_t) override {}

 private:
  uint32_t tick_ = 1000;
};

struct Harness {
  Harness() {
    settings.localNetMode = true;
    settings.windowSlots = kWindowSlots;
    settings.boundPort = kBoundPort;
    settings.wakeKey = 0x1234;
    settings.portCount = kPorts;
    settings.pasvCount = kPasv;
    settings.extCount = kExt;
    settings.identity.fileSize = 1000;
    settings.identity.fileName = "f.bin";
    settings.identity.nodeId[0] = 5;
    peers.CreateTable(true);
  }
  ZtNetSettings settings;
  ZtNetShared shared;
  KX_ZtIpAddr peers;
  QuietEnv env;
};

const Endpoint kPeer = Endpoint::V4(0x0A000002, 41000);

// Puts a channel into a session of the given state. The slot arrays are
// made once and only cleared afterwards, which keeps each run cheap.
void Establish(ZtChannel& ch, uint8_t state) {
  if (!ch.requester.slots || !ch.server.slots) {
    ch.OpenSession(kWindowSlots, 1000, 1'700'000'000);
  } else {
    for (ZtChannelHalf* half : {&ch.requester, &ch.server}) {
      for (uint16_t i = 0; i <= kWindowSlots; ++i) half->slots[i].Free(), half->slots[i].sendCount = 0;
      half->closedMark = kZtHalfOpen;
      half->packetWindow = kZtInitialPacketWindow;
      half->resendTimeout = kZtInitialResendTimeoutMs;
      half->transferKind = kZtTransferNone;
      half->status = kZtHalfDone;
      half->transferred = half->length = 0;
      half->buffer = nullptr;
    }
    ch.handshakeSends = 0;
    ch.sessionStart = 0;
    ch.blockClaim = ch.hashLock = 0;
    ch.established = 0;
  }
  ch.releaseMark = 0;
  ch.sessionCounter = static_cast<uint16_t>(80 + ch.ownIndex);
  ch.peer = kPeer;
  ch.remoteIndex = 1;
  ch.remoteSessionCounter = kRemoteCounter;
  ch.state = state;
  ch.inUse = 1;
  ch.requester.expectedSequence = ch.server.expectedSequence = 1;
  ch.requester.ackSequence = ch.server.ackSequence = ch.ownIndex;
}

// Makes the check bytes right for the datagram as the fuzzer wrote it.
void FixChecks(std::vector<uint8_t>& d, bool payload) {
  if (d.size() < kZtAckBytes) return;
  if (payload && d.size() > kZtHeaderBytes) {
    std::span<uint8_t> p(d.data() + kZtHeaderBytes, d.size() - kZtHeaderBytes);
    d[8] = ZtPayloadChecksum(p);
    if (d[1] == kZtTypeMessage || d[1] == kZtTypeAnnounce) ZtScrambleWithWord(p, kRemoteCounter);
    if (d[1] == kZtTypeHandshake) ZtXorWithText(p);
  }
  ZtSealDatagram(d, d[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t options = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  if (d.size() > kZtMaxDatagramBytes) d.resize(kZtMaxDatagramBytes);
  ZtPacketHeader::Check(d);
  const std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
  ZtSessionRequest request;
  ZtSessionOk ok;
  ZtAnnouncement announcement;
  ZtParseSessionRequest(text, &request);
  ZtParseSessionOk(text, &ok);
  ZtParseAnnouncement(text, &announcement);

  if (options & 1) FixChecks(d, options & 2);
  Endpoint from = kPeer;
  if (options & 4) from = Endpoint::V4(0x7F000001, kBoundPort);
  if (options & 8) from = Endpoint::V4(0x0A000003, 41000);

  static Harness h;
  if (h.peers.CountActive() != 0) h.peers.CreateTable(true);
  static std::unique_ptr<ZtChannel[]> channels = [] {
    auto c = std::make_unique<ZtChannel[]>(kCount);
    for (uint16_t i = 0; i < kCount; ++i) c[i].Init(i, kPorts, kPasv, 4, 77);
    return c;
  }();
  channels[4].inUse = 0;
  channels[4].state = kZtStateIdle;
  channels[4].releaseMark = 0;
  Establish(channels[0], kZtStateRequestPending);
  Establish(channels[1], kZtStateEstablished);
  Establish(channels[2], kZtStateEstablished);
  Establish(channels[3], kZtStateOkSent);
  static std::vector<uint8_t> out(3000, 'x'), in(3001);
  channels[1].requester.transferKind = kZtTransferSendMulti;
  channels[1].requester.UseExternalBuffer(out.data());
  channels[1].requester.length = 3000;
  channels[1].requester.status = kZtHalfPosted;
  channels[2].server.transferKind = (options & 16) ? kZtTransferReceiveSingle : kZtTransferReceiveMulti;
  channels[2].server.UseExternalBuffer(in.data());
  channels[2].server.length = 3000;
  channels[2].server.status = (options & 32) ? kZtHalfPosted : kZtHalfRunning;

  ZtNetEngine engine(h.env, h.settings, h.shared, channels.get(), kCount, h.peers);
  engine.PeriodicPass();
  engine.HandleDatagram(d, from);
  engine.PeriodicPass();
  return 0;
}
