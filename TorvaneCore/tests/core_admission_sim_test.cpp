// Members of a private network against outsiders on the simulated link: a
// table of real addresses failing connects without pause, a blind walk of
// the check word with a member's address among a spoofed spray, a spray
// from thousands of addresses that cannot answer, guesses at the login
// after a right connect word, and live sessions whose peers are asked
// whether they live through a lossy link or answer as every public node
// does. A member or a newcomer with the right key joins within a minute
// whatever the outsiders send; the simulated clock makes minutes of attack
// take seconds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TorvaneCore/CoreAdmissionGuard.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_peer_table.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/tests/core_sim_node.h"
#include "platform/library_log.h"

namespace {

using namespace coresim;
using coretest::CraftedConnectFacts;

constexpr uint64_t kNetworkKey = 0x0123456789ABCDEFULL;
constexpr uint64_t kMinuteMs = 60'000;

std::string ProgramLines() {
  return "AcceptPeerType=1\nMaxPortChannel=128\nMaxPasvChannel=128\nMaxExtPasvChannel=3\nMaxMsgPacketNum=1024\n";
}

// The addresses outsiders send from: 10.77.x.y, none of them a node's.
Endpoint OutsiderAddress(uint32_t n, uint16_t port = 40000) { return Endpoint::V4((10u << 24) | (77u << 16) | n, port); }

// A connect in private mode from `from` to `to` whose network word is wrong.
std::vector<uint8_t> WrongConnect(const Endpoint& to, uint16_t check_word, int32_t index, uint16_t sequence) {
  const uint16_t right =
      PrivateHandshakeWord(kNetworkKey, CoreHandshakeStep::kConnect, CraftedConnectFacts(to, check_word, index, sequence));
  return PrivateConnectDatagram(kNetworkKey, to, check_word, index, sequence, static_cast<uint16_t>(right ^ 1));
}

// The header of a session datagram as it leaves a node, read from a copy.
std::optional<CoreHeader> HeaderOf(const std::vector<uint8_t>& datagram) {
  std::vector<uint8_t> copy = datagram;
  std::span<uint8_t> view(copy);
  if (EnvelopeOpen(view) != kCoreClassSession) return std::nullopt;
  return DecodeCoreHeader(view.subspan<kCoreEnvelopeSize, kCoreHeaderSize>());
}

class CoreSimAdmissionConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("core_sim_admission_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    // The failure lines of tens of thousands of wrong words are not read.
    SetLibraryLogSink([](const char*) {});
    b_ = std::make_unique<SimCoreNode>(net_, NodeAddress(2, false), dir_);
    a_ = std::make_unique<SimCoreNode>(net_, NodeAddress(1, false), dir_);
    c_ = std::make_unique<SimCoreNode>(net_, NodeAddress(3, false), dir_);
    net_.Every(1, [this] {
      if (attack_) attack_();
    });
  }

  void TearDown() override {
    attack_ = nullptr;
    a_.reset();
    b_.reset();
    c_.reset();
    SetLibraryLogSink(nullptr);
    std::filesystem::remove_all(dir_);
  }

  void Start(SimCoreNode& node, bool private_network = true, const std::string& network_lines = "") {
    node.core().SetPrivateModeAndKey(private_network, private_network ? kNetworkKey : 0);
    ASSERT_TRUE(node.Start(ProgramLines(), network_lines));
  }

  // `from` opens a session from its port slot 0 to `to`; true when its core
  // login is done within `ms`.
  bool Join(SimCoreNode& from, const SimCoreNode& to, uint64_t ms = kMinuteMs) {
    const int before = from.CountMessages(CoreSingleMsg, 1, 0);
    if (!FillPortChannel(from.Port(0), -1, false, to.address().address, to.port(), 0, from.Seconds())) return false;
    return net_.RunUntil([&] { return from.CountMessages(CoreSingleMsg, 1, 0) > before; }, ms);
  }

  // Ends `node`'s session on port slot 0 from its host, and waits for the
  // slot to be free.
  // Ends `node`'s session on port slot 0 from its host, unless the host's
  // login time ended it, and waits for the slot to be free.
  void Leave(SimCoreNode& node) {
    int32_t session = 0;
    uint16_t check_word = 0;
    if (node.core().TryGetPortChannelLoginState(0, &session, &check_word) == 0) {
      ASSERT_TRUE(node.core().TryAbortSession(0, 1, session, check_word));
    }
    ASSERT_TRUE(net_.RunUntil([&] { return node.Port(0).used.load() == 0; }, kDeadlineMs));
  }

