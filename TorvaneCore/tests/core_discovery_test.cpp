// Node discovery, the peer table and peer files through real cores, each in
// a host of the test rig.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePeerAddr.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_wire.h"
#include "TorvaneCore/tests/peer_line_writer.h"
#include "base/JQUpnp.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 15s;
constexpr uint16_t kCorePort = 65108;

// A UDP socket inside a host of the rig.
class RawSocket {
 public:
  ~RawSocket() {
    if (fd_ != INVALID_SOCKET) ::close(fd_);
  }
  bool Open(rig::NetRig& rig, int host, uint16_t port) {
    rig.RunIn(host, [&] {
      fd_ = CreateSocketV4(false);
      if (fd_ != INVALID_SOCKET && !BindSocketV4(fd_, port)) {
        ::close(fd_);
        fd_ = INVALID_SOCKET;
      }
    });
    uint32_t address = 0;
    GetSockNameV4(fd_, &address, &port_);
    return fd_ != INVALID_SOCKET;
  }
  uint16_t port() const { return port_; }
  bool SendTo(uint32_t address, uint16_t port, const uint8_t* bytes, size_t length) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    return sendto(fd_, bytes, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(length);
  }
  // The next datagram within the deadline; empty when none came.
  std::vector<uint8_t> Receive(std::chrono::milliseconds deadline = kDeadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) return {};
    uint8_t buffer[2048];
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    return got < 0 ? std::vector<uint8_t>{} : std::vector<uint8_t>(buffer, buffer + got);
  }
  // Skips datagrams until one of `size` bytes comes.
  std::vector<uint8_t> ReceiveSized(size_t size) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
      std::vector<uint8_t> got = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (got.size() == size) return got;
    }
    return {};
  }

 private:
  SOCKET fd_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

class CoreDiscoveryConcurrent : public ::testing::Test {
 protected:
  void Bring(int hosts) {
    TV_SKIP_UNLESS_RIG_AVAILABLE();
    JQUpnp::SetDiscoveryAllowed(false);
    rig::RigOptions options;
    options.hosts = hosts;
    std::string why;
    rig_ = rig::NetRig::Create(options, &why);
    ASSERT_TRUE(rig_ != nullptr) << "the test rig did not come up: " << why;
    dir_ = std::filesystem::temp_directory_path() /
           ("core_discovery_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    for (int i = 0; i < hosts; ++i) cores_.push_back(std::make_unique<KXNcNetCore>());
  }

  void TearDown() override {
    for (size_t i = 0; i < cores_.size(); ++i)
      if (rig_) rig_->RunIn(static_cast<int>(i), [&] { cores_[i]->Stop(); });
    cores_.clear();
    TestClock::Reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  struct Files {
    std::string peer, broadcast, peer2, broadcast2;
  };

  bool StartCore(int host, const std::string& ini_lines, const Files& files = {}) {
    const std::string ini = WriteFile("core" + std::to_string(host) + ".ini", "[Torvane_p2p_program]\n" + ini_lines);
    auto c = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    bool started = false;
    char error[kCoreStartErrorSize] = {};
    rig_->RunIn(host, [&] {
      started = cores_[host]->Start(ini.c_str(), c(files.peer), c(files.broadcast), c(files.peer2),
                                    c(files.broadcast2), error);
    });
    EXPECT_TRUE(started) << "core " << host << " did not start: " << error << " " << cores_[host]->ErrorText();
    return started;
  }

  // Used peer entries (address, port), read under the peer lock.
  std::vector<CorePeerEntry> Peers(int host) {
    KXNcNetCore& core = *cores_[host];
    std::vector<CorePeerEntry> used;
    KX_LockGuard guard(core.RunState().peer_lock);
    if (core.Peers() == nullptr) return used;
    for (int32_t i = 0; i < core.Config().MaxPeerNum; ++i)
      if (core.Peers()[i].used) used.push_back(core.Peers()[i]);
    return used;
  }

  const CorePeerEntry* FindPeer(const std::vector<CorePeerEntry>& peers, uint32_t address, uint16_t port) {
    for (const CorePeerEntry& entry : peers)
      if (!entry.ipv6 && LoadLe32(entry.address) == address && entry.port == port) return &entry;
    return nullptr;
  }

  bool BroadcastEntryUsed(int host, int index) {
    KXNcNetCore& core = *cores_[host];
    KX_LockGuard guard(core.RunState().broadcast_lock);
    return core.BroadcastList()[index].used != 0;
  }

  // Whether a port slot of `host` is given to the core at `peer_host`.
  bool PortSlotFor(int host, int peer_host) {
    KXNcNetCore& core = *cores_[host];
    for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
      CorePortChannel& slot = core.PortChannels()[i];
      if (!slot.used.load()) continue;
      KX_LockGuard guard(slot.lock);
      if (slot.used && slot.address.Ipv4() == rig::NetRig::Ipv4(peer_host) && slot.remote_port == kCorePort)
        return true;
    }
    return false;
  }

  // Whether `host` holds a logged-in session with the core at `peer_host`,
  // opened by either side.
  bool SessionWith(int host, int peer_host) {
    KXNcNetCore& core = *cores_[host];
    const uint32_t peer = rig::NetRig::Ipv4(peer_host);
    for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
      CorePortChannel& slot = core.PortChannels()[i];
      if (slot.used.load() && slot.state.load() == 2 && slot.address.Ipv4() == peer) return true;
    }
    for (int32_t i = 0; i < core.Config().PasvSlotCount(); ++i) {
      CorePasvChannel& slot = core.PasvChannels()[i];
      if (slot.used.load() && slot.state.load() == 2 && slot.address.Ipv4() == peer) return true;
    }
    return false;
  }

