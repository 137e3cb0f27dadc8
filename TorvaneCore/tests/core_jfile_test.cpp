// Jfile transfers between real cores in hosts of the test rig, over real
// sockets and the cores' own threads: a 20 MiB file whole and as a range in
// its middle, the lossy relay, datagrams from a third host, a session lost
// mid-transfer, ten transfers at once and the speed limit. The protocol's
// other cases run on the simulated link (core_jfile_sim_test.cpp).
#include <gtest/gtest.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TorvaneCore/CoreJfileSubChannel.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_subchannel.h"
#include "TorvaneCore/tests/core_jfile_support.h"
#include "TorvaneCore/tests/core_test_nodes.h"
#include "platform/clock.h"
#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace coretest;
using namespace std::chrono_literals;
using jfiletest::SessionEnd;
using jfiletest::Transfer;

constexpr int kA = 0;      // the sender, opening the session
constexpr int kB = 1;      // the receiver
constexpr int kThird = 2;  // the relay, or a stranger
constexpr int64_t kMiB = 1 << 20;
constexpr auto kTransferDeadline = 60s;

std::string ProgramLines() {
  return "AcceptPeerType=1\nMaxPortChannel=128\nMaxPasvChannel=128\nMaxExtPasvChannel=3\nMaxMsgPacketNum=1024\n"
         "MaxUploadChannel=10\nMaxDownloadChannel=10\n";
}

class CoreJfileConcurrent : public ::testing::Test {
 protected:
  void MakeRig(int hosts) {
    rig::RigOptions options;
    options.hosts = hosts;
    MakeRigAndFolder(options, "core_jfile", &rig_, &dir_);
    if (rig_ == nullptr) return;
    a_ = std::make_unique<TestNode>(*rig_, kA, dir_);
    b_ = std::make_unique<TestNode>(*rig_, kB, dir_);
    ASSERT_TRUE(a_->Start(ProgramLines(), "SendTimeout=10\nReceiveTimeout=10\n"));
    ASSERT_TRUE(b_->Start(ProgramLines(), "SendTimeout=10\nReceiveTimeout=10\n"));
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    rig_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static bool Wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = kDeadline) {
    return rig::WaitUntil(done, timeout);
  }
  static jfiletest::WaitFn Waiter(std::chrono::milliseconds timeout = kTransferDeadline) {
    return [timeout](const std::function<bool()>& done) { return Wait(done, timeout); };
  }

  // A's port slot 0 opens a session to `to` (B, or the relay before it), and
  // both hosts log in on it.
  void Connect(const Endpoint& to, int sessions_before = 0) {
    ASSERT_TRUE(FillPortChannel(a_->Port(0), -1, to.IsV6(), to.address, to.port, 0, GetTimeOfDay()));
    ASSERT_TRUE(Wait([&] { return a_->host().CountMessages(CoreSingleMsg, 1, 0) == sessions_before + 1; }))
        << "no session to B";
    const auto ends = jfiletest::HostsLogIn(a_->core(), b_->core(), 0, Waiter(kDeadline));
    ASSERT_TRUE(ends) << "the hosts could not log in";
    a_end_ = ends->first;
    b_end_ = ends->second;
  }
  void ConnectDirectly() { Connect(Endpoint::V4(rig::NetRig::Ipv4(kB), b_->port())); }

  Transfer MakeTransfer(const std::string& name, int64_t size, uint32_t seed = 1) {
    return jfiletest::RandomFileTransfer(dir_, name, size, seed);
  }

  std::pair<int32_t, int32_t> Open(const Transfer& t) {
    const auto slots = jfiletest::OpenTransfer(a_end_, b_end_, t);
    EXPECT_GE(slots.first, 0) << "A refused to send";
    EXPECT_GE(slots.second, 0) << "B refused to receive";
    return slots;
  }

  // Runs one transfer to its end on both sides and checks what arrived.
  void MoveBitExact(const Transfer& t, std::chrono::milliseconds timeout = kTransferDeadline) {
    const auto [sent, received] = Open(t);
    if (sent < 0 || received < 0) return;
    int64_t bytes = -1;
    EXPECT_EQ(b_->core().TryGetJfileSubChannelStatus(received, &bytes), 0) << "a fresh transfer is not under way";
    EXPECT_EQ(jfiletest::FinalStatus(b_->core(), received, Waiter(timeout), &bytes), kJfileEndCode);
    EXPECT_EQ(bytes, t.end - t.start) << "bytes the receiver reports";
    EXPECT_EQ(jfiletest::FinalStatus(a_->core(), sent, Waiter(timeout), &bytes), kJfileEndCode);
    EXPECT_EQ(bytes, t.end - t.start) << "bytes the sender reports";
    EXPECT_TRUE(jfiletest::RangeArrived(t)) << "the range arrived altered";
    EXPECT_TRUE(a_->core().TryFreeJfileSubChannel(sent));
    EXPECT_TRUE(b_->core().TryFreeJfileSubChannel(received));
  }

  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path dir_;
  std::unique_ptr<TestNode> a_;
  std::unique_ptr<TestNode> b_;
  SessionEnd a_end_;
  SessionEnd b_end_;
};

