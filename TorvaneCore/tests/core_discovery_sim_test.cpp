// Node discovery, the peer table, peer files and peer exchange between
// overlay-core engines on the simulated link: hellos and their answers,
// probing budgets, punched and kept-alive peers, peer files of both forms,
// and peer records relayed along a chain of sessions.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/include/CorePeerAddr.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/tests/core_sim_node.h"
#include "TorvaneCore/tests/peer_line_writer.h"
#include "base/byte_order.h"
#include "tests/rig/library_log_capture.h"

namespace {

using namespace coresim;

constexpr uint16_t kCorePort = 65108;
constexpr const char* kLocalNetwork = "AcceptPeerType=1\n";
// The simulated network: 10.0.0.1 to 10.0.0.254.
constexpr const char* kNetworkRange = "4:0A000001:0:0\n";

uint32_t Ipv4Of(int node) { return NodeAddress(static_cast<uint8_t>(node + 1), false).Ipv4(); }
std::string Ipv4Text(int node) { return "10.0.0." + std::to_string(node + 1); }

class CoreSimDiscoveryConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("core_sim_discovery_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    nodes_.clear();
    std::filesystem::remove_all(dir_);
  }

  // Node i lives at 10.0.0.(i+1):65108.
  void Bring(int count) {
    for (int i = 0; i < count; ++i)
      nodes_.push_back(std::make_unique<SimCoreNode>(net_, NodeAddress(static_cast<uint8_t>(i + 1), false), dir_));
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  bool StartCore(int node, const std::string& program_lines, const SimCoreNode::Files& files = {}) {
    const bool started = nodes_[node]->Start(program_lines, "", files);
    EXPECT_TRUE(started) << "node " << node << " did not start: " << nodes_[node]->core().ErrorText();
    return started;
  }

  CoreEngine& Core(int node) { return nodes_[node]->core(); }
  bool RunUntil(const std::function<bool()>& done, uint64_t ms = kDeadlineMs) { return net_.RunUntil(done, ms); }

  // Used peer entries, read under the peer lock.
  std::vector<CorePeerEntry> Peers(int node) {
    CoreEngine& core = Core(node);
    std::vector<CorePeerEntry> used;
    KX_LockGuard guard(core.RunState().peer_lock);
    if (core.Peers() == nullptr) return used;
    for (int32_t i = 0; i < core.Config().MaxPeerNum; ++i)
      if (core.Peers()[i].used) used.push_back(core.Peers()[i]);
    return used;
  }

  static const CorePeerEntry* FindPeer(const std::vector<CorePeerEntry>& peers, uint32_t address, uint16_t port) {
    for (const CorePeerEntry& entry : peers)
      if (!entry.ipv6 && LoadLe32(entry.address) == address && entry.port == port) return &entry;
    return nullptr;
  }

  bool BroadcastEntryUsed(int node, int index) {
    CoreEngine& core = Core(node);
    KX_LockGuard guard(core.RunState().broadcast_lock);
    return core.BroadcastList()[index].used != 0;
  }

  // Whether a port slot of `node` is given to `peer`.
  bool PortSlotFor(int node, int peer) {
    CoreEngine& core = Core(node);
    for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
      CorePortChannel& slot = core.PortChannels()[i];
      if (!slot.used.load()) continue;
      KX_LockGuard guard(slot.lock);
      if (slot.used && slot.address.Ipv4() == Ipv4Of(peer) && slot.remote_port == kCorePort) return true;
    }
    return false;
  }