  bool OpenedSessionTo(int host, int peer_host) {
    KXNcNetCore& core = *cores_[host];
    for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
      CorePortChannel& slot = core.PortChannels()[i];
      if (slot.used.load() && slot.state.load() == 2 && slot.address.Ipv4() == rig::NetRig::Ipv4(peer_host))
        return true;
    }
    return false;
  }

  // Plays the host: completes the application login of every logged-in
  // session. The number of sessions with their login complete.
  int CompleteAppLogins(int host) {
    KXNcNetCore& core = *cores_[host];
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

  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<KXNcNetCore>> cores_;
};

constexpr const char* kLocalNetwork = "AcceptPeerType=1\n";
// The rig's bridge: 10.0.0.1 to 10.0.0.254.
constexpr const char* kBridgeRange = "4:0A000001:0:0\n";

TEST_F(CoreDiscoveryConcurrent, NodesOnOneBridgeFindEachOtherByHellosAndClaimPortSlots) {
  constexpr int kNodes = 3;
  Bring(kNodes);
  if (IsSkipped()) return;
  const std::string list = WriteFile("broadcast.txt", std::string("; the bridge\n") + kBridgeRange);
  for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(StartCore(i, kLocalNetwork, Files{"", list, "", ""}));
  for (int i = 0; i < kNodes; ++i) {
    const bool found = rig::WaitUntil(
        [&] {
          const std::vector<CorePeerEntry> peers = Peers(i);
          for (int other = 0; other < kNodes; ++other)
            if (other != i && !FindPeer(peers, rig::NetRig::Ipv4(other), kCorePort)) return false;
          return true;
        },
        kDeadline);
    EXPECT_TRUE(found) << "node " << i << " did not learn every other node from hellos";
    EXPECT_EQ(FindPeer(Peers(i), rig::NetRig::Ipv4(i), kCorePort), nullptr) << "node " << i << " added itself";
    EXPECT_EQ(Peers(i).size(), static_cast<size_t>(kNodes - 1)) << "node " << i << " holds unexpected peers";
    EXPECT_FALSE(BroadcastEntryUsed(i, 0)) << "the probed range still waits";
    for (int other = 0; other < kNodes; ++other) {
      if (other == i) continue;
      EXPECT_TRUE(rig::WaitUntil([&] { return PortSlotFor(i, other); }, kDeadline))
          << "node " << i << " gave no port slot to node " << other;
    }
    EXPECT_GT(cores_[i]->RunState().control_sent.load(), 0u);
    EXPECT_GT(cores_[i]->RunState().control_received.load(), 0u);
  }
  for (int i = 0; i < kNodes; ++i) {
    for (int other = 0; other < kNodes; ++other) {
      if (other == i) continue;
      EXPECT_TRUE(rig::WaitUntil([&] { return OpenedSessionTo(i, other); }, kDeadline))
          << "node " << i << " opened no session to node " << other << " on its own";
    }
  }
}