TEST_F(CoreJfileConcurrent, FileMovesWholeAndAsARangeInItsMiddle) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  ConnectDirectly();
  if (HasFatalFailure()) return;
  Transfer whole = MakeTransfer("whole", 20 * kMiB);
  MoveBitExact(whole);
  EXPECT_EQ(std::filesystem::file_size(whole.target + kJfileTempSuffix), static_cast<uintmax_t>(20 * kMiB));

  Transfer middle = whole;
  middle.target = (dir_ / "middle").string();
  middle.start = 5 * kMiB + 123;
  middle.end = 15 * kMiB + 4567;
  middle.block_size = 1048576;
  middle.sender_sub_channel = 7;
  middle.receiver_sub_channel = 8;
  MoveBitExact(middle);
}

TEST_F(CoreJfileConcurrent, TransferThroughTheLossyRelayEndsBitExact) {
  MakeRig(3);
  if (IsSkipped() || HasFatalFailure()) return;
  rig::LossyUdpRelay relay;
  rig::LossProfile loss;
  loss.drop = 0.05;
  loss.duplicate = 0.03;
  loss.reorder = 0.05;
  loss.delay_ms = 1;
  loss.jitter_ms = 2;
  std::string why;
  ASSERT_TRUE(relay.Start(rig_->HostNs(kThird), rig::UdpEndpoint::V4(rig::NetRig::Ipv4(kThird), 0),
                          rig::UdpEndpoint::V4(rig::NetRig::Ipv4(kB), b_->port()), loss, &why))
      << why;
  const rig::UdpEndpoint at = relay.listen_endpoint();
  Connect(Endpoint::V4(at.ipv4, at.port));
  if (HasFatalFailure()) return;
  // Each loss costs a resend a second or more later, so the range is small;
  // TORVANE_JFILE_LOSSY_KIB sets another size for a run by hand (20480 moves
  // 20 MiB in about half an hour).
  const char* kib = std::getenv("TORVANE_JFILE_LOSSY_KIB");
  const long size_kib = kib ? std::strtol(kib, nullptr, 10) : 0;
  Transfer t = MakeTransfer("lossy", (size_kib > 0 ? size_kib : 48) * 1024);
  t.block_size = 8192;
  MoveBitExact(t, std::max<std::chrono::milliseconds>(kTransferDeadline, size_kib * 200ms));
  EXPECT_GT(relay.ToTarget().dropped + relay.ToClients().dropped, 0u) << "the relay lost nothing";
  relay.Stop();
}

// A stranger that knows the session's check word, indices and sub-channel
// numbers sends blocks, acknowledgements and closes to both ends: its
// address is not the session's, so nothing changes.
TEST_F(CoreJfileConcurrent, DatagramsFromAThirdHostChangeNothing) {
  MakeRig(3);
  if (IsSkipped() || HasFatalFailure()) return;
  ConnectDirectly();
  if (HasFatalFailure()) return;
  ProbeSocket stranger;
  ASSERT_TRUE(stranger.Open(*rig_, kThird, false));
  Transfer t = MakeTransfer("stranger", 4 * kMiB);
  const auto [sent, received] = Open(t);
  const uint16_t check_word = a_->Port(0).check_word.load();
  const uint16_t b_key = UnderLock(b_->Pasv(b_end_.index), [](CorePasvChannel& s) { return s.acceptor_key; });
  auto forge = [&](uint8_t command, bool to_b, uint16_t word_c, std::span<const uint8_t> payload) {
    CoreHeader h = MakeSessionHeader(to_b ? kCoreDirectionToPasv : kCoreDirectionToPort, 1, command, check_word,
                                     to_b ? 0 : b_end_.index, to_b ? b_end_.index : 0, payload.size(), 0, word_c);
    h.sender_sub_channel = to_b ? t.sender_sub_channel : t.receiver_sub_channel;
    h.receiver_sub_channel = to_b ? t.receiver_sub_channel : t.sender_sub_channel;
    std::vector<uint8_t> out(kCoreMaxDatagram);
    out.resize(static_cast<size_t>(BuildSessionDatagram(h, payload, !payload.empty(), b_key, out)));
    return stranger.SendTo(to_b ? kB : kA, to_b ? b_->port() : a_->port(), out);
  };
  const std::vector<uint8_t> junk(1400, 0x42);
  for (uint16_t sequence = 0; sequence < 2000; sequence += 7) {
    EXPECT_TRUE(forge(kCoreCmdSubChannelBlock, true, sequence, junk));
    EXPECT_TRUE(forge(kCoreCmdSubChannelBlockAck, false, sequence, {}));
  }
  EXPECT_TRUE(forge(kCoreCmdSubChannelControl, true, 0, {}));
  EXPECT_TRUE(forge(kCoreCmdSubChannelControl, false, 0, {}));
  EXPECT_EQ(jfiletest::FinalStatus(b_->core(), received, Waiter()), kJfileEndCode);
  EXPECT_EQ(jfiletest::FinalStatus(a_->core(), sent, Waiter()), kJfileEndCode);
  EXPECT_TRUE(jfiletest::RangeArrived(t)) << "the stranger's bytes got into the file";
}