  // Whether `node` holds a logged-in session with `peer`, opened by either
  // side.
  bool SessionWith(int node, int peer) {
    CoreEngine& core = Core(node);
    for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
      CorePortChannel& slot = core.PortChannels()[i];
      if (slot.used.load() && slot.state.load() == 2 && slot.address.Ipv4() == Ipv4Of(peer)) return true;
    }
    for (int32_t i = 0; i < core.Config().PasvSlotCount(); ++i) {
      CorePasvChannel& slot = core.PasvChannels()[i];
      if (slot.used.load() && slot.state.load() == 2 && slot.address.Ipv4() == Ipv4Of(peer)) return true;
    }
    return false;
  }

  bool OpenedSessionTo(int node, int peer) {
    CoreEngine& core = Core(node);
    for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
      CorePortChannel& slot = core.PortChannels()[i];
      if (slot.used.load() && slot.state.load() == 2 && slot.address.Ipv4() == Ipv4Of(peer)) return true;
    }
    return false;
  }

  // Plays the host: completes the application login of every logged-in
  // session. The number of sessions with their login complete.
  int CompleteAppLogins(int node) {
    CoreEngine& core = Core(node);
    int done = 0;
    for (uint8_t is_port : {uint8_t{1}, uint8_t{0}}) {
      const int32_t slots = is_port ? core.Config().MaxPortChannel : core.Config().PasvSlotCount();
      for (int32_t i = 0; i < slots; ++i) {
        int32_t remote = 0, id = 0;
        uint16_t check = 0;
        uint8_t in_use = 0;
        if (!core.TryGetChannelPara(i, is_port, &remote, &id, &check, &in_use) || !in_use) continue;
        if (core.IsSessionStillActive(i, is_port, id, check)) {
          ++done;
          continue;
        }
        // The host's login line goes first; its delivery is not awaited.
        static constexpr uint8_t kLoginLine[] = "login";
        core.TrySendLoginMsgWithAck(i, is_port, id, check, kLoginLine, sizeof kLoginLine);
        if (core.TrySetChannelLoginStatusOK(i, is_port, id, check)) ++done;
      }
    }
    return done;
  }

  sim::SimLink net_{7};
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<SimCoreNode>> nodes_;
};

TEST_F(CoreSimDiscoveryConcurrent, NodesOnOneNetworkFindEachOtherByHellosAndClaimPortSlots) {
  constexpr int kNodes = 3;
  Bring(kNodes);
  const std::string list = WriteFile("broadcast.txt", std::string("; the network\n") + kNetworkRange);
  for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(StartCore(i, kLocalNetwork, {"", list, "", ""}));
  for (int i = 0; i < kNodes; ++i) {
    const bool found = RunUntil([&] {
      const std::vector<CorePeerEntry> peers = Peers(i);
      for (int other = 0; other < kNodes; ++other)
        if (other != i && !FindPeer(peers, Ipv4Of(other), kCorePort)) return false;
      return true;
    });
    EXPECT_TRUE(found) << "node " << i << " did not learn every other node from hellos";
    EXPECT_EQ(FindPeer(Peers(i), Ipv4Of(i), kCorePort), nullptr) << "node " << i << " added itself";
    EXPECT_EQ(Peers(i).size(), static_cast<size_t>(kNodes - 1)) << "node " << i << " holds unexpected peers";
    EXPECT_FALSE(BroadcastEntryUsed(i, 0)) << "the probed range still waits";
    for (int other = 0; other < kNodes; ++other) {
      if (other == i) continue;
      EXPECT_TRUE(RunUntil([&] { return PortSlotFor(i, other); })) << "node " << i << " gave no port slot to " << other;
    }
    EXPECT_GT(Core(i).RunState().control_sent.load(), 0u);
    EXPECT_GT(Core(i).RunState().control_received.load(), 0u);
  }
  for (int i = 0; i < kNodes; ++i)
    for (int other = 0; other < kNodes; ++other) {
      if (other == i) continue;
      EXPECT_TRUE(RunUntil([&] { return OpenedSessionTo(i, other); }))
          << "node " << i << " opened no session to node " << other << " on its own";
    }
}

TEST_F(CoreSimDiscoveryConcurrent, ProbingStopsAtItsBudgetAndGoesOnAtTheNextProbeTime) {
  Bring(1);
  // Four ranges of 64770 addresses where no node lives: three reach the
  // budget of 150000, the fourth waits.
  const std::string list = WriteFile("broadcast.txt", "4:0A010001:0:1\n4:0A020001:0:1\n4:0A030001:0:1\n4:0A040001:0:1\n");
  ASSERT_TRUE(StartCore(0, std::string(kLocalNetwork) + "RecheckBroadCastTimeGap=30\n", {"", list, "", ""}));
  ASSERT_TRUE(BroadcastEntryUsed(0, 3) && BroadcastEntryUsed(0, 2)) << "list not loaded";
  ASSERT_TRUE(RunUntil([&] { return !BroadcastEntryUsed(0, 2); })) << "the first pass never probed";
  EXPECT_FALSE(BroadcastEntryUsed(0, 0));
  EXPECT_FALSE(BroadcastEntryUsed(0, 1));
  EXPECT_TRUE(BroadcastEntryUsed(0, 3)) << "the pass went on past its budget";
  net_.Jump(31 * 1000);
  EXPECT_TRUE(RunUntil([&] { return !BroadcastEntryUsed(0, 3); }))
      << "the waiting range was not probed at the next probe time";
}