TEST_F(CoreDiscoveryConcurrent, ProbingStopsAtItsBudgetAndGoesOnAtTheNextProbeTime) {
  Bring(1);
  if (IsSkipped()) return;
  // Four ranges of 64770 addresses outside the bridge (their sends fail at
  // once): three reach the budget of 150000, the fourth waits.
  const std::string list = WriteFile("broadcast.txt", "4:0A010001:0:1\n4:0A020001:0:1\n4:0A030001:0:1\n4:0A040001:0:1\n");
  ASSERT_TRUE(StartCore(0, std::string(kLocalNetwork) + "RecheckBroadCastTimeGap=30\n", Files{"", list, "", ""}));
  ASSERT_TRUE(BroadcastEntryUsed(0, 3) || !BroadcastEntryUsed(0, 2)) << "list not loaded";
  ASSERT_TRUE(rig::WaitUntil([&] { return !BroadcastEntryUsed(0, 2); }, kDeadline)) << "the first pass never probed";
  EXPECT_FALSE(BroadcastEntryUsed(0, 0));
  EXPECT_FALSE(BroadcastEntryUsed(0, 1));
  EXPECT_TRUE(BroadcastEntryUsed(0, 3)) << "the pass went on past its budget";
  TestClock::Advance(31 * 1000);
  EXPECT_TRUE(rig::WaitUntil([&] { return !BroadcastEntryUsed(0, 3); }, kDeadline))
      << "the waiting range was not probed at the next probe time";
}

// Plays a node on host 1 that speaks hellos by hand to the core on host 0.
class HelloPeer {
 public:
  HelloPeer(RawSocket& socket, uint64_t seed) : socket_(socket), seed_(seed) {}
  void Send(uint8_t sub_code, uint64_t derived) {
    CoreControlPacket packet;
    packet.sub_code = sub_code;
    packet.bytes[0] = 1;
    packet.node_seed = seed_;
    packet.derived = derived;
    uint8_t out[kCoreMinDatagram];
    ASSERT_EQ(BuildControlDatagram(packet, out), static_cast<int>(kCoreMinDatagram));
    ASSERT_TRUE(socket_.SendTo(rig::NetRig::Ipv4(0), kCorePort, out, sizeof out));
  }
  uint64_t seed() const { return seed_; }
  const uint8_t* bytes() const { return kBytes; }
  static constexpr uint8_t kBytes[4] = {1, 0, 0, 0};

 private:
  RawSocket& socket_;
  uint64_t seed_;
};

// The control packet of a received datagram (sub-code 0 when none).
CoreControlPacket OpenControl(std::vector<uint8_t> datagram) {
  if (datagram.size() != kCoreMinDatagram || EnvelopeOpen(datagram) != kCoreClassControl) return {};
  return DecodeControlPacket(std::span<const uint8_t, kCoreControlPacketSize>(datagram.data() + kCoreEnvelopeSize,
                                                                              kCoreControlPacketSize));
}

