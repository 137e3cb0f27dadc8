// Sessions between real cores in hosts of the test rig, over real sockets of
// both families: the handshake, the host's login, data, message and reliable
// packets both ways. The session logic's other cases run on the simulated
// link (core_sessions_sim_test.cpp). Rules and slots without a network close
// the file.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/tests/core_test_nodes.h"
#include "platform/clock.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace coretest;
using namespace std::chrono_literals;

constexpr uint64_t kNetworkKey = 0x0123456789ABCDEFULL;
constexpr int kA = 0;  // the initiator's rig host
constexpr int kB = 1;  // the acceptor's rig host

std::string ProgramLines(bool ipv6, const std::string& more = "") {
  return std::string("AcceptPeerType=1\nMaxPortChannel=128\nMaxPasvChannel=128\nMaxExtPasvChannel=3\n"
                     "MaxMsgPacketNum=1024\n") +
         (ipv6 ? "NetProtocol=6\n" : "") + more;
}

// One session from A's port slot 0 to B, as both ends name it.
struct Session {
  int32_t a_session = 0;
  uint16_t check_word = 0;
  int32_t b_index = -1;
  int32_t b_session = 0;
  int32_t a_remote = -1;  // B's pasv index, as A knows it
};

class CoreSessionConcurrent : public ::testing::Test {
 protected:
  void MakeRig(int hosts) {
    rig::RigOptions options;
    options.hosts = hosts;
    options.default_routes = true;
    MakeRigAndFolder(options, "core_sessions", &rig_, &dir_);
    if (rig_ == nullptr) return;
    a_ = std::make_unique<TestNode>(*rig_, kA, dir_);
    b_ = std::make_unique<TestNode>(*rig_, kB, dir_);
  }

  void StartBoth(bool ipv6, const std::string& b_more = "") {
    a_->core().SetPrivateModeAndKey(true, kNetworkKey);
    b_->core().SetPrivateModeAndKey(true, kNetworkKey);
    ASSERT_TRUE(a_->Start(ProgramLines(ipv6)));
    ASSERT_TRUE(b_->Start(ProgramLines(ipv6, b_more)));
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    rig_.reset();
    TestClock::Reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A's discovery would claim a port slot for B like this.
  void FillSlotTowards(int host, uint16_t port, bool ipv6, int32_t slot = 0) {
    const std::array<uint8_t, 16> address = SlotAddressOf(host, ipv6);
    ASSERT_TRUE(FillPortChannel(a_->Port(slot), -1, ipv6, address.data(), port, 0, GetTimeOfDay()))
        << "port slot " << slot << " could not be filled";
  }

  // Opens A's port slot 0 towards `host`:`port` and waits until A's host is
  // told that the core login is done.
  void OpenCoreSession(int host, uint16_t port, bool ipv6) {
    FillSlotTowards(host, port, ipv6);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rig::WaitUntil([&] { return a_->host().CountMessages(CoreSingleMsg, 1, 0) == 1; }, kDeadline))
        << "A's host was never told that the session to B logged in";
  }

  // Both hosts log in on the open session: A's login line as its first
  // reliable packet, B's answer line the same way, then each marks the
  // application login done.
  Session HostLogin() {
    Session s;
    EXPECT_EQ(a_->core().TryGetPortChannelLoginState(0, &s.a_session, &s.check_word), 0)
        << "a fresh session is not waiting for the host's login";
    EXPECT_TRUE(a_->core().TrySendLoginMsgWithAck(0, 1, s.a_session, s.check_word,
                                                  reinterpret_cast<const uint8_t*>("LOGIN A"), 7));
    EXPECT_EQ(a_->core().TryGetPortChannelLoginState(0, nullptr, nullptr), 1);
    const auto login = b_->host().WaitForPacket(kCorePacketReliable, "LOGIN A");
    if (!login) {
      ADD_FAILURE() << "B's host never got A's login line";
      return s;
    }
    s.b_index = login->info.local_index;
    s.b_session = login->info.session_id;
    EXPECT_TRUE(b_->core().TrySendLoginMsgWithAck(s.b_index, 0, s.b_session, s.check_word,
                                                  reinterpret_cast<const uint8_t*>("LOGIN B"), 7));
    EXPECT_TRUE(b_->core().TrySetChannelLoginStatusOK(s.b_index, 0, s.b_session, s.check_word));
    const auto answer = a_->host().WaitForPacket(kCorePacketReliable, "LOGIN B");
    if (!answer) {
      ADD_FAILURE() << "A's host never got B's login line";
      return s;
    }
    EXPECT_TRUE(a_->core().TrySetChannelLoginStatusOK(0, 1, s.a_session, s.check_word));
    s.a_remote = answer->info.remote_index;
    EXPECT_TRUE(WaitIdle(s)) << "a login line was never acknowledged";
    return s;
  }

