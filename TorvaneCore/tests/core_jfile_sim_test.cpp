// Jfile transfers between overlay-core engines on the simulated link: the
// open call's refusals, how a range is cut into blocks and packets, empty
// ranges, lost and missing acknowledgements, changed blocks and heads, a
// peer's close of one sub-channel, the speed limit and a lossy link. No root,
// sockets or threads are needed; transfers between real cores in the test
// rig are in core_jfile_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TorvaneCore/CoreJfileSubChannel.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_subchannel.h"
#include "TorvaneCore/tests/core_jfile_support.h"
#include "TorvaneCore/tests/core_sim_node.h"

namespace {

using namespace coresim;
using jfiletest::SessionEnd;
using jfiletest::Transfer;

constexpr int32_t kMaxPort = 128;
constexpr int32_t kMaxPasv = 128;
constexpr int32_t kSendTimeout = 10;

std::string ProgramLines(const std::string& more) {
  return "AcceptPeerType=1\nMaxPortChannel=128\nMaxPasvChannel=128\nMaxExtPasvChannel=3\nMaxMsgPacketNum=1024\n"
         "MaxUploadChannel=2\nMaxDownloadChannel=2\n" +
         more;
}

// A session datagram as it went out, opened; empty for anything else.
std::optional<CoreHeader> SessionHeaderOf(std::vector<uint8_t> bytes) {
  std::span<uint8_t> view(bytes);
  if (EnvelopeOpen(view) != kCoreClassSession || CoreHeaderValidate(view.subspan(kCoreEnvelopeSize)) != 1)
    return std::nullopt;
  return DecodeCoreHeader(view.subspan<kCoreEnvelopeSize, kCoreHeaderSize>());
}

bool IsCommand(const std::vector<uint8_t>& bytes, uint8_t command) {
  const std::optional<CoreHeader> h = SessionHeaderOf(bytes);
  return h && h->command == command;
}

// Rewrites a block packet's plain payload as a sender that knows the session
// key could: unscrambled, changed, checked and sealed again.
void RewriteBlockPacket(std::vector<uint8_t>& bytes, uint16_t receiver_key,
                        const std::function<void(std::span<uint8_t>)>& change) {
  std::span<uint8_t> view(bytes);
  EnvelopeOpen(view);
  const CoreHeader header = DecodeCoreHeader(view.subspan<kCoreEnvelopeSize, kCoreHeaderSize>());
  std::vector<uint8_t> payload(view.begin() + kCoreEnvelopeSize + kCoreHeaderSize, view.end());
  PayloadScramble(payload, receiver_key);
  change(payload);
  std::vector<uint8_t> out(kCoreMaxDatagram);
  out.resize(static_cast<size_t>(BuildSessionDatagram(header, payload, true, receiver_key, out)));
  bytes = out;
}

class CoreJfileSim : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("core_jfile_sim_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    a_ = std::make_unique<SimCoreNode>(net_, NodeAddress(1, Ipv6()), dir_);
    b_ = std::make_unique<SimCoreNode>(net_, NodeAddress(2, Ipv6()), dir_);
  }
  virtual bool Ipv6() const { return false; }

  void TearDown() override {
    a_.reset();
    b_.reset();
    std::filesystem::remove_all(dir_);
  }

  bool Wait(const std::function<bool()>& done, uint64_t ms = kDeadlineMs) { return net_.RunUntil(done, ms); }
  jfiletest::WaitFn Waiter(uint64_t ms = kDeadlineMs) {
    return [this, ms](const std::function<bool()>& done) { return Wait(done, ms); };
  }

  // Both cores started, A's port slot 0 logged in to B and both hosts'
  // logins done.
  void Connect(const std::string& more = "") {
    const std::string network = "SendTimeout=" + std::to_string(kSendTimeout) + "\nReceiveTimeout=10\n";
    const std::string program = ProgramLines(more + (Ipv6() ? "NetProtocol=6\n" : ""));
    ASSERT_TRUE(a_->Start(program, network));
    ASSERT_TRUE(b_->Start(program, network));
    const Endpoint to = b_->address();
    ASSERT_TRUE(FillPortChannel(a_->Port(0), -1, to.IsV6(), to.address, to.port, 0, a_->Seconds()));
    ASSERT_TRUE(Wait([&] { return a_->CountMessages(CoreSingleMsg, 1, 0) == 1; })) << "no session to B";
    const auto ends = jfiletest::HostsLogIn(a_->core(), b_->core(), 0, Waiter());
    ASSERT_TRUE(ends) << "the hosts could not log in";
    a_end_ = ends->first;
    b_end_ = ends->second;
  }