TEST_F(CoreDiscoveryConcurrent, HellosAreAnsweredAndConfirmsWithTheRightWordAddTheSender) {
  Bring(2);
  if (IsSkipped()) return;
  ASSERT_TRUE(StartCore(0, kLocalNetwork));
  const uint64_t core_seed = cores_[0]->RunState().node_seed;
  RawSocket wrong, right;
  ASSERT_TRUE(wrong.Open(*rig_, 1, 0));
  ASSERT_TRUE(right.Open(*rig_, 1, 0));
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
  ASSERT_TRUE(rig::WaitUntil([&] { return FindPeer(Peers(0), rig::NetRig::Ipv4(1), right.port()) != nullptr; },
                             kDeadline))
      << "a confirm with the right word did not add its sender";
  EXPECT_EQ(FindPeer(Peers(0), rig::NetRig::Ipv4(1), wrong.port()), nullptr) << "a forged confirm added its sender";
  EXPECT_EQ(right.ReceiveSized(1), std::vector<uint8_t>{'a'}) << "no opening datagram to the new peer";

  // Known now: its hello gets a confirm.
  node.Send(kCoreControlHello, DeriveNodeHello(0, node.seed(), HelloPeer::kBytes));
  CoreControlPacket confirm = OpenControl(right.ReceiveSized(kCoreMinDatagram));
  EXPECT_EQ(confirm.sub_code, kCoreControlConfirm) << "a known node's hello was not confirmed";

  // An answer to the core's own seed makes it confirm and add the sender.
  RawSocket third;
  ASSERT_TRUE(third.Open(*rig_, 1, 0));
  HelloPeer answerer(third, 0x5555);
  answerer.Send(kCoreControlAnswer, DeriveNodeAnswer(0, answerer.seed(), core_seed, HelloPeer::kBytes));
  std::vector<uint8_t> first = third.Receive();
  std::vector<uint8_t> second = third.Receive();
  CoreControlPacket reply = OpenControl(first.size() == kCoreMinDatagram ? first : second);
  EXPECT_EQ(reply.sub_code, kCoreControlConfirm) << "an answer was not confirmed";
  EXPECT_EQ(reply.derived, DeriveNodeAnswer(0, core_seed, answerer.seed(), reply.bytes));
  EXPECT_NE(FindPeer(Peers(0), rig::NetRig::Ipv4(1), third.port()), nullptr) << "an answer did not add its sender";
}

TEST_F(CoreDiscoveryConcurrent, PrivateModeDropsHellosMadeWithAnotherKey) {
  Bring(2);
  if (IsSkipped()) return;
  constexpr uint64_t kKey = 0xABCDEF0123456789ULL;
  cores_[0]->SetPrivateModeAndKey(true, kKey);
  ASSERT_TRUE(StartCore(0, kLocalNetwork));
  RawSocket socket;
  ASSERT_TRUE(socket.Open(*rig_, 1, 0));
  HelloPeer outsider(socket, 0x77), member(socket, 0x88);
  outsider.Send(kCoreControlHello, DeriveNodeHello(0, outsider.seed(), HelloPeer::kBytes));
  outsider.Send(kCoreControlHello, DeriveNodeHello(kKey ^ 1, outsider.seed(), HelloPeer::kBytes));
  member.Send(kCoreControlHello, DeriveNodeHello(kKey, member.seed(), HelloPeer::kBytes));
  CoreControlPacket reply = OpenControl(socket.ReceiveSized(kCoreMinDatagram));
  ASSERT_EQ(reply.sub_code, kCoreControlAnswer) << "a hello with the network key was not answered";
  EXPECT_EQ(reply.derived, DeriveNodeAnswer(kKey, reply.node_seed, member.seed(), reply.bytes))
      << "the first reply does not answer the member's hello: a hello with another key was answered";
}