  // Both reliable packets of the session acknowledged.
  bool WaitIdle(const Session& s) {
    return rig::WaitUntil(
        [&] {
          return a_->Port(0).reliable_state.load() == kReliableIdle &&
                 b_->Pasv(s.b_index).reliable_state.load() == kReliableIdle;
        },
        kDeadline);
  }

  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path dir_;
  std::unique_ptr<TestNode> a_;
  std::unique_ptr<TestNode> b_;
};

class CoreSessionFamilyConcurrent : public CoreSessionConcurrent, public ::testing::WithParamInterface<bool> {};

TEST_P(CoreSessionFamilyConcurrent, BothHostsLogInAndTrafficCrossesBothWays) {
  const bool ipv6 = GetParam();
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  StartBoth(ipv6);
  if (HasFatalFailure()) return;
  OpenCoreSession(kB, b_->port(), ipv6);
  if (HasFatalFailure()) return;

  // Core login done on both sides, counted once each.
  EXPECT_EQ(a_->core().GetTotalActiveProtSession(), 1);
  EXPECT_EQ(b_->core().GetTotalActivePasvSession(), 1);
  EXPECT_EQ(a_->core().RunState().port_connections.load(), 1);
  EXPECT_EQ(b_->core().RunState().pasv_connections.load(), 1);
  EXPECT_EQ(a_->core().GetActiveNodeNum(), 0) << "counted before the host's login";

  const uint64_t b_wakes_before = b_->core().RunState().pool_overflows.load();
  const Session s = HostLogin();
  if (HasFailure()) return;

  // B's host was woken for the reliable packet of its pasv session, and the
  // login line came with the session's quadruple.
  EXPECT_TRUE(rig::WaitUntil([&] { return b_->host().CountMessages(CoreBroadMsg, 0, 0) >= 1; }, kDeadline))
      << "no CoreBroadMsg for a pasv reliable packet";
  EXPECT_GT(b_->core().RunState().pool_overflows.load(), b_wakes_before);
  const auto login = b_->host().WaitForPacket(kCorePacketReliable, "LOGIN A");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->info.side, kCorePacketSidePasv);
  EXPECT_EQ(login->info.detail, kCoreDirectionToPasv);
  EXPECT_EQ(login->info.ipv6, ipv6 ? 1 : 0);
  EXPECT_EQ(login->info.remote_index, 0) << "A's port slot index";
  EXPECT_EQ(login->info.check_word, s.check_word);
  const auto answer = a_->host().WaitForPacket(kCorePacketReliable, "LOGIN B");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->info.side, kCorePacketSidePort);
  EXPECT_EQ(answer->info.detail, kCoreDirectionToPort);
  EXPECT_EQ(answer->info.local_index, 0);
  EXPECT_EQ(answer->info.session_id, s.a_session);
  EXPECT_EQ(answer->info.remote_index, s.b_index);

  EXPECT_TRUE(a_->core().IsSessionStillActive(0, 1, s.a_session, s.check_word));
  EXPECT_TRUE(b_->core().IsSessionStillActive(s.b_index, 0, s.b_session, s.check_word));
  EXPECT_EQ(a_->core().GetActiveNodeNum(), 1);
  EXPECT_FALSE(a_->core().TrySendLoginMsgWithAck(0, 1, s.a_session, s.check_word,
                                                 reinterpret_cast<const uint8_t*>("AGAIN"), 5))
      << "a second login line was queued after the application login";

  // Where A's session goes: B's address and port.
  uint8_t address[16];
  uint16_t port = 0;
  uint8_t family = 9;
  EXPECT_TRUE(a_->core().TryGetChannelIpPort(0, 1, s.a_session, s.check_word, address, &port, &family));
  EXPECT_EQ(std::memcmp(address, SlotAddressOf(kB, ipv6).data(), 16), 0);
  EXPECT_EQ(port, b_->port());
  EXPECT_EQ(family, ipv6 ? 1 : 0);

  // Data, message and reliable packets, both ways; the boundary lengths too.
  const std::string big_data(1399, 'd');
  const std::string big_message(1392, 'm');
  const std::string reliable_max(1400, 'r');
  const auto data = [](const std::string& t) { return reinterpret_cast<const uint8_t*>(t.data()); };
  EXPECT_TRUE(a_->core().SendDataByDetail2(data(big_data), 1399, 1, 0, s.check_word, s.a_session, 100));
  EXPECT_FALSE(a_->core().SendDataByDetail2(data(reliable_max), 1400, 1, 0, s.check_word, s.a_session, 100))
      << "a 1400-byte data packet was sent";
  EXPECT_TRUE(a_->core().SendMsgByDetail(data(big_message), 1392, 1, 0, s.a_remote, s.check_word, s.a_session, 100));
  EXPECT_FALSE(a_->core().SendMsgByDetail(data(reliable_max), 1393, 1, 0, s.a_remote, s.check_word, s.a_session, 100))
      << "a 1393-byte message was sent";
  EXPECT_FALSE(a_->core().SendMsgByDetail(data(big_message), 5, 1, 0, s.a_remote + 1, s.check_word, s.a_session, 100))
      << "a message with a wrong remote index was sent";
  EXPECT_FALSE(a_->core().TrySendDataWithAck(0, 1, s.a_session, s.check_word, data(reliable_max), 1401));
  EXPECT_FALSE(a_->core().TrySendDataWithAck(0, 1, s.a_session, s.check_word, data(reliable_max), 0));
  EXPECT_TRUE(a_->core().TrySendDataWithAck(0, 1, s.a_session, s.check_word, data(reliable_max), 1400));
  EXPECT_FALSE(a_->core().TrySendDataWithAck(0, 1, s.a_session, s.check_word, data(big_data), 10))
      << "a second reliable packet was queued before the first was acknowledged";

  const std::string b_data = "data from B", b_message = "message from B", b_reliable = "reliable from B";
  EXPECT_TRUE(b_->core().SendDataBySessionNum(data(b_data), static_cast<uint16_t>(b_data.size()), s.b_index, 0, 100));
  EXPECT_TRUE(b_->core().SendMsgBySessionNum(data(b_message), static_cast<uint16_t>(b_message.size()), s.b_index, 0,
                                             100));
  EXPECT_TRUE(rig::WaitUntil(
      [&] {
        return b_->core().TrySendDataWithAck(s.b_index, 0, s.b_session, s.check_word, data(b_reliable),
                                             static_cast<int32_t>(b_reliable.size()));
      },
      kDeadline));

  const auto got_data = b_->host().WaitForPacket(kCorePacketData, big_data);
  ASSERT_TRUE(got_data) << "B's host never got A's data packet";
  EXPECT_EQ(got_data->info.side, kCorePacketSidePasv);
  EXPECT_EQ(got_data->info.detail, 0);
  EXPECT_EQ(got_data->info.payload_length, 1399);
  EXPECT_EQ(got_data->info.session_id, s.b_session);
  const auto got_message = b_->host().WaitForPacket(kCorePacketMessage, big_message);
  ASSERT_TRUE(got_message) << "B's host never got A's message";
  EXPECT_EQ(got_message->info.payload_length, 1392);
  EXPECT_TRUE(b_->host().WaitForPacket(kCorePacketReliable, reliable_max)) << "B never got A's 1400-byte reliable";
  EXPECT_TRUE(a_->host().WaitForPacket(kCorePacketData, b_data)) << "A never got B's data packet";
  const auto a_message = a_->host().WaitForPacket(kCorePacketMessage, b_message);
  ASSERT_TRUE(a_message) << "A never got B's message";
  EXPECT_EQ(a_message->info.side, kCorePacketSidePort);
  EXPECT_EQ(a_message->info.remote_index, s.b_index);
  EXPECT_TRUE(a_->host().WaitForPacket(kCorePacketReliable, b_reliable)) << "A never got B's reliable packet";
  EXPECT_TRUE(WaitIdle(s));
  // Each reliable packet reached its host once.
  EXPECT_EQ(b_->host().PacketsOfType(kCorePacketReliable).size(), 2u);
  EXPECT_EQ(a_->host().PacketsOfType(kCorePacketReliable).size(), 2u);

  // A text to every pasv session of B with the application login.
  EXPECT_EQ(b_->core().BroadCastMessages("to all", 0), 1);
  EXPECT_EQ(b_->core().BroadCastMessages("", 0), 0);
  EXPECT_TRUE(a_->host().WaitForPacket(kCorePacketMessage, "to all"));
}