  // A transfer of a fresh random file of `size` bytes from A to B.
  Transfer MakeTransfer(const std::string& name, size_t size, int32_t block_size = 8192) {
    Transfer t = jfiletest::RandomFileTransfer(dir_, name, static_cast<int64_t>(size), static_cast<uint32_t>(size));
    t.block_size = block_size;
    return t;
  }

  // Keeps the payload length of every block packet A sends.
  void RecordBlockLengths(std::vector<uint16_t>& lengths) {
    a_->SetSendFilter([&lengths](std::vector<uint8_t>& bytes) {
      if (const auto h = SessionHeaderOf(bytes); h && h->command == kCoreCmdSubChannelBlock)
        lengths.push_back(h->payload_length);
      return true;
    });
  }

  // Opens the pair; fails the test when either end refuses.
  std::pair<int32_t, int32_t> Open(const Transfer& t) {
    const auto slots = jfiletest::OpenTransfer(a_end_, b_end_, t);
    EXPECT_GE(slots.first, 0) << "A refused to send";
    EXPECT_GE(slots.second, 0) << "B refused to receive";
    return slots;
  }

  int32_t StatusOf(SimCoreNode& node, int32_t slot, uint64_t ms = kDeadlineMs, int64_t* bytes = nullptr) {
    return jfiletest::FinalStatus(node.core(), slot, Waiter(ms), bytes);
  }

  // The session key B unscrambles its packets with.
  uint16_t BKey() {
    return UnderLock(b_->Pasv(b_end_.index), [](CorePasvChannel& s) { return s.acceptor_key; });
  }

  sim::SimLink net_{20240701};
  std::filesystem::path dir_;
  std::unique_ptr<SimCoreNode> a_;
  std::unique_ptr<SimCoreNode> b_;
  SessionEnd a_end_;
  SessionEnd b_end_;
};

TEST_F(CoreJfileSim, OpenCallRefusesInTheOrderOfItsChecks) {
  const Transfer t = MakeTransfer("refused", 1000);
  const SessionEnd never_started{&a_->core(), 1, 0, 1, 0};
  EXPECT_EQ(jfiletest::OpenTransfer(never_started, never_started, t).first, kJfileOpenNotRunning)
      << "opened on a core that was never started";
  Connect();
  if (HasFatalFailure()) return;

  struct Case {
    const char* what;
    std::function<void(Transfer&, SessionEnd&)> change;
    int32_t expected;
  };
  const std::vector<Case> cases = {
      {"block size 8191", [](Transfer& x, SessionEnd&) { x.block_size = 8191; }, kJfileOpenBadBlockOrNoSlot},
      {"block size 1048577", [](Transfer& x, SessionEnd&) { x.block_size = 1048577; }, kJfileOpenBadBlockOrNoSlot},
      {"an empty name", [](Transfer& x, SessionEnd&) { x.source.clear(); }, kJfileOpenBadArgument},
      {"a '..' part", [](Transfer& x, SessionEnd&) { x.source = "/tmp/a/../b"; }, kJfileOpenBadArgument},
      {"a '..' part after '\\'", [](Transfer& x, SessionEnd&) { x.source = "a\\..\\b"; }, kJfileOpenBadArgument},
      {"a control byte", [](Transfer& x, SessionEnd&) { x.source = "/tmp/a\nb"; }, kJfileOpenBadArgument},
      {"no name after the folder", [](Transfer& x, SessionEnd&) { x.source = "/tmp/"; }, kJfileOpenBadArgument},
      {"sub-channel 0", [](Transfer& x, SessionEnd&) { x.sender_sub_channel = 0; }, kJfileOpenBadArgument},
      {"a backwards range", [](Transfer& x, SessionEnd&) { x.start = 10, x.end = 5; }, kJfileOpenBadArgument},
      {"port index past the array", [](Transfer&, SessionEnd& e) { e.index = kMaxPort; }, kJfileOpenPortIndex},
      {"negative port index", [](Transfer&, SessionEnd& e) { e.index = -1; }, kJfileOpenPortIndex},
      {"an extra pasv slot", [](Transfer&, SessionEnd& e) { e.is_port = 0, e.index = kMaxPasv; },
       kJfileOpenPasvIndex},
      {"a free port slot", [](Transfer&, SessionEnd& e) { e.index = 1; }, kJfileOpenPortSession},
      {"a free pasv slot", [](Transfer&, SessionEnd& e) { e.is_port = 0, e.index = 5; }, kJfileOpenPasvSession},
      {"a stale session id", [](Transfer&, SessionEnd& e) { ++e.session_id; }, kJfileOpenPortSession},
  };
  for (const Case& c : cases) {
    Transfer x = t;
    SessionEnd sender = a_end_;
    c.change(x, sender);
    EXPECT_EQ(jfiletest::OpenEnd(sender, x, true), c.expected) << c.what;
  }

  // Two sending slots: the same sub-channel twice is refused, a third slot
  // does not exist.
  CoreEngine& a = a_->core();
  auto open_sender = [&](uint8_t sub) {
    Transfer x = t;
    x.sender_sub_channel = sub;
    return jfiletest::OpenEnd(a_end_, x, true);
  };
  EXPECT_EQ(open_sender(1), 0);
  EXPECT_EQ(open_sender(1), kJfileOpenDuplicate) << "the same sub-channel was opened twice";
  EXPECT_EQ(open_sender(2), 1);
  EXPECT_EQ(open_sender(3), kJfileOpenBadBlockOrNoSlot) << "a sending slot beyond MaxUploadChannel";

  EXPECT_EQ(a.TryGetJfileSubChannelStatus(-1, nullptr), -1);
  EXPECT_EQ(a.TryGetJfileSubChannelStatus(a.Config().JfileSlotCount(), nullptr), -1);
  EXPECT_FALSE(a.TryFreeJfileSubChannel(a.Config().JfileSlotCount()));

  // Freed slots are released and can be opened again.
  EXPECT_TRUE(a.TryFreeJfileSubChannel(0));
  EXPECT_TRUE(a.TryFreeJfileSubChannel(1));
  ASSERT_TRUE(Wait([&] { return a.JfileChannels()[0].used.load() == 0 && a.JfileChannels()[1].used.load() == 0; }))
      << "freed slots were not released";
  EXPECT_EQ(open_sender(1), 0) << "a released slot could not be opened again";
}

