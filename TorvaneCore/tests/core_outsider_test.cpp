// A node without the network key against two members of a private network,
// each in a host of the test rig: it replays a connect it was sent, relays
// hellos between the members, guesses the network words as fast as it can,
// and (with a raw socket) forges closes from a member's address. It never
// gets a logged-in session, a member's session survives, and the members'
// logs show the refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/tests/core_test_nodes.h"
#include "base/OwnedSocket.h"
#include "base/library_log.h"
#include "platform/clock.h"
#include "tests/rig/rig_gtest.h"
#include "tests/rig/spoofing_socket.h"

namespace {

using namespace coretest;
using namespace std::chrono_literals;

constexpr uint64_t kNetworkKey = 0x5A5A0123456789A5ULL;
constexpr int kA = 0, kB = 1, kOutsider = 2;
// The outsider listens where nodes probe, so that hellos reach it.
constexpr uint16_t kOutsiderPort = 65108;
constexpr const char* kProgram = "AcceptPeerType=1\nMaxPortChannel=128\nMaxPasvChannel=128\nMaxMsgPacketNum=1024\n";

// The library log of the whole process, kept for the test to read.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    SetLibraryLogSink(&LogCapture::Take);
  }
  ~LogCapture() { SetLibraryLogSink(nullptr); }

  int Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  static void Take(const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  static inline std::mutex mutex_;
  static inline std::vector<std::string> lines_;
};

// The outsider's plain UDP socket, bound to a fixed port of its host.
class OutsiderSocket {
 public:
  bool Open(rig::NetRig& rig) {
    rig.RunIn(kOutsider, [&] {
      socket_.Reset(CreateSocketV4(false));
      if (socket_.valid() && !BindSocketV4(socket_.get(), kOutsiderPort)) socket_.Reset();
      if (socket_.valid()) SetNonBlocking(socket_.get(), true);
    });
    return socket_.valid();
  }
  void SendTo(int host, uint16_t port, std::span<const uint8_t> bytes) {
    sockaddr_storage to;
    socklen_t length = 0;
    Endpoint::V4(rig::NetRig::Ipv4(host), port).ToSockaddr(&to, &length);
    sendto(socket_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
  }
  // The next datagram within the time, with its sender; empty when none.
  std::vector<uint8_t> Receive(std::chrono::milliseconds timeout, Endpoint* from = nullptr) {
    pollfd p{socket_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    uint8_t buffer[kCoreReceiveBufferSize];
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    const ssize_t got = recvfrom(socket_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (got <= 0) return {};
    if (from) Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&sender), length, from);
    return std::vector<uint8_t>(buffer, buffer + got);
  }

 private:
  OwnedSocket socket_;
};

std::optional<CoreHeader> SessionHeaderOf(std::vector<uint8_t> datagram) {
  std::span<uint8_t> view(datagram);
  if (datagram.empty() || EnvelopeOpen(view) != kCoreClassSession ||
      CoreHeaderValidate(view.subspan(kCoreEnvelopeSize)) != 1)
    return std::nullopt;
  return DecodeCoreHeader(view.subspan<kCoreEnvelopeSize, kCoreHeaderSize>());
}

std::vector<uint8_t> Datagram(const CoreHeader& header) {
  std::vector<uint8_t> out(kCoreMaxDatagram);
  out.resize(static_cast<size_t>(BuildSessionDatagram(header, {}, false, 0, out)));
  return out;
}

class CoreOutsiderConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_SKIP_UNLESS_RIG_AVAILABLE();
    JQUpnp::SetDiscoveryAllowed(false);
    rig::RigOptions options;
    options.hosts = 3;
    std::string why;
    rig_ = rig::NetRig::Create(options, &why);
    ASSERT_TRUE(rig_ != nullptr) << "the test rig did not come up: " << why;
    dir_ = std::filesystem::temp_directory_path() /
           ("core_outsider_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    a_ = std::make_unique<TestNode>(*rig_, kA, dir_);
    b_ = std::make_unique<TestNode>(*rig_, kB, dir_);
    a_->core().SetPrivateModeAndKey(true, kNetworkKey);
    b_->core().SetPrivateModeAndKey(true, kNetworkKey);
    ASSERT_TRUE(a_->Start(kProgram));
    ASSERT_TRUE(b_->Start(kProgram));
    ASSERT_TRUE(outsider_.Open(*rig_));
  }

