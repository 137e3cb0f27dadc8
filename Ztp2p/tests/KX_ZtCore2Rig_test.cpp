// Transfer cores in the hosts of the test rig (cores refuse loopback peers,
// so two of them only meet across namespaces), in local-network mode over
// 10.x and fec0:: addresses. The test plays the task thread: it opens port
// channels, posts jobs and sends the wake-ups from the core's own socket.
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

#include "Ztp2p/KX_ZtCore2.h"
#include "test_support.h"
#include "zt_test_task_thread.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"
#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/rig_gtest.h"
#include "tests/rig/upnp_gateway.h"
#include "base/JQUpnp.h"

namespace {

using namespace ztp2p;

using namespace std::chrono_literals;
constexpr auto kDeadline = 30s;

constexpr uint16_t kBasePort = 47000;
constexpr int64_t kFileSize = 3 * 524288 + 77;

// One transfer core running in a rig host, with a download task in a
// temporary folder, local-network mode, no UPnP and the test task thread.
// The test plays the task thread's part on the core's channels.
class CorePeer {
 public:
  CorePeer(rig::NetRig& r, int host, uint8_t family, uint16_t ports, uint16_t pasv, uint16_t ext)
      : rig_(r), host_(host), family_(family), ports_(ports), pasv_(pasv), ext_(ext) {}
  ~CorePeer() { Stop(); }

  bool Start() {
    int32_t status = 0;
    rig_.RunIn(host_, [&] {
      core_ = std::make_unique<KX_ZtCore2>();
      const std::string folder = dir_.Root() + "/";
      ZtTaskPara para{"disk.iso", folder.c_str(), ZtHash3{{4, 5, 6}}, ZtHash3{{1, 2, 3}}, nullptr,
                      kFileSize, nullptr, 0};
      core_->SetTaskByPara(para);
      const uint8_t key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
      core_->SetTransferKey(key);
      core_->SetParaForSocket(kBasePort, 0, 0, 48, 40, 40, 200, 800, family_ == 6, 0, 0, 1, upnp, 1, 1);
      core_->SetParaForChannel(ports_, pasv_, ext_, 0, 18, 12);
      core_->SetTaskThreadProc(zt_test::TestTaskThread);
      core_->speedInterval = speedInterval;
      core_->notifyWindow = notifyThread;
      core_->notifyMessage = notifyThread ? kNotifyMessage : 0;
      core_->StartCore(&status);
    });
    return status == kZtStartRunning;
  }

  void Stop() {
    if (core_) core_->StopCore();
  }

  KX_ZtCore2& core() { return *core_; }
  // Stops the core on a thread inside its host (a port mapping is removed
  // from the host's own network).
  void StopInHost() {
    rig_.RunIn(host_, [&] { core_->StopCore(); });
  }

  uint8_t upnp = 0;
  uint32_t speedInterval = 1000;
  uint32_t notifyThread = 0;  // the thread that stands for the notify window
  static constexpr uint32_t kNotifyMessage = 0x0500;
  zt_test::TaskInbox& inbox() { return zt_test::InboxOf(core_.get()); }

  Endpoint Address() const {
    if (family_ == 6) return Endpoint::V6(rig::NetRig::Ipv6(host_).data(), core_->boundPort);
    return Endpoint::V4(rig::NetRig::Ipv4(host_), core_->boundPort);
  }

  void Wake(uint16_t channel, uint8_t half) {
    ZtSendWakeUp(core_->socket.get(), ZtWakeTarget(family_, core_->boundPort), core_->wakeKey, channel, half,
                 0);
  }

  void OpenPortChannel(uint16_t index, const Endpoint& peer) {
    ZtChannel& ch = core_->Channels()[index];
    {
      KX_LockGuard g(ch.lock);
      ch.OpenSession(core_->windowSlots, GetTickCount(), GetTimeOfDay());
      ch.requester.packetWindow = ch.server.packetWindow = core_->parallelNumber;
      ch.peer = peer;
      ch.state = kZtStateRequestPending;
      ch.sessionCounter = static_cast<uint16_t>(ch.sessionCounter + 1);
      ch.inUse = 1;
    }
    Wake(index, kZtWakeHandshakeHalf);
  }