TEST_F(CoreSessionConcurrent, APeerRestartedOnItsEndpointIsBackAfterAProbeAndItsOldSessionGoes) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  StartBoth(false);
  if (HasFatalFailure()) return;
  // Sessions both ways, each a few seconds old: A's to B with the hosts'
  // login done, and B's to A.
  OpenCoreSession(kB, b_->port(), false);
  if (HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;
  const std::array<uint8_t, 16> a_address = SlotAddressOf(kA, false);
  ASSERT_TRUE(FillPortChannel(b_->Port(0), -1, false, a_address.data(), a_->port(), 0, GetTimeOfDay()));
  ASSERT_TRUE(rig::WaitUntil([&] { return b_->host().CountMessages(CoreSingleMsg, 1, 0) == 1; }, kDeadline))
      << "B's session to A did not log in";
  const int32_t b_outgoing = b_->Port(0).session_id.load();

  // A is killed and started again on the same address and port; it connects
  // to B once more.
  const uint16_t a_port = a_->port();
  VanishWithoutClosing(*a_);
  a_ = std::make_unique<TestNode>(*rig_, kA, dir_);
  a_->core().SetPrivateModeAndKey(true, kNetworkKey);
  ASSERT_TRUE(a_->Start(ProgramLines(false)));
  ASSERT_EQ(a_->port(), a_port) << "the restarted node took another port";
  const auto started = std::chrono::steady_clock::now();
  FillSlotTowards(kB, b_->port(), false);
  // B asks its session with A's endpoint whether it lives: past the probe's
  // time, the restarted A is in at its next connect.
  ASSERT_TRUE(rig::WaitUntil([&] { return a_->host().CountMessages(CoreSingleMsg, 1, 0) == 1; }, kProbeDeadline))
      << "the restarted A was kept out by B's session with its endpoint";
  std::printf("restarted A logged in with B after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_NE(b_->Pasv(s.b_index).session_id.load(), s.b_session) << "B kept the dead incoming session";
  // The connect also has B ask its own session to A's endpoint, which the
  // restarted A does not answer.
  EXPECT_TRUE(rig::WaitUntil([&] { return b_->Port(0).session_id.load() != b_outgoing; }, kProbeDeadline))
      << "B kept its dead session to A";
  EXPECT_EQ(b_->core().RunState().probes_unanswered.load(), 2u);
  EXPECT_EQ(b_->core().GetTotalActivePasvSession(), 1);
}

INSTANTIATE_TEST_SUITE_P(Families, CoreSessionFamilyConcurrent, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ipv6" : "Ipv4"; });

// ---- rules and slots, without a network ----

TEST(CoreSessionRules, ResendIntervalsGrowByCount) {
  const std::pair<uint32_t, uint32_t> table[] = {{0, 1100}, {1, 1100}, {2, 2000}, {3, 3200}, {4, 4000}, {60, 4000}};
  for (const auto& [count, ms] : table) EXPECT_EQ(CoreResendIntervalMs(count), ms) << "count " << count;
}

TEST(CoreSessionRules, LoginAnswerIsFixedForEveryNode) {
  // Every node of a network must compute the same answers.
  EXPECT_EQ(MakeLoginAnswer(0x1234, 0x0101, 0x2020), MakeLoginAnswer(0x1234, 0x0101, 0x2020));
  EXPECT_EQ(MakeLoginAnswer(0x1234, 0x0101, 0x2020), 54146) << "golden value";
  EXPECT_NE(MakeLoginAnswer(0x1234, 0x0101, 0x2020), MakeLoginAnswer(0x1234, 0x2020, 0x0101))
      << "the two sequence numbers are interchangeable";
}

TEST(CoreSessionRules, PeerKeepAlivePeriodOutsideItsRangeCountsAsDefault) {
  const std::pair<uint16_t, int32_t> table[] = {{0, 300}, {119, 300}, {120, 120}, {450, 450}, {600, 600}, {601, 300}};
  for (const auto& [word, seconds] : table) EXPECT_EQ(ClampPeerNoopTimeout(word), seconds) << "word " << word;
}

TEST(CoreSessionSlots, PasvSlotsAreTakenInOrderAndFoundByAddressPortAndFamily) {
  std::unique_ptr<CorePasvChannel[]> pasv(new CorePasvChannel[3]);
  int32_t sid = 0;
  const uint8_t v6[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(AllocPasvChannelIpv4(0x0A000001, 5000, pasv.get(), 3, &sid, 100), 1);
  EXPECT_EQ(sid, 1);
  EXPECT_EQ(AllocPasvChannelIpv6(v6, 5000, pasv.get(), 3, &sid, 100), 2);
  EXPECT_EQ(pasv[1].ipv6.load(), 1);
  EXPECT_EQ(pasv[0].state.load(), kPasvAccepted);
  EXPECT_EQ(pasv[0].reliable_state.load(), kReliableIdle);

  EXPECT_EQ(FindPasvChannelIpv4(0x0A000001, 5000, pasv.get(), 3, &sid), 1);
  EXPECT_EQ(FindPasvChannelIpv4(0x0A000001, 5001, pasv.get(), 3, nullptr), 0) << "another port";
  EXPECT_EQ(FindPasvChannelIpv6(v6, 5000, pasv.get(), 3, nullptr), 2);
  uint8_t mapped[16] = {};
  StoreLe32(mapped, 0x0A000001);
  EXPECT_EQ(FindPasvChannelIpv6(mapped, 5000, pasv.get(), 3, nullptr), 0) << "an IPv4 slot found as IPv6";

  EXPECT_EQ(AllocPasvChannelIpv4(0x0A000002, 1, pasv.get(), 3, nullptr, 100), 3);
  EXPECT_EQ(AllocPasvChannelIpv4(0x0A000003, 1, pasv.get(), 3, nullptr, 100), 0) << "a full array";
}

TEST(CoreSessionSlots, CallsOnACoreNeverStartedAnswerNotRunning) {
  KXNcNetCore core;
  int32_t sid = 0;
  uint16_t cw = 0;
  uint8_t in_use = 0;
  EXPECT_FALSE(core.TryGetChannelPara(0, 1, nullptr, &sid, &cw, &in_use));
  EXPECT_FALSE(core.TryLockChannelData(0, 1, 0, 0));
  EXPECT_EQ(core.TryGetPortChannelLoginState(0, &sid, &cw), -1);
  EXPECT_EQ(core.TryDirectGetAppNodeAdvanceStruct(0, &sid, &cw), nullptr);
  EXPECT_FALSE(core.TrySendDataWithAck(0, 1, 0, 0, reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_FALSE(core.SendDataByDetail2(reinterpret_cast<const uint8_t*>("x"), 1, 1, 0, 1, 1, 0));
  EXPECT_EQ(core.BroadCastMessages("x", 1), 0);
  EXPECT_EQ(core.GetActiveNodeNum(), 0);
}

}  // namespace