  void TearDown() override {
    a_.reset();
    b_.reset();
    rig_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Whether a node holds a session logged in at core level with the
  // outsider's address.
  bool HoldsOutsider(TestNode& node) {
    const uint32_t outsider = rig::NetRig::Ipv4(kOutsider);
    for (int32_t i = 0; i < node.core().Config().PasvSlotCount(); ++i)
      if (node.Pasv(i).used.load() && node.Pasv(i).state.load() == kSlotLoggedIn &&
          node.Pasv(i).address.Ipv4() == outsider)
        return true;
    for (int32_t i = 0; i < node.core().Config().MaxPortChannel; ++i)
      if (node.Port(i).used.load() && node.Port(i).state.load() == kSlotLoggedIn &&
          node.Port(i).address.Ipv4() == outsider)
        return true;
    return false;
  }

  // A connect from A, which takes the outsider for a peer (given it here
  // when `append`) and connects to it.
  std::vector<uint8_t> ConnectFromA(bool append = true) {
    if (append) {
      EXPECT_TRUE(a_->core().AppendIpv4PeerToList(rig::NetRig::Ipv4(kOutsider), kOutsiderPort, true, 1, 0));
    }
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<uint8_t> got = outsider_.Receive(500ms);
      const auto h = SessionHeaderOf(got);
      if (h && h->command == kCoreCmdConnect) return got;
    }
    return {};
  }

  // Logins for B's pasv slot `index` with every word in turn, from
  // `first`; the number sent. Stops early when B answers one.
  int GuessLogins(const CoreHeader& accepted, int count, bool* answered) {
    int sent = 0;
    for (int w = 0; w < count && !*answered; ++w, ++sent) {
      outsider_.SendTo(kB, b_->port(),
                       Datagram(MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdLogin, accepted.check_word,
                                                  accepted.receiver_index, accepted.sender_index, 0x1234,
                                                  static_cast<uint16_t>(w), 7)));
      const auto h = SessionHeaderOf(outsider_.Receive(0ms));
      if (h && h->command == kCoreCmdLoginAccepted) *answered = true;
    }
    return sent;
  }

  LogCapture log_;
  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path dir_;
  std::unique_ptr<TestNode> a_;
  std::unique_ptr<TestNode> b_;
  OutsiderSocket outsider_;
};

TEST_F(CoreOutsiderConcurrent, ReplayedConnectGetsASlotButNeverALogin) {
  const std::vector<uint8_t> captured = ConnectFromA();
  ASSERT_FALSE(captured.empty()) << "A never sent the outsider a connect";
  const auto connect = SessionHeaderOf(captured);
  ASSERT_TRUE(connect);
  EXPECT_NE(connect->word_b, NetworkKeyCheck16(kNetworkKey)) << "the network's constant check word travelled";

  // Replayed to B, the connect's word still fits its own values: B gives a
  // slot and answers. The login needs the key.
  outsider_.SendTo(kB, b_->port(), captured);
  std::optional<CoreHeader> accepted;
  for (int i = 0; i < 5 && !(accepted && accepted->command == kCoreCmdConnectAccepted); ++i)
    accepted = SessionHeaderOf(outsider_.Receive(kDeadline));
  ASSERT_TRUE(accepted && accepted->command == kCoreCmdConnectAccepted) << "B did not answer the replayed connect";
  bool answered = false;
  GuessLogins(*accepted, 64, &answered);
  EXPECT_FALSE(answered) << "a guessed login was accepted";
  EXPECT_TRUE(rig::WaitUntil([&] { return log_.Count("refused for 300 s") >= 1; }, kDeadline))
      << "B's log shows no refusal of the outsider";
  EXPECT_GE(log_.Count("refused a login from " + rig::NetRig::Ipv4Text(kOutsider)), 1);

  // Refused now: even the replayed connect goes unanswered.
  outsider_.SendTo(kB, b_->port(), captured);
  EXPECT_TRUE(outsider_.Receive(1s).empty()) << "a refused address was answered";
  EXPECT_FALSE(HoldsOutsider(*b_));
  EXPECT_FALSE(HoldsOutsider(*a_));
}

