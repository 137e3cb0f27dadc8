// Sessions between overlay-core engines on the simulated link: the host's
// login and its guards, abort and stop, refusals, keep-alives and time-outs,
// reliable packets over a lossy link, a full pool, and the accepting side
// against a scripted initiator. No root, sockets or threads are needed; the
// suite name keeps them in the ThreadSanitizer run as well.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/tests/core_sim_node.h"
#include "tests/rig/library_log_capture.h"

namespace {

using namespace coresim;

constexpr uint64_t kNetworkKey = 0x0123456789ABCDEFULL;

std::string ProgramLines(const std::string& more = "") {
  return "AcceptPeerType=1\nMaxPortChannel=128\nMaxPasvChannel=128\nMaxExtPasvChannel=3\nMaxMsgPacketNum=1024\n" +
         more;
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

class CoreSimSessionConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("core_sim_sessions_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    a_ = std::make_unique<SimCoreNode>(net_, NodeAddress(1, false), dir_);
    b_ = std::make_unique<SimCoreNode>(net_, NodeAddress(2, false), dir_);
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    std::filesystem::remove_all(dir_);
  }

  void StartBoth(const std::string& b_more = "", bool private_network = true) {
    a_->core().SetPrivateModeAndKey(private_network, private_network ? kNetworkKey : 0);
    b_->core().SetPrivateModeAndKey(private_network, private_network ? kNetworkKey : 0);
    ASSERT_TRUE(a_->Start(ProgramLines()));
    ASSERT_TRUE(b_->Start(ProgramLines(b_more)));
  }

  bool RunUntil(const std::function<bool()>& done, uint64_t ms = kDeadlineMs) { return net_.RunUntil(done, ms); }

  // A's discovery would claim a port slot towards `to` like this.
  void FillSlotTowards(const Endpoint& to, int32_t slot = 0) {
    ASSERT_TRUE(FillPortChannel(a_->Port(slot), -1, to.IsV6(), to.address, to.port, 0, a_->Seconds()))
        << "port slot " << slot << " could not be filled";
  }

  // Opens A's port slot 0 towards `to` and waits until A's host is told that
  // the core login is done.
  void OpenCoreSession(const Endpoint& to) {
    FillSlotTowards(to);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(RunUntil([&] { return a_->CountMessages(CoreSingleMsg, 1, 0) == 1; }))
        << "A's host was never told that the session to B logged in";
  }

  // Both hosts log in on the open session: A's login line as its first
  // reliable packet, B's answer line the same way, then each marks the
  // application login done.
  Session HostLogin() {
    Session s;
    EXPECT_EQ(a_->core().TryGetPortChannelLoginState(0, &s.a_session, &s.check_word), 0)
        << "a fresh session is not waiting for the host's login";
    EXPECT_TRUE(a_->core().TrySendLoginMsgWithAck(0, 1, s.a_session, s.check_word, Bytes("LOGIN A").data(), 7));
    EXPECT_EQ(a_->core().TryGetPortChannelLoginState(0, nullptr, nullptr), 1);
    const auto login = b_->WaitForPacket(kCorePacketReliable, "LOGIN A");
    if (!login) {
      ADD_FAILURE() << "B's host never got A's login line";
      return s;
    }
    s.b_index = login->info.local_index;
    s.b_session = login->info.session_id;
    EXPECT_TRUE(b_->core().TrySendLoginMsgWithAck(s.b_index, 0, s.b_session, s.check_word, Bytes("LOGIN B").data(), 7));
    EXPECT_TRUE(b_->core().TrySetChannelLoginStatusOK(s.b_index, 0, s.b_session, s.check_word));
    const auto answer = a_->WaitForPacket(kCorePacketReliable, "LOGIN B");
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
    return RunUntil([&] {
      return a_->Port(0).reliable_state.load() == kReliableIdle &&
             b_->Pasv(s.b_index).reliable_state.load() == kReliableIdle;
    });
  }

  bool WaitReleasedA(int32_t a_session) {
    return RunUntil([&] { return a_->Port(0).used.load() == 0 && a_->Port(0).session_id.load() != a_session; });
  }
  bool WaitReleasedB(const Session& s) {
    return RunUntil(
        [&] { return b_->Pasv(s.b_index).used.load() == 0 && b_->Pasv(s.b_index).session_id.load() != s.b_session; });
  }

  sim::SimLink net_{20240611};
  std::filesystem::path dir_;
  std::unique_ptr<SimCoreNode> a_;
  std::unique_ptr<SimCoreNode> b_;
};

TEST_F(CoreSimSessionConcurrent, HostCallsGuardTheLoginOrderAndStaleIds) {
  StartBoth();
  if (HasFatalFailure()) return;
  EXPECT_EQ(a_->core().TryGetPortChannelLoginState(0, nullptr, nullptr), -1) << "a free slot";
  int32_t remote = 77, sid = 77;
  uint16_t cw = 77;
  uint8_t in_use = 9;
  EXPECT_TRUE(a_->core().TryGetChannelPara(0, 1, &remote, &sid, &cw, &in_use));
  EXPECT_EQ(in_use, 0);
  EXPECT_EQ(sid, 77) << "the outputs of a free slot were written";
  EXPECT_FALSE(a_->core().TryGetChannelPara(128, 1, &remote, &sid, &cw, &in_use)) << "an index past the array";

  OpenCoreSession(b_->address());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(a_->core().TryGetChannelPara(0, 1, &remote, &sid, &cw, &in_use));
  EXPECT_EQ(in_use, 1);
  int64_t started = 0;
  EXPECT_TRUE(a_->core().TryGetChannelStartLoginTime(0, 1, sid, cw, &started));
  EXPECT_NEAR(static_cast<double>(started), static_cast<double>(a_->Seconds()), 5.0);

  // Nothing before the login line has gone.
  EXPECT_FALSE(a_->core().TrySetChannelLoginStatusOK(0, 1, sid, cw)) << "login OK before the login line";
  EXPECT_FALSE(a_->core().TrySendDataWithAck(0, 1, sid, cw, Bytes("x").data(), 1))
      << "a reliable packet queued before the application login";
  EXPECT_FALSE(a_->core().SendDataByDetail2(Bytes("x").data(), 1, 1, 0, cw, sid, 10))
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
  net_.RunFor(100);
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
  EXPECT_FALSE(b_->core().SendDataBySessionNum(Bytes("x").data(), 1, s.b_index, 0, 0));
}

TEST_F(CoreSimSessionConcurrent, HostAbortAndCoreStopCloseTheSessionOnBothSides) {
  StartBoth();
  if (HasFatalFailure()) return;
  OpenCoreSession(b_->address());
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
  const int singles = a_->CountMessages(CoreSingleMsg, 1, 0);
  FillSlotTowards(b_->address());
  ASSERT_TRUE(RunUntil([&] { return a_->CountMessages(CoreSingleMsg, 1, 0) == singles + 1; }))
      << "the second session did not log in";
  const int32_t second = a_->Port(0).session_id.load();
  b_->Stop();
  EXPECT_TRUE(WaitReleasedA(second)) << "A kept its session after B stopped";
}

TEST_F(CoreSimSessionConcurrent, FullPasvSlotsAnswerNoFreeSlotAndTheInitiatorGivesUpAtOnce) {
  // In a public network: a private one makes room among the slots that have
  // not logged in (the rig's outsider tests).
  StartBoth("ConnectTimeout=120\n", false);
  if (HasFatalFailure()) return;

  // Crafted connects from A's address, each from a port of its own, take
  // every pasv slot of B.
  const int32_t slots = b_->core().Config().PasvSlotCount();
  std::vector<std::unique_ptr<SimProbe>> probes;
  for (int32_t i = 0; i < slots; ++i) {
    probes.push_back(std::make_unique<SimProbe>(net_, NodeAddress(1, false, static_cast<uint16_t>(20000 + i))));
    const auto check_word = static_cast<uint16_t>(100 + i);
    probes.back()->SendTo(b_->address(), ConnectDatagram(check_word, i, 7, 0));
    const auto answer = probes.back()->ReceiveHeader();
    ASSERT_TRUE(answer && answer->command == kCoreCmdConnectAccepted) << "connect " << i << " was not accepted";
  }

  SimProbe late(net_, NodeAddress(1, false, 30000));
  late.SendTo(b_->address(), ConnectDatagram(0x4455, 9, 1234, 0));
  const auto refusal = late.ReceiveHeader();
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
  FillSlotTowards(b_->address());
  EXPECT_TRUE(RunUntil([&] { return a_->Port(0).used.load() == 0 && a_->Port(0).session_id.load() == before + 2; },
                       5'000))
      << "A did not release its port slot on the no-free-slot answer";
  EXPECT_EQ(a_->CountMessages(CoreSingleMsg), 0);
}

TEST_F(CoreSimSessionConcurrent, NodeOfAnotherPrivateNetworkIsRefused) {
  a_->core().SetPrivateModeAndKey(true, kNetworkKey);
  b_->core().SetPrivateModeAndKey(true, kNetworkKey ^ 1);
  ASSERT_TRUE(a_->Start(ProgramLines()));
  ASSERT_TRUE(b_->Start(ProgramLines()));
  FillSlotTowards(b_->address());
  if (HasFatalFailure()) return;
  // Connects arrive and are resent, but take no slot and get no answer.
  ASSERT_TRUE(RunUntil([&] { return UnderLock(a_->Port(0), [](auto& p) { return p.send_count >= 2; }); }))
      << "A did not resend its connect";
  EXPECT_TRUE(RunUntil([&] { return b_->DatagramsReceived() >= 2; })) << "B never read A's connects";
  for (int32_t i = 0; i < b_->core().Config().PasvSlotCount(); ++i)
    EXPECT_EQ(b_->Pasv(i).used.load(), 0) << "B gave pasv slot " << i << " to a node of another network";
  EXPECT_EQ(UnderLock(a_->Port(0), [](auto& p) { return p.last_answer_code; }), 0) << "B answered";
  EXPECT_EQ(a_->Port(0).state.load(), kPortConnecting);

  // SendTimeout (20 s) ends the attempt.
  const int32_t session = a_->Port(0).session_id.load();
  net_.Jump(21'000);
  EXPECT_TRUE(WaitReleasedA(session)) << "A kept trying past its send time-out";
  EXPECT_EQ(b_->core().GetTotalActivePasvSession(), 0);
}

TEST_F(CoreSimSessionConcurrent, KeepAlivesHoldAnIdleSessionPastItsTimeOut) {
  StartBoth();
  if (HasFatalFailure()) return;
  OpenCoreSession(b_->address());
  if (HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;
  const int64_t t0 = a_->Seconds();
  const auto answered_since = [&](int64_t t) {
    return UnderLock(a_->Port(0), [](auto& p) { return p.last_keep_alive_answer.load(); }) >= t;
  };

  // NoopTimeOut is 300 s: from 263 s on A sends keep-alives and B answers.
  for (int round = 1; round <= 2; ++round) {
    net_.Jump(270'000);
    ASSERT_TRUE(RunUntil([&] { return answered_since(t0 + 270 * round); })) << "no keep-alive answer in round " << round;
    EXPECT_GE(UnderLock(b_->Pasv(s.b_index), [](auto& p) { return p.last_activity.load(); }), t0 + 270 * round)
        << "B did not count the keep-alive";
  }

  // 540 s after the login. A crafted connect takes a second pasv slot of B;
  // its release after ConnectTimeout shows that B has run a time scan past
  // this point, in which slot s.b_index came first.
  SimProbe probe(net_, NodeAddress(1, false, 30000));
  const uint16_t check_word = coretest::AskReturnWord(probe, b_->address(), kNetworkKey, 5, 9);
  ASSERT_NE(check_word, 0) << "B gave no check word";
  probe.SendTo(b_->address(), PrivateConnectDatagram(kNetworkKey, b_->address(), check_word, 5, 9));
  const auto accepted = probe.ReceiveHeader();
  ASSERT_TRUE(accepted && accepted->command == kCoreCmdConnectAccepted);
  const int32_t witness = accepted->sender_index;
  ASSERT_GT(witness, s.b_index);
  net_.Jump(31'000);
  ASSERT_TRUE(RunUntil([&] { return b_->Pasv(witness).used.load() == 0; }))
      << "the unanswered connect's slot outlived ConnectTimeout";

  EXPECT_TRUE(a_->core().IsSessionStillActive(0, 1, s.a_session, s.check_word)) << "A dropped a kept-alive session";
  EXPECT_TRUE(b_->core().IsSessionStillActive(s.b_index, 0, s.b_session, s.check_word))
      << "B dropped a kept-alive session";
}

TEST_F(CoreSimSessionConcurrent, ReliablePacketsArriveOnceAndInOrderThroughLossyLink) {
  StartBoth();
  if (HasFatalFailure()) return;
  net_.SetFaults(0.15, 0.15, 1, 40);  // the jitter reorders
  OpenCoreSession(b_->address());
  if (HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;

  constexpr int kPackets = 20;
  const auto text = [](char from, int i) { return std::string(1, from) + " reliable #" + std::to_string(i); };
  int next_a = 0, next_b = 0;
  ASSERT_TRUE(RunUntil(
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
      180'000))
      << "only " << next_a << " and " << next_b << " reliable packets were queued";
  ASSERT_TRUE(WaitIdle(s)) << "the last reliable packets were never acknowledged";
  EXPECT_GT(net_.dropped, 0u) << "the link lost nothing";
  EXPECT_GT(net_.duplicated, 0u) << "the link duplicated nothing";

  // The login lines came first, then the numbered packets, each once.
  const auto check = [&](SimCoreNode& host, char from, const char* login) {
    EXPECT_TRUE(RunUntil([&] { return host.PacketsOfType(kCorePacketReliable).size() >= kPackets + 1; }))
        << "the host did not take every acknowledged packet from " << from;
    std::vector<std::string> got;
    for (const ReceivedPacket& p : host.PacketsOfType(kCorePacketReliable)) got.push_back(p.Text());
    std::vector<std::string> want = {login};
    for (int i = 0; i < kPackets; ++i) want.push_back(text(from, i));
    EXPECT_EQ(got, want) << "reliable packets from " << from << " arrived out of order, twice or not at all";
  };
  check(*b_, 'A', "LOGIN A");
  check(*a_, 'B', "LOGIN B");
  // Repeated connects and logins over the lossy link made one session.
  EXPECT_EQ(b_->core().RunState().pasv_connections.load(), 1);
  EXPECT_EQ(a_->core().RunState().port_connections.load(), 1);
}

TEST_F(CoreSimSessionConcurrent, SilentPeerTimesOutOnBothSides) {
  StartBoth();
  if (HasFatalFailure()) return;
  OpenCoreSession(b_->address());
  if (HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;
  net_.SetFaults(1.0, 0, 1, 0);  // from now on neither side hears the other

  net_.Jump(301'000);
  EXPECT_TRUE(WaitReleasedA(s.a_session)) << "A kept a session whose peer fell silent";
  EXPECT_TRUE(WaitReleasedB(s)) << "B kept a session whose peer fell silent";
}

TEST_F(CoreSimSessionConcurrent, FullPoolLosesPacketsButStillAcknowledgesAndWakesTheHost) {
  StartBoth();
  if (HasFatalFailure()) return;
  OpenCoreSession(b_->address());
  if (HasFatalFailure()) return;
  const Session s = HostLogin();
  if (HasFailure()) return;

  a_->SetDraining(false);
  const uint64_t pool_slots = a_->core().Pool().SlotCount();
  const uint64_t read_before = a_->DatagramsReceived();
  for (uint64_t i = 0; i < pool_slots; ++i) {
    const std::string t = "fill " + std::to_string(i);
    ASSERT_TRUE(b_->core().SendDataByDetail2(Bytes(t).data(), static_cast<uint16_t>(t.size()), 0, s.b_index,
                                             s.check_word, s.b_session, 100));
  }
  ASSERT_TRUE(RunUntil([&] { return a_->DatagramsReceived() >= read_before + pool_slots; }))
      << "A did not read the packets that fill its pool";
  const uint64_t wakes = a_->core().RunState().pool_overflows.load();
  const int broad_messages = a_->CountMessages(CoreBroadMsg);

  ASSERT_TRUE(b_->core().SendDataByDetail2(Bytes("lost").data(), 4, 0, s.b_index, s.check_word, s.b_session, 100));
  EXPECT_TRUE(RunUntil([&] { return a_->CountMessages(CoreBroadMsg) > broad_messages; }))
      << "a refused data packet did not wake A's host";
  // A reliable packet on A's port session is acknowledged although lost.
  ASSERT_TRUE(b_->core().TrySendDataWithAck(s.b_index, 0, s.b_session, s.check_word, Bytes("lost too").data(), 8));
  EXPECT_TRUE(WaitIdle(s)) << "a reliable packet the pool refused was not acknowledged";
  EXPECT_TRUE(RunUntil([&] { return a_->core().RunState().pool_overflows.load() >= wakes + 2; }));

  a_->SetDraining(true);
  ASSERT_TRUE(RunUntil([&] { return a_->PacketsOfType(kCorePacketData).size() >= pool_slots; }));
  const std::vector<ReceivedPacket> data = a_->PacketsOfType(kCorePacketData);
  ASSERT_EQ(data.size(), pool_slots) << "the pool gave more packets than it holds";
  EXPECT_EQ(data.front().Text(), "fill 0");
  EXPECT_EQ(data.back().Text(), "fill " + std::to_string(pool_slots - 1));
  EXPECT_FALSE(a_->WaitForPacket(kCorePacketReliable, "lost too", 0)) << "a refused packet came out";
}

// ---- B against a scripted initiator ----

// Speaks the opening side of the handshake from a plain endpoint, so that
// the test chooses every sequence number and check word.
class ScriptedInitiator {
 public:
  static constexpr uint16_t kKey = 0x1234;  // the key ConnectDatagram carries
  static constexpr uint16_t kFirstSequence = 500;
  ScriptedInitiator(sim::SimLink& net, const Endpoint& b) : probe_(net, NodeAddress(1, false, 30000)), b_(b) {}

  // What the login carries in word C: its second network word, the
  // initiator's first sequence (as in public mode), or the right word with
  // one bit changed.
  enum class LoginWordC { kRight, kFirstSequence, kOneBitOff };

  // The check word is the one B gives this endpoint, asked for first.
  bool LogIn(LoginWordC word_c = LoginWordC::kRight) {
    check_word_ = coretest::AskReturnWord(probe_, b_, kNetworkKey, 0, kFirstSequence);
    if (check_word_ == 0) return false;
    probe_.SendTo(b_, PrivateConnectDatagram(kNetworkKey, b_, check_word_, 0, kFirstSequence));
    const auto accepted = probe_.ReceiveHeader();
    if (!accepted || accepted->command != kCoreCmdConnectAccepted) return false;
    b_index_ = accepted->sender_index;
    CoreHandshakeFacts facts = coretest::CraftedConnectFacts(b_, check_word_, 0, kFirstSequence);
    facts.acceptor_sequence = accepted->word_c;
    facts.acceptor_index = b_index_;
    const auto key_word = static_cast<uint16_t>(kKey ^ PrivateKeyMask(kNetworkKey, CoreHandshakeStep::kLogin, facts));
    Send(MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdLogin, check_word_, 0, b_index_, key_word,
                           PrivateHandshakeWord(kNetworkKey, CoreHandshakeStep::kLogin, facts),
                           LoginWordCValue(word_c, facts)));
    const auto answer = probe_.ReceiveHeader();
    if (!answer || answer->command != kCoreCmdLoginAccepted) return false;
    acceptor_key_ =
        static_cast<uint16_t>(answer->word_a ^ PrivateKeyMask(kNetworkKey, CoreHandshakeStep::kLoginAccepted, facts));
    return true;
  }

  void Send(const CoreHeader& header, const std::string& payload = "") {
    std::vector<uint8_t> out(kCoreMaxDatagram);
    const int length = BuildSessionDatagram(header, Bytes(payload), !payload.empty(), acceptor_key_, out);
    ASSERT_GT(length, 0);
    out.resize(static_cast<size_t>(length));
    probe_.SendTo(b_, out);
  }
  void SendReliable(uint16_t sequence, const std::string& text) {
    Send(MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdReliableData, check_word_, 0, b_index_, 0, 0, sequence),
         text);
  }
  void SendCommand(uint8_t command, uint16_t check_word) {
    Send(MakeSessionHeader(kCoreDirectionToPasv, 1, command, check_word, 0, b_index_, 0, 0, 1));
  }
  std::optional<CoreHeader> Next() { return probe_.ReceiveHeader(); }

  static uint16_t LoginWordCValue(LoginWordC word_c, const CoreHandshakeFacts& facts) {
    const uint16_t right = PrivateLoginSecondWord(kNetworkKey, facts);
    switch (word_c) {
      case LoginWordC::kRight:
        return right;
      case LoginWordC::kFirstSequence:
        return kFirstSequence;
      case LoginWordC::kOneBitOff:
        return static_cast<uint16_t>(right ^ 0x0100);
    }
    return right;
  }

  int32_t b_index() const { return b_index_; }
  uint16_t acceptor_key() const { return acceptor_key_; }
  uint16_t check_word() const { return check_word_; }

 private:
  SimProbe probe_;
  Endpoint b_;
  int32_t b_index_ = -1;
  uint16_t acceptor_key_ = 0;
  uint16_t check_word_ = 0;
};

// The login's word C is a second network word: a login whose key and word B
// are right but whose word C is another (the initiator's first sequence, as
// an earlier build sends it, or the right word with one bit changed) is
// judged a failure and gets no answer; the log tells the earlier build's
// login apart. The right one logs in.
TEST_F(CoreSimSessionConcurrent, ALoginNeedsItsSecondNetworkWord) {
  StartBoth();
  if (HasFatalFailure()) return;
  rig::LibraryLogCapture log;
  using WordC = ScriptedInitiator::LoginWordC;
  ScriptedInitiator peer(net_, b_->address());
  const std::string earlier = "refused a login from 10.0.0.1:30000: it runs an earlier build: every member of a "
                              "private network runs the same one";
  const std::string outsider = "refused a login from 10.0.0.1:30000: not a member of the private network";
  for (const WordC wrong : {WordC::kFirstSequence, WordC::kOneBitOff}) {
    const uint64_t failures_before = b_->core().Admission().Failures();
    EXPECT_FALSE(peer.LogIn(wrong)) << "a login with a wrong word C was taken";
    EXPECT_EQ(b_->core().Admission().Failures(), failures_before + 1) << "the wrong login was not judged";
    EXPECT_EQ(log.Count(earlier), 1) << "the earlier build's login was not told apart";
    EXPECT_EQ(log.Count(outsider), wrong == WordC::kOneBitOff ? 1 : 0);
    ASSERT_GE(peer.b_index(), 0) << "the connect was not accepted";
    EXPECT_TRUE(RunUntil([&] { return b_->Pasv(peer.b_index()).used.load() == 0; })) << "the slot outlived its wrong login";
    // The same connect takes no second slot while its check word lives.
    net_.RunFor(static_cast<uint64_t>(CoreAdmissionGuard::kSpentSeconds) * 1000);
  }
  EXPECT_TRUE(peer.LogIn()) << "the right login was refused";
}

TEST_F(CoreSimSessionConcurrent, AcceptorAcknowledgesRepeatsDropsGapsAndChecksTheCheckWord) {
  StartBoth();
  if (HasFatalFailure()) return;
  ScriptedInitiator peer(net_, b_->address());
  ASSERT_TRUE(peer.LogIn()) << "the scripted handshake failed";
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
  ASSERT_TRUE(b_->WaitForPacket(kCorePacketReliable, "two"));
  std::vector<std::string> got;
  for (const ReceivedPacket& p : b_->PacketsOfType(kCorePacketReliable)) got.push_back(p.Text());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"})) << "a repeat or a packet past a gap reached the host";

  // Keep-alive and close count only with the session's check word.
  peer.SendCommand(kCoreCmdKeepAlive, peer.check_word() ^ 1);
  peer.SendCommand(kCoreCmdClose, peer.check_word() ^ 1);
  peer.SendCommand(kCoreCmdKeepAlive, peer.check_word());
  const auto answer = peer.Next();
  ASSERT_TRUE(answer) << "no keep-alive answer";
  EXPECT_EQ(answer->command, kCoreCmdKeepAliveAnswer);
  EXPECT_EQ(answer->check_word, peer.check_word()) << "a keep-alive with a wrong check word was answered";
  EXPECT_EQ(b_->Pasv(peer.b_index()).abort.load(), 0) << "a close with a wrong check word was taken";
  peer.SendCommand(kCoreCmdClose, peer.check_word());
  EXPECT_TRUE(RunUntil([&] { return b_->Pasv(peer.b_index()).used.load() == 0; }))
      << "the session's own close did not end it";
}

}  // namespace
