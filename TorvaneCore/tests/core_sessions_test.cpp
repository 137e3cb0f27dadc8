// Sessions between real cores in hosts of the test rig: the handshake, the
// host's login, data, message and reliable packets both ways, the lossy
// link, the time-outs (on the test clock), refusals and close.
#include <gtest/gtest.h>

#include <array>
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
#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace coretest;
using namespace std::chrono_literals;

constexpr uint64_t kNetworkKey = 0x0123456789ABCDEFULL;
constexpr int kA = 0;  // the initiator's rig host
constexpr int kB = 1;  // the acceptor's rig host
constexpr int kRelayHost = 2;

std::string ProgramLines(bool ipv6, const std::string& more = "") {
  return std::string("AcceptPeerType=1\nMaxPortChannel=128\nMaxPasvChannel=128\nMaxExtPasvChannel=3\n"
                     "MaxMsgPacketNum=1024\n") +
         (ipv6 ? "NetProtocol=6\n" : "") + more;
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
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
    TV_SKIP_UNLESS_RIG_AVAILABLE();
    JQUpnp::SetDiscoveryAllowed(false);
    rig::RigOptions options;
    options.hosts = hosts;
    options.default_routes = true;
    std::string why;
    rig_ = rig::NetRig::Create(options, &why);
    ASSERT_TRUE(rig_ != nullptr) << "the test rig did not come up: " << why;
    dir_ = std::filesystem::temp_directory_path() /
           ("core_sessions_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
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

  bool WaitReleasedA(int32_t a_session) {
    return rig::WaitUntil([&] { return a_->Port(0).used.load() == 0 && a_->Port(0).session_id.load() != a_session; },
                          kDeadline);
  }
  bool WaitReleasedB(const Session& s) {
    return rig::WaitUntil(
        [&] { return b_->Pasv(s.b_index).used.load() == 0 && b_->Pasv(s.b_index).session_id.load() != s.b_session; },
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

INSTANTIATE_TEST_SUITE_P(Families, CoreSessionFamilyConcurrent, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ipv6" : "Ipv4"; });

TEST_F(CoreSessionConcurrent, HostCallsGuardTheLoginOrderAndStaleIds) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  StartBoth(false);
  if (HasFatalFailure()) return;
  EXPECT_EQ(a_->core().TryGetPortChannelLoginState(0, nullptr, nullptr), -1) << "a free slot";
  int32_t remote = 77, sid = 77;
  uint16_t cw = 77;
  uint8_t in_use = 9;
  EXPECT_TRUE(a_->core().TryGetChannelPara(0, 1, &remote, &sid, &cw, &in_use));
  EXPECT_EQ(in_use, 0);
  EXPECT_EQ(sid, 77) << "the outputs of a free slot were written";
  EXPECT_FALSE(a_->core().TryGetChannelPara(128, 1, &remote, &sid, &cw, &in_use)) << "an index past the array";

  OpenCoreSession(kB, b_->port(), false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a_->core().TryGetChannelPara(0, 1, &remote, &sid, &cw, &in_use));
  EXPECT_EQ(in_use, 1);
  int64_t started = 0;
  EXPECT_TRUE(a_->core().TryGetChannelStartLoginTime(0, 1, sid, cw, &started));
  EXPECT_NEAR(static_cast<double>(started), static_cast<double>(GetTimeOfDay()), 5.0);

  // Nothing before the login line has gone.
  EXPECT_FALSE(a_->core().TrySetChannelLoginStatusOK(0, 1, sid, cw)) << "login OK before the login line";
  EXPECT_FALSE(a_->core().TrySendDataWithAck(0, 1, sid, cw, reinterpret_cast<const uint8_t*>("x"), 1))
      << "a reliable packet queued before the application login";
  EXPECT_FALSE(a_->core().SendDataByDetail2(reinterpret_cast<const uint8_t*>("x"), 1, 1, 0, cw, sid, 10))
      << "data sent before the application login";
  EXPECT_EQ(a_->core().TryGetAppNodeBasicStruct(0, 1, nullptr), nullptr);
  AppNodeBasicStruct* basic = a_->core().TryDirectGetAppNodeBasicStruct(0, 1, nullptr);
  ASSERT_NE(basic, nullptr) << "no block for a session logged in at core level";

  // The slot's lock, held across a host's write of its blocks.
  ASSERT_TRUE(a_->core().TryLockChannelData(0, 1, sid, cw));
  ASSERT_TRUE(a_->core().TryLockChannelData(0, 1, sid, cw)) << "the lock is not re-entrant";
  AppNodeAdvanceStruct* advance = a_->core().TryDirectGetAppNodeAdvanceStruct(0, nullptr, nullptr);
  ASSERT_NE(advance, nullptr);
  StoreSharedField<uint64_t>(advance->user_id, 0x1122334455667788ULL);
  a_->core().TryUnlockChannelData(0, 1);
  a_->core().TryUnlockChannelData(0, 1);
  EXPECT_FALSE(a_->core().TryLockChannelData(0, 1, sid + 1, cw)) << "locked with a stale session id";

  const Session s = HostLogin();
  if (HasFailure()) return;
  uint64_t user = 0;
  EXPECT_TRUE(a_->core().TryGetChannelUserid(0, 1, s.a_session, s.check_word, &user));
  EXPECT_EQ(user, 0x1122334455667788ULL);
  EXPECT_FALSE(a_->core().TryGetChannelUserid(s.b_index, 0, s.a_session, s.check_word, &user))
      << "a user id for a pasv slot";
  EXPECT_EQ(a_->core().TryGetAppNodeBasicStruct(0, 1, nullptr), basic);
  EXPECT_EQ(a_->core().TryGetAppNodeAdvanceStruct(0, nullptr, nullptr), advance);

  // Stale ids abort nothing but are still answered true.
  EXPECT_TRUE(a_->core().TryAbortSession(0, 1, s.a_session + 1, s.check_word));
  EXPECT_TRUE(b_->core().TryAbortSession(s.b_index, 0, s.b_session, static_cast<uint16_t>(s.check_word + 1)));
  EXPECT_FALSE(a_->core().TryAbortSession(500, 1, 0, 0)) << "an index past the array";
  EXPECT_TRUE(a_->core().IsSessionStillActive(0, 1, s.a_session, s.check_word));
  EXPECT_TRUE(b_->core().IsSessionStillActive(s.b_index, 0, s.b_session, s.check_word));

  // After a stop every call gives its not-running answer.
  b_->Stop();
  EXPECT_FALSE(b_->core().IsSessionStillActive(s.b_index, 0, s.b_session, s.check_word));
  EXPECT_FALSE(b_->core().TryGetChannelPara(0, 0, &remote, &sid, &cw, &in_use));
  EXPECT_FALSE(b_->core().TryAbortSession(s.b_index, 0, 0, 0));
  EXPECT_EQ(b_->core().TryDirectGetAppNodeBasicStruct(s.b_index, 0, nullptr), nullptr);
  EXPECT_EQ(b_->core().TryGetPortChannelLoginState(0, nullptr, nullptr), -1);
  EXPECT_EQ(b_->core().GetTotalActivePasvSession(), 0);
  EXPECT_FALSE(b_->core().SendDataBySessionNum(reinterpret_cast<const uint8_t*>("x"), 1, s.b_index, 0, 0));
}

TEST_F(CoreSessionConcurrent, HostAbortAndCoreStopCloseTheSessionOnBothSides) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  StartBoth(false);
  if (HasFatalFailure()) return;
  OpenCoreSession(kB, b_->port(), false);
  if (HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;

  // Aborted by A's host: A releases at once and tells B with a close.
  EXPECT_TRUE(a_->core().TryAbortSession(0, 1, s.a_session, s.check_word));
  EXPECT_TRUE(WaitReleasedA(s.a_session)) << "A's host abort did not release the port slot";
  EXPECT_TRUE(WaitReleasedB(s)) << "B did not release its side on A's close";
  EXPECT_FALSE(a_->core().IsSessionStillActive(0, 1, s.a_session, s.check_word));
  EXPECT_EQ(a_->core().TryGetAppNodeBasicStruct(0, 1, nullptr), nullptr);
  EXPECT_FALSE(AppLoginOk(a_->Port(0).app_basic)) << "the login flag outlived the session";

  // A new session on the same slot; B stops and closes it.
  const int singles = a_->host().CountMessages(CoreSingleMsg, 1, 0);
  FillSlotTowards(kB, b_->port(), false);
  ASSERT_TRUE(rig::WaitUntil([&] { return a_->host().CountMessages(CoreSingleMsg, 1, 0) == singles + 1; }, kDeadline))
      << "the second session did not log in";
  const int32_t second = a_->Port(0).session_id.load();
  b_->Stop();
  EXPECT_TRUE(WaitReleasedA(second)) << "A kept its session after B stopped";
}

TEST_F(CoreSessionConcurrent, FullPasvSlotsAnswerNoFreeSlotAndTheInitiatorGivesUpAtOnce) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  StartBoth(false, "ConnectTimeout=120\n");
  if (HasFatalFailure()) return;
  const uint16_t key_check = NetworkKeyCheck16(kNetworkKey);

  // Crafted connects from host A's address, each from a port of its own,
  // take every pasv slot of B.
  const int32_t slots = b_->core().Config().PasvSlotCount();
  std::vector<std::unique_ptr<ProbeSocket>> probes;
  for (int32_t i = 0; i < slots; ++i) {
    probes.push_back(std::make_unique<ProbeSocket>());
    ASSERT_TRUE(probes.back()->Open(*rig_, kA, false));
    ASSERT_TRUE(probes.back()->SendTo(kB, b_->port(), ConnectDatagram(static_cast<uint16_t>(100 + i), i, 7, key_check)));
    const auto answer = probes.back()->ReceiveHeader(kDeadline);
    ASSERT_TRUE(answer && answer->command == kCoreCmdConnectAccepted) << "connect " << i << " was not accepted";
  }

  ProbeSocket late;
  ASSERT_TRUE(late.Open(*rig_, kA, false));
  ASSERT_TRUE(late.SendTo(kB, b_->port(), ConnectDatagram(0x4455, 9, 1234, key_check)));
  const auto refusal = late.ReceiveHeader(kDeadline);
  ASSERT_TRUE(refusal) << "a connect to full slots got no answer";
  EXPECT_EQ(refusal->command, kCoreCmdNoFreeSlot);
  EXPECT_EQ(refusal->direction, kCoreDirectionToPort);
  EXPECT_EQ(refusal->check_word, 0x4455);
  EXPECT_EQ(refusal->word_c, 1234) << "word C was not echoed";
  EXPECT_EQ(refusal->word_a, 0);
  EXPECT_EQ(refusal->word_b, 0);
  EXPECT_EQ(refusal->receiver_index, 9) << "indices not swapped";
  EXPECT_EQ(refusal->sender_index, 0);

  // A's core is refused the same way and frees its slot without waiting for
  // its send time-out.
  const int32_t before = a_->Port(0).session_id.load();
  FillSlotTowards(kB, b_->port(), false);
  EXPECT_TRUE(rig::WaitUntil([&] { return a_->Port(0).used.load() == 0 && a_->Port(0).session_id.load() == before + 2; },
                             5s))
      << "A did not release its port slot on the no-free-slot answer";
  EXPECT_EQ(a_->host().CountMessages(CoreSingleMsg), 0);
}

TEST_F(CoreSessionConcurrent, NodeOfAnotherPrivateNetworkIsRefused) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  a_->core().SetPrivateModeAndKey(true, kNetworkKey);
  b_->core().SetPrivateModeAndKey(true, kNetworkKey ^ 1);
  ASSERT_TRUE(a_->Start(ProgramLines(false)));
  ASSERT_TRUE(b_->Start(ProgramLines(false)));
  FillSlotTowards(kB, b_->port(), false);
  if (HasFatalFailure()) return;
  // Connects arrive and are resent, but take no slot and get no answer.
  ASSERT_TRUE(rig::WaitUntil([&] { return UnderLock(a_->Port(0), [](auto& p) { return p.send_count >= 2; }); },
                             kDeadline))
      << "A did not resend its connect";
  EXPECT_TRUE(rig::WaitUntil(
      [&] { return b_->core().ThreadContext(kCoreReadIpv4Thread).datagrams_nonempty.load() >= 2; }, kDeadline))
      << "B never read A's connects";
  for (int32_t i = 0; i < b_->core().Config().PasvSlotCount(); ++i)
    EXPECT_EQ(b_->Pasv(i).used.load(), 0) << "B gave pasv slot " << i << " to a node of another network";
  EXPECT_EQ(UnderLock(a_->Port(0), [](auto& p) { return p.last_answer_code; }), 0) << "B answered";
  EXPECT_EQ(a_->Port(0).state.load(), kPortConnecting);

  // SendTimeout (20 s) ends the attempt.
  const int32_t session = a_->Port(0).session_id.load();
  TestClock::Advance(21'000);
  EXPECT_TRUE(WaitReleasedA(session)) << "A kept trying past its send time-out";
  EXPECT_EQ(b_->core().GetTotalActivePasvSession(), 0);
}

TEST_F(CoreSessionConcurrent, KeepAlivesHoldAnIdleSessionPastItsTimeOut) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  StartBoth(false);
  if (HasFatalFailure()) return;
  OpenCoreSession(kB, b_->port(), false);
  if (HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;
  const int64_t t0 = GetTimeOfDay();
  const auto answered_since = [&](int64_t t) {
    return UnderLock(a_->Port(0), [](auto& p) { return p.last_keep_alive_answer; }) >= t;
  };

  // NoopTimeOut is 300 s: from 263 s on A sends keep-alives and B answers.
  for (int round = 1; round <= 2; ++round) {
    TestClock::Advance(270'000);
    ASSERT_TRUE(rig::WaitUntil([&] { return answered_since(t0 + 270 * round); }, kDeadline))
        << "no keep-alive answer in round " << round;
    EXPECT_GE(UnderLock(b_->Pasv(s.b_index), [](auto& p) { return p.last_activity; }), t0 + 270 * round)
        << "B did not count the keep-alive";
  }

  // 540 s after the login. A crafted connect takes a second pasv slot of B;
  // its release after ConnectTimeout shows that B has run a time scan past
  // this point, in which slot s.b_index came first.
  ProbeSocket probe;
  ASSERT_TRUE(probe.Open(*rig_, kA, false));
  ASSERT_TRUE(probe.SendTo(kB, b_->port(), ConnectDatagram(0x0707, 5, 9, NetworkKeyCheck16(kNetworkKey))));
  const auto accepted = probe.ReceiveHeader(kDeadline);
  ASSERT_TRUE(accepted && accepted->command == kCoreCmdConnectAccepted);
  const int32_t witness = accepted->sender_index;
  ASSERT_GT(witness, s.b_index);
  TestClock::Advance(31'000);
  ASSERT_TRUE(rig::WaitUntil([&] { return b_->Pasv(witness).used.load() == 0; }, kDeadline))
      << "the unanswered connect's slot outlived ConnectTimeout";

  EXPECT_TRUE(a_->core().IsSessionStillActive(0, 1, s.a_session, s.check_word)) << "A dropped a kept-alive session";
  EXPECT_TRUE(b_->core().IsSessionStillActive(s.b_index, 0, s.b_session, s.check_word))
      << "B dropped a kept-alive session";
}

// ---- through the lossy relay (host 2 forwards A's datagrams to B) ----

class CoreLossySessionConcurrent : public CoreSessionConcurrent {
 protected:
  void StartThroughRelay(const rig::LossProfile& profile) {
    MakeRig(3);
    if (IsSkipped() || HasFatalFailure()) return;
    StartBoth(false);
    if (HasFatalFailure()) return;
    std::string why;
    ASSERT_TRUE(relay_.Start(rig_->HostNs(kRelayHost), rig::UdpEndpoint::V4(rig::NetRig::Ipv4(kRelayHost), 0),
                             rig::UdpEndpoint::V4(rig::NetRig::Ipv4(kB), b_->port()), profile, &why))
        << why;
    OpenCoreSession(kRelayHost, relay_.listen_endpoint().port, false);
  }

  void TearDown() override {
    relay_.Stop();
    CoreSessionConcurrent::TearDown();
  }

  rig::LossyUdpRelay relay_;
};

TEST_F(CoreLossySessionConcurrent, ReliablePacketsArriveOnceAndInOrderThroughLossyLink) {
  rig::LossProfile profile;
  profile.drop = 0.15;
  profile.duplicate = 0.15;
  profile.reorder = 0.15;
  profile.jitter_ms = 5;
  profile.seed = 20240611;
  StartThroughRelay(profile);
  if (IsSkipped() || HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;

  constexpr int kPackets = 20;
  const auto text = [](char from, int i) { return std::string(1, from) + " reliable #" + std::to_string(i); };
  int next_a = 0, next_b = 0;
  ASSERT_TRUE(rig::WaitUntil(
      [&] {
        if (next_a < kPackets) {
          const std::string t = text('A', next_a);
          if (a_->core().TrySendDataWithAck(0, 1, s.a_session, s.check_word, Bytes(t).data(),
                                            static_cast<int32_t>(t.size())))
            ++next_a;
        }
        if (next_b < kPackets) {
          const std::string t = text('B', next_b);
          if (b_->core().TrySendDataWithAck(s.b_index, 0, s.b_session, s.check_word, Bytes(t).data(),
                                            static_cast<int32_t>(t.size())))
            ++next_b;
        }
        return next_a == kPackets && next_b == kPackets;
      },
      180s))
      << "only " << next_a << " and " << next_b << " reliable packets were queued";
  ASSERT_TRUE(WaitIdle(s)) << "the last reliable packets were never acknowledged";
  ASSERT_TRUE(rig::WaitUntil([&] { return relay_.Pending() == 0; }, kDeadline));
  EXPECT_GT(relay_.ToTarget().dropped + relay_.ToClients().dropped, 0u) << "the link lost nothing";
  EXPECT_GT(relay_.ToTarget().duplicated + relay_.ToClients().duplicated, 0u) << "the link duplicated nothing";

  // The login lines came first, then the numbered packets, each once.
  const auto check = [&](TestHost& host, char from, const char* login) {
    EXPECT_TRUE(rig::WaitUntil([&] { return host.PacketsOfType(kCorePacketReliable).size() >= kPackets + 1; },
                               kDeadline))
        << "the host did not take every acknowledged packet from " << from;
    std::vector<std::string> got;
    for (const ReceivedPacket& p : host.PacketsOfType(kCorePacketReliable)) got.push_back(p.Text());
    std::vector<std::string> want = {login};
    for (int i = 0; i < kPackets; ++i) want.push_back(text(from, i));
    EXPECT_EQ(got, want) << "reliable packets from " << from << " arrived out of order, twice or not at all";
  };
  check(b_->host(), 'A', "LOGIN A");
  check(a_->host(), 'B', "LOGIN B");
  // Repeated connects and logins over the lossy link made one session.
  EXPECT_EQ(b_->core().RunState().pasv_connections.load(), 1);
  EXPECT_EQ(a_->core().RunState().port_connections.load(), 1);
}

TEST_F(CoreLossySessionConcurrent, SilentPeerTimesOutOnBothSides) {
  StartThroughRelay(rig::LossProfile{});
  if (IsSkipped() || HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;
  relay_.Stop();  // from now on neither side hears the other

  TestClock::Advance(301'000);
  EXPECT_TRUE(WaitReleasedA(s.a_session)) << "A kept a session whose peer fell silent";
  EXPECT_TRUE(WaitReleasedB(s)) << "B kept a session whose peer fell silent";
}

TEST_F(CoreSessionConcurrent, FullPoolLosesPacketsButStillAcknowledgesAndWakesTheHost) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  StartBoth(false);
  if (HasFatalFailure()) return;
  OpenCoreSession(kB, b_->port(), false);
  if (HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;

  a_->host().SetDraining(false);
  const uint64_t pool_slots = a_->core().Pool().SlotCount();
  const uint64_t read_before = a_->core().ThreadContext(kCoreReadIpv4Thread).datagrams_nonempty.load();
  for (uint64_t i = 0; i < pool_slots; ++i) {
    const std::string t = "fill " + std::to_string(i);
    ASSERT_TRUE(b_->core().SendDataByDetail2(Bytes(t).data(), static_cast<uint16_t>(t.size()), 0, s.b_index,
                                             s.check_word, s.b_session, 100));
  }
  ASSERT_TRUE(rig::WaitUntil(
      [&] {
        return a_->core().ThreadContext(kCoreReadIpv4Thread).datagrams_nonempty.load() >= read_before + pool_slots;
      },
      kDeadline))
      << "A did not read the packets that fill its pool";
  const uint64_t wakes = a_->core().RunState().pool_overflows.load();
  const int broad_messages = a_->host().CountMessages(CoreBroadMsg);

  ASSERT_TRUE(b_->core().SendDataByDetail2(Bytes("lost").data(), 4, 0, s.b_index, s.check_word, s.b_session, 100));
  EXPECT_TRUE(rig::WaitUntil([&] { return a_->host().CountMessages(CoreBroadMsg) > broad_messages; }, kDeadline))
      << "a refused data packet did not wake A's host";
  // A reliable packet on A's port session is acknowledged although lost.
  ASSERT_TRUE(b_->core().TrySendDataWithAck(s.b_index, 0, s.b_session, s.check_word, Bytes("lost too").data(), 8));
  EXPECT_TRUE(WaitIdle(s)) << "a reliable packet the pool refused was not acknowledged";
  EXPECT_TRUE(rig::WaitUntil([&] { return a_->core().RunState().pool_overflows.load() >= wakes + 2; }, kDeadline));

  a_->host().SetDraining(true);
  ASSERT_TRUE(rig::WaitUntil([&] { return a_->host().PacketsOfType(kCorePacketData).size() >= pool_slots; }, kDeadline));
  const std::vector<ReceivedPacket> data = a_->host().PacketsOfType(kCorePacketData);
  ASSERT_EQ(data.size(), pool_slots) << "the pool gave more packets than it holds";
  EXPECT_EQ(data.front().Text(), "fill 0");
  EXPECT_EQ(data.back().Text(), "fill " + std::to_string(pool_slots - 1));
  EXPECT_FALSE(a_->host().WaitForPacket(kCorePacketReliable, "lost too", 0ms)) << "a refused packet came out";
}

// ---- B against a scripted initiator in host A ----

// Speaks the opening side of the handshake from a plain socket, so that the
// test chooses every sequence number and check word.
class ScriptedInitiator {
 public:
  static constexpr uint16_t kKey = 0x1234;  // the key ConnectDatagram carries
  static constexpr uint16_t kFirstSequence = 500;
  static constexpr uint16_t kCheckWord = 0x3333;

  bool LogIn(rig::NetRig& rig, uint16_t b_port) {
    port_ = b_port;
    if (!probe_.Open(rig, kA, false)) return false;
    probe_.SendTo(kB, port_, ConnectDatagram(kCheckWord, 0, kFirstSequence, NetworkKeyCheck16(kNetworkKey)));
    const auto accepted = probe_.ReceiveHeader(kDeadline);
    if (!accepted || accepted->command != kCoreCmdConnectAccepted) return false;
    b_index_ = accepted->sender_index;
    Send(MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdLogin, kCheckWord, 0, b_index_, kKey,
                           MakeLoginAnswer(kKey, accepted->word_c, kFirstSequence), kFirstSequence));
    const auto answer = probe_.ReceiveHeader(kDeadline);
    if (!answer || answer->command != kCoreCmdLoginAccepted) return false;
    acceptor_key_ = answer->word_a;
    return true;
  }

  void Send(const CoreHeader& header, const std::string& payload = "") {
    std::vector<uint8_t> out(kCoreMaxDatagram);
    const int length = BuildSessionDatagram(header, Bytes(payload), !payload.empty(), acceptor_key_, out);
    ASSERT_GT(length, 0);
    out.resize(static_cast<size_t>(length));
    ASSERT_TRUE(probe_.SendTo(kB, port_, out));
  }
  void SendReliable(uint16_t sequence, const std::string& text) {
    Send(MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdReliableData, kCheckWord, 0, b_index_, 0, 0, sequence),
         text);
  }
  void SendCommand(uint8_t command, uint16_t check_word) {
    Send(MakeSessionHeader(kCoreDirectionToPasv, 1, command, check_word, 0, b_index_, 0, 0, 1));
  }
  std::optional<CoreHeader> Next() { return probe_.ReceiveHeader(kDeadline); }

  int32_t b_index() const { return b_index_; }
  uint16_t acceptor_key() const { return acceptor_key_; }

 private:
  ProbeSocket probe_;
  uint16_t port_ = 0;
  int32_t b_index_ = -1;
  uint16_t acceptor_key_ = 0;
};

TEST_F(CoreSessionConcurrent, AcceptorAcknowledgesRepeatsDropsGapsAndChecksTheCheckWord) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  StartBoth(false);
  if (HasFatalFailure()) return;
  ScriptedInitiator peer;
  ASSERT_TRUE(peer.LogIn(*rig_, b_->port())) << "the scripted handshake failed";
  EXPECT_EQ(b_->Pasv(peer.b_index()).state.load(), kSlotLoggedIn);

  // B answers one datagram after another, so the order of the answers
  // shows which packets were answered at all.
  const auto expect_ack = [&](uint16_t sequence, size_t length, const char* what) {
    const auto ack = peer.Next();
    ASSERT_TRUE(ack) << "no acknowledgement for " << what;
    EXPECT_EQ(ack->command, kCoreCmdAcknowledgement) << what;
    EXPECT_EQ(ack->word_c, sequence) << what;
    EXPECT_EQ(ack->word_a, static_cast<uint16_t>(length ^ peer.acceptor_key())) << what;
    EXPECT_EQ(ack->receiver_index, 0) << what;
  };
  peer.SendReliable(ScriptedInitiator::kFirstSequence, "one");
  expect_ack(ScriptedInitiator::kFirstSequence, 3, "the first packet");
  peer.SendReliable(ScriptedInitiator::kFirstSequence, "one");
  expect_ack(ScriptedInitiator::kFirstSequence, 3, "a repeated packet");
  peer.SendReliable(ScriptedInitiator::kFirstSequence + 2, "gap");
  peer.SendReliable(ScriptedInitiator::kFirstSequence + 1, "two");
  expect_ack(ScriptedInitiator::kFirstSequence + 1, 3, "the packet after a dropped one");
  ASSERT_TRUE(b_->host().WaitForPacket(kCorePacketReliable, "two"));
  std::vector<std::string> got;
  for (const ReceivedPacket& p : b_->host().PacketsOfType(kCorePacketReliable)) got.push_back(p.Text());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"})) << "a repeat or a packet past a gap reached the host";

  // Keep-alive and close count only with the session's check word.
  peer.SendCommand(kCoreCmdKeepAlive, ScriptedInitiator::kCheckWord ^ 1);
  peer.SendCommand(kCoreCmdClose, ScriptedInitiator::kCheckWord ^ 1);
  peer.SendCommand(kCoreCmdKeepAlive, ScriptedInitiator::kCheckWord);
  const auto answer = peer.Next();
  ASSERT_TRUE(answer) << "no keep-alive answer";
  EXPECT_EQ(answer->command, kCoreCmdKeepAliveAnswer);
  EXPECT_EQ(answer->check_word, ScriptedInitiator::kCheckWord) << "a keep-alive with a wrong check word was answered";
  EXPECT_EQ(b_->Pasv(peer.b_index()).abort.load(), 0) << "a close with a wrong check word was taken";
  peer.SendCommand(kCoreCmdClose, ScriptedInitiator::kCheckWord);
  EXPECT_TRUE(rig::WaitUntil([&] { return b_->Pasv(peer.b_index()).used.load() == 0; }, kDeadline))
      << "the session's own close did not end it";
}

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