// Plays a node that speaks hellos by hand to node 0.
class HelloPeer {
 public:
  HelloPeer(SimProbe& probe, uint64_t seed) : probe_(probe), seed_(seed) {}
  void Send(uint8_t sub_code, uint64_t derived) {
    CoreControlPacket packet;
    packet.sub_code = sub_code;
    packet.bytes[0] = 1;
    packet.node_seed = seed_;
    packet.derived = derived;
    uint8_t out[kCoreMinDatagram];
    ASSERT_EQ(BuildControlDatagram(packet, out), static_cast<int>(kCoreMinDatagram));
    probe_.SendTo(NodeAddress(1, false), out);
  }
  uint64_t seed() const { return seed_; }
  static constexpr uint8_t kBytes[4] = {1, 0, 0, 0};

 private:
  SimProbe& probe_;
  uint64_t seed_;
};

// The control packet of a received datagram (sub-code 0 when none).
CoreControlPacket OpenControl(std::vector<uint8_t> datagram) {
  if (datagram.size() != kCoreMinDatagram || EnvelopeOpen(datagram) != kCoreClassControl) return {};
  return DecodeControlPacket(std::span<const uint8_t, kCoreControlPacketSize>(datagram.data() + kCoreEnvelopeSize,
                                                                              kCoreControlPacketSize));
}

TEST_F(CoreSimDiscoveryConcurrent, HellosAreAnsweredAndConfirmsWithTheRightWordAddTheSender) {
  Bring(1);
  ASSERT_TRUE(StartCore(0, kLocalNetwork));
  const uint64_t core_seed = Core(0).RunState().node_seed;
  SimProbe wrong(net_, NodeAddress(2, false, 40001)), right(net_, NodeAddress(2, false, 40002));
  HelloPeer node(right, 0x1111222233334444ULL);

  node.Send(kCoreControlHello, DeriveNodeHello(0, node.seed(), HelloPeer::kBytes));
  CoreControlPacket answer = OpenControl(right.ReceiveSized(kCoreMinDatagram));
  ASSERT_EQ(answer.sub_code, kCoreControlAnswer) << "an unknown node's hello was not answered with 18";
  EXPECT_EQ(answer.node_seed, core_seed);
  EXPECT_EQ(answer.bytes[0], 1);
  EXPECT_EQ(answer.derived, DeriveNodeAnswer(0, core_seed, node.seed(), answer.bytes)) << "answer word";
  EXPECT_TRUE(Peers(0).empty()) << "the receiver of a hello added its sender";

  // A confirm with a wrong word (from one port) adds nothing; the right one
  // (from another, sent after it) adds its sender and opens the NAT path.
  HelloPeer forger(wrong, node.seed());
  forger.Send(kCoreControlConfirm, DeriveNodeAnswer(0, node.seed(), core_seed ^ 1, HelloPeer::kBytes));
  node.Send(kCoreControlConfirm, DeriveNodeAnswer(0, node.seed(), core_seed, HelloPeer::kBytes));
  ASSERT_TRUE(RunUntil([&] { return FindPeer(Peers(0), Ipv4Of(1), right.at().port) != nullptr; }))
      << "a confirm with the right word did not add its sender";
  EXPECT_EQ(FindPeer(Peers(0), Ipv4Of(1), wrong.at().port), nullptr) << "a forged confirm added its sender";
  EXPECT_EQ(right.ReceiveSized(1), std::vector<uint8_t>{'a'}) << "no opening datagram to the new peer";

  // Known now: its hello gets a confirm.
  node.Send(kCoreControlHello, DeriveNodeHello(0, node.seed(), HelloPeer::kBytes));
  CoreControlPacket confirm = OpenControl(right.ReceiveSized(kCoreMinDatagram));
  EXPECT_EQ(confirm.sub_code, kCoreControlConfirm) << "a known node's hello was not confirmed";

  // An answer to the core's own seed makes it confirm and add the sender.
  SimProbe third(net_, NodeAddress(2, false, 40003));
  HelloPeer answerer(third, 0x5555);
  answerer.Send(kCoreControlAnswer, DeriveNodeAnswer(0, answerer.seed(), core_seed, HelloPeer::kBytes));
  std::vector<uint8_t> first = third.Receive();
  std::vector<uint8_t> second = third.Receive();
  CoreControlPacket reply = OpenControl(first.size() == kCoreMinDatagram ? first : second);
  EXPECT_EQ(reply.sub_code, kCoreControlConfirm) << "an answer was not confirmed";
  EXPECT_EQ(reply.derived, DeriveNodeAnswer(0, core_seed, answerer.seed(), reply.bytes));
  EXPECT_NE(FindPeer(Peers(0), Ipv4Of(1), third.at().port), nullptr) << "an answer did not add its sender";
}

