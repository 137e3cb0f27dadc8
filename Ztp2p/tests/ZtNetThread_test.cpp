// Net threads with real UDP sockets in the hosts of the test rig (transfer
// cores refuse loopback peers, so two of them only meet across namespaces).
// The test plays the task thread: it opens port channels, posts jobs and
// sends the wake-up datagrams from the core's own socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Ztp2p/ZtNetThread.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"
#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace ztp2p;

using namespace std::chrono_literals;
constexpr auto kDeadline = 30s;
constexpr uint16_t kPort = 47000;

// A thread with a message queue that stands in for a task thread and keeps
// what it was sent.
class Inbox {
 public:
  Inbox() {
    thread_ = std::thread([this] {
      EnsureMessageQueue();
      id_ = GetCurrentThreadId();
      MSG m;
      while (GetMessage(&m)) {
        std::lock_guard<std::mutex> g(mutex_);
        messages_.push_back(m);
      }
    });
    while (id_ == 0) std::this_thread::yield();
  }
  ~Inbox() {
    PostThreadMessage(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  uint32_t id() const { return id_; }
  size_t Count(uint32_t message, WPARAM w, LPARAM l) {
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (const MSG& m : messages_) n += (m.message == message && m.wParam == w && m.lParam == l);
    return n;
  }

 private:
  std::thread thread_;
  std::atomic<uint32_t> id_{0};
  std::mutex mutex_;
  std::vector<MSG> messages_;
};

// One core's network side running in a rig host.
class LoopPeer {
 public:
  LoopPeer(rig::NetRig& r, int host, uint8_t family, uint16_t ports, uint16_t pasv, uint16_t ext,
           uint64_t node)
      : rig_(r), host_(host), family_(family), count_(static_cast<uint16_t>(ports + pasv + ext)) {
    settings.family = family;
    settings.localNetMode = true;
    settings.wakeKey = static_cast<uint16_t>(0x4000 + node);
    settings.boundPort = kPort;
    settings.portCount = ports;
    settings.pasvCount = pasv;
    settings.extCount = ext;
    ZtIdentity& id = settings.identity;
    const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    id.SetKey(key);
    id.quickHash[0] = 0xAB;
    id.totalHash[2] = 0xCD;
    id.fileSize = 123'456'789;
    id.fileName = "disk.iso";
    id.nodeId[0] = node;
    id.nodeId[1] = node * 31;
    channels.reset(new ZtChannel[count_]);
    for (uint16_t i = 0; i < count_; ++i) channels[i].Init(i, ports, pasv, family, GetTickCount());
    peers.CreateTable(true);
  }
  ~LoopPeer() { Stop(); }

  bool Start() {
    rig_.RunIn(host_, [&] {
      socket_ = family_ == 6 ? CreateSocketV6(false) : CreateSocketV4(false);
      if (socket_ == INVALID_SOCKET) return;
      const bool bound = family_ == 6 ? BindSocketV6(socket_, kPort) : BindSocketV4(socket_, kPort);
      if (!bound) {
        close(socket_);
        socket_ = INVALID_SOCKET;
      }
    });
    if (socket_ == INVALID_SOCKET) return false;
    taskThreadId_ = inbox.id();
    env_ = std::make_unique<ZtSocketNetEnv>(socket_, &taskThreadId_);
    engine_ = std::make_unique<ZtNetEngine>(*env_, settings, shared, channels.get(), count_, peers);
    engine_->SetDebugCodeSink(&state.debugCode);
    config_.socket = socket_;
    config_.engine = engine_.get();
    config_.state = &state;
    config_.shared = &shared;
    config_.speeds = &speeds;
    config_.env = env_.get();
    thread_ = rig_.StartIn(host_, [this] { ZtRunNetLoop(config_); });
    return rig::WaitUntil([&] { return bool(state.started); }, kDeadline);
  }

  void Stop() {
    if (socket_ == INVALID_SOCKET) return;
    state.stop = 1;
    thread_.Join();
    close(socket_);
    socket_ = INVALID_SOCKET;
  }

  ZtPeerAddress Address() const {
    if (family_ == 6) return ZtPeerAddress::V6(rig::NetRig::Ipv6(host_).data(), kPort);
    return ZtPeerAddress::V4(rig::NetRig::Ipv4(host_), kPort);
  }

  void Wake(uint16_t channel, uint8_t half) {
    ZtSendWakeUp(socket_, ZtWakeTarget(family_, kPort), settings.wakeKey, channel, half, 0);
  }

  void OpenPortChannel(uint16_t index, const ZtPeerAddress& peer) {
    ZtChannel& ch = channels[index];
    {
      KX_LockGuard g(ch.lock);
      ch.OpenSession(settings.windowSlots, GetTickCount(), GetTimeOfDay());
      ch.requester.packetWindow = ch.server.packetWindow = settings.parallelNumber;
      ch.peer = peer;
      ch.state = kZtStateRequestPending;
      ch.sessionCounter = static_cast<uint16_t>(ch.sessionCounter + 1);
      ch.inUse = 1;
    }
    Wake(index, kZtWakeHandshakeHalf);
  }

  void PostJob(uint16_t channel, bool requester, uint32_t kind, uint8_t* buffer, uint32_t length) {
    ZtChannel& ch = channels[channel];
    {
      KX_LockGuard g(ch.lock);
      ZtChannelHalf& half = ch.Half(requester);
      half.transferKind = kind;
      half.UseExternalBuffer(buffer);
      half.length = length;
      half.transferred = 0;
      half.status = kZtHalfPosted;
    }
    Wake(channel, requester ? 1 : 0);
  }

  template <typename F>
  auto Locked(uint16_t channel, F f) {
    KX_LockGuard g(channels[channel].lock);
    return f(channels[channel]);
  }
  bool Established(uint16_t i) {
    return Locked(i, [](ZtChannel& c) { return c.state == kZtStateEstablished; });
  }
  bool HalfDone(uint16_t i, bool requester) {
    return Locked(i, [&](ZtChannel& c) { return c.Half(requester).status == kZtHalfDone; });
  }
  uint32_t Transferred(uint16_t i, bool requester) {
    return Locked(i, [&](ZtChannel& c) { return c.Half(requester).transferred; });
  }

  Inbox inbox;
  ZtNetSettings settings;
  ZtNetShared shared;
  ZtSpeedFigures speeds;
  ZtThreadState state;
  std::unique_ptr<ZtChannel[]> channels;
  KX_ZtIpAddr peers;

 private:
  rig::NetRig& rig_;
  int host_;
  uint8_t family_;
  uint16_t count_;
  SOCKET socket_ = INVALID_SOCKET;
  ZtRelaxed<uint32_t> taskThreadId_{0};
  std::unique_ptr<ZtSocketNetEnv> env_;
  std::unique_ptr<ZtNetEngine> engine_;
  ZtNetLoopConfig config_;
  rig::NsThread thread_;
};

bool PeerKnown(KX_ZtIpAddr& table, const ZtPeerAddress& a) {
  for (uint16_t i = 0; i < KX_ZtIpAddr::kTableSize; ++i) {
    ZtPeerEntry e;
    if (!table.EntryAt(i, &e) || e.port != a.port) continue;
    const ZtPeerAddress found =
        a.family == 6 ? ZtPeerAddress::V6(e.address, e.port)
                      : ZtPeerAddress::V4(uint32_t(e.address[0]) | uint32_t(e.address[1]) << 8 |
                                              uint32_t(e.address[2]) << 16 | uint32_t(e.address[3]) << 24,
                                          e.port);
    if (found.SameEndpoint(a)) return true;
  }
  return false;
}

class ZtNetThreadConcurrent : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ZtNetThreadConcurrent, SessionsAnnounceEachOtherAndClose) {
  rig::RigOptions options;
  options.hosts = 3;
  TV_MAKE_RIG_OR_SKIP(r, options);
  const uint8_t family = GetParam();
  LoopPeer a(*r, 0, family, 2, 2, 1, 1), b(*r, 1, family, 2, 2, 1, 2), c(*r, 2, family, 2, 2, 1, 3);
  for (LoopPeer* p : {&a, &b, &c}) ASSERT_TRUE(p->Start()) << "a net thread did not start";
  a.OpenPortChannel(0, b.Address());
  ASSERT_TRUE(rig::WaitUntil([&] { return a.Established(0) && b.Established(2); }, kDeadline))
      << "no session between A and B";
  EXPECT_TRUE(rig::WaitUntil([&] { return a.inbox.Count(kZtMsgChannelWork, 0, 1) == 1; }, kDeadline))
      << "the established session was not posted to the task thread";
  c.OpenPortChannel(1, b.Address());
  ASSERT_TRUE(rig::WaitUntil([&] { return c.Established(1) && b.Established(3); }, kDeadline));
  EXPECT_TRUE(rig::WaitUntil([&] { return PeerKnown(a.peers, c.Address()); }, kDeadline))
      << "A did not learn of C through B's announcement";
  EXPECT_TRUE(PeerKnown(b.peers, a.Address()));
  EXPECT_TRUE(rig::WaitUntil([&] { return b.inbox.Count(kZtMsgTick, 0, 0) > 0; }, kDeadline))
      << "no one-second tick";