  void PostJob(uint16_t channel, bool requester, uint32_t kind, uint8_t* buffer, uint32_t length) {
    ZtChannel& ch = core_->Channels()[channel];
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
    ZtChannel& ch = core_->Channels()[channel];
    KX_LockGuard g(ch.lock);
    return f(ch);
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

 private:
  rig::NetRig& rig_;
  int host_;
  uint8_t family_;
  uint16_t ports_, pasv_, ext_;
  ztp2p_test::TempDir dir_;
  std::unique_ptr<KX_ZtCore2> core_;
};

bool PeerKnown(KX_ZtIpAddr& table, const Endpoint& a) {
  for (uint16_t i = 0; i < KX_ZtIpAddr::kTableSize; ++i) {
    ZtPeerEntry e;
    if (!table.EntryAt(i, &e) || e.port != a.port) continue;
    const Endpoint found =
        a.family == 6 ? Endpoint::V6(e.address, e.port)
                      : Endpoint::V4(uint32_t(e.address[0]) | uint32_t(e.address[1]) << 8 |
                                              uint32_t(e.address[2]) << 16 | uint32_t(e.address[3]) << 24,
                                          e.port);
    if (found.SameEndpoint(a)) return true;
  }
  return false;
}

class ZtCoreRigConcurrent : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ZtCoreRigConcurrent, SessionsAnnounceEachOtherAndClose) {
  rig::RigOptions options;
  options.hosts = 3;
  TV_MAKE_RIG_OR_SKIP(r, options);
  const uint8_t family = GetParam();
  CorePeer a(*r, 0, family, 2, 2, 1), b(*r, 1, family, 2, 2, 1), c(*r, 2, family, 2, 2, 1);
  for (CorePeer* p : {&a, &b, &c}) ASSERT_TRUE(p->Start()) << "a core did not start";
  a.OpenPortChannel(0, b.Address());
  ASSERT_TRUE(rig::WaitUntil([&] { return a.Established(0) && b.Established(2); }, kDeadline))
      << "no session between A and B";
  EXPECT_TRUE(rig::WaitUntil([&] { return a.inbox().Count(kZtMsgChannelWork, 0, 1) == 1; }, kDeadline))
      << "the established session was not posted to the task thread";
  c.OpenPortChannel(1, b.Address());
  ASSERT_TRUE(rig::WaitUntil([&] { return c.Established(1) && b.Established(3); }, kDeadline));
  EXPECT_TRUE(rig::WaitUntil([&] { return PeerKnown(a.core().peers, c.Address()); }, kDeadline))
      << "A did not learn of C through B's announcement";
  EXPECT_TRUE(PeerKnown(b.core().peers, a.Address()));
  EXPECT_TRUE(rig::WaitUntil([&] { return b.inbox().Count(kZtMsgTick, 0, 0) > 0; }, kDeadline))
      << "no one-second tick";

  a.Locked(0, [](ZtChannel& ch) { ch.releaseMark = 1; });
  EXPECT_TRUE(rig::WaitUntil([&] { return b.Locked(2, [](ZtChannel& ch) { return ch.state == 0; }); },
                             kDeadline))
      << "B did not release the session A closed";
  EXPECT_TRUE(rig::WaitUntil([&] { return b.inbox().Count(kZtMsgChannelWork, 2, 0) >= 2; }, kDeadline));