TEST_F(CoreDiscoveryConcurrent, AppendedPeersAreFilteredPunchedAndKeptAlive) {
  Bring(2);
  if (IsSkipped()) return;
  ASSERT_TRUE(StartCore(0, kLocalNetwork));
  KXNcNetCore& core = *cores_[0];
  RawSocket peer;
  ASSERT_TRUE(peer.Open(*rig_, 1, 0));
  const uint32_t address = rig::NetRig::Ipv4(1);
  EXPECT_TRUE(core.AppendIpv4PeerToList(address, peer.port(), false, 5, 77));
  EXPECT_EQ(peer.Receive(), std::vector<uint8_t>{'a'}) << "no opening datagram to a new peer";
  EXPECT_TRUE(core.AppendIpv4PeerToList(address, peer.port(), true, 6, 78));
  std::vector<CorePeerEntry> peers = Peers(0);
  ASSERT_EQ(peers.size(), 1u) << "appending a peer twice made two entries";
  EXPECT_EQ(peers[0].type, 6);
  EXPECT_EQ(peers[0].caller_value, 78);
  EXPECT_EQ(peers[0].server, 1);
  EXPECT_FALSE(core.AppendIpv4PeerToList(0x08080808, 53, false, 0, 0)) << "a public address on a local network";

  // Connecting in clears the server flag and keeps the entry.
  EXPECT_EQ(core.AddPeerByPasvConnectIpv4(address, peer.port()), 0);
  EXPECT_EQ(Peers(0)[0].server, 0);

  const int sent = core.KeepNatBroad(0);
  EXPECT_EQ(sent, 1);
  std::vector<uint8_t> letter = peer.ReceiveSized(1);
  ASSERT_EQ(letter.size(), 1u) << "no keep-alive datagram";
  EXPECT_GE(letter[0], 'A');
  EXPECT_LE(letter[0], 'T');
  EXPECT_EQ(core.KeepNatBroad(1), 0) << "mode 1 visits only odd indices";
}

TEST_F(CoreDiscoveryConcurrent, ServiceModeTakesNoPeersFromConnects) {
  Bring(1);
  if (IsSkipped()) return;
  cores_[0]->SetServiceMode(true);
  ASSERT_TRUE(StartCore(0, kLocalNetwork));
  EXPECT_EQ(cores_[0]->AddPeerByPasvConnectIpv4(rig::NetRig::Ipv4(1), kCorePort), -2);
  EXPECT_TRUE(Peers(0).empty());
}

TEST_F(CoreDiscoveryConcurrent, PeerFilesOfBothFormsGivePeersByTheSelector) {
  Bring(1);
  if (IsSkipped()) return;
  auto ip = [](int host) { return rig::NetRig::Ipv4Text(host); };
  const std::string x1 = WriteFile("peers.x1", EncodePeerLine(ip(1) + ":65108:0:0", 99) + "\r\n" +
                                                   EncodePeerLine(ip(2) + ":65108:0:1", 98) + "\n" +
                                                   EncodePeerLine(ip(3) + ":65108:0:0", 97).substr(0, 40) + "\n");
  const std::string plain =
      WriteFile("peers.txt", "\n" + ip(4) + " 65108 0 0\n" + ip(5) + " 65108 0\n" + ip(6) + " 65108 0 1\n");
  ASSERT_TRUE(StartCore(0, kLocalNetwork, Files{x1, "", plain, ""}));
  std::vector<CorePeerEntry> peers = Peers(0);
  EXPECT_EQ(peers.size(), 2u) << "public mode takes unflagged lines only";
  for (int host : {1, 4}) {
    const CorePeerEntry* entry = FindPeer(peers, rig::NetRig::Ipv4(host), kCorePort);
    ASSERT_NE(entry, nullptr) << "the line for " << ip(host) << " was not taken";
    EXPECT_EQ(entry->server, 1);
    EXPECT_EQ(entry->type, 1);
    EXPECT_EQ(entry->caller_value, 0);
  }
  rig_->RunIn(0, [&] { cores_[0]->Stop(); });

  cores_[0]->SetPrivateModeAndKey(true, 5);
  ASSERT_TRUE(StartCore(0, kLocalNetwork, Files{x1, "", plain, ""}));
  peers = Peers(0);
  EXPECT_EQ(peers.size(), 2u) << "private mode takes flagged lines only";
  for (int host : {2, 6}) {
    const CorePeerEntry* entry = FindPeer(peers, rig::NetRig::Ipv4(host), kCorePort);
    ASSERT_NE(entry, nullptr) << "the flagged line for " << ip(host) << " was not taken";
    EXPECT_EQ(entry->caller_value, 1);
  }
}