  a.Locked(0, [](ZtChannel& ch) { ch.releaseMark = 1; });
  EXPECT_TRUE(rig::WaitUntil([&] { return b.Locked(2, [](ZtChannel& ch) { return ch.state == 0; }); },
                             kDeadline))
      << "B did not release the session A closed";
  EXPECT_TRUE(rig::WaitUntil([&] { return b.inbox.Count(kZtMsgChannelWork, 2, 0) >= 2; }, kDeadline));

  // C's core stops: B hears the leave and forgets C.
  c.Stop();
  EXPECT_TRUE(rig::WaitUntil([&] { return b.Locked(3, [](ZtChannel& ch) { return ch.state == 0; }); },
                             kDeadline))
      << "B kept the session of a core that stopped";
  EXPECT_FALSE(PeerKnown(b.peers, c.Address()));
}

TEST_P(ZtNetThreadConcurrent, RequestsToAFullCoreAndToItselfAreRefused) {
  rig::RigOptions options;
  options.hosts = 4;
  TV_MAKE_RIG_OR_SKIP(r, options);
  const uint8_t family = GetParam();
  LoopPeer b(*r, 0, family, 1, 1, 1, 1);  // one pasv and one ext channel
  LoopPeer a(*r, 1, family, 2, 2, 1, 2), c(*r, 2, family, 2, 2, 1, 3), d(*r, 3, family, 2, 2, 1, 4);
  for (LoopPeer* p : {&a, &b, &c, &d}) ASSERT_TRUE(p->Start());
  a.OpenPortChannel(0, b.Address());
  c.OpenPortChannel(0, b.Address());
  ASSERT_TRUE(rig::WaitUntil([&] { return a.Established(0) && c.Established(0); }, kDeadline));
  d.OpenPortChannel(0, b.Address());
  auto refused = [](LoopPeer& p, uint16_t i) {
    return p.Locked(i, [](ZtChannel& ch) {
      return ch.requester.closedMark == kZtHalfClosedByRelease && ch.handshakeSends == 1;
    });
  };
  EXPECT_TRUE(rig::WaitUntil([&] { return refused(d, 0); }, kDeadline))
      << "the third requester was not refused at its first request";

  a.OpenPortChannel(1, a.Address());
  EXPECT_TRUE(rig::WaitUntil([&] { return refused(a, 1); }, kDeadline))
      << "a request to the core itself was not refused at once";
  EXPECT_TRUE(a.Established(0)) << "the refusal disturbed another session";
}

// A block and a command cross the lossy relay (5% loss, duplicates,
// reordering) between two hosts.
TEST_P(ZtNetThreadConcurrent, BlockCrossesTheLossyRelay) {
  rig::RigOptions options;
  options.hosts = 3;
  TV_MAKE_RIG_OR_SKIP(r, options);
  const uint8_t family = GetParam();
  LoopPeer a(*r, 0, family, 2, 2, 1, 1), b(*r, 1, family, 2, 2, 1, 2);
  ASSERT_TRUE(a.Start() && b.Start());
  rig::LossyUdpRelay relay;
  rig::LossProfile loss;
  loss.drop = 0.05;
  loss.duplicate = 0.02;
  loss.reorder = 0.05;
  loss.delay_ms = 1;
  loss.jitter_ms = 2;
  const rig::UdpEndpoint listen = family == 6 ? rig::UdpEndpoint::V6(rig::NetRig::Ipv6(2), 0)
                                              : rig::UdpEndpoint::V4(rig::NetRig::Ipv4(2), 0);
  const rig::UdpEndpoint target = family == 6 ? rig::UdpEndpoint::V6(rig::NetRig::Ipv6(1), kPort)
                                              : rig::UdpEndpoint::V4(rig::NetRig::Ipv4(1), kPort);
  std::string why;
  ASSERT_TRUE(relay.Start(r->HostNs(2), listen, target, loss, &why)) << why;
  const rig::UdpEndpoint at = relay.listen_endpoint();
  const ZtPeerAddress via = family == 6 ? ZtPeerAddress::V6(at.ipv6.data(), at.port)
                                        : ZtPeerAddress::V4(at.ipv4, at.port);
  a.OpenPortChannel(0, via);
  ASSERT_TRUE(rig::WaitUntil([&] { return a.Established(0) && b.Established(2); }, kDeadline))
      << "no session through the relay";

  std::mt19937 rng(family);
  std::vector<uint8_t> block(524288), got(524288);
  for (auto& x : block) x = static_cast<uint8_t>(rng());
  a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), 524288);
  b.PostJob(2, false, kZtTransferSendMulti, block.data(), 524288);
  ASSERT_TRUE(rig::WaitUntil([&] { return a.HalfDone(0, true) && b.HalfDone(2, false); }, 120s))
      << "the block did not arrive";
  EXPECT_EQ(a.Transferred(0, true), 524288u);
  EXPECT_EQ(b.Transferred(2, false), 524288u) << "the sender reported a failure";
  EXPECT_TRUE(got == block) << "the block arrived altered";
  EXPECT_GT(relay.ToTarget().dropped + relay.ToClients().dropped, 0u) << "the relay lost nothing";
  EXPECT_GT(b.shared.lostPackets.load(), 0) << "losses caused no resend";

  std::vector<uint8_t> command(5000), answer(5001);
  const char text[] = "hash 8 0";
  std::memcpy(command.data(), text, sizeof(text) - 1);
  b.PostJob(2, false, kZtTransferReceiveSingle, answer.data(), 5000);
  a.PostJob(0, true, kZtTransferSendSingle, command.data(), sizeof(text) - 1);
  ASSERT_TRUE(rig::WaitUntil([&] { return b.HalfDone(2, false); }, 60s));
  EXPECT_STREQ(reinterpret_cast<char*>(answer.data()), text);
  relay.Stop();
}

INSTANTIATE_TEST_SUITE_P(Families, ZtNetThreadConcurrent, ::testing::Values(4, 6),
                         [](const auto& info) { return info.param == 6 ? "IPv6" : "IPv4"; });

}  // namespace
