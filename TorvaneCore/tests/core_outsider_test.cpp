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
#include <map>
#include <memory>
#include <mutex>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/progress_deadline.h"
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

// Reads the UDP datagrams on one host's link, both ways, as a sniffer on
// the same network would.
class LinkSniffer {
 public:
  bool Open(rig::NetRig& rig, int host) {
    // Every protocol: a packet socket bound to one sees only what comes in.
    rig.RunIn(host, [&] { socket_.Reset(socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL))); });
    return socket_.valid();
  }
  // The payload of the next IPv4 UDP datagram to or from `port` within the
  // time; empty when none came.
  std::vector<uint8_t> Next(uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{socket_.get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return {};
      uint8_t packet[2048];
      const ssize_t got = recv(socket_.get(), packet, sizeof packet, 0);
      if (got < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) continue;
      const size_t ip_header = static_cast<size_t>(packet[0] & 0x0f) * 4;
      if (static_cast<size_t>(got) < ip_header + 8) continue;
      const uint8_t* udp = packet + ip_header;
      const uint16_t from = static_cast<uint16_t>(udp[0] << 8 | udp[1]);
      const uint16_t to = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
      if (from == port || to == port) return std::vector<uint8_t>(udp + 8, static_cast<const uint8_t*>(packet) + got);
    }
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

  Endpoint BAt() const { return Endpoint::V4(rig::NetRig::Ipv4(kB), b_->port()); }

  // Opens a session from A's port slot `slot` to B; false when its core
  // login was not done in time (the host's count of finished logins on the
  // slot reaches `logins`).
  bool OpenSessionAToB(int32_t slot, int logins = 1) {
    const std::array<uint8_t, 16> b_address = SlotAddressOf(kB, false);
    if (!FillPortChannel(a_->Port(slot), -1, false, b_address.data(), b_->port(), 0, GetTimeOfDay())) return false;
    return rig::WaitUntil([&] { return a_->host().CountMessages(CoreSingleMsg, 1, slot) == logins; }, kDeadline);
  }

  // B's pasv slots that hold a session from `address` (any port) and have
  // not logged in.
  int PendingFrom(uint32_t address) {
    int n = 0;
    for (int32_t i = 0; i < b_->core().Config().PasvSlotCount(); ++i)
      n += b_->Pasv(i).used.load() && b_->Pasv(i).state.load() == kPasvAccepted &&
                   b_->Pasv(i).address.Ipv4() == address
               ? 1
               : 0;
    return n;
  }
  int PendingSlots() {
    int n = 0;
    for (int32_t i = 0; i < b_->core().Config().PasvSlotCount(); ++i)
      n += b_->Pasv(i).used.load() && b_->Pasv(i).state.load() == kPasvAccepted ? 1 : 0;
    return n;
  }

  LogCapture log_;
  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path dir_;
  std::unique_ptr<TestNode> a_;
  std::unique_ptr<TestNode> b_;
  OutsiderSocket outsider_;
};

TEST_F(CoreOutsiderConcurrent, ReplayedConnectGetsNoLogin) {
  const std::vector<uint8_t> captured = ConnectFromA();
  ASSERT_FALSE(captured.empty()) << "A never sent the outsider a connect";
  const auto connect = SessionHeaderOf(captured);
  ASSERT_TRUE(connect);
  EXPECT_NE(connect->word_b, NetworkKeyCheck16(kNetworkKey)) << "the network's constant check word travelled";

  // A's connect was sent to the outsider's endpoint: replayed to B it fits
  // none of B's own and counts as a failure.
  outsider_.SendTo(kB, b_->port(), captured);
  const std::string outsider_text = rig::NetRig::Ipv4Text(kOutsider);
  ASSERT_TRUE(rig::WaitUntil([&] { return log_.Count("refused a connect from " + outsider_text) >= 1; }, kDeadline))
      << "B took a connect that A sent to another endpoint";

  // A connect to B read off B's link, replayed: B gives a slot and answers.
  // The login needs the key.
  const Endpoint b_at = Endpoint::V4(rig::NetRig::Ipv4(kB), b_->port());
  const std::vector<uint8_t> read_off = PrivateConnectDatagram(kNetworkKey, b_at, 0x5151, 3, 77);
  outsider_.SendTo(kB, b_->port(), read_off);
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
  outsider_.SendTo(kB, b_->port(), read_off);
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
  // A now sends the outsider connects; replayed to B they are refused.
  const std::vector<uint8_t> captured = ConnectFromA(false);
  ASSERT_FALSE(captured.empty());
  outsider_.SendTo(kB, b_->port(), captured);
  EXPECT_TRUE(rig::WaitUntil(
      [&] { return log_.Count("refused a connect from " + rig::NetRig::Ipv4Text(kOutsider)) >= 1; }, kDeadline))
      << "B took the connect A sent the relay";
  EXPECT_FALSE(HoldsOutsider(*a_));
  EXPECT_FALSE(HoldsOutsider(*b_));
}