class CoreJfileSimFamily : public CoreJfileSim, public ::testing::WithParamInterface<bool> {
 protected:
  bool Ipv6() const override { return GetParam(); }
};

TEST_P(CoreJfileSimFamily, RangeTravelsAsBlocksInPacketsOfAtMost1400Bytes) {
  Connect();
  if (HasFatalFailure()) return;
  std::vector<uint16_t> lengths;
  RecordBlockLengths(lengths);
  const Transfer t = MakeTransfer("blocks", 10000);
  const auto [sent, received] = Open(t);
  EXPECT_EQ(a_->core().TryGetJfileSubChannelStatus(sent, nullptr), 0) << "a fresh transfer is not under way";
  int64_t bytes = -1;
  EXPECT_EQ(StatusOf(*b_, received, kDeadlineMs, &bytes), kJfileEndCode);
  EXPECT_EQ(bytes, 10000);
  EXPECT_EQ(StatusOf(*a_, sent, kDeadlineMs, &bytes), kJfileEndCode);
  EXPECT_EQ(bytes, 10000);
  EXPECT_TRUE(jfiletest::RangeArrived(t)) << "the file arrived altered";
  EXPECT_EQ(std::filesystem::file_size(t.target + kJfileTempSuffix), 10000u);
  // 8192 bytes, then 1808, then the end head, each block behind its head.
  const std::vector<uint16_t> expected = {32, 1400, 1400, 1400, 1400, 1400, 1192, 32, 1400, 408, 32};
  EXPECT_EQ(lengths, expected);

  // Done stays done, and the slots stay taken, until the host frees them.
  net_.RunFor(3000);
  EXPECT_EQ(a_->core().TryGetJfileSubChannelStatus(sent, nullptr), kJfileEndCode);
  EXPECT_EQ(b_->core().TryGetJfileSubChannelStatus(received, nullptr), kJfileEndCode);
  EXPECT_EQ(jfiletest::OpenTransfer(a_end_, b_end_, t).second, kJfileOpenDuplicate)
      << "a finished slot gave up its channel before it was freed";
  EXPECT_TRUE(a_->core().TryFreeJfileSubChannel(sent));
  EXPECT_TRUE(b_->core().TryFreeJfileSubChannel(received));
  Transfer again = MakeTransfer("again", 3000);
  ASSERT_TRUE(Wait([&] { return jfiletest::OpenTransfer(a_end_, b_end_, again) == std::make_pair(sent, received); }))
      << "the freed slots were not opened again";
  EXPECT_EQ(StatusOf(*b_, received), kJfileEndCode);
  EXPECT_TRUE(jfiletest::RangeArrived(again));
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, CoreJfileSimFamily, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ipv6" : "Ipv4"; });

TEST_F(CoreJfileSim, EmptyRangeSendsOnlyTheEndHead) {
  Connect();
  if (HasFatalFailure()) return;
  std::vector<uint16_t> lengths;
  RecordBlockLengths(lengths);
  Transfer t = MakeTransfer("empty", 5000);
  t.start = t.end = 0;
  const auto [sent, received] = Open(t);
  int64_t bytes = -1;
  EXPECT_EQ(StatusOf(*a_, sent), kJfileEndCode);
  EXPECT_EQ(StatusOf(*b_, received, kDeadlineMs, &bytes), kJfileEndCode);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(lengths, std::vector<uint16_t>{32}) << "more than the end head went";
  EXPECT_EQ(std::filesystem::file_size(t.target + kJfileTempSuffix), 0u);
}

// A sender whose range ends early sends its end head before the receiver
// has its whole range: the receiver must not report it done.
TEST_F(CoreJfileSim, EndHeadBeforeTheWholeRangeFailsTheReceiver) {
  Connect();
  if (HasFatalFailure()) return;
  const Transfer t = MakeTransfer("short", 10000);
  Transfer shorter = t;
  shorter.end = 5000;
  const int32_t received = jfiletest::OpenEnd(b_end_, t, false);
  const int32_t sent = jfiletest::OpenEnd(a_end_, shorter, true);
  ASSERT_GE(received, 0);
  ASSERT_GE(sent, 0);
  EXPECT_EQ(StatusOf(*a_, sent), kJfileEndCode) << "the sender's own range went through";
  int64_t bytes = -1;
  EXPECT_EQ(StatusOf(*b_, received, kDeadlineMs, &bytes), kJfileStatusFailed) << "half a range was reported done";
  EXPECT_EQ(bytes, 5000);
}

// Every block is written before it counts: a write that fails ends the
// transfer as failed with nothing counted.
TEST_F(CoreJfileSim, BlockThatCannotBeWrittenFailsTheTransfer) {
  Connect();
  if (HasFatalFailure()) return;
  Transfer t = MakeTransfer("full", 20000);
  t.start = 4000;  // the receiver opens its file as it is, without emptying it
  std::filesystem::create_symlink("/dev/full", t.target + kJfileTempSuffix);
  const auto [sent, received] = Open(t);
  int64_t bytes = -1;
  EXPECT_EQ(StatusOf(*b_, received, 30'000, &bytes), kJfileStatusFailed);
  EXPECT_EQ(bytes, 0) << "a block that was not written was counted";
  EXPECT_EQ(StatusOf(*a_, sent, 30'000), kJfileStatusFailed);
}

TEST_F(CoreJfileSim, LostAcknowledgementIsAnsweredAgainAndTheDataWrittenOnce) {
  Connect();
  if (HasFatalFailure()) return;
  std::vector<uint16_t> sequences;
  a_->SetSendFilter([&](std::vector<uint8_t>& bytes) {
    if (const auto h = SessionHeaderOf(bytes); h && h->command == kCoreCmdSubChannelBlock)
      sequences.push_back(h->word_c);
    return true;
  });
  int acks = 0;
  b_->SetSendFilter([&](std::vector<uint8_t>& bytes) {
    return !IsCommand(bytes, kCoreCmdSubChannelBlockAck) || ++acks != 4;  // the third data packet's
  });
  const Transfer t = MakeTransfer("lostack", 20000);
  const auto [sent, received] = Open(t);
  int64_t bytes = -1;
  EXPECT_EQ(StatusOf(*b_, received, kDeadlineMs, &bytes), kJfileEndCode);
  EXPECT_EQ(StatusOf(*a_, sent), kJfileEndCode);
  EXPECT_EQ(bytes, 20000) << "a packet was counted twice";
  EXPECT_TRUE(jfiletest::RangeArrived(t));
  EXPECT_EQ(std::filesystem::file_size(t.target + kJfileTempSuffix), 20000u) << "a packet was written twice";
  const std::set<uint16_t> distinct(sequences.begin(), sequences.end());
  EXPECT_EQ(sequences.size(), distinct.size() + 1) << "the unacknowledged packet was not sent exactly once more";
  EXPECT_EQ(acks, static_cast<int>(sequences.size())) << "the resend was not acknowledged again";
}

TEST_F(CoreJfileSim, UnansweredPacketIsResentOnScheduleUntilSendTimeout) {
  Connect();
  if (HasFatalFailure()) return;
  std::vector<uint64_t> send_times;
  a_->SetSendFilter([&](std::vector<uint8_t>& bytes) {
    if (IsCommand(bytes, kCoreCmdSubChannelBlock)) send_times.push_back(net_.now());
    return true;
  });
  b_->SetSendFilter([](std::vector<uint8_t>& bytes) { return !IsCommand(bytes, kCoreCmdSubChannelBlockAck); });
  const auto [sent, received] = Open(MakeTransfer("unanswered", 3000));
  EXPECT_EQ(StatusOf(*a_, sent, 30'000), kJfileStatusFailed);
  EXPECT_EQ(StatusOf(*b_, received, 30'000), kJfileStatusFailed) << "the receiving side never gave up";
  ASSERT_GE(send_times.size(), 4u);
  // Each resend comes at the first pass (every 400 ms or so) after its
  // interval: 1100, 2000, 3200, then 4000 ms.
  const uint64_t intervals[] = {1100, 2000, 3200, 4000, 4000};
  for (size_t i = 1; i < send_times.size(); ++i) {
    const uint64_t gap = send_times[i] - send_times[i - 1];
    const uint64_t interval = intervals[std::min<size_t>(i - 1, 4)];
    EXPECT_GE(gap, interval) << "resend " << i << " came early";
    EXPECT_LT(gap, interval + 500) << "resend " << i << " came late";
  }
  EXPECT_LE(send_times.back() - send_times.front(), (kSendTimeout + 1) * 1000u) << "resent past SendTimeout";
}

// A sender that knows the session key changes a block or its head on the
// way: the packet checks pass, the block checks do not.
struct ChangedPacket {
  const char* what;
  uint16_t packet_length;  // the first block packet of this length is changed
  size_t byte;
};

class CoreJfileSimChanged : public CoreJfileSim, public ::testing::WithParamInterface<ChangedPacket> {};

TEST_P(CoreJfileSimChanged, FailsTheTransfer) {
  const ChangedPacket c = GetParam();
  Connect();
  if (HasFatalFailure()) return;
  const uint16_t key = BKey();
  bool changed = false;
  a_->SetSendFilter([&](std::vector<uint8_t>& bytes) {
    const auto h = SessionHeaderOf(bytes);
    if (changed || !h || h->command != kCoreCmdSubChannelBlock || h->payload_length != c.packet_length) return true;
    changed = true;
    RewriteBlockPacket(bytes, key, [&](std::span<uint8_t> plain) { plain[c.byte] ^= 0x5a; });
    return true;
  });
  const Transfer t = MakeTransfer("changed", 20000);
  const auto slots = Open(t);
  EXPECT_EQ(StatusOf(*b_, slots.second, 30'000), kJfileStatusFailed) << "the receiver took a changed packet";
  EXPECT_TRUE(changed);
  EXPECT_EQ(StatusOf(*a_, slots.first, 30'000), kJfileStatusFailed) << "the sender finished without its receiver";
}

INSTANTIATE_TEST_SUITE_P(HeadOrData, CoreJfileSimChanged,
                         ::testing::Values(ChangedPacket{"head check byte", 32, 3},
                                           ChangedPacket{"head transfer id", 32, 16},
                                           ChangedPacket{"data byte", 1400, 100}),
                         [](const ::testing::TestParamInfo<ChangedPacket>& info) {
                           std::string name = info.param.what;
                           for (char& ch : name)
                             if (ch == ' ') ch = '_';
                           return name;
                         });

TEST_F(CoreJfileSim, PeerCloseEndsOnlyItsSubChannel) {
  Connect();
  if (HasFatalFailure()) return;
  const Transfer t = MakeTransfer("closed", 400000, 65536);
  const auto [sent, received] = Open(t);
  ASSERT_TRUE(Wait([&] {
    int64_t bytes = 0;
    b_->core().TryGetJfileSubChannelStatus(received, &bytes);
    return bytes > 0;
  })) << "the transfer did not start";

  const uint16_t check_word = a_->Port(0).check_word.load();
  auto close_from = [&](const Endpoint& from, uint16_t word) {
    CoreHeader h = MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdSubChannelControl, word, 0, b_end_.index, 0,
                                     0, 0);
    h.sender_sub_channel = t.sender_sub_channel;
    h.receiver_sub_channel = t.receiver_sub_channel;
    std::vector<uint8_t> out(kCoreMaxDatagram);
    out.resize(static_cast<size_t>(BuildSessionDatagram(h, {}, false, 0, out)));
    net_.Send(from, b_->address(), out);
    net_.RunFor(5);
  };
  close_from(a_->address(), static_cast<uint16_t>(check_word + 1));
  close_from(NodeAddress(1, false, 4000), check_word);
  EXPECT_EQ(b_->core().TryGetJfileSubChannelStatus(received, nullptr), 0)
      << "a close with a wrong check word or port ended the transfer";

  close_from(a_->address(), check_word);
  EXPECT_EQ(StatusOf(*b_, received, 100), kJfileStatusFailed) << "the peer's close did not end the transfer";
  EXPECT_EQ(StatusOf(*a_, sent, 30'000), kJfileStatusFailed);
  EXPECT_TRUE(a_->core().IsSessionStillActive(0, 1, a_end_.session_id, check_word)) << "the close ended A's session";
  EXPECT_TRUE(b_->core().IsSessionStillActive(b_end_.index, 0, b_end_.session_id, check_word))
      << "the close ended B's session";

  // The same sub-channel serves a new transfer once both slots are freed.
  EXPECT_TRUE(a_->core().TryFreeJfileSubChannel(sent));
  EXPECT_TRUE(b_->core().TryFreeJfileSubChannel(received));
  const Transfer next = MakeTransfer("next", 30000);
  std::pair<int32_t, int32_t> slots;
  ASSERT_TRUE(Wait([&] { return (slots = jfiletest::OpenTransfer(a_end_, b_end_, next)).first >= 0; }));
  EXPECT_EQ(StatusOf(*b_, slots.second), kJfileEndCode);
  EXPECT_TRUE(jfiletest::RangeArrived(next));
}

TEST_F(CoreJfileSim, SpeedLimitHoldsWithinATenthAndSmallLimitsDoNotSlow) {
  Connect();
  if (HasFatalFailure()) return;
  constexpr int32_t kLimit = 65536;
  Transfer limited = MakeTransfer("limited", 11 * kLimit);
  limited.speed_limit = kLimit;
  const uint64_t start = net_.now();
  const auto [sent, received] = Open(limited);
  EXPECT_EQ(StatusOf(*b_, received, 60'000), kJfileEndCode);
  const double rate = static_cast<double>(limited.end) * 1000.0 / static_cast<double>(net_.now() - start);
  EXPECT_NEAR(rate, kLimit, kLimit / 10.0) << "bytes per second";
  EXPECT_TRUE(jfiletest::RangeArrived(limited));

  // 4096 means no limit: 256 KB take far less than a second.
  Transfer unlimited = MakeTransfer("unlimited", 262144);
  unlimited.speed_limit = 4096;
  unlimited.sender_sub_channel = 3;
  unlimited.receiver_sub_channel = 4;
  const uint64_t second_start = net_.now();
  const auto slots = Open(unlimited);
  EXPECT_EQ(StatusOf(*b_, slots.second), kJfileEndCode);
  EXPECT_LT(net_.now() - second_start, 5000u) << "a limit of 4096 slowed the transfer";
}

TEST_F(CoreJfileSim, TransferOverALossyLinkEndsBitExact) {
  Connect();
  if (HasFatalFailure()) return;
  net_.SetFaults(0.05, 0.03, 1, 4);
  const Transfer t = MakeTransfer("lossy", 300000, 65536);
  const auto [sent, received] = Open(t);
  EXPECT_EQ(StatusOf(*b_, received, 3'600'000), kJfileEndCode);
  EXPECT_EQ(StatusOf(*a_, sent, 60'000), kJfileEndCode);
  EXPECT_TRUE(jfiletest::RangeArrived(t)) << "the file arrived altered";
  EXPECT_GT(net_.dropped, 0u);
  EXPECT_GT(net_.duplicated, 0u);
}

}  // namespace