TEST_F(CoreSimDiscoveryConcurrent, PrivateModeDropsHellosMadeWithAnotherKey) {
  Bring(1);
  constexpr uint64_t kKey = 0xABCDEF0123456789ULL;
  Core(0).SetPrivateModeAndKey(true, kKey);
  ASSERT_TRUE(StartCore(0, kLocalNetwork));
  SimProbe probe(net_, NodeAddress(2, false, 40001));
  HelloPeer outsider(probe, 0x77), member(probe, 0x88);
  outsider.Send(kCoreControlHello, DeriveNodeHello(0, outsider.seed(), HelloPeer::kBytes));
  outsider.Send(kCoreControlHello, DeriveNodeHello(kKey ^ 1, outsider.seed(), HelloPeer::kBytes));
  member.Send(kCoreControlHello, DeriveNodeHello(kKey, member.seed(), HelloPeer::kBytes));
  CoreControlPacket reply = OpenControl(probe.ReceiveSized(kCoreMinDatagram));
  ASSERT_EQ(reply.sub_code, kCoreControlAnswer) << "a hello with the network key was not answered";
  EXPECT_EQ(reply.derived, DeriveNodeAnswer(kKey, reply.node_seed, member.seed(), reply.bytes))
      << "the first reply does not answer the member's hello: a hello with another key was answered";
}

TEST_F(CoreSimDiscoveryConcurrent, AppendedPeersAreFilteredPunchedAndKeptAlive) {
  Bring(1);
  ASSERT_TRUE(StartCore(0, kLocalNetwork));
  CoreEngine& core = Core(0);
  SimProbe peer(net_, NodeAddress(2, false, 40001));
  const uint32_t address = Ipv4Of(1);
  EXPECT_TRUE(core.AppendIpv4PeerToList(address, peer.at().port, false, 5, 77));
  EXPECT_EQ(peer.Receive(), std::vector<uint8_t>{'a'}) << "no opening datagram to a new peer";
  EXPECT_TRUE(core.AppendIpv4PeerToList(address, peer.at().port, true, 6, 78));
  std::vector<CorePeerEntry> peers = Peers(0);
  ASSERT_EQ(peers.size(), 1u) << "appending a peer twice made two entries";
  EXPECT_EQ(peers[0].type, 6);
  EXPECT_EQ(peers[0].caller_value, 78);
  EXPECT_EQ(peers[0].server, 1);
  EXPECT_FALSE(core.AppendIpv4PeerToList(0x08080808, 53, false, 0, 0)) << "a public address on a local network";

  // Connecting in clears the server flag and keeps the entry, still one
  // the host gave.
  EXPECT_EQ(core.AddPeerByPasvConnectIpv4(address, peer.at().port), 0);
  EXPECT_EQ(Peers(0)[0].server, 0);
  EXPECT_EQ(Peers(0)[0].given, 1) << "connecting in made a given node a stranger";

  const int sent = core.KeepNatBroad(0);
  EXPECT_EQ(sent, 1);
  std::vector<uint8_t> letter = peer.ReceiveSized(1);
  ASSERT_EQ(letter.size(), 1u) << "no keep-alive datagram";
  EXPECT_GE(letter[0], 'A');
  EXPECT_LE(letter[0], 'T');
  EXPECT_EQ(core.KeepNatBroad(1), 0) << "mode 1 visits only odd indices";

  // The entry, marked as a member that kept us out, is freed; another
  // peer's connect takes it again without the mark.
  {
    KX_LockGuard lock(core.RunState().peer_lock);
    core.Peers()[0].refused = 1;
    core.Peers()[0].used = 0;
  }
  EXPECT_EQ(core.AddPeerByPasvConnectIpv4(Ipv4Of(3), 40002), 0);
  ASSERT_EQ(Peers(0).size(), 1u);
  EXPECT_EQ(Peers(0)[0].refused, 0) << "a reused entry kept the previous peer's mark";
  EXPECT_EQ(Peers(0)[0].given, 0) << "a reused entry kept the previous peer's mark";
}

