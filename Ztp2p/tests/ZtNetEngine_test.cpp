// Acceptance and dispatch of single datagrams by the net engine: wake-ups
// and session datagrams that name the wrong channel kind, counter or sender.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zt_sim_link.h"

namespace {

using namespace ztp2p;

using namespace zt_sim;

struct Established {
  Established() : b(net.AddNode(Node(2), 2, 2, 1)), a(net.AddNode(Node(1), 2, 2, 1)) {
    a.OpenPortChannel(0, b.address);
    net.RunUntil([&] { return a.Channel(0).state == 4 && b.Channel(2).state == 4; }, 10'000);
  }
  SimNet net;
  SimNode& b;
  SimNode& a;
};

TEST(ZtNetEngineDispatch, WakeUpIsTakenOnlyFromTheCoresOwnSocketWithItsKey) {
  struct Case {
    const char* what;
    uint16_t keyDelta;
    uint32_t fromAddress;
    int16_t portDelta;
    size_t length;
    uint16_t channel;
    bool starts;
  } cases[] = {
      {"own wake-up", 0, 0x7F000001, 0, 12, 0, true},
      {"wrong key", 1, 0x7F000001, 0, 12, 0, false},
      {"other loopback port", 0, 0x7F000001, 1, 12, 0, false},
      {"from the network", 0, 0x0A000002, 0, 12, 0, false},
      {"13 bytes", 0, 0x7F000001, 0, 13, 0, false},
      {"channel beyond the array", 0, 0x7F000001, 0, 12, 5, false},
  };
  for (const auto& c : cases) {
    Established e;
    std::vector<uint8_t> out(100, 'q');
    {
      ZtChannel& ch = e.a.Channel(0);
      KX_LockGuard g(ch.lock);
      ch.requester.transferKind = kZtTransferSendSingle;
      ch.requester.UseExternalBuffer(out.data());
      ch.requester.length = 100;
      ch.requester.status = kZtHalfPosted;
    }
    std::vector<uint8_t> d(c.length, 0);
    ZtBuildWakeDatagram(d.data(), static_cast<uint16_t>(e.a.settings.wakeKey + c.keyDelta),
                        c.channel, 1, 0);
    if (c.length != kZtHeaderBytes) ZtSealDatagram(d, kZtMarkerWake);
    e.a.engine->HandleDatagram(
        d, Endpoint::V4(c.fromAddress, static_cast<uint16_t>(e.a.settings.boundPort + c.portDelta)));
    EXPECT_EQ(e.a.HalfStatus(0, true) != kZtHalfPosted, c.starts) << c.what;
  }
}

TEST(ZtNetEngineDispatch, SessionDatagramMustFitChannelKindCounterAndSender) {
  struct Case {
    const char* what;
    uint8_t marker;
    uint16_t counterDelta;
    uint32_t fromAddress;
    bool delivered;
    uint8_t checkDelta = 0;  // a payload that fails its check
  } cases[] = {
      {"sound datagram", kZtMarkerAccept, 0, 0x0A000002, true},
      {"0xA3 to a port channel", kZtMarkerPort, 0, 0x0A000002, false},
      {"wrong session counter", kZtMarkerAccept, 1, 0x0A000002, false},
      {"other sender", kZtMarkerAccept, 0, 0x0A000003, false},
      {"payload failing its check", kZtMarkerAccept, 0, 0x0A000002, false, 1},
  };
  for (const auto& c : cases) {
    Established e;
    std::vector<uint8_t> got(100, 0);
    e.a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), 100);
    ZtChannel& ch = e.a.Channel(0);
    std::vector<uint8_t> d(kZtHeaderBytes + 100, 'z');
    ZtPacketHeader h;
    h.type = kZtTypeData;
    h.half = 0;  // from B's server half to A's requester half
    h.sequence = ch.requester.expectedSequence;
    h.channelIndex = 0;
    const uint8_t check = ZtPayloadChecksum(std::span<const uint8_t>(d).subspan(kZtHeaderBytes));
    h.payloadCheck = static_cast<uint8_t>(check + c.checkDelta);
    h.sessionCounter = static_cast<uint16_t>(ch.sessionCounter + c.counterDelta);
    h.Encode(d.data());
    ZtSealDatagram(d, c.marker);
    e.a.engine->HandleDatagram(d, Endpoint::V4(c.fromAddress, e.b.address.port));
    EXPECT_EQ(e.a.Transferred(0, true), c.delivered ? 100u : 0u) << c.what;
    if (c.checkDelta == 0) continue;
    // The same datagram sent again whole is taken as if the bad one never came.
    h.payloadCheck = check;
    h.Encode(d.data());
    ZtSealDatagram(d, c.marker);
    e.a.engine->HandleDatagram(d, Endpoint::V4(c.fromAddress, e.b.address.port));
    EXPECT_EQ(e.a.Transferred(0, true), 100u) << c.what;
    EXPECT_EQ(got, std::vector<uint8_t>(100, 'z')) << c.what;
  }
}

TEST(ZtNetEngineDispatch, ResendLimitFollowsTheSetting) {
  struct Case {
    int32_t setting;
    uint32_t limit;
  } cases[] = {{40, 18}, {28, 18}, {17, 12}, {0, 12}, {120, 18}, {300, 12}, {-9, 12}};
  for (const auto& c : cases) EXPECT_EQ(ZtResendLimit(c.setting), c.limit) << c.setting;
}

}  // namespace