TEST_F(CoreOutsiderConcurrent, RelayedHellosGiveTheRelayNothingToLogInWith) {
  // The outsider hears A's hello, passes it to B as its own, and passes
  // B's answer back to A: A then takes the outsider for a member.
  uint8_t start[16] = {};
  StoreLe32(start, rig::NetRig::Ipv4(kOutsider));
  ASSERT_GE(a_->core().AppendBroadCastIp(start, true, 1), 0);
  std::vector<uint8_t> hello;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (hello.size() != kCoreMinDatagram && std::chrono::steady_clock::now() < deadline)
    hello = outsider_.Receive(500ms);
  ASSERT_EQ(hello.size(), kCoreMinDatagram) << "A's probe never reached the outsider";
  outsider_.SendTo(kB, b_->port(), hello);
  std::vector<uint8_t> answer = outsider_.Receive(kDeadline);
  ASSERT_EQ(answer.size(), kCoreMinDatagram) << "B did not answer the relayed hello";
  outsider_.SendTo(kA, a_->port(), answer);
  ASSERT_TRUE(rig::WaitUntil(
      [&] {
        KX_LockGuard guard(a_->core().RunState().peer_lock);
        for (int32_t i = 0; i < a_->core().Config().MaxPeerNum; ++i)
          if (a_->core().Peers()[i].used && LoadLe32(a_->core().Peers()[i].address) == rig::NetRig::Ipv4(kOutsider))
            return true;
        return false;
      },
      kDeadline))
      << "A did not take the relay for a peer";
  // A now sends the outsider connects; replayed to B they give a slot and
  // no login.
  const std::vector<uint8_t> captured = ConnectFromA(false);
  ASSERT_FALSE(captured.empty());
  outsider_.SendTo(kB, b_->port(), captured);
  const auto accepted = SessionHeaderOf(outsider_.Receive(kDeadline));
  ASSERT_TRUE(accepted && accepted->command == kCoreCmdConnectAccepted);
  bool answered = false;
  GuessLogins(*accepted, 64, &answered);
  EXPECT_FALSE(answered);
  EXPECT_FALSE(HoldsOutsider(*a_));
  EXPECT_FALSE(HoldsOutsider(*b_));
}