  // The hosts of both ends of `node`'s session on port slot 0 logged in
  // as well, so that their login time ends nothing in a long test.
  void HostsLoggedIn(SimCoreNode& node, SimCoreNode& peer) {
    UnderLock(node.Port(0), [](auto& p) { return SetAppLoginOk(p.app_basic, true), 0; });
    UnderLock(peer.Pasv(node.Port(0).remote_index.load()), [](auto& p) { return SetAppLoginOk(p.app_basic, true), 0; });
  }

  // `node` dies without a word and starts again on the same endpoint.
  void Restart(SimCoreNode& node) {
    node.SetSendFilter([](std::vector<uint8_t>&) { return false; });
    node.Stop();
    node.SetSendFilter(nullptr);
    Start(node);
  }

  // The check word B gives `from` for a connect with this sequence and slot,
  // as an address that receives B's answers holds it.
  uint16_t ReturnWordOf(const Endpoint& from, uint16_t sequence, int32_t index) {
    return b_->core().Admission().ReturnWord(from, b_->Seconds(), sequence, index);
  }

  sim::SimLink net_{7301};
  std::filesystem::path dir_;
  std::unique_ptr<SimCoreNode> a_, b_, c_;
  // Runs every millisecond while set: the outsiders' sending.
  std::function<void()> attack_;
};