TEST_F(CoreDiscoveryConcurrent, NodeGivenOnlyAPeerFileConnectsToTheListedPeer) {
  Bring(3);
  if (IsSkipped()) return;
  const std::string x1 = WriteFile("peers.x1", EncodePeerLine(rig::NetRig::Ipv4Text(1) + ":65108:0:0", 12345) + "\n");
  const std::string plain = WriteFile("peers.txt", rig::NetRig::Ipv4Text(1) + " 65108 0 0\n");
  ASSERT_TRUE(StartCore(1, kLocalNetwork));
  ASSERT_TRUE(StartCore(0, kLocalNetwork, Files{x1, "", "", ""}));
  ASSERT_TRUE(StartCore(2, kLocalNetwork, Files{"", "", plain, ""}));
  EXPECT_TRUE(rig::WaitUntil([&] { return OpenedSessionTo(0, 1); }, kDeadline))
      << "the node with the scrambled peer file opened no session to its peer";
  EXPECT_TRUE(rig::WaitUntil([&] { return OpenedSessionTo(2, 1); }, kDeadline))
      << "the node with the plain peer file opened no session to its peer";
  EXPECT_TRUE(SessionWith(1, 0));
  EXPECT_TRUE(SessionWith(1, 2));
  const std::vector<CorePeerEntry> peers = Peers(0);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].tries, 1) << "the connect was not counted as a try";
  EXPECT_GE(peers[0].port_channel_index, 0) << "the entry does not name its port slot";
}

TEST_F(CoreDiscoveryConcurrent, PlainPeerFileStopsAfterFiveHundredPeers) {
  Bring(1);
  if (IsSkipped()) return;
  std::string lines;
  for (int i = 0; i < 600; ++i) lines += "10.9." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + " 65108 0 0\n";
  const std::string plain = WriteFile("many.txt", lines);
  ASSERT_TRUE(StartCore(0, kLocalNetwork, Files{"", "", plain, ""}));
  const std::vector<CorePeerEntry> peers = Peers(0);
  EXPECT_EQ(peers.size(), 500u);
  EXPECT_NE(FindPeer(peers, (10u << 24) | (9u << 16) | (2u << 8) | 100u, kCorePort), nullptr) << "line 500 missing";
}

// Four nodes in a full mesh, each given the others in its peer file (the
// kernel's neighbour table is shared by every namespace of the machine, and
// probing whole ranges from several tests at once could fill it); host 4 is
// no core, only a socket that announced nodes are punched at.
class PeerExchangeConcurrent : public CoreDiscoveryConcurrent {
 protected:
  static constexpr int kNodes = 4;
  void SetUp() override {
    Bring(kNodes + 1);
    if (IsSkipped() || HasFatalFailure()) return;
    cores_.pop_back();  // host 4 runs no core
    for (int i = 0; i < kNodes; ++i) {
      std::string lines;
      for (int other = 0; other < kNodes; ++other)
        if (other != i) lines += rig::NetRig::Ipv4Text(other) + " 65108 0 0\n";
      const std::string peers = WriteFile("peers" + std::to_string(i) + ".txt", lines);
      ASSERT_TRUE(StartCore(i, kLocalNetwork, Files{"", "", peers, ""}));
    }
    ASSERT_TRUE(rig::WaitUntil(
        [&] {
          for (int i = 0; i < kNodes; ++i)
            for (int other = 0; other < kNodes; ++other)
              if (other != i && !(OpenedSessionTo(i, other) && SessionWith(i, other))) return false;
          return true;
        },
        kDeadline * 2))
        << "the four nodes did not reach a full mesh of sessions";
    // Every node holds 3 outgoing and 3 incoming sessions.
    for (int i = 0; i < kNodes; ++i)
      ASSERT_TRUE(rig::WaitUntil([&] { return CompleteAppLogins(i) == 2 * (kNodes - 1); }, kDeadline))
          << "node " << i << ": the host could not complete the logins";
    ASSERT_TRUE(announced_.Open(*rig_, kNodes, 0));
  }

