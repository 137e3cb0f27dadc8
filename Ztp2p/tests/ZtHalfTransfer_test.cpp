// Two net engines over the simulated link: sessions, single messages and
// multi-packet messages under loss, reordering and duplication, and the
// resend, time-out and speed rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "Ztp2p/ZtWaitSpin.h"
#include "zt_sim_link.h"

namespace {

using namespace ztp2p;

using namespace zt_sim;

constexpr uint32_t kBlock = 524288;

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A requester node A (port channel 0) and an accepting node B (pasv channel
// 2) with an established session.
struct Pair {
  explicit Pair(uint32_t seed = 1) : net(seed), a(net.AddNode(Node(1), 2, 2, 1)),
                                     b(net.AddNode(Node(2), 2, 2, 1)) {}
  void Connect() {
    a.OpenPortChannel(0, b.address);
    ASSERT_TRUE(net.RunUntil([&] { return Established(a, 0) && Established(b, 2); }, 60'000))
        << "the session was not established";
  }
  static bool Established(SimNode& n, uint16_t i) {
    return n.Channel(i).state == kZtStateEstablished;
  }
  SimNet net;
  SimNode& a;
  SimNode& b;
};

uint32_t Datagrams(const SimNet& net, uint8_t type, const Endpoint& from) {
  uint32_t n = 0;
  for (const Frame& f : net.sent)
    if (f.from.SameEndpoint(from) && f.bytes.size() > 1 && f.bytes[1] == type) ++n;
  return n;
}

TEST(ZtHalfTransfer, SessionIsEstablishedOnBothSidesWithWorkPosted) {
  Pair p;
  p.Connect();
  ZtChannel& ca = p.a.Channel(0);
  ZtChannel& cb = p.b.Channel(2);
  EXPECT_EQ(ca.remoteIndex, 2);
  EXPECT_EQ(cb.remoteIndex, 0);
  EXPECT_EQ(ca.remoteSessionCounter, cb.sessionCounter);
  EXPECT_EQ(cb.remoteSessionCounter, ca.sessionCounter);
  EXPECT_EQ(ca.requester.ackSequence, 0);
  EXPECT_EQ(ca.requester.expectedSequence, 2);
  EXPECT_EQ(cb.server.ackSequence, 2);
  EXPECT_EQ(cb.server.expectedSequence, 0);
  EXPECT_EQ(ca.requester.packetWindow, 12) << "UDP transfer mode fixes the window";
  EXPECT_EQ(ca.peerNodeId[0], p.b.settings.identity.nodeId[0]);
  EXPECT_EQ(cb.peerNodeId[0], p.a.settings.identity.nodeId[0]);
  for (SimNode* n : {&p.a, &p.b}) {
    const uint16_t i = n == &p.a ? 0 : 2;
    EXPECT_EQ(n->CountPosted(i, true), 1u) << "session start not posted for the requester half";
    EXPECT_EQ(n->CountPosted(i, false), 1u) << "session start not posted for the server half";
  }
  EXPECT_EQ(p.a.shared.portConnections, 1u);
  EXPECT_EQ(p.b.shared.pasvConnections, 1u);
  ZtPeerEntry e;
  ASSERT_TRUE(p.b.peers.EntryAt(0, &e)) << "the acceptor did not add the requester to its table";
  EXPECT_EQ(e.pasvChannel, 2);
  EXPECT_EQ(e.port, p.a.address.port);
}

// One command and its reply per round, both ways, with every datagram
// possibly lost, doubled or overtaken.
TEST(ZtHalfTransfer, SingleMessagesArriveExactlyOnceThroughALossyLink) {
  Pair p(7);
  p.Connect();
  p.net.SetFaults(0.05, 0.05, 5, 40);
  std::vector<uint8_t> out(5000), in(5001), reply(5000), back(5001);
  for (int round = 0; round < 60; ++round) {
    const std::string command = "read " + std::to_string(round) + " 0 80000";
    const std::string answer = std::string(3 + round * 23, 'r') + std::to_string(round);
    std::memcpy(out.data(), command.data(), command.size());
    p.b.PostJob(2, false, kZtTransferReceiveSingle, in.data(), 5000);
    p.a.PostJob(0, true, kZtTransferSendSingle, out.data(), static_cast<uint32_t>(command.size()));
    // A half takes its next job only when the last one is done.
    ASSERT_TRUE(p.net.RunUntil([&] {
      return p.b.HalfStatus(2, false) == kZtHalfDone && p.a.HalfStatus(0, true) == kZtHalfDone;
    }, 120'000)) << "round " << round << ": the command did not arrive";
    ASSERT_EQ(p.b.Transferred(2, false), command.size()) << "round " << round;
    EXPECT_EQ(p.a.Transferred(0, true), command.size()) << "round " << round << ": send reported short";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data())), command) << "round " << round;

    std::memcpy(reply.data(), answer.data(), answer.size());
    p.a.PostJob(0, true, kZtTransferReceiveSingle, back.data(), 5000);
    p.b.PostJob(2, false, kZtTransferSendSingle, reply.data(), static_cast<uint32_t>(answer.size()));
    ASSERT_TRUE(p.net.RunUntil([&] {
      return p.a.HalfStatus(0, true) == kZtHalfDone && p.b.HalfStatus(2, false) == kZtHalfDone;
    }, 120'000)) << "round " << round << ": the reply did not arrive";
    ASSERT_EQ(p.a.Transferred(0, true), answer.size()) << "round " << round;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back.data())), answer) << "round " << round;
    EXPECT_EQ(p.b.Transferred(2, false), answer.size()) << "round " << round << ": send reported short";
  }
  EXPECT_EQ(p.a.Channel(0).requester.ackSequence, 60) << "each command advances the sequence once";
  EXPECT_EQ(p.b.Channel(2).server.expectedSequence, 60);
}

TEST(ZtHalfTransfer, BlocksOf512KBArriveExactlyThroughALossyReorderingLink) {
  for (uint32_t seed : {3u, 4u, 5u}) {
    Pair p(seed);
    p.Connect();
    p.net.SetFaults(0.05, 0.05, 10, 30);
    for (int block = 0; block < 2; ++block) {
      const std::vector<uint8_t> data = RandomBytes(kBlock, seed * 10 + block);
      std::vector<uint8_t> got(kBlock, 0);
      p.a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), kBlock);
      p.b.PostJob(2, false, kZtTransferSendMulti, const_cast<uint8_t*>(data.data()), kBlock);
      ASSERT_TRUE(p.net.RunUntil([&] {
        return p.a.HalfStatus(0, true) == kZtHalfDone && p.b.HalfStatus(2, false) == kZtHalfDone;
      }, 600'000)) << "seed " << seed << " block " << block << " did not complete";
      EXPECT_EQ(p.a.Transferred(0, true), kBlock);
      EXPECT_EQ(p.b.Transferred(2, false), kBlock) << "the sender reported a failure";
      EXPECT_TRUE(got == data) << "seed " << seed << " block " << block << " arrived altered";
    }
    EXPECT_EQ(p.a.shared.receivedBytes, 2 * int64_t{kBlock}) << "a delivery was counted twice";
    EXPECT_EQ(p.b.shared.sentBytes, 2 * int64_t{kBlock});
    EXPECT_GT(p.b.shared.lostPackets, 0) << "5% loss caused no resend";
    EXPECT_FALSE(p.a.Channel(0).releaseMark) << "the session was dropped";
  }
}

// Where wake-ups are slow, each end of a block's transfer tells its task
// thread once that the end is near: within the last 64 KB, before the end
// itself is posted. Where they are fast, nothing extra is posted.
TEST(ZtHalfTransfer, ADataJobNearItsEndIsHintedOnceWhereWakeUpsAreSlow) {
  for (const uint32_t wake_ns : {ZtWaitSpin::kSlowWakeNs, 0u}) {
    Pair p(9);
    p.Connect();
    p.a.shared.wakeNs = wake_ns;
    p.b.shared.wakeNs = wake_ns;
    for (int block = 0; block < 2; ++block) {
      const std::vector<uint8_t> data = RandomBytes(kBlock, 90 + block);
      std::vector<uint8_t> got(kBlock, 0);
      p.a.posted.clear();
      p.b.posted.clear();
      p.a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), kBlock);
      p.b.PostJob(2, false, kZtTransferSendMulti, const_cast<uint8_t*>(data.data()), kBlock);
      ASSERT_TRUE(p.net.RunUntil([&] {
        return p.a.HalfStatus(0, true) == kZtHalfDone && p.b.HalfStatus(2, false) == kZtHalfDone;
      }, 600'000)) << "block " << block << " did not complete";
      ASSERT_TRUE(got == data);
      for (auto [node, channel, requester] : {std::tuple{&p.a, 0, true}, std::tuple{&p.b, 2, false}}) {
        std::vector<size_t> hints, ends;  // positions in the posted messages
        for (size_t i = 0; i < node->posted.size(); ++i) {
          const Posted& m = node->posted[i];
          ASSERT_EQ(m.channel, channel);
          ASSERT_EQ(m.requester, requester);
          (m.message == kZtMsgEndNear ? hints : ends).push_back(i);
        }
        ASSERT_EQ(ends.size(), 1u) << "block " << block << ": the job's end was not posted once";
        if (wake_ns == 0) {
          EXPECT_TRUE(hints.empty()) << "a hint was posted where wake-ups are fast";
          continue;
        }
        ASSERT_EQ(hints.size(), 1u) << "block " << block << ", requester " << requester;
        const Posted& hint = node->posted[hints[0]];
        EXPECT_GE(hint.transferred, kBlock - kZtEndNearBytes) << "hinted too early";
        EXPECT_LT(hint.transferred, kBlock) << "hinted only at the end";
        EXPECT_LT(hints[0], ends[0]) << "hinted after the end";
      }
    }
  }
}

TEST(ZtHalfTransfer, MultiPacketSizesSplitAt1400Bytes) {
  struct Case {
    uint32_t length, datagrams;
  } cases[] = {{1, 1}, {1400, 1}, {1401, 2}, {2800, 2}, {14001, 11}};
  for (const auto& c : cases) {
    Pair p;
    p.Connect();
    p.net.recordSent = true;
    const std::vector<uint8_t> data = RandomBytes(c.length, c.length);
    std::vector<uint8_t> got(c.length);
    p.a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), c.length);
    p.b.PostJob(2, false, kZtTransferSendMulti, const_cast<uint8_t*>(data.data()), c.length);
    ASSERT_TRUE(p.net.RunUntil([&] { return p.b.HalfStatus(2, false) == kZtHalfDone; }, 10'000));
    EXPECT_EQ(Datagrams(p.net, kZtTypeData, p.b.address), c.datagrams) << c.length << " bytes";
    EXPECT_TRUE(got == data);
  }
}

TEST(ZtHalfTransfer, SingleMessageIsCutTo1400Bytes) {
  Pair p;
  p.Connect();
  std::vector<uint8_t> out = RandomBytes(2000, 9), in(5001);
  p.b.PostJob(2, false, kZtTransferReceiveSingle, in.data(), 5000);
  p.a.PostJob(0, true, kZtTransferSendSingle, out.data(), 2000);
  ASSERT_TRUE(p.net.RunUntil([&] { return p.b.HalfStatus(2, false) == kZtHalfDone; }, 10'000));
  EXPECT_EQ(p.b.Transferred(2, false), 1400u);
  EXPECT_EQ(p.a.Transferred(0, true), 1400u);
  EXPECT_EQ(std::memcmp(in.data(), out.data(), 1400), 0);
}

TEST(ZtHalfTransfer, DataBeforeTheReceiveJobIsHeldAndDeliveredInOrder) {
  Pair p;
  p.Connect();
  p.net.SetFaults(0, 0, 1, 20);  // reordered, nothing lost
  p.net.recordSent = true;
  const std::vector<uint8_t> data = RandomBytes(10 * 1400, 2);
  std::vector<uint8_t> got(data.size());
  p.b.PostJob(2, false, kZtTransferSendMulti, const_cast<uint8_t*>(data.data()),
              static_cast<uint32_t>(data.size()));
  p.net.RunFor(50);  // all ten datagrams arrive at A, which has no job yet
  EXPECT_EQ(Datagrams(p.net, kZtTypeAck, p.a.address), 0u) << "data was acknowledged before the job";
  p.a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), static_cast<uint32_t>(got.size()));
  EXPECT_EQ(p.a.HalfStatus(0, true), kZtHalfDone) << "held data was not delivered at the start";
  EXPECT_TRUE(got == data);
  EXPECT_EQ(Datagrams(p.net, kZtTypeAck, p.a.address), 10u) << "one ack per delivered datagram";
  ASSERT_TRUE(p.net.RunUntil([&] { return p.b.HalfStatus(2, false) == kZtHalfDone; }, 10'000));
  EXPECT_EQ(p.b.Transferred(2, false), data.size());
}

// The sender's oldest datagram is never acknowledged: its resends follow the
// due rule from the 700 ms start time-out, and after 19 sends the channel is
// let go at the next pass.
TEST(ZtHalfTransfer, UnansweredSendFollowsResendTimesThenReleases) {
  Pair p;
  p.Connect();
  p.net.SetFaults(1.0, 0, 1, 0);  // nothing gets through any more
  p.net.recordSent = true;
  std::vector<uint8_t> data = RandomBytes(3000, 4);
  p.b.PostJob(2, false, kZtTransferSendMulti, data.data(), 3000);
  const uint16_t first_seq = 2;
  ASSERT_TRUE(p.net.RunUntil([&] { return bool(p.b.Channel(2).releaseMark); }, 120'000))
      << "the channel was never released";
  std::vector<uint64_t> times;
  for (const Frame& f : p.net.sent)
    if (f.from.SameEndpoint(p.b.address) && f.bytes[1] == kZtTypeData &&
        (f.bytes[4] | (f.bytes[5] << 8)) == first_seq)
      times.push_back(f.deliverAt);
  ASSERT_EQ(times.size(), 19u) << "a datagram is sent L + 1 = 19 times";
  for (size_t k = 1; k < times.size(); ++k) {
    const uint32_t count = static_cast<uint32_t>(k);
    uint32_t due = 0;  // the smallest gap that is due
    while (!ZtIsResendDue(due, 700, count, false)) ++due;
    const uint64_t gap = times[k] - times[k - 1];
    EXPECT_GE(gap, due) << "resend " << k << " came early";
    EXPECT_LT(gap, due + kPassIntervalMs + 1) << "resend " << k << " waited more than one pass";
  }
  EXPECT_EQ(p.b.shared.lostPackets, 18) << "each resend counts one lost packet";
}

TEST(ZtHalfTransfer, UnansweredSingleMessageEndsWithNothingSent) {
  Pair p;
  p.Connect();
  p.net.SetFaults(1.0, 0, 1, 0);
  std::vector<uint8_t> out(100, 'x');
  p.a.PostJob(0, true, kZtTransferSendSingle, out.data(), 100);
  ASSERT_TRUE(p.net.RunUntil([&] { return p.a.HalfStatus(0, true) == kZtHalfDone; }, 120'000));
  EXPECT_EQ(p.a.Transferred(0, true), 0u) << "a lost message was reported as sent";
  EXPECT_FALSE(p.a.Channel(0).releaseMark) << "a lost single message must not drop the channel";
}

TEST(ZtHalfTransfer, ReceiveTimeoutsEndTheJobOrTheSession) {
  Pair p;
  p.Connect();
  std::vector<uint8_t> in(5001);
  p.b.PostJob(2, false, kZtTransferReceiveSingle, in.data(), 5000);
  p.net.RunFor((48 + 8) * 1000);
  EXPECT_EQ(p.b.HalfStatus(2, false), kZtHalfRunning) << "gave up before idle + 8 s";
  p.net.RunFor(1500);
  EXPECT_EQ(p.b.HalfStatus(2, false), kZtHalfDone) << "still waiting after idle + 8 s";
  EXPECT_EQ(p.b.Transferred(2, false), 0u);

  std::vector<uint8_t> block(kBlock);
  p.a.PostJob(0, true, kZtTransferReceiveMulti, block.data(), kBlock);
  p.net.RunFor((48 + 12) * 1000);
  EXPECT_FALSE(p.a.Channel(0).releaseMark) << "released before idle + 12 s";
  p.net.RunFor(1500);
  EXPECT_TRUE(p.a.Channel(0).releaseMark || p.a.Channel(0).state == kZtStateIdle)
      << "a stalled block receive kept the session";
}

TEST(ZtHalfTransfer, DuplicateOfDeliveredDataIsAcknowledgedNotDeliveredTwice) {
  Pair p;
  p.Connect();
  p.net.recordSent = true;
  const std::vector<uint8_t> data = RandomBytes(2800, 5);
  std::vector<uint8_t> got(5600, 0);
  p.a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), 5600);  // waits for more than is sent
  p.b.PostJob(2, false, kZtTransferSendMulti, const_cast<uint8_t*>(data.data()), 2800);
  ASSERT_TRUE(p.net.RunUntil([&] { return p.b.HalfStatus(2, false) == kZtHalfDone; }, 10'000));
  Frame first;
  for (const Frame& f : p.net.sent)
    if (f.from.SameEndpoint(p.b.address) && f.bytes[1] == kZtTypeData) {
      first = f;
      break;
    }
  const uint32_t acks = Datagrams(p.net, kZtTypeAck, p.a.address);
  p.net.Send(first.from, first.to, first.bytes);
  p.net.RunFor(5);
  EXPECT_EQ(Datagrams(p.net, kZtTypeAck, p.a.address), acks + 1) << "an old datagram was not re-acked";
  EXPECT_EQ(p.a.Transferred(0, true), 2800u) << "a duplicate was delivered again";
  EXPECT_EQ(p.a.shared.receivedBytes, 2800);
}

TEST(ZtHalfTransfer, CumulativeAckFreesEveryEarlierSlot) {
  Pair p;
  p.Connect();
  p.net.SetFaults(1.0, 0, 1, 0);  // let B's datagrams pile up unacknowledged
  std::vector<uint8_t> data = RandomBytes(8 * 1400, 8);
  p.b.PostJob(2, false, kZtTransferSendMulti, data.data(), 8 * 1400);
  ZtChannel& ch = p.b.Channel(2);
  ASSERT_EQ(ZtCountSentSlots(ch.server.slots.get(), 18), 8);
  // An ack for the sixth datagram (sequence 2 + 5) frees the first six.
  uint8_t ack[kZtHeaderBytes];
  ZtPacketHeader h;
  h.type = kZtTypeAck;
  h.half = 1;  // A's requester half acknowledges B's server half
  h.sequence = 7;
  h.channelIndex = 2;
  h.Encode(ack);
  ZtSealDatagram(std::span<uint8_t>(ack, kZtAckBytes), kZtMarkerPort);
  p.b.engine->HandleDatagram(std::span<uint8_t>(ack, kZtAckBytes), p.a.address);
  EXPECT_EQ(ZtCountSentSlots(ch.server.slots.get(), 18), 2) << "the cumulative ack freed the wrong slots";
  EXPECT_EQ(ch.server.ackSequence, 8);
}

TEST(ZtHalfTransfer, SendLimitHoldsTheAverageRate) {
  for (int32_t limit : {65535, 65536 * 2}) {
    Pair p;
    p.Connect();
    p.b.shared.sendLimit = limit;
    std::vector<uint8_t> data = RandomBytes(kBlock, 6), got(kBlock);
    const uint64_t start = p.net.now();
    p.a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), kBlock);
    p.b.PostJob(2, false, kZtTransferSendMulti, data.data(), kBlock);
    ASSERT_TRUE(p.net.RunUntil([&] { return p.b.HalfStatus(2, false) == kZtHalfDone; }, 120'000));
    const uint64_t elapsed = p.net.now() - start;
    EXPECT_TRUE(got == data);
    if (limit == 65535) {
      EXPECT_LT(elapsed, 2000u) << "a limit below 65536 must mean no limit";
    } else {
      // 512 KB at 128 KB/s takes about four seconds; one window may run ahead.
      EXPECT_GE(elapsed, 3800u) << "the send limit was not applied";
      EXPECT_LE(elapsed, 4600u) << "the limited send stalled";
    }
  }
}

TEST(ZtHalfTransfer, CountersSkipExcludedSessionsOnlyForTheCaller) {
  for (bool excluded : {false, true}) {
    Pair p;
    p.b.isLocal = [](const Endpoint&) { return true; };  // A runs on B's machine
    p.b.shared.sameAddressExclusion = excluded ? 1 : 0;
    int64_t caller[2] = {0, 0};
    p.b.shared.callerReceived = &caller[0];
    p.b.shared.callerSent = &caller[1];
    p.Connect();
    EXPECT_EQ(p.b.Channel(2).exclusion, 1);
    std::vector<uint8_t> data = RandomBytes(5000, 1), got(5000);
    p.a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), 5000);
    p.b.PostJob(2, false, kZtTransferSendMulti, data.data(), 5000);
    ASSERT_TRUE(p.net.RunUntil([&] { return p.b.HalfStatus(2, false) == kZtHalfDone; }, 10'000));
    EXPECT_EQ(p.b.shared.sentBytes, 5000);
    EXPECT_EQ(caller[1], excluded ? 0 : 5000) << (excluded ? "excluded" : "counted") << " session";
  }
}

}  // namespace
