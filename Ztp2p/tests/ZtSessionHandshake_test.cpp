// The session handshake, refusals, announcements, close and leave between
// net engines over the simulated link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ForgeryWatch.h"
#include "test_support.h"
#include "zt_sim_link.h"

namespace {

using namespace ztp2p;

using namespace zt_sim;

bool Established(SimNode& n, uint16_t i) { return n.Channel(i).state == kZtStateEstablished; }

bool HasPeer(KX_ZtIpAddr& table, const Endpoint& a) {
  for (uint16_t i = 0; i < KX_ZtIpAddr::kTableSize; ++i) {
    ZtPeerEntry e;
    if (table.EntryAt(i, &e) && e.port == a.port &&
        (uint32_t(e.address[0]) | uint32_t(e.address[1]) << 8 | uint32_t(e.address[2]) << 16 |
         uint32_t(e.address[3]) << 24) == a.Ipv4())
      return true;
  }
  return false;
}

struct Decoded {
  ZtPacketHeader h;
  std::string text;
};

// Handshake datagrams that `from` sent, with their texts.
std::vector<Decoded> HandshakesFrom(const SimNet& net, const Endpoint& from) {
  std::vector<Decoded> out;
  for (const Frame& f : net.sent) {
    if (!f.from.SameEndpoint(from) || f.bytes.size() < kZtHeaderBytes || f.bytes[1] != kZtTypeHandshake)
      continue;
    Decoded d;
    ZtPacketHeader::Decode(f.bytes, &d.h);
    std::vector<uint8_t> payload(f.bytes.begin() + kZtHeaderBytes, f.bytes.end());
    ZtXorWithText(payload);
    d.text.assign(payload.begin(), payload.end());
    out.push_back(d);
  }
  return out;
}

std::vector<uint64_t> SendTimes(const SimNet& net, const Endpoint& from, uint8_t type) {
  std::vector<uint64_t> t;
  for (const Frame& f : net.sent)
    if (f.from.SameEndpoint(from) && f.bytes[1] == type) t.push_back(f.deliverAt);
  return t;
}

TEST(ZtSessionHandshake, UnansweredRequestRepeatsAtGrowingIntervalsUntilTheTimeout) {
  SimNet net;
  SimNode& a = net.AddNode(Node(1), 2, 2, 1);
  net.recordSent = true;
  const Endpoint nobody = Node(9);
  ASSERT_TRUE(a.peers.AddSeed(nobody, -1));
  uint32_t addr;
  uint16_t port, entry;
  ASSERT_TRUE(a.peers.PickPeerIpv4(&addr, &port, &entry, 0));
  a.OpenPortChannel(0, nobody);
  ASSERT_TRUE(net.RunUntil([&] { return bool(a.Channel(0).releaseMark); }, 60'000));
  const std::vector<uint64_t> t = SendTimes(net, a.address, kZtTypeHandshake);
  ASSERT_EQ(t.size(), 11u) << "the default 40 s time-out ends the attempt after eleven sends";
  for (size_t k = 1; k < t.size(); ++k) {
    const uint64_t want = 1000 + 500 * k;
    EXPECT_GE(t[k] - t[k - 1], want) << "repetition " << k << " came early";
    EXPECT_LE(t[k] - t[k - 1], want + kPassIntervalMs) << "repetition " << k << " came late";
  }
  EXPECT_GT(net.now() - t[0], 40'000u);
  EXPECT_EQ(a.peers.CountActive(), 1) << "a time-out must not be reported as a failed connect";
}

TEST(ZtSessionHandshake, ThirteenthSendGivesUpAndTellsThePeerTable) {
  SimNet net;
  SimNode& a = net.AddNode(Node(1), 2, 2, 1);
  a.settings.handshakeTimeout = 100;
  a.Start();
  net.recordSent = true;
  const Endpoint nobody = Node(9);
  ASSERT_TRUE(a.peers.AddSeed(nobody, -1));
  uint32_t addr;
  uint16_t port, entry;
  ASSERT_TRUE(a.peers.PickPeerIpv4(&addr, &port, &entry, 0));
  a.OpenPortChannel(0, nobody);
  ASSERT_TRUE(net.RunUntil([&] { return bool(a.Channel(0).releaseMark); }, 120'000));
  EXPECT_EQ(SendTimes(net, a.address, kZtTypeHandshake).size(), 13u);
  EXPECT_EQ(a.peers.CountActive(), 0) << "the failed peer stayed in the table";
}

TEST(ZtSessionHandshake, ThirdRequesterFindsNoFreeChannel) {
  SimNet net;
  SimNode& b = net.AddNode(Node(2), 1, 1, 1);  // one pasv and one ext channel
  SimNode& a = net.AddNode(Node(1), 2, 2, 1);
  SimNode& c = net.AddNode(Node(3), 2, 2, 1);
  SimNode& d = net.AddNode(Node(4), 2, 2, 1);
  net.recordSent = true;
  a.OpenPortChannel(0, b.address);
  c.OpenPortChannel(0, b.address);
  ASSERT_TRUE(net.RunUntil([&] { return Established(a, 0) && Established(c, 0); }, 10'000));
  d.OpenPortChannel(0, b.address);
  ASSERT_TRUE(net.RunUntil([&] {
    return d.Channel(0).requester.closedMark == kZtHalfClosedByRelease;
  }, 10'000)) << "the refused requester kept its channel";
  EXPECT_EQ(d.CountPosted(0, false), 1u) << "the release of the refused channel was not posted";
  bool full = false;
  for (const Decoded& x : HandshakesFrom(net, b.address))
    if (x.h.flag == kZtHandshakeRefusal && x.text == "ZT2 2 0 0 *full") full = true;
  EXPECT_TRUE(full) << "no \"*full\" refusal was sent";
  EXPECT_EQ(SendTimes(net, d.address, kZtTypeHandshake).size(), 1u)
      << "the refusal did not end the attempt at once";

  // A channel released and reset by the task thread takes sessions again.
  {
    ZtChannel& ch = b.Channel(1);
    KX_LockGuard g(ch.lock);
    ch.releaseMark = 1;
  }
  net.RunFor(2 * kPassIntervalMs);
  {
    ZtChannel& ch = b.Channel(1);
    KX_LockGuard g(ch.lock);
    ASSERT_EQ(ch.requester.closedMark, kZtHalfClosedByRelease);
    ch.Reset();
  }
  d.OpenPortChannel(1, b.address);
  EXPECT_TRUE(net.RunUntil([&] { return Established(d, 1) && Established(b, 1); }, 10'000))
      << "a reset pasv channel was not chosen again";
}

TEST(ZtSessionHandshake, RequestToItselfIsRefusedAsSelf) {
  SimNet net;
  SimNode& a = net.AddNode(Node(1), 2, 2, 1);
  net.recordSent = true;
  a.OpenPortChannel(0, a.address);
  ASSERT_TRUE(net.RunUntil([&] { return a.Channel(0).state == kZtStateIdle && a.Channel(0).releaseMark; },
                           5'000));
  bool self = false;
  for (const Decoded& x : HandshakesFrom(net, a.address))
    if (x.h.flag == kZtHandshakeRefusal && x.text == "ZT2 1 0 0 *self") self = true;
  EXPECT_TRUE(self);
  for (uint16_t i = 0; i < a.count; ++i)
    EXPECT_FALSE(a.Channel(i).kind != kZtChannelPort && a.Channel(i).inUse)
        << "the core accepted a session with itself on channel " << i;
}

// A node whose file or attributes differ from the acceptor's is dropped
// without an answer.
TEST(ZtSessionHandshake, RequestForAnotherFileIsDroppedSilently) {
  struct Case {
    const char* what;
    void (*change)(ZtIdentity&);
  } cases[] = {
      {"file name one byte off", [](ZtIdentity& id) { id.fileName[0] ^= 1; }},
      {"other key", [](ZtIdentity& id) { id.key[3] ^= 1; }},
      {"other size", [](ZtIdentity& id) { id.fileSize += 1; }},
      {"other total hash", [](ZtIdentity& id) { id.totalHash[2] ^= 1; }},
  };
  for (const auto& c : cases) {
    SimNet net;
    SimNode& b = net.AddNode(Node(2), 2, 2, 1);
    SimNode& a = net.AddNode(Node(1), 2, 2, 1);
    c.change(a.settings.identity);
    a.Start();
    net.recordSent = true;
    a.OpenPortChannel(0, b.address);
    net.RunFor(3000);
    EXPECT_TRUE(HandshakesFrom(net, b.address).empty()) << c.what << ": the acceptor answered";
    EXPECT_EQ(b.Channel(2).inUse, 0) << c.what << ": a channel was opened";
  }
  // Size 0 on both sides is still refused.
  SimNet net;
  SimNode& b = net.AddNode(Node(2), 2, 2, 1);
  SimNode& a = net.AddNode(Node(1), 2, 2, 1);
  a.settings.identity.fileSize = b.settings.identity.fileSize = 0;
  a.Start();
  b.Start();
  net.recordSent = true;
  a.OpenPortChannel(0, b.address);
  net.RunFor(3000);
  EXPECT_TRUE(HandshakesFrom(net, b.address).empty()) << "a request of size 0 was answered";
}

// A request whose name proof was made with other attributes than the text
// carries is dropped; the same request with matching attributes is taken.
TEST(ZtSessionHandshake, NameProofMustMatchTheSentAttributes) {
  for (bool tampered : {true, false}) {
    SimNet net;
    SimNode& b = net.AddNode(Node(2), 2, 2, 1);
    net.recordSent = true;
    const Endpoint from = Node(1);
    ZtIdentity id = b.settings.identity;
    id.nodeId[0] = 99;
    ZtSessionRequest r = ZtMakeSessionRequest(id, 1000, 0, 5);
    if (tampered) r.attribute2 = 77;
    const std::string text = ZtFormatSessionRequest(r);
    std::vector<uint8_t> d(kZtHeaderBytes + text.size());
    std::memcpy(d.data() + kZtHeaderBytes, text.data(), text.size());
    std::span<uint8_t> payload(d.data() + kZtHeaderBytes, text.size());
    ZtPacketHeader h;
    h.type = kZtTypeHandshake;
    h.half = 1;
    h.sequence = static_cast<uint16_t>(text.size());
    h.payloadCheck = ZtPayloadChecksum(payload);
    h.flag = kZtHandshakeRequest;
    h.Encode(d.data());
    ZtXorWithText(payload);
    ZtSealDatagram(d, kZtMarkerPort);
    net.Send(from, b.address, d);
    net.RunFor(10);
    EXPECT_EQ(HandshakesFrom(net, b.address).size(), tampered ? 0u : 1u)
        << (tampered ? "a tampered name proof was answered" : "a sound request was not answered");
  }
}

TEST(ZtSessionHandshake, SenderAddressClassMustFitTheMode) {
  struct Case {
    Endpoint from;
    bool localNet;
    bool answered;
  } cases[] = {
      {Endpoint::V4(0x7F000001, 40000), true, false},
      {Endpoint::V4(0x7F000001, 40000), false, false},
      {Endpoint::V4(0x08080808, 40000), true, false},
      {Endpoint::V4(0x0A000001, 40000), false, false},
      {Endpoint::V4(0x08080808, 40000), false, true},
      {Endpoint::V4(0xC0A80005, 40000), true, true},
  };
  for (const auto& c : cases) {
    SimNet net;
    SimNode& b = net.AddNode(Node(2), 2, 2, 1);
    b.settings.localNetMode = c.localNet;
    b.Start();
    SimNode& a = net.AddNode(c.from, 2, 2, 1);
    net.recordSent = true;
    a.OpenPortChannel(0, b.address);
    net.RunFor(500);
    EXPECT_EQ(!HandshakesFrom(net, b.address).empty(), c.answered)
        << "sender " << std::hex << c.from.Ipv4() << (c.localNet ? " local-net" : " public") << " mode";
  }
}

// The first session request that `from` sent.
Frame FirstRequestFrom(const SimNet& net, const Endpoint& from) {
  for (const Frame& f : net.sent)
    if (f.from.SameEndpoint(from) && f.bytes[1] == kZtTypeHandshake && f.bytes[9] == kZtHandshakeRequest) return f;
  return {};
}

// A repetition of the request on a session younger than 30 s is dropped. A
// request that would end an established session as stale (the same counter
// on an older session, or another counter from the peer's address and port)
// asks the session's peer first: one that answers keeps its session, a
// silent one loses it within seconds and the request is taken.
TEST(ZtSessionHandshake, StaleLookingRequestEndsTheSessionOnlyWhenItsPeerIsSilent) {
  struct Case {
    const char* name;
    bool sameCounter;  // else the request names the next counter
    bool peerAlive;
    uint32_t ageMs;    // of the session when the request comes
  };
  for (const Case& c : {Case{"repetition on a young session", true, true, 0},
                        Case{"replay after 30 s, live peer", true, true, 31'000},
                        Case{"replay with another counter, live peer", false, true, 0},
                        Case{"replay after 30 s, peer restarted", true, false, 31'000},
                        Case{"new request of a restarted peer", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    SimNet net;
    SimNode& b = net.AddNode(Node(2), 2, 3, 1);
    SimNode& a = net.AddNode(Node(1), 2, 2, 1);
    net.recordSent = true;
    a.OpenPortChannel(0, b.address);
    ASSERT_TRUE(net.RunUntil([&] { return Established(a, 0) && Established(b, 2); }, 10'000));
    const uint16_t counter = b.Channel(2).sessionCounter;
    // Data moves on the session meanwhile, so that the probe finds the
    // halves' numbers moved on from their start.
    std::vector<uint8_t> data(20'000, 7), got(20'000);
    b.PostJob(2, false, kZtTransferSendMulti, data.data(), static_cast<uint32_t>(data.size()));
    a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), static_cast<uint32_t>(got.size()));
    ASSERT_TRUE(net.RunUntil([&] { return a.Transferred(0, true) == data.size(); }, 10'000));
    net.RunFor(c.ageMs);
    Frame request = FirstRequestFrom(net, a.address);
    ASSERT_FALSE(request.bytes.empty());
    net.sent.clear();
    if (!c.peerAlive && !c.sameCounter) {
      a.OpenPortChannel(0, b.address);  // as the restarted core does, with its next counter
    } else {
      if (!c.peerAlive) {
        KX_LockGuard g(a.Channel(0).lock);
        a.Channel(0).Reset();  // the peer's core started again and knows nothing of the session
      }
      if (!c.sameCounter) {
        // The captured request with the counter field raised by one.
        std::vector<uint8_t> payload(request.bytes.begin() + kZtHeaderBytes, request.bytes.end());
        ZtXorWithText(payload);
        ZtSessionRequest r;
        ASSERT_TRUE(ZtParseSessionRequest(std::string(payload.begin(), payload.end()), &r));
        ++r.sessionCounter;
        request.bytes = ztp2p_test::SessionRequestDatagram(r);
      }
      net.Send(request.from, request.to, request.bytes);
    }
    if (c.peerAlive) {
      net.RunFor(10'000);
      EXPECT_TRUE(Established(b, 2) && !b.Channel(2).releaseMark && b.Channel(2).sessionCounter == counter)
          << "the live session was ended";
      EXPECT_TRUE(Established(a, 0) && !a.Channel(0).releaseMark);
      if (c.ageMs > 0 || !c.sameCounter)
        EXPECT_GE(b.Channel(2).probe.answered, 1u) << "the session was kept without its peer's answer";
      else
        EXPECT_EQ(b.Channel(2).probe.answered, 0u) << "a plain repetition set off a probe";
      EXPECT_TRUE(HandshakesFrom(net, b.address).empty()) << "the replayed request was answered";
      continue;
    }
    const uint64_t from = net.now();
    ASSERT_TRUE(net.RunUntil([&] { return b.Channel(2).state == kZtStateIdle; }, 10'000))
        << "the dead session was kept";
    EXPECT_LE(net.now() - from, 3'200u) << "the dead session outlived the probe";
    // The waiting request was taken: an OK went out on another channel.
    std::vector<Decoded> sent = HandshakesFrom(net, b.address);
    ASSERT_FALSE(sent.empty()) << "the request was not taken";
    EXPECT_EQ(sent.front().h.flag, kZtHandshakeOk);
    if (!c.sameCounter) {
      EXPECT_TRUE(net.RunUntil([&] { return Established(a, 0) && Established(b, 3); }, 10'000))
          << "the restarted peer's new session was not established";
    }
  }
}

TEST(ZtSessionHandshake, SeedTaskShowsAsPeerSeedByte) {
  SimNet net;
  SimNode& b = net.AddNode(Node(2), 2, 2, 1);
  SimNode& a = net.AddNode(Node(1), 2, 2, 1);
  b.settings.identity.seed = true;
  b.Start();
  a.OpenPortChannel(0, b.address);
  ASSERT_TRUE(net.RunUntil([&] { return Established(a, 0) && Established(b, 2); }, 10'000));
  EXPECT_EQ(a.Channel(0).peerSeedByte, 255) << "the requester did not see the seed";
  EXPECT_EQ(b.Channel(2).peerSeedByte, 0);
}

TEST(ZtSessionHandshake, NewSessionIsAnnouncedToTheOtherSessions) {
  SimNet net(3);
  SimNode& b = net.AddNode(Node(2), 2, 3, 1);
  SimNode& a = net.AddNode(Node(1), 2, 2, 1);
  SimNode& c = net.AddNode(Node(3, 41000), 2, 2, 1);
  a.OpenPortChannel(0, b.address);
  ASSERT_TRUE(net.RunUntil([&] { return Established(a, 0); }, 10'000));
  EXPECT_EQ(a.peers.CountActive(), 0);
  c.OpenPortChannel(1, b.address);
  ASSERT_TRUE(net.RunUntil([&] { return Established(c, 1) && a.peers.CountActive() == 1; }, 10'000))
      << "A did not learn of C from B's announcement";
  ZtPeerEntry e;
  ASSERT_TRUE(a.peers.EntryAt(0, &e));
  EXPECT_EQ(e.port, 41000);
  EXPECT_EQ(e.pasvChannel, -1) << "an announced peer is a seed without channel";
  EXPECT_EQ(c.peers.CountActive(), 0) << "the new peer was told about itself";
}

TEST(ZtSessionHandshake, CloseIsAnsweredOnceAndReleasesBothSides) {
  SimNet net;
  SimNode& b = net.AddNode(Node(2), 2, 2, 1);
  SimNode& a = net.AddNode(Node(1), 2, 2, 1);
  a.OpenPortChannel(0, b.address);
  ASSERT_TRUE(net.RunUntil([&] { return Established(a, 0) && Established(b, 2); }, 10'000));
  net.recordSent = true;
  b.posted.clear();
  {
    KX_LockGuard g(a.Channel(0).lock);
    a.Channel(0).releaseMark = 1;
  }
  ASSERT_TRUE(net.RunUntil([&] { return b.Channel(2).state == kZtStateIdle; }, 2'000));
  net.RunFor(500);
  EXPECT_EQ(SendTimes(net, a.address, kZtTypeClose).size(), 1u);
  EXPECT_EQ(SendTimes(net, b.address, kZtTypeClose).size(), 1u) << "the close was not answered once";
  EXPECT_EQ(b.CountPosted(2, false), 1u) << "the release was not posted to the task thread";
  EXPECT_EQ(b.Channel(2).server.closedMark, kZtHalfClosedByRelease);
  EXPECT_TRUE(HasPeer(b.peers, a.address)) << "a close must not forget the peer";
}

TEST(ZtSessionHandshake, LeaveReleasesWithoutAnswerAndForgetsThePeer) {
  SimNet net;
  SimNode& b = net.AddNode(Node(2), 1, 4, 1);
  SimNode& a = net.AddNode(Node(1), 3, 2, 1);
  for (uint8_t x : {3, 4}) {
    SimNode& other = net.AddNode(Node(x), 2, 2, 1);
    other.OpenPortChannel(0, a.address);
  }
  a.OpenPortChannel(0, b.address);
  ASSERT_TRUE(net.RunUntil([&] {
    return Established(a, 0) && Established(a, 3) && Established(a, 4) && Established(b, 1);
  }, 10'000));
  net.recordSent = true;
  a.engine->SendLeaves();
  EXPECT_EQ(SendTimes(net, a.address, kZtTypeLeave).size(), 6u) << "three sessions, two leaves each";
  ASSERT_TRUE(net.RunUntil([&] { return b.Channel(1).state == kZtStateIdle; }, 1'000));
  EXPECT_EQ(SendTimes(net, b.address, kZtTypeClose).size(), 0u) << "a leave was answered";
  EXPECT_FALSE(HasPeer(b.peers, a.address)) << "the departed peer stayed in the table";
}

// A close or leave as the accepting side of a session sends it to channel
// `channel`, quoting `counter`.
std::vector<uint8_t> CloseDatagram(uint8_t type, uint16_t channel, uint16_t counter) {
  std::vector<uint8_t> d(kZtHeaderBytes);
  ZtPacketHeader h;
  h.type = type;
  h.channelIndex = channel;
  h.sessionCounter = counter;
  h.Encode(d.data());
  ZtSealDatagram(d, kZtMarkerAccept);
  return d;
}

TEST(ZtSessionHandshake, ForgedClosesPastAFewLeaveTheSessionToItsTimeOuts) {
  // A sender with B's address and port guesses A's session counter: a few
  // wrong guesses are only dropped, past them no close by datagram is taken
  // (not even one with the right counter) until the refusal runs out.
  for (const int wrong : {ForgeryWatch::kAllowed - 1, ForgeryWatch::kAllowed}) {
    const bool refused = wrong >= ForgeryWatch::kAllowed;
    ztp2p_test::LogCapture log;
    SimNet net;
    SimNode& b = net.AddNode(Node(2), 2, 2, 1);
    SimNode& a = net.AddNode(Node(1), 2, 2, 1);
    a.OpenPortChannel(0, b.address);
    ASSERT_TRUE(net.RunUntil([&] { return Established(a, 0) && Established(b, 2); }, 10'000));
    const uint16_t right = a.Channel(0).sessionCounter;
    for (int k = 0; k < wrong; ++k)
      net.Send(b.address, a.address,
               CloseDatagram(k % 2 ? kZtTypeLeave : kZtTypeClose, 0, static_cast<uint16_t>(right + 1 + k)));
    net.Send(b.address, a.address, CloseDatagram(kZtTypeLeave, 0, right));
    net.Send(b.address, a.address, CloseDatagram(kZtTypeClose, 0, right));
    net.RunFor(500);
    EXPECT_EQ(Established(a, 0), refused) << wrong << " wrong counters";
    EXPECT_EQ(log.Contains("its closes by datagram are refused for 300 s"), refused) << log.Text();
    if (!refused) continue;
    net.RunFor(ForgeryWatch::kRefuseSeconds * 1000);
    net.Send(b.address, a.address, CloseDatagram(kZtTypeClose, 0, right));
    EXPECT_TRUE(net.RunUntil([&] { return a.Channel(0).state == kZtStateIdle; }, 1'000))
        << "the right close was still refused after the refusal ran out";
  }
}

}  // namespace
