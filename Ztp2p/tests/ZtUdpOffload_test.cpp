// Segmented sends and coalesced receives of the net thread: how a send
// batch is cut into runs, how a coalesced receive is cut back, and that the
// socket environment puts the very same datagrams on the wire with the
// offload on and off.
#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "Ztp2p/ZtNetThread.h"
#include "Ztp2p/ZtUdpOffload.h"
#include "base/OwnedSocket.h"

namespace {

using namespace ztp2p;

struct PlannedRun {
  size_t first, count, segment, bytes;
  bool operator==(const PlannedRun& o) const {
    return first == o.first && count == o.count && segment == o.segment && bytes == o.bytes;
  }
};

std::vector<PlannedRun> Plan(const std::vector<uint16_t>& lengths, const std::vector<int>& peers, bool on) {
  std::vector<ZtSendRun> runs(lengths.size());
  const size_t n = ZtPlanSendRuns(lengths, [&](size_t a, size_t b) { return peers[a] == peers[b]; }, on, runs);
  std::vector<PlannedRun> out;
  for (size_t i = 0; i < n; ++i) out.push_back({runs[i].first, runs[i].count, runs[i].segment, runs[i].bytes});
  return out;
}

TEST(ZtUdpOffloadPlan, RunsAreEqualSizeDatagramsToOnePeerInBatchOrder) {
  struct Case {
    const char* what;
    std::vector<uint16_t> lengths;
    std::vector<int> peers;
    std::vector<PlannedRun> runs;
  } cases[] = {
      {"a window with a short tail", {1412, 1412, 1412, 900}, {1, 1, 1, 1}, {{0, 4, 1412, 5136}}},
      {"a short datagram ends its run", {1412, 900, 1412}, {1, 1, 1}, {{0, 2, 1412, 2312}, {2, 1, 1412, 1412}}},
      {"a longer datagram starts a new run", {8, 8, 1412, 1412}, {1, 1, 1, 1}, {{0, 2, 8, 16}, {2, 2, 1412, 2824}}},
      {"another peer starts a new run", {8, 8, 8, 8}, {1, 1, 2, 1}, {{0, 2, 8, 16}, {2, 1, 8, 8}, {3, 1, 8, 8}}},
      {"an empty datagram joins nothing", {8, 0, 8}, {1, 1, 1}, {{0, 1, 8, 8}, {1, 1, 0, 0}, {2, 1, 8, 8}}},
  };
  for (const Case& c : cases) EXPECT_EQ(Plan(c.lengths, c.peers, true), c.runs) << c.what;
}

TEST(ZtUdpOffloadPlan, RunsKeepToTheKernelsLimitsAndOffMeansOneDatagramEach) {
  // 64 segments at most.
  const std::vector<uint16_t> acks(70, 8);
  const std::vector<PlannedRun> by_count = Plan(acks, std::vector<int>(70, 1), true);
  ASSERT_EQ(by_count.size(), 2u);
  EXPECT_EQ(by_count[0].count, kZtGsoMaxSegments);
  EXPECT_EQ(by_count[1].count, 70 - kZtGsoMaxSegments);
  // No more bytes than one UDP datagram holds: 46 full datagrams fit.
  const std::vector<uint16_t> full(50, 1412);
  const std::vector<PlannedRun> by_bytes = Plan(full, std::vector<int>(50, 1), true);
  ASSERT_EQ(by_bytes.size(), 2u);
  EXPECT_EQ(by_bytes[0].count, kZtGsoMaxBytes / 1412);
  EXPECT_LE(by_bytes[0].bytes, kZtGsoMaxBytes);
  EXPECT_EQ(by_bytes[0].count + by_bytes[1].count, 50u);
  // Off: every datagram alone.
  EXPECT_EQ(Plan({1412, 1412}, {1, 1}, false).size(), 2u);
}

std::vector<size_t> Grouped(const std::vector<int>& peers) {
  std::vector<size_t> order(peers.size());
  ZtGroupByPeer(peers.size(), [&](size_t a, size_t b) { return peers[a] == peers[b]; }, order);
  return order;
}

TEST(ZtUdpOffloadPlan, EachPeersDatagramsAreBroughtTogetherInTheirOwnOrder) {
  struct Case {
    const char* what;
    std::vector<int> peers;
    std::vector<size_t> order;
  } cases[] = {
      {"answers to three peers, interleaved", {1, 2, 1, 3, 2, 1}, {0, 2, 5, 1, 4, 3}},
      {"one peer", {4, 4, 4}, {0, 1, 2}},
      {"every datagram to another peer", {1, 2, 3}, {0, 1, 2}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Grouped(c.peers), c.order) << c.what;
  // As many as the grouping takes, two peers alternating.
  std::vector<int> alternating(kZtGroupMaxDatagrams);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = static_cast<int>(i % 2);
  const std::vector<size_t> order = Grouped(alternating);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i < order.size() / 2 ? 2 * i : 2 * i - order.size() + 1) << i;
  // More than that keeps the batch's order.
  alternating.push_back(0);
  const std::vector<size_t> longer = Grouped(alternating);
  for (size_t i = 0; i < longer.size(); ++i) EXPECT_EQ(longer[i], i) << i;
}

TEST(ZtUdpOffloadSplit, CoalescedReceiveIsCutAtTheSegmentSize) {
  struct Case {
    const char* what;
    size_t total, segment;
    std::vector<size_t> pieces;
  } cases[] = {
      {"a run with a short tail", 3000, 1412, {1412, 1412, 176}},
      {"a run of acknowledgements", 24, 8, {8, 8, 8}},
      {"no segment size: one datagram", 1412, 0, {1412}},
      {"a segment as long as the buffer", 900, 900, {900}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> buffer(c.total);
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i);
    std::vector<size_t> pieces;
    size_t at = 0;
    ZtForEachSegment(std::span<uint8_t>(buffer), c.segment, [&](std::span<uint8_t> d) {
      EXPECT_EQ(d.data(), buffer.data() + at) << c.what << ": a piece out of place";
      at += d.size();
      pieces.push_back(d.size());
    });
    EXPECT_EQ(pieces, c.pieces) << c.what;
  }
}

// A UDP socket bound to 127.0.0.1 on a free port.
OwnedSocket BoundLoopback(uint16_t* port) {
  OwnedSocket s(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s.valid() || bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return OwnedSocket();
  socklen_t len = sizeof(a);
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  timeval wait{5, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  return s;
}

std::vector<std::vector<uint8_t>> ReceiveAll(SOCKET s, size_t count) {
  std::vector<std::vector<uint8_t>> got;
  uint8_t buffer[kZtGroBufferBytes];
  while (got.size() < count) {
    const ssize_t n = recv(s, buffer, sizeof(buffer), 0);
    if (n < 0) break;
    got.emplace_back(buffer, buffer + n);
  }
  return got;
}

class ZtUdpOffloadSocket : public ::testing::TestWithParam<bool> {};

std::vector<uint8_t> Datagram(size_t length, uint32_t n) {
  std::vector<uint8_t> d(length);
  for (size_t i = 0; i < length; ++i) d[i] = static_cast<uint8_t>(n * 131 + i * 7);
  if (length >= 4) std::memcpy(d.data(), &n, sizeof(n));
  return d;
}

// A batch as the engine makes one: a window with a short tail and a run of
// acknowledgements to one peer, datagrams of other sizes to another,
// interleaved; every datagram different from every other. Then a batch
// fuller than the environment holds at once.
TEST_P(ZtUdpOffloadSocket, EveryPeerGetsItsDatagramsWholeAndInOrder) {
  uint16_t port_a = 0, port_b = 0, port_from = 0;
  OwnedSocket a = BoundLoopback(&port_a), b = BoundLoopback(&port_b), from = BoundLoopback(&port_from);
  ASSERT_TRUE(a.valid() && b.valid() && from.valid());
  const ZtOffloadMode mode = ZtProbeUdpOffload(from.get(), GetParam());
  if (GetParam() && !mode.send) GTEST_SKIP() << "this kernel refuses UDP segmentation offload";
  ZtSocketNetEnv env(from.get(), nullptr, mode.send);
  const Endpoint to_a = Endpoint::V4(INADDR_LOOPBACK, port_a), to_b = Endpoint::V4(INADDR_LOOPBACK, port_b);
  struct Send {
    bool toA;
    size_t length;
    int times;
  } plan[] = {{true, 1412, 6}, {true, 700, 1}, {true, 8, 5},  {false, 12, 2}, {false, 1412, 3},
              {true, 8, 2},    {false, 300, 1}, {true, 1412, 2}, {false, 1412, 80}, {false, 77, 1}};
  std::vector<std::vector<uint8_t>> want_a, want_b;
  uint32_t n = 0;
  env.BeginBatch();
  for (const Send& s : plan) {
    for (int k = 0; k < s.times; ++k) {
      const std::vector<uint8_t> d = Datagram(s.length, ++n);
      ASSERT_EQ(env.SendTo(s.toA ? to_a : to_b, d), static_cast<int>(d.size()));
      (s.toA ? want_a : want_b).push_back(d);
    }
  }
  env.Flush();
  EXPECT_EQ(env.Segmenting(), mode.send) << "a send on loopback turned segmenting off";
  EXPECT_EQ(ReceiveAll(a.get(), want_a.size()), want_a) << "the first peer's datagrams differ";
  EXPECT_EQ(ReceiveAll(b.get(), want_b.size()), want_b) << "the second peer's datagrams differ";
}

// A receiving socket that asks for coalesced runs gets each run with its
// segment size, and cutting it there gives back what was sent. A batch that
// has another peer's datagrams between them still sends them as one run.
TEST(ZtUdpOffloadSocketGro, SegmentedRunArrivesCoalescedAndCutsBackIntoTheSameDatagrams) {
  uint16_t port_to = 0, port_from = 0, port_other = 0;
  OwnedSocket to = BoundLoopback(&port_to), from = BoundLoopback(&port_from), other = BoundLoopback(&port_other);
  ASSERT_TRUE(to.valid() && from.valid() && other.valid());
  const ZtOffloadMode send_mode = ZtProbeUdpOffload(from.get(), true);
  const ZtOffloadMode receive_mode = ZtProbeUdpOffload(to.get(), true);
  if (!send_mode.send || !receive_mode.receive) GTEST_SKIP() << "this kernel offers no UDP offloads";
  ZtSocketNetEnv env(from.get(), nullptr, true);
  std::vector<std::vector<uint8_t>> want;
  env.BeginBatch();
  for (uint32_t n = 0; n < 9; ++n) {
    want.push_back(Datagram(n < 8 ? 1412 : 500, n));
    env.SendTo(Endpoint::V4(INADDR_LOOPBACK, port_to), want.back());
    if (n % 3 == 2) env.SendTo(Endpoint::V4(INADDR_LOOPBACK, port_other), Datagram(8, 100 + n));
  }
  env.Flush();
  std::vector<std::vector<uint8_t>> got;
  size_t receives = 0;
  std::vector<uint8_t> buffer(kZtGroBufferBytes);
  while (got.size() < want.size()) {
    iovec v{buffer.data(), buffer.size()};
    union {
      cmsghdr align;
      char bytes[CMSG_SPACE(sizeof(int))];
    } control{};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control.bytes;
    m.msg_controllen = sizeof(control.bytes);
    const ssize_t n = recvmsg(to.get(), &m, 0);
    ASSERT_GT(n, 0) << "fewer datagrams came than were sent";
    int segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&segment, CMSG_DATA(c), sizeof(segment));
    ++receives;
    ZtForEachSegment(std::span<uint8_t>(buffer.data(), static_cast<size_t>(n)), static_cast<size_t>(segment),
                     [&](std::span<uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(receives, 1u) << "the run came apart";
  EXPECT_EQ(ReceiveAll(other.get(), 3).size(), 3u) << "the other peer's datagrams were lost";
}

INSTANTIATE_TEST_SUITE_P(OffloadOnAndOff, ZtUdpOffloadSocket, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