TEST_F(CoreJfileConcurrent, SessionLostMidTransferFailsBothSlotsAndANewSessionWorks) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  ConnectDirectly();
  if (HasFatalFailure()) return;
  const auto [sent, received] = Open(MakeTransfer("cut", 20 * kMiB));
  ASSERT_TRUE(Wait([&] {
    int64_t bytes = 0;
    b_->core().TryGetJfileSubChannelStatus(received, &bytes);
    return bytes >= kMiB;
  })) << "the transfer did not get going";
  const uint16_t check_word = a_->Port(0).check_word.load();
  EXPECT_TRUE(a_->core().TryAbortSession(0, 1, a_end_.session_id, check_word));
  EXPECT_EQ(jfiletest::FinalStatus(a_->core(), sent, Waiter(kDeadline)), kJfileStatusFailed);
  EXPECT_EQ(jfiletest::FinalStatus(b_->core(), received, Waiter(kDeadline)), kJfileStatusFailed);
  EXPECT_TRUE(a_->core().TryFreeJfileSubChannel(sent));
  EXPECT_TRUE(b_->core().TryFreeJfileSubChannel(received));
  EXPECT_TRUE(Wait([&] {
    return a_->core().JfileChannels()[sent].used.load() == 0 && b_->core().JfileChannels()[received].used.load() == 0;
  })) << "the failed slots were not released";

  Connect(Endpoint::V4(rig::NetRig::Ipv4(kB), b_->port()), 1);
  if (HasFatalFailure()) return;
  MoveBitExact(MakeTransfer("after", 2 * kMiB, 2));
}

TEST_F(CoreJfileConcurrent, TenTransfersAtOnceOverOneSession) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  ConnectDirectly();
  if (HasFatalFailure()) return;
  std::vector<Transfer> transfers;
  std::vector<std::pair<int32_t, int32_t>> slots;
  for (int i = 0; i < 10; ++i) {
    Transfer t = MakeTransfer("ten" + std::to_string(i), kMiB + 1000 * i, 100 + i);
    t.sender_sub_channel = static_cast<uint8_t>(1 + i);
    t.receiver_sub_channel = static_cast<uint8_t>(101 + i);
    t.transfer_id = 1000 + i;
    t.sequence_seed = 77 * i;
    t.block_size = 65536;
    transfers.push_back(t);
    slots.push_back(Open(t));
  }
  Transfer eleventh = MakeTransfer("eleventh", 1000);
  eleventh.sender_sub_channel = 50;
  EXPECT_EQ(jfiletest::OpenTransfer(a_end_, b_end_, eleventh).second, kJfileOpenBadBlockOrNoSlot)
      << "B took an eleventh receiving slot";
  EXPECT_EQ(jfiletest::OpenEnd(a_end_, eleventh, true), kJfileOpenBadBlockOrNoSlot)
      << "A took an eleventh sending slot";
  for (size_t i = 0; i < transfers.size(); ++i) {
    EXPECT_EQ(jfiletest::FinalStatus(b_->core(), slots[i].second, Waiter()), kJfileEndCode) << "transfer " << i;
    EXPECT_EQ(jfiletest::FinalStatus(a_->core(), slots[i].first, Waiter()), kJfileEndCode) << "transfer " << i;
    EXPECT_TRUE(jfiletest::RangeArrived(transfers[i])) << "transfer " << i << " arrived altered";
  }
}

// Takes ten seconds by design; it adds nothing under ThreadSanitizer.
class CoreJfileRate : public CoreJfileConcurrent {};

TEST_F(CoreJfileRate, SpeedLimitHoldsWithinATenthOverTenSeconds) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  ConnectDirectly();
  if (HasFatalFailure()) return;
  constexpr int32_t kLimit = 65536;
  Transfer t = MakeTransfer("limited", 11 * kLimit);
  t.block_size = 8192;
  t.speed_limit = kLimit;
  const auto start = std::chrono::steady_clock::now();
  const auto [sent, received] = Open(t);
  EXPECT_EQ(jfiletest::FinalStatus(b_->core(), received, Waiter()), kJfileEndCode);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NEAR(static_cast<double>(t.end) / seconds, kLimit, kLimit / 10.0) << "bytes per second";
  EXPECT_TRUE(jfiletest::RangeArrived(t));
}

}  // namespace