TEST_F(CoreOutsiderConcurrent, GuessingTheNetworkWordIsCutOffAfterAFewTries) {
  // A connect whose right word is not among the first few of the sweep; the
  // sweep goes up to it, however long that takes.
  uint16_t check_word = 0x4242;
  auto right_word = [&] { return PrivateConnectWord(kNetworkKey, check_word, 0, 7); };
  while (right_word() < 16) ++check_word;
  int sent = 0, accepted = 0;
  bool logged_in = false;
  const auto started = std::chrono::steady_clock::now();
  for (uint32_t word = 0; word <= right_word(); ++word, ++sent) {
    outsider_.SendTo(kB, b_->port(), ConnectDatagram(check_word, 0, 7, static_cast<uint16_t>(word)));
    const auto h = SessionHeaderOf(outsider_.Receive(0ms));
    if (h && h->command == kCoreCmdConnectAccepted) {
      ++accepted;
      GuessLogins(*h, 65536, &logged_in);
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(rig::WaitUntil([&] { return log_.Count("refused for 300 s") >= 1; }, kDeadline))
      << "B never refused the guessing address";
  const int judged = log_.Count("refused a connect from " + rig::NetRig::Ipv4Text(kOutsider));
  std::printf("outsider: %d connects in %.2f s (%.0f/s); B judged %d of them, the rest were refused unread\n", sent,
              seconds, sent / seconds, judged + 1);
  EXPECT_LT(judged, CoreAdmissionGuard::kFailuresAllowed) << "B went on judging a refused address's connects";
  EXPECT_EQ(accepted, 0) << "a connect past the refusal was accepted";
  EXPECT_FALSE(logged_in);
  EXPECT_FALSE(HoldsOutsider(*b_));
}

TEST_F(CoreOutsiderConcurrent, ForgedClosesFromAMembersAddressLeaveTheSessionAlive) {
  const Endpoint b_at = Endpoint::V4(rig::NetRig::Ipv4(kB), b_->port());
  const std::array<uint8_t, 16> b_address = SlotAddressOf(kB, false);
  ASSERT_TRUE(FillPortChannel(a_->Port(0), -1, false, b_address.data(), b_->port(), 0, GetTimeOfDay()));
  ASSERT_TRUE(rig::WaitUntil([&] { return a_->host().CountMessages(CoreSingleMsg, 1, 0) == 1; }, kDeadline))
      << "A's session to B did not log in";
  const uint16_t check_word = UnderLock(a_->Port(0), [](auto& p) { return p.check_word.load(); });
  const int32_t b_index = UnderLock(a_->Port(0), [](auto& p) { return p.remote_index.load(); });
  ASSERT_EQ(b_->Pasv(b_index).state.load(), kSlotLoggedIn);

  // Every check word, from A's address and port, the right one late in the
  // sweep.
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  const Endpoint a_at = Endpoint::V4(rig::NetRig::Ipv4(kA), a_->port());
  const auto started = std::chrono::steady_clock::now();
  int sent = 0;
  for (uint32_t i = 0; i < 65536; ++i, ++sent) {
    const auto word = static_cast<uint16_t>(check_word + 100 + i);
    ASSERT_TRUE(spoof.Send(a_at, b_at,
                           Datagram(MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdClose, word, 0, b_index, 0, 0,
                                                      0))));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("outsider: %d forged closes in %.2f s (%.0f/s)\n", sent, seconds, sent / seconds);
  // A keep-alive with the right word after them: B reads in order, so when
  // A hears B's answer, B has judged every forged close. The answer is seen
  // as a later time of A's last answer (kept in whole seconds); A's session
  // keeps its own times, which its time-outs read.
  const auto last_answer = [&] { return UnderLock(a_->Port(0), [](auto& p) { return p.last_keep_alive_answer.load(); }); };
  const int64_t answered_before = last_answer();
  // A full receive buffer may drop a datagram: the keep-alive goes again
  // until it is answered.
  const auto keep_alive = Datagram(MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdKeepAlive, check_word, 0,
                                                     b_index, 0, 0, 0));
  ASSERT_TRUE(rig::WaitUntil(
      [&] {
        spoof.Send(a_at, b_at, keep_alive);
        return rig::WaitUntil([&] { return last_answer() > answered_before; }, 200ms);
      },
      kDeadline))
      << "B did not answer the keep-alive after the forged closes";
  EXPECT_GE(log_.Count("closes by datagram are refused"), 1) << "B did not notice the forged closes";
  EXPECT_EQ(b_->Pasv(b_index).abort.load(), 0) << "a forged close was taken";
  EXPECT_EQ(b_->Pasv(b_index).used.load(), 1) << "a forged close ended B's session";
  EXPECT_EQ(b_->Pasv(b_index).state.load(), kSlotLoggedIn);
  EXPECT_EQ(a_->Port(0).state.load(), kSlotLoggedIn);
}

}  // namespace