TEST_F(CoreSimAdmissionConcurrent, SixHundredRealAddressesFailingWithoutPauseKeepNoMemberOut) {
  Start(*b_);
  Start(*a_);
  Start(*c_);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Join(*c_, *b_)) << "C, a member, did not join before the attack";

  // 600 addresses that receive, each with the check word B gives it, send
  // wrong connect words one after another: each address one every 100 ms.
  constexpr uint32_t kAddresses = 600;
  uint16_t round = 0;
  attack_ = [&] {
    if (net_.now() % 100 != 0) return;
    ++round;
    for (uint32_t i = 0; i < kAddresses; ++i) {
      const Endpoint from = OutsiderAddress(i);
      net_.Send(from, b_->address(), WrongConnect(b_->address(), ReturnWordOf(from, round, 0), 0, round));
    }
  };
  net_.RunFor(5'000);
  ASSERT_GT(b_->DatagramsReceived(), 25'000u) << "the attack did not reach B";

  // During the attack a newcomer joins, and C, killed and started again on
  // its endpoint, is back.
  EXPECT_TRUE(Join(*a_, *b_)) << "a newcomer was kept out during the attack";
  Restart(*c_);
  EXPECT_TRUE(Join(*c_, *b_)) << "a restarted member was kept out during the attack";
  net_.RunFor(kMinuteMs);

  // And after it.
  attack_ = nullptr;
  Leave(*a_);
  EXPECT_TRUE(Join(*a_, *b_)) << "the member was kept out after the attack";
  Restart(*c_);
  EXPECT_TRUE(Join(*c_, *b_)) << "a restarted member was kept out after the attack";
  EXPECT_GT(b_->core().Admission().Failures(), 25'000u) << "B did not judge every wrong word";
}

TEST_F(CoreSimAdmissionConcurrent, ABlindWalkWithAMembersAddressAmongASprayKeepsItOutNoLonger) {
  Start(*b_);
  Start(*c_);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Join(*c_, *b_)) << "C, a member, did not join before the attack";

  // A sender that never receives walks the check word with C's address, on
  // C's port and others: 2 of every 65,535 connects fit, about 3 a second
  // at 86,000 a second. Those are sent as the walk finds them, with wrong
  // network words, among a spray of 5,000 a second from other addresses.
  std::mt19937 random(5);
  uint16_t sent = 0;
  attack_ = [&] {
    for (int i = 0; i < 5; ++i) {
      const auto word = static_cast<uint16_t>(random());
      net_.Send(OutsiderAddress(random() % 4096, static_cast<uint16_t>(random())), b_->address(),
                PrivateConnectDatagram(kNetworkKey, b_->address(), word == 0 ? 1 : word, 0, word,
                                       static_cast<uint16_t>(random())));
    }
    if (net_.now() % 333 != 0) return;
    ++sent;
    Endpoint from = c_->address();
    if (sent % 2 == 0) from.port = static_cast<uint16_t>(20000 + sent);
    net_.Send(from, b_->address(), WrongConnect(b_->address(), ReturnWordOf(from, sent, 1), 1, sent));
  };
  net_.RunFor(2 * kMinuteMs);
  ASSERT_GE(b_->DatagramsReceived(), 600'000u) << "the attack did not reach B";

  Restart(*c_);
  EXPECT_TRUE(Join(*c_, *b_)) << "the walk with C's address kept C out";
  EXPECT_GE(b_->core().Admission().Failures(), 360u) << "B did not judge the walk's connects";
}

TEST_F(CoreSimAdmissionConcurrent, ASprayFromThousandsOfUnreachableAddressesKeepsNoNewcomerOut) {
  Start(*b_);
  Start(*a_);
  if (HasFatalFailure()) return;

  // 86,000 connects a second from 4,096 addresses that cannot answer, with
  // words made up. Of these, 2 in 65,535 fit the check word by chance,
  // about 3 a second: those are sent with the word B gives their address.
  // For four minutes only those and a thin part of the rest are sent, long
  // enough for the fitting ones to come from more addresses than any table
  // of them would hold; the spray runs in full while the newcomer joins.
  std::mt19937 random(9);
  int per_ms = 1;
  uint32_t next_fit = 0;
  attack_ = [&] {
    for (int i = 0; i < per_ms; ++i) {
      const auto word = static_cast<uint16_t>(random());
      net_.Send(OutsiderAddress(random() % 4096, static_cast<uint16_t>(random())), b_->address(),
                PrivateConnectDatagram(kNetworkKey, b_->address(), word == 0 ? 1 : word, 0, word,
                                       static_cast<uint16_t>(random())));
    }
    if (net_.now() % 333 != 0) return;
    const Endpoint from = OutsiderAddress(next_fit++ % 4096, 40000);
    net_.Send(from, b_->address(), WrongConnect(b_->address(), ReturnWordOf(from, 1, 0), 0, 1));
  };
  net_.RunFor(4 * kMinuteMs);
  ASSERT_GE(b_->DatagramsReceived(), 240'000u) << "the spray did not reach B";
  per_ms = 86;
  EXPECT_TRUE(Join(*a_, *b_)) << "a newcomer was kept out by the spray";
  EXPECT_GE(b_->core().Admission().Failures(), 720u) << "B did not judge the fitting ones";
}

TEST_F(CoreSimAdmissionConcurrent, ARightConnectWordGivesOneGuessAtTheLogin) {
  Start(*b_);
  if (HasFatalFailure()) return;
  // An outsider at a real address that found right network words for five
  // connects of its own (as if it had guessed them), each from its port:
  // more than the four slots one address may hold before its stalest goes.
  SimProbe outsider(net_, OutsiderAddress(1, 30000));
  const Endpoint& from = outsider.at();
  std::vector<std::vector<uint8_t>> found;
  for (uint16_t sequence = 1; sequence <= 5; ++sequence)
    found.push_back(PrivateConnectDatagram(kNetworkKey, b_->address(), ReturnWordOf(from, sequence, 2), 2, sequence));

  CoreAdmissionGuard& guard = b_->core().Admission();
  for (uint16_t round = 0; round < 3; ++round) {
    for (size_t n = 0; n < found.size(); ++n) {
      outsider.SendTo(b_->address(), found[n]);
      const std::optional<CoreHeader> accepted = outsider.ReceiveHeader(1'000);
      if (round > 0) {
        // A connect that took a slot takes no other while its check word
        // lives, whatever became of the slot.
        EXPECT_FALSE(accepted) << "connect " << n << " got a second slot";
        continue;
      }
      ASSERT_TRUE(accepted && accepted->command == kCoreCmdConnectAccepted) << "connect " << n << " was not taken";
      // Logins with every word B might take: only the first is judged, and
      // the slot goes with it.
      for (uint16_t word = 0; word < 64; ++word)
        outsider.SendTo(b_->address(),
                        [&] {
                          std::vector<uint8_t> out(kCoreMaxDatagram);
                          out.resize(static_cast<size_t>(BuildSessionDatagram(
                              MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdLogin, accepted->check_word, 2,
                                                accepted->sender_index, 0x1234, word, n + 1),
                              {}, false, 0, out)));
                          return out;
                        }());
      EXPECT_FALSE(outsider.ReceiveHeader(1'000)) << "a guessed login was answered";
      EXPECT_EQ(guard.Failures(), n + 1) << "more than one login judged for connect " << n;
      EXPECT_TRUE(net_.RunUntil([&] { return b_->Pasv(accepted->sender_index).used.load() == 0; }, kDeadlineMs))
          << "the slot outlived its wrong login";
    }
  }
  EXPECT_EQ(b_->core().GetTotalActivePasvSession(), 0);

  // Once its check word is old, a connect is sent back for a new one, and
  // its network word must be found again.
  net_.RunFor(static_cast<uint64_t>(CoreAdmissionGuard::kSpentSeconds) * 1000);
  outsider.SendTo(b_->address(), found[0]);
  const std::optional<CoreHeader> answer = outsider.ReceiveHeader(1'000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->command, kCoreCmdConnectRefused) << "an old check word got a slot";
}

// A probe of B's session from A: a connect from A's endpoint with a right
// network word and the check word B gives it, as A sends after a restart.
// The connect is sent again only until B's probe has started (it may be
// lost too), so that nothing but the probe's own timing steps it; then the
// probe runs out, answered or not.
bool ProbeOnce(sim::SimLink& net, SimCoreNode& a, SimCoreNode& b, int32_t b_index, uint16_t sequence) {
  const CoreRunState& run = b.core().RunState();
  const uint64_t before = run.probes_answered.load() + run.probes_unanswered.load();
  const auto done = [&] { return run.probes_answered.load() + run.probes_unanswered.load() > before; };
  const auto started = [&] { return done() || UnderLock(b.Pasv(b_index), [](auto& s) { return s.probe.Running(); }); };
  for (int tries = 0; tries < 60 && !started(); ++tries) {
    const uint16_t word = b.core().Admission().ReturnWord(a.address(), b.Seconds(), sequence, 7);
    net.Send(a.address(), b.address(), PrivateConnectDatagram(kNetworkKey, b.address(), word, 7, sequence));
    net.RunUntil(started, 500);
  }
  return net.RunUntil(done, CoreSessionProbe::kAnswerMs + 1'000);
}

TEST_F(CoreSimAdmissionConcurrent, ProbesOfALiveSessionWaitTheirFullTimeThroughALossyLink) {
  Start(*b_);
  Start(*a_);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Join(*a_, *b_));
  HostsLoggedIn(*a_, *b_);
  const int32_t session = a_->Port(0).session_id.load();
  const int32_t b_index = a_->Port(0).remote_index.load();
  const int32_t b_session = b_->Pasv(b_index).session_id.load();
  // 30 % of datagrams lost each way, some reordered.
  net_.SetFaults(0.3, 0, 5, 20);
  constexpr int kProbes = 30;
  for (int i = 0; i < kProbes; ++i) {
    net_.RunFor(CoreSessionProbe::kConnectGapSeconds * 1000);
    ASSERT_TRUE(ProbeOnce(net_, *a_, *b_, b_index, static_cast<uint16_t>(100 + i)));
  }
  const CoreRunState& run = b_->core().RunState();
  std::printf("%d probes through the lossy link: %llu answered, %llu unanswered; %llu datagrams lost\n", kProbes,
              static_cast<unsigned long long>(run.probes_answered.load()),
              static_cast<unsigned long long>(run.probes_unanswered.load()),
              static_cast<unsigned long long>(net_.dropped));
  EXPECT_EQ(run.probes_unanswered.load(), 0u) << "a probe ended a live session";
  EXPECT_EQ(b_->Pasv(b_index).session_id.load(), b_session);
  EXPECT_EQ(a_->Port(0).session_id.load(), session);
  EXPECT_EQ(a_->Port(0).state.load(), kSlotLoggedIn);
}

TEST_F(CoreSimAdmissionConcurrent, APublicPeerAnsweringKeepAlivesWithWordBZeroKeepsItsSessions) {
  Start(*a_, false);
  Start(*b_, false);
  if (HasFatalFailure()) return;
  // B answers keep-alives as every public node does: word B 0.
  b_->SetSendFilter([](std::vector<uint8_t>& datagram) {
    std::optional<CoreHeader> h = HeaderOf(datagram);
    if (!h || h->command != kCoreCmdKeepAliveAnswer) return true;
    h->word_b = 0;
    std::vector<uint8_t> out(kCoreMaxDatagram);
    out.resize(static_cast<size_t>(BuildSessionDatagram(*h, {}, false, 0, out)));
    datagram = out;
    return true;
  });
  ASSERT_TRUE(Join(*a_, *b_)) << "A's session to B did not log in";
  const int32_t a_session = a_->Port(0).session_id.load();

  // B connects to A as well, and A asks its own session to B whether it
  // lives (a new connect from B's endpoint); a connect from B's endpoint
  // again has A ask both of its sessions with B: three probes, all
  // answered with word B 0, and both sessions stay.
  ASSERT_TRUE(Join(*b_, *a_)) << "B's session to A did not log in";
  const int32_t a_index = b_->Port(0).remote_index.load();
  const int32_t a_pasv_session = a_->Pasv(a_index).session_id.load();
  net_.RunFor(CoreSessionProbe::kConnectGapSeconds * 1000);
  net_.Send(b_->address(), a_->address(), ConnectDatagram(0x4242, 9, 77, 0));
  net_.RunFor(CoreSessionProbe::kAnswerMs + 5'000);
  EXPECT_EQ(a_->core().RunState().probes_answered.load(), 3u) << "A did not ask B's sessions";
  EXPECT_EQ(a_->core().RunState().probes_unanswered.load(), 0u);
  EXPECT_EQ(a_->Port(0).session_id.load(), a_session) << "A dropped its session to B";
  EXPECT_EQ(a_->Port(0).state.load(), kSlotLoggedIn);
  EXPECT_EQ(a_->Pasv(a_index).session_id.load(), a_pasv_session) << "A dropped B's session to it";
  EXPECT_EQ(a_->Pasv(a_index).state.load(), kSlotLoggedIn);
}

TEST_F(CoreSimAdmissionConcurrent, AMemberKeptOutKeepsTryingForAsLongAsItRuns) {
  Start(*b_);
  Start(*a_, true, "SendTimeout=20\n");
  if (HasFatalFailure()) return;
  // B gives A its check word, then its answers to A's connects are lost:
  // for longer than the doubling pauses add up to.
  bool keep_out = true;
  uint64_t connects_seen = 0;
  b_->SetSendFilter([&](std::vector<uint8_t>& datagram) {
    const std::optional<CoreHeader> h = HeaderOf(datagram);
    if (!keep_out || !h) return true;
    connects_seen += h->command == kCoreCmdConnectRefused ? 1 : 0;
    return h->command != kCoreCmdConnectAccepted;
  });
  ASSERT_TRUE(a_->core().AppendIpv4PeerToList(b_->address().Ipv4(), b_->port(), false, 1, 0));
  const auto b_entry = [&] {
    KX_LockGuard lock(a_->core().RunState().peer_lock);
    for (int32_t i = 0; i < a_->core().Config().MaxPeerNum; ++i)
      if (a_->core().Peers()[i].used && a_->core().Peers()[i].port == b_->port()) return a_->core().Peers()[i];
    return CorePeerEntry{};
  };
  ASSERT_TRUE(net_.RunUntil([&] { return b_entry().refused == 1; }, 2 * kMinuteMs)) << "A's entry for B was not marked";
  // Past the sum of the pauses (15 s doubling to 8 minutes, about 24
  // minutes for eight tries), A still tries.
  net_.RunFor(40 * kMinuteMs);
  const uint64_t late = connects_seen;
  net_.RunFor(10 * kMinuteMs);
  EXPECT_GT(connects_seen, late) << "A gave up on B";
  EXPECT_EQ(b_entry().used, 1) << "A forgot B";

  keep_out = false;
  EXPECT_TRUE(net_.RunUntil([&] { return a_->CountMessages(CoreSingleMsg, 1) >= 1; }, 10 * kMinuteMs))
      << "A did not join once B let it in";
  EXPECT_EQ(b_entry().refused, 0) << "the entry stays marked after the login";
}

// One probe, started by one connect from the peer's endpoint after the peer
// died: B sends its keep-alives to the peer, as many and as far apart as the
// README says, and nothing but the probe steps them.
TEST_F(CoreSimAdmissionConcurrent, OneProbeSendsSixteenKeepAlivesAQuarterSecondApart) {
  Start(*b_);
  Start(*a_);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Join(*a_, *b_));
  const int32_t b_index = a_->Port(0).remote_index.load();
  const int32_t b_session = b_->Pasv(b_index).session_id.load();
  std::vector<uint64_t> keep_alives;  // when B sent each, link time
  b_->SetSendFilter([&](std::vector<uint8_t>& datagram) {
    const std::optional<CoreHeader> h = HeaderOf(datagram);
    if (h && h->command == kCoreCmdKeepAlive) keep_alives.push_back(net_.now());
    return true;
  });
  // A dies without a word; one connect from its endpoint reaches B.
  a_->SetSendFilter([](std::vector<uint8_t>&) { return false; });
  net_.RunFor(CoreSessionProbe::kConnectGapSeconds * 1000);
  const uint64_t sent_at = net_.now();
  const uint16_t word = ReturnWordOf(a_->address(), 300, 7);
  net_.Send(a_->address(), b_->address(), PrivateConnectDatagram(kNetworkKey, b_->address(), word, 7, 300));
  ASSERT_TRUE(net_.RunUntil([&] { return b_->core().RunState().probes_unanswered.load() >= 1; },
                            CoreSessionProbe::kAnswerMs + 1'000))
      << "B's probe did not end";
  EXPECT_NE(b_->Pasv(b_index).session_id.load(), b_session) << "the unanswered probe kept the session";

  ASSERT_EQ(keep_alives.size(), CoreSessionProbe::kKeepAlives) << "the probe's keep-alives";
  constexpr uint64_t kClockTickMs = 80;  // the core's clock steps the probe
  EXPECT_LE(keep_alives.front() - sent_at, kClockTickMs) << "the first keep-alive waited";
  for (size_t k = 0; k < keep_alives.size(); ++k) {
    const uint64_t due = keep_alives.front() + k * CoreSessionProbe::kResendMs;
    EXPECT_GE(keep_alives[k], due) << "keep-alive " << k << " went out early";
    EXPECT_LE(keep_alives[k], due + kClockTickMs) << "keep-alive " << k << " went out late";
  }
  EXPECT_LT(keep_alives.back() - sent_at, CoreSessionProbe::kAnswerMs) << "a keep-alive came after the answer time";
  // The README's figure: at 30 % loss each way a round trip fails with
  // 1 - 0.7 * 0.7, all of them about 2 times in 100,000.
  const double all_lost = std::pow(1 - 0.7 * 0.7, static_cast<double>(keep_alives.size()));
  EXPECT_LT(all_lost, 3e-5);
  EXPECT_GT(all_lost, 1e-5);
}

// Public mode: connects forged with a peer's endpoint, one a millisecond
// for 20 s, each asking every session with that peer whether it lives. Each
// session is probed at most once per probe gap, so the keep-alives sent to
// the peer stay a handful and both sessions stay.
TEST_F(CoreSimAdmissionConcurrent, ForgedPublicConnectsProbeEachSessionAtMostOncePerGap) {
  Start(*a_, false);
  Start(*b_, false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Join(*a_, *b_)) << "A's session to B did not log in";
  ASSERT_TRUE(Join(*b_, *a_)) << "B's session to A did not log in";
  HostsLoggedIn(*a_, *b_);
  HostsLoggedIn(*b_, *a_);
  const int32_t a_session = a_->Port(0).session_id.load();
  const int32_t a_index = b_->Port(0).remote_index.load();
  const int32_t a_pasv_session = a_->Pasv(a_index).session_id.load();
  uint64_t keep_alives = 0;
  a_->SetSendFilter([&](std::vector<uint8_t>& datagram) {
    const std::optional<CoreHeader> h = HeaderOf(datagram);
    keep_alives += h && h->command == kCoreCmdKeepAlive ? 1 : 0;
    return true;
  });
  net_.RunFor(CoreSessionProbe::kConnectGapSeconds * 1000);
  const uint64_t probes_before =
      a_->core().RunState().probes_answered.load() + a_->core().RunState().probes_unanswered.load();
  keep_alives = 0;
  uint16_t n = 0;
  attack_ = [&] {
    ++n;
    net_.Send(b_->address(), a_->address(), ConnectDatagram(static_cast<uint16_t>(n | 1), 9, n, 0));
  };
  constexpr uint64_t kAttackMs = 20'000;
  net_.RunFor(kAttackMs);
  attack_ = nullptr;
  net_.RunFor(CoreSessionProbe::kAnswerMs);

  const uint64_t probes = a_->core().RunState().probes_answered.load() +
                          a_->core().RunState().probes_unanswered.load() - probes_before;
  // Two sessions, each probed at most once per gap in the attack.
  const uint64_t most = 2 * (kAttackMs / 1000 / CoreSessionProbe::kConnectGapSeconds + 1);
  std::printf("%u forged connects: %llu probes, %llu keep-alives to the peer\n", n,
              static_cast<unsigned long long>(probes), static_cast<unsigned long long>(keep_alives));
  EXPECT_GE(probes, 2u) << "the forged connects asked no session";
  EXPECT_LE(probes, most) << "sessions were probed more often than once per gap";
  EXPECT_LE(keep_alives, most * CoreSessionProbe::kKeepAlives) << "the node reflected the forged connects";
  EXPECT_EQ(a_->core().RunState().probes_unanswered.load(), 0u);
  EXPECT_EQ(a_->Port(0).session_id.load(), a_session) << "A dropped its session to B";
  EXPECT_EQ(a_->Pasv(a_index).session_id.load(), a_pasv_session) << "A dropped B's session to it";
}

// A client given two nodes (one in its peer file, one added by hand) whose
// connects go unanswered for an hour, as under a flood that drops them:
// it tries both through the whole hour, and joins each once it answers.
TEST_F(CoreSimAdmissionConcurrent, AClientKeepsTryingEveryNodeItWasGivenThroughAnHourOfSilence) {
  const std::filesystem::path peer_file = dir_ / "peers2.txt";
  std::ofstream(peer_file) << b_->address().Text().substr(0, b_->address().Text().find(':')) << " " << b_->port()
                           << " 0 1\n";
  a_->core().SetPrivateModeAndKey(true, kNetworkKey);
  ASSERT_TRUE(a_->Start(ProgramLines(), "", SimCoreNode::Files{"", "", peer_file.string(), ""}));
  // Added by hand, as the client's Add peer does.
  ASSERT_TRUE(a_->core().AppendIpv4PeerToList(c_->address().Ipv4(), c_->port(), true, 0, 1));

  // B and C do not run: nothing answers.
  std::vector<uint64_t> connects_to_b, connects_to_c;
  a_->SetSendFilter([&](std::vector<uint8_t>& datagram) {
    const std::optional<CoreHeader> h = HeaderOf(datagram);
    if (!h || h->command != kCoreCmdConnect || h->sender_index < 0) return true;
    const Endpoint to = a_->Port(h->sender_index).address.EqualsIpv6(b_->address().address) ? b_->address()
                                                                                            : c_->address();
    (to == b_->address() ? connects_to_b : connects_to_c).push_back(net_.now());
    return true;
  });
  const uint64_t start = net_.now();
  net_.RunFor(60 * kMinuteMs);
  const auto tried_late = [&](const std::vector<uint64_t>& connects) {
    return !connects.empty() && connects.back() - start > 60 * kMinuteMs - (kCoreGivenLongestPause + 60) * 1000;
  };
  EXPECT_TRUE(tried_late(connects_to_b)) << "A stopped trying the node of its peer file";
  EXPECT_TRUE(tried_late(connects_to_c)) << "A stopped trying the node added by hand";

  Start(*b_);
  Start(*c_);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(net_.RunUntil([&] { return a_->CountMessages(CoreSingleMsg, 1) >= 2; },
                            (kCoreGivenLongestPause + 60) * 1000))
      << "A did not join both nodes once they answered";
}

}  // namespace