// A table crowded with entries of nodes that answered and then kept us out
// (anyone can answer a connect and then refuse it) lets them go at the next
// pruning; an entry the host gave stays, tried or not.
TEST_F(CoreSimDiscoveryConcurrent, PruningLetsRefusedEntriesOfACrowdedTableGoAndKeepsGivenOnes) {
  Bring(1);
  ASSERT_TRUE(StartCore(0, kLocalNetwork));
  CoreEngine& core = Core(0);
  const int64_t now = nodes_[0]->Seconds();
  {
    KX_LockGuard lock(core.RunState().peer_lock);
    for (int32_t i = 0; i < core.Config().MaxPeerNum; ++i) {
      CorePeerEntry& e = core.Peers()[i];
      e = CorePeerEntry{};
      e.used = 1;
      StoreLe32(e.address, (10u << 24) | (200u << 16) | static_cast<uint32_t>(i));
      e.port = kCorePort;
      e.port_channel_index = -1;
      e.tries = 1;
      e.last_try_time = now;
      e.refused = 1;
    }
    CorePeerEntry& given = core.Peers()[core.Config().MaxPeerNum - 1];
    given.refused = 0;
    given.given = 1;
    given.server = 1;
    given.tries = 9;
  }
  const int32_t full = core.Config().MaxPeerNum;
  ASSERT_TRUE(RunUntil([&] { return static_cast<int32_t>(Peers(0).size()) < full / 2; },
                       static_cast<uint64_t>(core.Config().RecheckPeerStateTimeGap + 5) * 1000))
      << "the crowded table kept its refused entries";
  const std::vector<CorePeerEntry> left = Peers(0);
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const CorePeerEntry& e) { return e.given == 1; }))
      << "the given entry was pruned";
}

TEST_F(CoreSimDiscoveryConcurrent, ServiceModeTakesNoPeersFromConnects) {
  Bring(1);
  Core(0).SetServiceMode(true);
  ASSERT_TRUE(StartCore(0, kLocalNetwork));
  EXPECT_EQ(Core(0).AddPeerByPasvConnectIpv4(Ipv4Of(1), kCorePort), -2);
  EXPECT_TRUE(Peers(0).empty());
}

TEST_F(CoreSimDiscoveryConcurrent, PeerFilesOfBothFormsGivePeersByTheSelector) {
  Bring(1);
  const std::string x1 = WriteFile("peers.x1", EncodePeerLine(Ipv4Text(1) + ":65108:0:0", 99) + "\r\n" +
                                                   EncodePeerLine(Ipv4Text(2) + ":65108:0:1", 98) + "\n" +
                                                   EncodePeerLine(Ipv4Text(3) + ":65108:0:0", 97).substr(0, 40) + "\n");
  const std::string plain = WriteFile(
      "peers.txt", "\n" + Ipv4Text(4) + " 65108 0 0\n" + Ipv4Text(5) + " 65108 0\n" + Ipv4Text(6) + " 65108 0 1\n");
  ASSERT_TRUE(StartCore(0, kLocalNetwork, {x1, "", plain, ""}));
  std::vector<CorePeerEntry> peers = Peers(0);
  EXPECT_EQ(peers.size(), 2u) << "public mode takes unflagged lines only";
  for (int node : {1, 4}) {
    const CorePeerEntry* entry = FindPeer(peers, Ipv4Of(node), kCorePort);
    ASSERT_NE(entry, nullptr) << "the line for " << Ipv4Text(node) << " was not taken";
    EXPECT_EQ(entry->server, 1);
    EXPECT_EQ(entry->type, 1);
    EXPECT_EQ(entry->caller_value, 0);
  }
  nodes_[0]->Stop();

  Core(0).SetPrivateModeAndKey(true, 5);
  ASSERT_TRUE(StartCore(0, kLocalNetwork, {x1, "", plain, ""}));
  peers = Peers(0);
  EXPECT_EQ(peers.size(), 2u) << "private mode takes flagged lines only";
  for (int node : {2, 6}) {
    const CorePeerEntry* entry = FindPeer(peers, Ipv4Of(node), kCorePort);
    ASSERT_NE(entry, nullptr) << "the flagged line for " << Ipv4Text(node) << " was not taken";
    EXPECT_EQ(entry->caller_value, 1);
  }
}