  // C's core stops: B hears the leave and forgets C.
  c.Stop();
  EXPECT_TRUE(rig::WaitUntil([&] { return b.Locked(3, [](ZtChannel& ch) { return ch.state == 0; }); },
                             kDeadline))
      << "B kept the session of a core that stopped";
  EXPECT_FALSE(PeerKnown(b.core().peers, c.Address()));
}

TEST_P(ZtCoreRigConcurrent, RequestsToAFullCoreAndToItselfAreRefused) {
  rig::RigOptions options;
  options.hosts = 4;
  TV_MAKE_RIG_OR_SKIP(r, options);
  const uint8_t family = GetParam();
  CorePeer b(*r, 0, family, 1, 1, 1);  // one pasv and one ext channel
  CorePeer a(*r, 1, family, 2, 2, 1), c(*r, 2, family, 2, 2, 1), d(*r, 3, family, 2, 2, 1);
  for (CorePeer* p : {&a, &b, &c, &d}) ASSERT_TRUE(p->Start());
  a.OpenPortChannel(0, b.Address());
  c.OpenPortChannel(0, b.Address());
  ASSERT_TRUE(rig::WaitUntil([&] { return a.Established(0) && c.Established(0); }, kDeadline));
  d.OpenPortChannel(0, b.Address());
  auto refused = [](CorePeer& p, uint16_t i) {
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
TEST_P(ZtCoreRigConcurrent, BlockCrossesTheLossyRelay) {
  rig::RigOptions options;
  options.hosts = 3;
  TV_MAKE_RIG_OR_SKIP(r, options);
  const uint8_t family = GetParam();
  CorePeer a(*r, 0, family, 2, 2, 1), b(*r, 1, family, 2, 2, 1);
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
  const uint16_t port_b = b.core().boundPort;
  const rig::UdpEndpoint target = family == 6 ? rig::UdpEndpoint::V6(rig::NetRig::Ipv6(1), port_b)
                                              : rig::UdpEndpoint::V4(rig::NetRig::Ipv4(1), port_b);
  std::string why;
  ASSERT_TRUE(relay.Start(r->HostNs(2), listen, target, loss, &why)) << why;
  const rig::UdpEndpoint at = relay.listen_endpoint();
  const Endpoint via = family == 6 ? Endpoint::V6(at.ipv6.data(), at.port)
                                        : Endpoint::V4(at.ipv4, at.port);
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
  EXPECT_GT(b.core().net.lostPackets.load(), 0) << "losses caused no resend";

  std::vector<uint8_t> command(5000), answer(5001);
  const char text[] = "hash 8 0";
  std::memcpy(command.data(), text, sizeof(text) - 1);
  b.PostJob(2, false, kZtTransferReceiveSingle, answer.data(), 5000);
  a.PostJob(0, true, kZtTransferSendSingle, command.data(), sizeof(text) - 1);
  ASSERT_TRUE(rig::WaitUntil([&] { return b.HalfDone(2, false); }, 60s));
  EXPECT_STREQ(reinterpret_cast<char*>(answer.data()), text);
  relay.Stop();
}

// A thread with a message queue standing in for a host window; it counts
// what it receives.
class NotifyWindow {
 public:
  NotifyWindow() {
    thread_ = std::thread([this] {
      EnsureMessageQueue();
      id_ = GetCurrentThreadId();
      MSG m;
      while (GetMessage(&m)) count_.fetch_add(1);
    });
    while (id_ == 0) std::this_thread::yield();
  }
  ~NotifyWindow() {
    PostThreadMessage(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  uint32_t id() const { return id_; }
  int count() const { return count_; }

 private:
  std::thread thread_;
  std::atomic<uint32_t> id_{0};
  std::atomic<int> count_{0};
};

// Each speed interval the net thread turns the byte counts into speeds and
// tells the notify window; an interval of 0 turns both off.
TEST(ZtCoreRigSpeedConcurrent, SpeedsAreCountedEachInterval) {
  TV_MAKE_RIG_OR_SKIP(r, rig::RigOptions{});
  NotifyWindow window_a, window_b;
  CorePeer a(*r, 0, 4, 2, 2, 1), b(*r, 1, 4, 2, 2, 1);
  a.notifyThread = window_a.id();
  b.notifyThread = window_b.id();
  b.speedInterval = 0;
  ASSERT_TRUE(a.Start() && b.Start());
  a.OpenPortChannel(0, b.Address());
  ASSERT_TRUE(rig::WaitUntil([&] { return a.Established(0) && b.Established(2); }, kDeadline));
  std::vector<uint8_t> block(524288, 7), got(524288);
  uint32_t fastest = 0;
  for (int round = 0; round < 8; ++round) {
    a.PostJob(0, true, kZtTransferReceiveMulti, got.data(), 524288);
    b.PostJob(2, false, kZtTransferSendMulti, block.data(), 524288);
    ASSERT_TRUE(rig::WaitUntil([&] {
      fastest = std::max<uint32_t>(fastest, a.core().speeds.downloadSpeed);
      return a.HalfDone(0, true) && b.HalfDone(2, false);
    }, kDeadline));
  }
  EXPECT_TRUE(rig::WaitUntil([&] {
    fastest = std::max<uint32_t>(fastest, a.core().speeds.downloadSpeed);
    return window_a.count() >= 2 && fastest > 0;
  }, kDeadline)) << "no download speed was counted or announced";
  EXPECT_EQ(a.core().net.receivedBytes.load(), 8 * 524288);
  EXPECT_EQ(b.core().speeds.uploadSpeed.Load(), 0u) << "speeds were counted with an interval of 0";
  EXPECT_EQ(window_b.count(), 0);
}

// The core maps its bound port on the local network's gateway when its own
// address is private, and removes the mapping when it stops.
TEST(ZtCoreUpnpConcurrent, BoundPortIsMappedOnTheGatewayWhileTheCoreRuns) {
  TV_SKIP_UNLESS_RIG_AVAILABLE();
  JQUpnp::SetDiscoveryAllowed(true);  // searches stay inside the rig
  std::string why;
  auto r = rig::NetRig::Create(rig::RigOptions{}, &why);
  ASSERT_TRUE(r != nullptr) << why;
  ASSERT_TRUE(r->SetDefaultRoutes(0, 1, &why)) << why;
  rig::UpnpGateway gateway;
  ASSERT_TRUE(gateway.Start(*r, 1, &why)) << why;
  CorePeer a(*r, 0, 4, 2, 2, 1);
  a.upnp = 1;
  ASSERT_TRUE(a.Start()) << "a core whose mapping may fail must still start";
  const std::string port = "dport " + std::to_string(a.core().boundPort);
  if (!gateway.netfilter_ready()) {
    a.StopInHost();
    GTEST_SKIP() << "no netfilter in the gateway's namespace: only a refused mapping was exercised";
  }
  EXPECT_NE(gateway.RedirectRules().find(port), std::string::npos)
      << "the bound port was not mapped; rules:\n" << gateway.RedirectRules() << "\nlog:\n" << gateway.Log();
  a.StopInHost();
  EXPECT_EQ(gateway.RedirectRules().find(port), std::string::npos) << "the mapping outlived the core";
}

INSTANTIATE_TEST_SUITE_P(Families, ZtCoreRigConcurrent, ::testing::Values(4, 6),
                         [](const auto& info) { return info.param == 6 ? "IPv6" : "IPv4"; });

}  // namespace