TEST_F(CoreOutsiderConcurrent, GuessingTheNetworkWordIsCutOffAfterAFewTries) {
  // A connect whose right word is not among the first few of the sweep; the
  // sweep goes up to it, however long that takes.
  uint16_t check_word = 0x4242;
  const Endpoint b_at = Endpoint::V4(rig::NetRig::Ipv4(kB), b_->port());
  auto right_word = [&] {
    return PrivateHandshakeWord(kNetworkKey, CoreHandshakeStep::kConnect, CraftedConnectFacts(b_at, check_word, 0, 7));
  };
  while (right_word() < 16) ++check_word;
  int sent = 0, accepted = 0;
  bool logged_in = false;
  const auto started = std::chrono::steady_clock::now();
  for (uint32_t word = 0; word <= right_word(); ++word, ++sent) {
    outsider_.SendTo(kB, b_->port(), PrivateConnectDatagram(kNetworkKey, b_at, check_word, 0, 7, static_cast<uint16_t>(word)));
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
  // The close with the right word came while closes were refused: B asked A,
  // and A answered.
  EXPECT_TRUE(rig::WaitUntil([&] { return b_->core().RunState().probes_answered.load() >= 1; }, kDeadline))
      << "B did not probe the session on the close with the right word";
  EXPECT_EQ(b_->core().RunState().probes_unanswered.load(), 0u);
  EXPECT_EQ(b_->Pasv(b_index).abort.load(), 0) << "a forged close was taken";
  EXPECT_EQ(b_->Pasv(b_index).used.load(), 1) << "a forged close ended B's session";
  EXPECT_EQ(b_->Pasv(b_index).state.load(), kSlotLoggedIn);
  EXPECT_EQ(a_->Port(0).state.load(), kSlotLoggedIn);
}

TEST_F(CoreOutsiderConcurrent, ACapturedHandshakeShowsNoSessionKey) {
  LinkSniffer sniffer;
  ASSERT_TRUE(sniffer.Open(*rig_, kB)) << "no packet socket in B's host";
  ASSERT_TRUE(OpenSessionAToB(0)) << "A's session to B did not log in";
  const auto keys = UnderLock(a_->Port(0), [](auto& p) { return std::make_pair(p.initiator_key, p.acceptor_key); });
  const int32_t b_index = UnderLock(a_->Port(0), [](auto& p) { return p.remote_index.load(); });
  EXPECT_EQ(UnderLock(b_->Pasv(b_index), [](auto& p) { return p.initiator_key; }), keys.first)
      << "B did not learn A's key";
  EXPECT_EQ(UnderLock(b_->Pasv(b_index), [](auto& p) { return p.acceptor_key; }), keys.second);

  // Word A of connect, login and login-accepted as they crossed B's link.
  std::map<uint8_t, uint16_t> word_a;
  for (std::vector<uint8_t> got = sniffer.Next(b_->port(), kDeadline); !got.empty() && word_a.size() < 3;
       got = sniffer.Next(b_->port(), kDeadline)) {
    const auto h = SessionHeaderOf(got);
    if (h && (h->command == kCoreCmdConnect || h->command == kCoreCmdLogin || h->command == kCoreCmdLoginAccepted))
      word_a[h->command] = h->word_a;
  }
  ASSERT_EQ(word_a.size(), 3u) << "the sniffer did not see the whole handshake";
  EXPECT_NE(word_a[kCoreCmdConnect], keys.first) << "A's session key travelled in clear in the connect";
  EXPECT_NE(word_a[kCoreCmdLogin], keys.first) << "A's session key travelled in clear in the login";
  EXPECT_NE(word_a[kCoreCmdLoginAccepted], keys.second) << "B's session key travelled in clear";
}

TEST_F(CoreOutsiderConcurrent, PlainForwarderBetweenMembersLogsInWithNeither) {
  // The outsider passes every datagram between A and B from its own
  // address; A takes it for a peer.
  rig::LossyUdpRelay relay;
  std::string why;
  ASSERT_TRUE(relay.Start(rig_->HostNs(kOutsider), rig::UdpEndpoint::V4(rig::NetRig::Ipv4(kOutsider), 0),
                          rig::UdpEndpoint::V4(rig::NetRig::Ipv4(kB), b_->port()), rig::LossProfile{}, &why))
      << why;
  ASSERT_TRUE(a_->core().AppendIpv4PeerToList(rig::NetRig::Ipv4(kOutsider), relay.listen_endpoint().port, true, 1, 0));
  // B judges the connects A sent the forwarder and refuses them.
  EXPECT_TRUE(rig::WaitUntil(
      [&] { return log_.Count("refused a connect from " + rig::NetRig::Ipv4Text(kOutsider)) >= 2; }, kDeadline))
      << "B did not refuse the forwarded connects";
  EXPECT_GE(relay.ToTarget().received, 2u) << "the forwarder passed nothing";
  EXPECT_FALSE(HoldsOutsider(*a_)) << "A logged in with the forwarder";
  EXPECT_FALSE(HoldsOutsider(*b_)) << "B logged in with the forwarder";
  relay.Stop();
}

TEST_F(CoreOutsiderConcurrent, RotatingAddressesMeetTheNodeBudgetWhileAKnownMemberJoins) {
  // A has logged in to B once: its address is known to B.
  ASSERT_TRUE(OpenSessionAToB(0)) << "A's session to B did not log in";

  // Guessed connect words from 1,024 addresses, one each.
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  constexpr uint32_t kFirstAddress = (10u << 24) | (4u << 8);  // 10.0.4.0 to 10.0.7.255
  for (uint32_t i = 0; i < 1024; ++i) {
    const auto check_word = static_cast<uint16_t>(0x1000 + i);
    const uint16_t right =
        PrivateHandshakeWord(kNetworkKey, CoreHandshakeStep::kConnect, CraftedConnectFacts(BAt(), check_word, 0, 7));
    ASSERT_TRUE(spoof.Send(Endpoint::V4(kFirstAddress + i, 40000), BAt(),
                           PrivateConnectDatagram(kNetworkKey, BAt(), check_word, 0, 7, static_cast<uint16_t>(right ^ 1))));
  }
  CoreAdmissionGuard& guard = b_->core().Admission();
  ASSERT_TRUE(rig::WaitUntil([&] { return log_.Count("never logged in are refused") >= 1; }, kDeadline))
      << "B never refused the strangers";
  // B has read the sweep once its refusals stop moving.
  rig::WaitWhileMoving([] { return false; }, [&] { return guard.LockdownRefusals(); }, 1000ms, 20ms);
  EXPECT_EQ(log_.Count("never logged in are refused"), 1) << "the budget refusal was logged more than once";
  EXPECT_LE(log_.Count("refused a connect from 10.0."), CoreAdmissionGuard::kNodeFailuresAllowed)
      << "B judged connects past its budget";
  EXPECT_GT(guard.LockdownRefusals(), 0u);

  // A right connect from an address that never logged in is refused unread.
  const uint64_t refused = guard.LockdownRefusals();
  const std::vector<uint8_t> right = PrivateConnectDatagram(kNetworkKey, BAt(), 0x7171, 2, 50);
  ASSERT_TRUE(rig::WaitUntil(
      [&] {
        outsider_.SendTo(kB, b_->port(), right);
        return rig::WaitUntil([&] { return guard.LockdownRefusals() > refused; }, 200ms);
      },
      kDeadline))
      << "B judged a stranger's connect during the refusal";
  EXPECT_EQ(PendingFrom(rig::NetRig::Ipv4(kOutsider)), 0) << "a stranger got a slot";
  EXPECT_FALSE(HoldsOutsider(*b_));

  // The known member still joins: A ends its session and opens a new one.
  const int32_t session = a_->Port(0).session_id.load();
  const uint16_t check_word = UnderLock(a_->Port(0), [](auto& p) { return p.check_word.load(); });
  ASSERT_TRUE(a_->core().TryAbortSession(0, 1, session, check_word));
  ASSERT_TRUE(rig::WaitUntil([&] { return a_->Port(0).used.load() == 0; }, kDeadline));
  EXPECT_TRUE(OpenSessionAToB(0, 2)) << "a known member could not log in during the refusal";
}

TEST_F(CoreOutsiderConcurrent, ReplayedConnectsFromManyEndpointsLeaveRoomForAMember) {
  // A connect to B read off the wire, replayed from 300 ports of the
  // outsider's address and from 200 further addresses: more than B's slots.
  const std::vector<uint8_t> read_off = PrivateConnectDatagram(kNetworkKey, BAt(), 0x6262, 4, 99);
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  const uint32_t outsider = rig::NetRig::Ipv4(kOutsider);
  for (uint16_t port = 0; port < 300; ++port)
    ASSERT_TRUE(spoof.Send(Endpoint::V4(outsider, static_cast<uint16_t>(20000 + port)), BAt(), read_off));
  constexpr uint32_t kFirstAddress = (10u << 24) | (8u << 8);  // 10.0.8.0 on
  for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(spoof.Send(Endpoint::V4(kFirstAddress + i, 30000), BAt(), read_off));
  rig::WaitWhileMoving([] { return false; }, [&] { return PendingSlots(); }, 1000ms, 20ms);
  EXPECT_LE(PendingFrom(outsider), 4) << "one address holds many slots that never logged in";

  // A restarted member finds room.
  EXPECT_TRUE(OpenSessionAToB(0)) << "the replayed connects kept A out";
}

TEST_F(CoreOutsiderConcurrent, SpoofedRepeatedConnectLeavesALiveSessionRunning) {
  ASSERT_TRUE(OpenSessionAToB(0)) << "A's session to B did not log in";
  const int32_t b_index = UnderLock(a_->Port(0), [](auto& p) { return p.remote_index.load(); });
  // The host's login is done.
  UnderLock(b_->Pasv(b_index), [](auto& p) {
    SetAppLoginOk(p.app_basic, true);
    return 0;
  });

  // A connect from A's address and port with a right word (read off the
  // wire), as if A had started afresh.
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  const Endpoint a_at = Endpoint::V4(rig::NetRig::Ipv4(kA), a_->port());
  const std::vector<uint8_t> connect = PrivateConnectDatagram(kNetworkKey, BAt(), 0x2468, 5, 11);
  ASSERT_TRUE(rig::WaitUntil(
      [&] {
        spoof.Send(a_at, BAt(), connect);
        return rig::WaitUntil([&] { return b_->core().RunState().probes_answered.load() >= 1; }, 500ms);
      },
      kDeadline))
      << "B did not ask A whether the session lives";
  EXPECT_EQ(b_->core().RunState().probes_unanswered.load(), 0u);
  EXPECT_EQ(b_->Pasv(b_index).abort.load(), 0) << "the spoofed connect ended B's session";
  EXPECT_EQ(b_->Pasv(b_index).state.load(), kSlotLoggedIn);
  EXPECT_EQ(a_->Port(0).state.load(), kSlotLoggedIn);
}

TEST_F(CoreOutsiderConcurrent, ForgedCloseSweepThenARealStopEndsTheSessionWithinSeconds) {
  ASSERT_TRUE(OpenSessionAToB(0)) << "A's session to B did not log in";
  const uint16_t check_word = UnderLock(a_->Port(0), [](auto& p) { return p.check_word.load(); });
  const int32_t b_index = UnderLock(a_->Port(0), [](auto& p) { return p.remote_index.load(); });

  // Closes with wrong words from A's endpoint: B refuses closes by datagram.
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  const Endpoint a_at = Endpoint::V4(rig::NetRig::Ipv4(kA), a_->port());
  for (uint16_t i = 0; i < 64; ++i)
    ASSERT_TRUE(spoof.Send(a_at, BAt(),
                           Datagram(MakeSessionHeader(kCoreDirectionToPasv, 1, kCoreCmdClose,
                                                      static_cast<uint16_t>(check_word + 100 + i), 0, b_index, 0, 0,
                                                      0))));
  ASSERT_TRUE(rig::WaitUntil([&] { return log_.Count("closes by datagram are refused") >= 1; }, kDeadline))
      << "B did not notice the forged closes";

  // A stops and closes for real: B's probe goes unanswered and ends it.
  a_->Stop();
  EXPECT_TRUE(rig::WaitUntil([&] { return b_->Pasv(b_index).used.load() == 0; }, kDeadline))
      << "B kept the dead session";
  EXPECT_EQ(b_->core().RunState().probes_unanswered.load(), 1u);
}

}  // namespace