// On an IPv6 LAN of unique-local addresses (public by their class) a
// local-kind node refuses the peers of its peer file; each refused address
// is logged once with the setting that admits it, loopback not at all, and
// a flood of refused addresses costs a few lines.
TEST_F(CoreSimDiscoveryConcurrent, PeersRefusedForTheirAddressClassAreLoggedOnceWithTheSettingThatAdmitsThem) {
  nodes_.push_back(std::make_unique<SimCoreNode>(net_, NodeAddress(1, true), dir_));
  rig::LibraryLogCapture log;
  const std::string plain = WriteFile("peers.txt",
                                      "fd00:77::2 65108 0 0\nfd00:77::2 65108 0 0\nfec0::2 65108 0 0\n::1 65108 0 0\n");
  ASSERT_TRUE(StartCore(0, "AcceptPeerType=1\nNetProtocol=6\n", {"", "", plain, ""}));
  std::vector<CorePeerEntry> peers = Peers(0);
  ASSERT_EQ(peers.size(), 1u) << "only the site-local line passes the local kind";
  EXPECT_EQ(peers[0].address[0], 0xFE);
  const std::vector<std::string> refused = rig::LibraryLogCapture::With("refused");
  ASSERT_EQ(refused.size(), 1u) << "the refused address is logged once, loopback never";
  EXPECT_EQ(refused[0],
            "Warning: peer fd00:77:0:0:0:0:0:2 refused: the network kind is local (AcceptPeerType=1) and its "
            "address is a public one; public (AcceptPeerType=0) admits it");
  uint8_t again[16] = {0xFD, 0x00, 0x00, 0x77};
  again[15] = 2;
  EXPECT_FALSE(Core(0).AppendIpv6PeerToList(again, kCorePort, false, 0, 0));
  EXPECT_EQ(rig::LibraryLogCapture::With("refused").size(), 1u) << "an address was logged twice";
  nodes_[0]->Stop();

  // A public-kind node refuses private addresses; many of them in a minute
  // give at most five lines.
  ASSERT_TRUE(StartCore(0, "AcceptPeerType=0\nNetProtocol=6\n"));
  for (uint8_t last = 1; last <= 8; ++last) {
    uint8_t site_local[16] = {0xFE, 0xC0};
    site_local[15] = last;
    EXPECT_FALSE(Core(0).AppendIpv6PeerToList(site_local, kCorePort, false, 0, 0));
  }
  const std::vector<std::string> public_kind = rig::LibraryLogCapture::With("AcceptPeerType=1) admits it");
  EXPECT_EQ(public_kind.size(), 5u);
  EXPECT_NE(public_kind[0].find("peer fec0:0:0:0:0:0:0:1 refused: the network kind is public (AcceptPeerType=0) and "
                                "its address is a private one"),
            std::string::npos)
      << public_kind[0];
  // A minute later an address that was held back gets its line, which
  // counts the refusals left out.
  RunUntil([] { return false; }, 61'000);
  uint8_t held_back[16] = {0xFE, 0xC0};
  held_back[15] = 8;
  EXPECT_FALSE(Core(0).AppendIpv6PeerToList(held_back, kCorePort, false, 0, 0));
  EXPECT_EQ(rig::LibraryLogCapture::With("peer fec0:0:0:0:0:0:0:8 refused").size(), 1u);
  EXPECT_EQ(rig::LibraryLogCapture::With("(3 more refusals were not logged)").size(), 1u);
}

TEST_F(CoreSimDiscoveryConcurrent, NodeGivenOnlyAPeerFileConnectsToTheListedPeer) {
  Bring(3);
  const std::string x1 = WriteFile("peers.x1", EncodePeerLine(Ipv4Text(1) + ":65108:0:0", 12345) + "\n");
  const std::string plain = WriteFile("peers.txt", Ipv4Text(1) + " 65108 0 0\n");
  ASSERT_TRUE(StartCore(1, kLocalNetwork));
  ASSERT_TRUE(StartCore(0, kLocalNetwork, {x1, "", "", ""}));
  ASSERT_TRUE(StartCore(2, kLocalNetwork, {"", "", plain, ""}));
  EXPECT_TRUE(RunUntil([&] { return OpenedSessionTo(0, 1); }))
      << "the node with the scrambled peer file opened no session to its peer";
  EXPECT_TRUE(RunUntil([&] { return OpenedSessionTo(2, 1); }))
      << "the node with the plain peer file opened no session to its peer";
  EXPECT_TRUE(SessionWith(1, 0));
  EXPECT_TRUE(SessionWith(1, 2));
  const std::vector<CorePeerEntry> peers = Peers(0);
  ASSERT_EQ(peers.size(), 1u);
  // The login made the entry new again: once the session ends it is tried
  // afresh.
  EXPECT_EQ(peers[0].tries, 0) << "the login left the entry's tries";
  EXPECT_EQ(peers[0].given, 1) << "a peer-file node is not kept trying";
  EXPECT_GE(peers[0].port_channel_index, 0) << "the entry does not name its port slot";
}

TEST_F(CoreSimDiscoveryConcurrent, PlainPeerFileStopsAfterFiveHundredPeers) {
  Bring(1);
  std::string lines;
  for (int i = 0; i < 600; ++i) lines += "10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + " 65108 0 0\n";
  const std::string plain = WriteFile("many.txt", lines);
  ASSERT_TRUE(StartCore(0, kLocalNetwork, {"", "", plain, ""}));
  const std::vector<CorePeerEntry> peers = Peers(0);
  EXPECT_EQ(peers.size(), 500u);
  EXPECT_NE(FindPeer(peers, (10u << 24) | (9u << 16) | (2u << 8) | 100u, kCorePort), nullptr) << "line 500 missing";
}

// Four nodes in a full mesh, each given the others in its peer file; the
// address of node 4 is no core, only a probe that announced nodes are
// punched at.
class CoreSimPeerExchangeConcurrent : public CoreSimDiscoveryConcurrent {
 protected:
  static constexpr int kNodes = 4;
  void SetUp() override {
    CoreSimDiscoveryConcurrent::SetUp();
    Bring(kNodes);
    for (int i = 0; i < kNodes; ++i) {
      std::string lines;
      for (int other = 0; other < kNodes; ++other)
        if (other != i) lines += Ipv4Text(other) + " 65108 0 0\n";
      const std::string peers = WriteFile("peers" + std::to_string(i) + ".txt", lines);
      ASSERT_TRUE(StartCore(i, kLocalNetwork, {"", "", peers, ""}));
    }
    ASSERT_TRUE(RunUntil(
        [&] {
          for (int i = 0; i < kNodes; ++i)
            for (int other = 0; other < kNodes; ++other)
              if (other != i && !(OpenedSessionTo(i, other) && SessionWith(i, other))) return false;
          return true;
        },
        kDeadlineMs * 2))
        << "the four nodes did not reach a full mesh of sessions";
    // Every node holds 3 outgoing and 3 incoming sessions.
    for (int i = 0; i < kNodes; ++i)
      ASSERT_TRUE(RunUntil([&] { return CompleteAppLogins(i) == 2 * (kNodes - 1); }))
          << "node " << i << ": the host could not complete the logins";
    announced_ = std::make_unique<SimProbe>(net_, NodeAddress(kNodes + 1, false, 40001));
  }

  bool Knows(int node, uint32_t address, uint16_t port) { return FindPeer(Peers(node), address, port) != nullptr; }

  std::unique_ptr<SimProbe> announced_;
};

TEST_F(CoreSimPeerExchangeConcurrent, PeerRecordTravelsTheChainWithinItsHopLimit) {
  CoreEngine& a = Core(0);
  const uint32_t target = Ipv4Of(kNodes);
  const uint16_t near_port = announced_->at().port;
  const uint16_t far_port = static_cast<uint16_t>(near_port + 1);
  // The filter byte names the last octet of the next node: .2, then .3, .4.
  constexpr uint8_t kFirstFilter = 2;
  // Hops 1: A -> B -> C, and no further.
  EXPECT_EQ(a.TryCorePeerBroadCastIpv4(target, near_port, 9, 1, 0, kFirstFilter, 60, true, 0, -1), 1)
      << "the filter byte should pick exactly the session to node 1";
  // An address outside the network's filter travels but is added nowhere.
  EXPECT_EQ(a.TryCorePeerBroadCastIpv4(0x08080808, 53, 9, 2, 0, kFirstFilter, 60, true, 0, -1), 1);
  // Hops 9 counts as 5 and reaches D.
  EXPECT_EQ(a.TryCorePeerBroadCastIpv4(target, far_port, 4, 9, 0, kFirstFilter, 60, true, 0, -1), 1);
  // The entry is added first and then takes the record's type.
  auto far_type = [&] {
    const std::vector<CorePeerEntry> peers = Peers(3);
    const CorePeerEntry* entry = FindPeer(peers, target, far_port);
    return entry ? entry->type : -1;
  };
  ASSERT_TRUE(RunUntil([&] { return far_type() == 4; }))
      << "the record did not reach the fourth node of the chain with its type";
  EXPECT_FALSE(Knows(3, target, near_port)) << "a record with hops 1 went more than two session steps";
  for (int node : {1, 2}) {
    EXPECT_TRUE(Knows(node, target, near_port)) << "node " << node << " did not add the announced node";
    EXPECT_TRUE(Knows(node, target, far_port)) << "node " << node << " did not add the announced node";
  }
  EXPECT_FALSE(Knows(0, target, far_port)) << "the announcing node added its own announcement";
  for (int node = 0; node < kNodes; ++node)
    EXPECT_FALSE(Knows(node, 0x08080808, 53)) << "node " << node << " added an address outside AcceptPeerType";
  const std::vector<CorePeerEntry> far_peers = Peers(3);
  const CorePeerEntry* entry = FindPeer(far_peers, target, far_port);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->server, 0);
  EXPECT_EQ(announced_->ReceiveSized(1), std::vector<uint8_t>{'a'}) << "the announced node was not punched";
}