  bool Knows(int host, uint32_t address, uint16_t port) { return FindPeer(Peers(host), address, port) != nullptr; }

  RawSocket announced_;
};

TEST_F(PeerExchangeConcurrent, PeerRecordTravelsTheChainWithinItsHopLimit) {
  if (IsSkipped()) return;
  KXNcNetCore& a = *cores_[0];
  const uint32_t target = rig::NetRig::Ipv4(kNodes);
  const uint16_t near_port = announced_.port();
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
  ASSERT_TRUE(rig::WaitUntil([&] { return far_type() == 4; }, kDeadline))
      << "the record did not reach the fourth node of the chain with its type";
  EXPECT_FALSE(Knows(3, target, near_port)) << "a record with hops 1 went more than two session steps";
  for (int host : {1, 2}) {
    EXPECT_TRUE(Knows(host, target, near_port)) << "node " << host << " did not add the announced node";
    EXPECT_TRUE(Knows(host, target, far_port)) << "node " << host << " did not add the announced node";
  }
  EXPECT_FALSE(Knows(0, target, far_port)) << "the announcing node added its own announcement";
  for (int host = 0; host < kNodes; ++host)
    EXPECT_FALSE(Knows(host, 0x08080808, 53)) << "node " << host << " added an address outside AcceptPeerType";
  const std::vector<CorePeerEntry> far_peers = Peers(3);
  const CorePeerEntry* entry = FindPeer(far_peers, target, far_port);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->server, 0);
  EXPECT_EQ(announced_.ReceiveSized(1), std::vector<uint8_t>{'a'}) << "the announced node was not punched";
}

TEST_F(PeerExchangeConcurrent, ListsForTheHostShowTheSessions) {
  if (IsSkipped()) return;
  KXNcNetCore& a = *cores_[0];
  uint32_t v4[8] = {};
  uint16_t ports[8] = {};
  const int port_only = a.GetSwapPeerListIpv4(v4, ports, 8, 0, 0xFF, 0, false, false);
  EXPECT_EQ(port_only, kNodes - 1) << "the port sessions of node 0";
  for (int i = 0; i < port_only; ++i) {
    EXPECT_EQ(ports[i], kCorePort);
    EXPECT_EQ(v4[i] & 0xFFFFFF00u, 0x0A000000u);
    EXPECT_NE(v4[i], rig::NetRig::Ipv4(0));
  }
  EXPECT_EQ(a.GetSwapPeerListIpv4(v4, ports, 8, 0, 0xFF, 0, true, false), kNodes - 1)
      << "a node reached both ways must be listed once";
  EXPECT_EQ(a.GetSwapPeerListIpv4(v4, ports, 8, 1, 0xFF, 0, true, true), kNodes - 1) << "the pasv sessions";
  EXPECT_EQ(a.GetSwapPeerListIpv4(v4, ports, 8, 0, 3, 0, true, false), 1) << "filter byte 3 names node 2 alone";
  EXPECT_EQ(v4[0], rig::NetRig::Ipv4(2));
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