TEST_F(CoreSimPeerExchangeConcurrent, NodeIsNotToldOfItselfAndOpensNoSessionToItsOwnEndpoint) {
  CoreEngine& a = Core(0);
  EXPECT_EQ(a.TryCorePeerBroadCastIpv4(Ipv4Of(1), kCorePort, 0, 0, 0, 0xFF, 60, true, 0, -1), kNodes - 2)
      << "a record naming node 1 goes to the other two sessions, not to node 1";
  // Its own endpoint in its peer table, as a record from an older node
  // would put it there: no slot is given to it, and the entry goes.
  ASSERT_TRUE(a.AppendIpv4PeerToList(Ipv4Of(0), kCorePort, false, 0, 0));
  bool own_slot = false;
  EXPECT_TRUE(RunUntil([&] {
    own_slot = own_slot || PortSlotFor(0, 0);
    return !Knows(0, Ipv4Of(0), kCorePort);
  })) << "the entry of the node's own endpoint stayed in its peer table";
  EXPECT_FALSE(own_slot) << "node 0 gave a port slot to its own endpoint";
}

TEST_F(CoreSimPeerExchangeConcurrent, ListsForTheHostShowTheSessions) {
  CoreEngine& a = Core(0);
  uint32_t v4[8] = {};
  uint16_t ports[8] = {};
  const int port_only = a.GetSwapPeerListIpv4(v4, ports, 8, 0, 0xFF, 0, false, false);
  EXPECT_EQ(port_only, kNodes - 1) << "the port sessions of node 0";
  for (int i = 0; i < port_only; ++i) {
    EXPECT_EQ(ports[i], kCorePort);
    EXPECT_EQ(v4[i] & 0xFFFFFF00u, 0x0A000000u);
    EXPECT_NE(v4[i], Ipv4Of(0));
  }
  EXPECT_EQ(a.GetSwapPeerListIpv4(v4, ports, 8, 0, 0xFF, 0, true, false), kNodes - 1)
      << "a node reached both ways must be listed once";
  EXPECT_EQ(a.GetSwapPeerListIpv4(v4, ports, 8, 1, 0xFF, 0, true, true), kNodes - 1) << "the pasv sessions";
  EXPECT_EQ(a.GetSwapPeerListIpv4(v4, ports, 8, 0, 3, 0, true, false), 1) << "filter byte 3 names node 2 alone";
  EXPECT_EQ(v4[0], Ipv4Of(2));
  EXPECT_EQ(a.GetSwapPeerListIpv4(v4, ports, 2, 0, 0xFF, 0, true, false), 2) << "count is a limit";

  CorePeerAddr list[8] = {};
  ASSERT_EQ(a.GetCurrentPeerList(list, 8, true, true, true, false), 1) << "one /24 holds every session";
  EXPECT_EQ(LoadLe32(list[0].bytes), 0x0A000000u);

  uint8_t start[16] = {};
  StoreLe32(start, 0x0A000500u);
  ASSERT_GE(a.AppendBroadCastIp(start, true, 1), 0);
  const int broad = a.GetCurrentPeerListForBroad(list, 8);
  ASSERT_EQ(broad, kNodes) << "three peer entries and the range";
  EXPECT_EQ(LoadLe32(list[kNodes - 1].bytes), 0x0A000500u) << "the range comes after the peers";

  // Two outgoing sessions whose node declared a type.
  int typed = 0;
  for (int32_t i = 0; i < a.Config().MaxPortChannel && typed < 2; ++i) {
    int32_t id = 0;
    AppNodeBasicStruct* block = a.TryGetAppNodeBasicStruct(i, 1, &id);
    if (block == nullptr) continue;
    StoreSharedField<uint8_t>(block->attribute[3], 7);
    ++typed;
  }
  ASSERT_EQ(typed, 2);
  uint16_t service_ports[8] = {};
  EXPECT_EQ(a.ServiceNode(list, service_ports, 8, true), 2);
  EXPECT_EQ(service_ports[1], kCorePort);
  EXPECT_EQ(a.ServiceNode(list, service_ports, 1, true), 1) << "count is a limit";
  EXPECT_EQ(a.ServiceNode(list, service_ports, 8, false), 0) << "no IPv6 sessions";
}

}  // namespace
