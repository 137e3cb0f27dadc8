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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <linux/if_ether.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/tests/core_test_nodes.h"
#include "base/OwnedSocket.h"
#include "base/byte_order.h"
#include "base/socket_helpers.h"
#include "platform/library_log.h"
#include "base/wire_constants.h"
#include "platform/clock.h"
#include "tests/rig/library_log_capture.h"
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
    SendTo(Endpoint::V4(rig::NetRig::Ipv4(host), port), bytes);
  }
  void SendTo(const Endpoint& at, std::span<const uint8_t> bytes) {
    sockaddr_storage to;
    socklen_t length = 0;
    at.ToSockaddr(&to, &length);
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

// A datagram of an acceptor's pasv slot: B's answers, not A's connects.
bool FromB(const CoreHeader& h) { return h.direction == kCoreDirectionToPort; }

// B's answer to a connect that did not carry the check word B gives its
// sender: that word in word A.
bool IsReturnWordAnswer(const CoreHeader& h, uint16_t sequence) {
  return h.command == kCoreCmdConnectRefused && h.word_b == wire::kCoreReturnWordMark16 && h.word_c == sequence &&
         h.word_a != 0;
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

  // B's own IPv4 endpoints, as B's receive threads see them from its host
  // (the machine's addresses are those of the host's namespace).
  const std::vector<Endpoint>& BEndpoints() {
    if (b_endpoints_.empty()) rig_->RunIn(kB, [&] { b_endpoints_ = b_->core().Env().OwnEndpoints(false); });
    return b_endpoints_;
  }

  // Whether `guess` is B's network word for a crafted connect to BAt() at
  // any of B's own endpoints (its key word unmasked there), as B judges it.
  bool FitsB(uint16_t check_word, int32_t index, uint16_t sequence, uint16_t guess) {
    const CoreHandshakeFacts sent = CraftedConnectFacts(BAt(), check_word, index, sequence);
    const auto key_word =
        static_cast<uint16_t>(sent.initiator_key ^ PrivateKeyMask(kNetworkKey, CoreHandshakeStep::kConnect, sent));
    for (const Endpoint& own : BEndpoints()) {
      CoreHandshakeFacts f = CraftedConnectFacts(own, check_word, index, sequence);
      f.initiator_key = static_cast<uint16_t>(key_word ^ PrivateKeyMask(kNetworkKey, CoreHandshakeStep::kConnect, f));
      if (f.initiator_key != 0 && PrivateHandshakeWord(kNetworkKey, CoreHandshakeStep::kConnect, f) == guess)
        return true;
    }
    return false;
  }

  // The check word B gives a connect from the outsider's socket with this
  // first sequence and slot, asked for as a member asks: with a connect that
  // carries another and a right network word (as if the outsider had
  // guessed one). Nothing when B does not answer in time.
  std::optional<uint16_t> ReturnWordFromB(uint16_t sequence, int32_t index) {
    const std::vector<uint8_t> ask = PrivateConnectDatagram(kNetworkKey, BAt(), 1, index, sequence);
    std::optional<uint16_t> word;
    rig::WaitUntil(
        [&] {
          outsider_.SendTo(kB, b_->port(), ask);
          for (auto h = SessionHeaderOf(outsider_.Receive(200ms)); h; h = SessionHeaderOf(outsider_.Receive(0ms)))
            if (IsReturnWordAnswer(*h, sequence)) word = h->word_a;
          return word.has_value();
        },
        kDeadline);
    return word;
  }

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
  // The first datagram the outsider gets that `wanted` takes, read until
  // the deadline: the resends of other nodes that reach it meanwhile are
  // passed over, however many a loaded machine lets pile up.
  std::optional<CoreHeader> ReceiveHeader(const std::function<bool(const CoreHeader&)>& wanted,
                                          std::chrono::milliseconds within = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::optional<CoreHeader> header = SessionHeaderOf(outsider_.Receive(std::max(left, 1ms)));
      if (header && wanted(*header)) return header;
    }
    return std::nullopt;
  }
  int PendingSlots() {
    int n = 0;
    for (int32_t i = 0; i < b_->core().Config().PasvSlotCount(); ++i)
      n += b_->Pasv(i).used.load() && b_->Pasv(i).state.load() == kPasvAccepted ? 1 : 0;
    return n;
  }

  rig::LibraryLogCapture log_;
  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path dir_;
  std::unique_ptr<TestNode> a_;
  std::unique_ptr<TestNode> b_;
  OutsiderSocket outsider_;
  std::vector<Endpoint> b_endpoints_;
};

TEST_F(CoreOutsiderConcurrent, ReplayedConnectGetsNoLogin) {
  const std::vector<uint8_t> captured = ConnectFromA();
  ASSERT_FALSE(captured.empty()) << "A never sent the outsider a connect";
  const auto connect = SessionHeaderOf(captured);
  ASSERT_TRUE(connect);
  EXPECT_NE(connect->word_b, NetworkKeyCheck16(kNetworkKey)) << "the network's constant check word travelled";

  // A's connect, replayed to B: its word was made for another endpoint, so
  // B answers nothing and, the sender's address unproven, logs nothing.
  outsider_.SendTo(kB, b_->port(), captured);
  EXPECT_FALSE(ReceiveHeader(FromB, 1s)) << "B answered a connect whose word is wrong";
  // With the check word B gives the outsider it is judged, and refused.
  CoreHeader again = *connect;
  again.check_word = b_->core().Admission().ReturnWord(Endpoint::V4(rig::NetRig::Ipv4(kOutsider), kOutsiderPort),
                                                       b_->core().Env().Seconds(), connect->word_c,
                                                       connect->sender_index);
  outsider_.SendTo(kB, b_->port(), Datagram(again));
  const std::string outsider_text = rig::NetRig::Ipv4Text(kOutsider);
  ASSERT_TRUE(rig::WaitUntil([&] { return log_.Count("refused a connect from " + outsider_text) >= 1; }, kDeadline))
      << "B took a connect that A sent to another endpoint";

  // A connect to B read off B's link, replayed, is only answered with the
  // check word B gives the outsider. Had the outsider guessed the network
  // word for that check word, B would give it a slot, and one guess at the
  // login: a wrong one ends the slot, and the same connect gets no other.
  const Endpoint b_at = BAt();
  outsider_.SendTo(kB, b_->port(), PrivateConnectDatagram(kNetworkKey, b_at, 0x5151, 3, 77));
  const auto replayed = SessionHeaderOf(outsider_.Receive(kDeadline));
  ASSERT_TRUE(replayed && IsReturnWordAnswer(*replayed, 77) && replayed->check_word == 0x5151)
      << "a connect read off the link was answered with more than a check word";
  const std::optional<uint16_t> word = ReturnWordFromB(77, 3);
  ASSERT_TRUE(word) << "B gave the outsider no check word";
  const std::vector<uint8_t> lucky = PrivateConnectDatagram(kNetworkKey, b_at, *word, 3, 77);
  outsider_.SendTo(kB, b_->port(), lucky);
  const std::optional<CoreHeader> accepted =
      ReceiveHeader([](const CoreHeader& h) { return h.command == kCoreCmdConnectAccepted; });
  ASSERT_TRUE(accepted && accepted->command == kCoreCmdConnectAccepted) << "B did not answer the right connect";
  bool answered = false;
  GuessLogins(*accepted, 64, &answered);
  EXPECT_FALSE(answered) << "a guessed login was accepted";
  EXPECT_TRUE(rig::WaitUntil([&] { return b_->Pasv(accepted->sender_index).used.load() == 0; }, kDeadline))
      << "the slot outlived its wrong login";
  EXPECT_EQ(log_.Count("refused a login from " + outsider_text), 1) << "more than one login judged on one slot";

  // The same connect again gets no slot while its check word lives.
  outsider_.SendTo(kB, b_->port(), lucky);
  EXPECT_FALSE(ReceiveHeader(FromB, 1s)) << "a spent connect was answered";
  EXPECT_EQ(b_->core().Admission().Replays(), 1u);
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
  // A now sends the outsider connects; replayed to B, whose endpoint their
  // words were not made for, they get no answer.
  const std::vector<uint8_t> captured = ConnectFromA(false);
  ASSERT_FALSE(captured.empty());
  outsider_.SendTo(kB, b_->port(), captured);
  EXPECT_FALSE(ReceiveHeader(FromB, 1s)) << "B answered the connect A sent the relay";
  EXPECT_FALSE(HoldsOutsider(*a_));
  EXPECT_FALSE(HoldsOutsider(*b_));
}

// B's host holds a second address. A connect sent to B's first address
// whose words were made for the second (as a guesser would hope, to be
// right at any of B's endpoints) is not answered: B checks the words at the
// endpoint the datagram was sent to, as its socket tells it, and nowhere
// else. Sent to the second address, the same connect is answered.
TEST_F(CoreOutsiderConcurrent, AConnectIsCheckedAtTheEndpointItWasSentToAlone) {
  const uint32_t second = (10u << 24) | 200u;
  std::string why;
  ASSERT_TRUE(rig_->Ip(kB, {"addr", "add", "10.0.0.200/24", "dev", "eth0"}, &why)) << why;
  const Endpoint second_at = Endpoint::V4(second, b_->port());
  ASSERT_TRUE(std::count(BEndpoints().begin(), BEndpoints().end(), second_at) == 1)
      << "B's host does not list its second address";
  const std::vector<uint8_t> made_for_second = PrivateConnectDatagram(kNetworkKey, second_at, 1, 0, 91);
  outsider_.SendTo(kB, b_->port(), made_for_second);
  EXPECT_FALSE(ReceiveHeader(FromB, 1s)) << "a connect made for another of B's endpoints was answered";
  const auto return_word = [](const CoreHeader& h) { return IsReturnWordAnswer(h, 91); };
  outsider_.SendTo(second_at, made_for_second);
  EXPECT_TRUE(ReceiveHeader(return_word)) << "the connect sent to the endpoint it was made for was not answered";
}

TEST_F(CoreOutsiderConcurrent, GuessingTheNetworkWordIsJudgedEveryTimeAndTheRightWordGivesOneLogin) {
  // A sweep of network words from the outsider's own address with the check
  // word B gives it, up to the right one, which is not among the first few.
  // The first sequence is chosen with B's word read from B's guard (dozens
  // of round trips on a loaded machine otherwise); the outsider then asks
  // for it once, as a member does.
  uint16_t sequence = 7;
  uint16_t check_word = 0;
  const Endpoint b_at = BAt();
  const Endpoint outsider_at = Endpoint::V4(rig::NetRig::Ipv4(kOutsider), kOutsiderPort);
  auto right_word = [&] {
    return PrivateHandshakeWord(kNetworkKey, CoreHandshakeStep::kConnect,
                                CraftedConnectFacts(b_at, check_word, 0, sequence));
  };
  for (;; ++sequence) {
    check_word = b_->core().Admission().ReturnWord(outsider_at, GetTimeOfDay(), sequence, 0);
    if (right_word() < 16 || right_word() >= 4096) continue;
    const std::optional<uint16_t> given = ReturnWordFromB(sequence, 0);
    ASSERT_TRUE(given) << "B gave the outsider no check word";
    if (*given == check_word) break;  // else B's period turned meanwhile
  }
  int sent = 0, answers = 0;
  const auto started = std::chrono::steady_clock::now();
  for (uint32_t word = 0; word < right_word(); ++word, ++sent) {
    if (FitsB(check_word, 0, sequence, static_cast<uint16_t>(word))) {
      --sent;  // right at another endpoint of B's: not a wrong word there
      continue;
    }
    outsider_.SendTo(kB, b_->port(),
                     PrivateConnectDatagram(kNetworkKey, b_at, check_word, 0, sequence, static_cast<uint16_t>(word)));
    answers += SessionHeaderOf(outsider_.Receive(0ms)) ? 1 : 0;
  }
  // No address is refused: the right word, after all the wrong ones, gets
  // its slot at once.
  outsider_.SendTo(kB, b_->port(), PrivateConnectDatagram(kNetworkKey, b_at, check_word, 0, sequence));
  const std::optional<CoreHeader> accepted =
      ReceiveHeader([](const CoreHeader& h) { return h.command == kCoreCmdConnectAccepted; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(accepted) << "the right word was not accepted after " << sent << " wrong ones";
  ASSERT_TRUE(rig::WaitUntil([&] { return b_->core().Admission().Failures() == static_cast<uint64_t>(sent); }, kDeadline))
      << "B judged " << b_->core().Admission().Failures() << " of " << sent << " wrong words";
  std::printf("outsider: %d wrong connects in %.2f s (%.0f/s), every one judged\n", sent, seconds, sent / seconds);
  EXPECT_EQ(answers, 0) << "a wrong word was answered";
  EXPECT_LE(log_.Count("not a member of the private network"), CoreAdmissionGuard::kLinesPerWindow);
  // One accepted connect gives one judged login: the first wrong guess ends
  // the slot, and B judges none of the others. An answer to a connect sent
  // after them shows that B has read them all.
  bool logged_in = false;
  GuessLogins(*accepted, 256, &logged_in);
  EXPECT_FALSE(logged_in);
  ASSERT_TRUE(ReturnWordFromB(static_cast<uint16_t>(sequence + 1), 0)) << "B did not answer after the guesses";
  EXPECT_EQ(b_->core().Admission().Failures(), static_cast<uint64_t>(sent) + 1)
      << "not exactly one login judged for the accepted connect";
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
  // B gets the connects A sent the forwarder: their words were made for
  // the forwarder's endpoint, so B answers none.
  EXPECT_TRUE(rig::WaitUntil([&] { return relay.ToTarget().received >= 2; }, kDeadline))
      << "the forwarder passed nothing";
  EXPECT_EQ(relay.ToClients().received, 0u) << "B answered a forwarded connect";
  EXPECT_FALSE(HoldsOutsider(*a_)) << "A logged in with the forwarder";
  EXPECT_FALSE(HoldsOutsider(*b_)) << "B logged in with the forwarder";
  relay.Stop();
}

TEST_F(CoreOutsiderConcurrent, SpoofedFailedHandshakesFromManyAddressesLeaveANewMemberJoining) {
  // Connects with wrong words from 8, then 80 further addresses, one each,
  // as a blind forger sends them: B answers none and judges none. A, a new
  // member, joins at once after each burst.
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  constexpr uint32_t kFirstAddress = (10u << 24) | (4u << 8);  // 10.0.4.0 on
  uint32_t next = 0;
  int logins = 0;
  for (const uint32_t burst : {8u, 80u}) {
    for (uint32_t i = 0; i < burst; ++i, ++next) {
      const auto check_word = static_cast<uint16_t>(0x1000 + next);
      const uint16_t right =
          PrivateHandshakeWord(kNetworkKey, CoreHandshakeStep::kConnect, CraftedConnectFacts(BAt(), check_word, 0, 7));
      ASSERT_TRUE(spoof.Send(Endpoint::V4(kFirstAddress + next, 40000), BAt(),
                             PrivateConnectDatagram(kNetworkKey, BAt(), check_word, 0, 7, static_cast<uint16_t>(right ^ 1))));
    }
    ASSERT_TRUE(OpenSessionAToB(0, ++logins)) << "A could not join after " << burst << " spoofed failed connects";
    const int32_t session = a_->Port(0).session_id.load();
    const uint16_t check_word = UnderLock(a_->Port(0), [](auto& p) { return p.check_word.load(); });
    ASSERT_TRUE(a_->core().TryAbortSession(0, 1, session, check_word));
    ASSERT_TRUE(rig::WaitUntil([&] { return a_->Port(0).used.load() == 0; }, kDeadline));
  }
  EXPECT_EQ(b_->core().Admission().Failures(), 0u) << "B judged spoofed connects";
  EXPECT_EQ(log_.Count("not a member of the private network"), 0);
}

TEST_F(CoreOutsiderConcurrent, ABlindWalkOfTheCheckWordFromAMembersAddressLeavesItRejoining) {
  ASSERT_TRUE(OpenSessionAToB(0)) << "A's session to B did not log in";
  const int32_t session = a_->Port(0).session_id.load();
  const uint16_t a_check_word = UnderLock(a_->Port(0), [](auto& p) { return p.check_word.load(); });
  ASSERT_TRUE(a_->core().TryAbortSession(0, 1, session, a_check_word));
  ASSERT_TRUE(rig::WaitUntil([&] { return a_->Port(0).used.load() == 0; }, kDeadline));

  // A forger that never receives walks the check word with A's address: 2
  // of every 65,535 connects fit, and these are sent here as the walk finds
  // them, with wrong network words, from A's port and others, among a
  // spray of connects that fit nothing.
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  CoreAdmissionGuard& guard = b_->core().Admission();
  const uint32_t a_address = rig::NetRig::Ipv4(kA);
  for (uint16_t i = 0; i < 64; ++i) {
    const Endpoint from = Endpoint::V4(a_address, i % 2 == 0 ? a_->port() : static_cast<uint16_t>(30000 + i));
    const uint16_t fits = guard.ReturnWord(from, b_->core().Env().Seconds(), 9, i);
    uint16_t wrong = 0;
    while (FitsB(fits, i, 9, wrong)) ++wrong;
    ASSERT_TRUE(spoof.Send(from, BAt(), PrivateConnectDatagram(kNetworkKey, BAt(), fits, i, 9, wrong)));
    ASSERT_TRUE(spoof.Send(Endpoint::V4(a_address, static_cast<uint16_t>(40000 + i)), BAt(),
                           PrivateConnectDatagram(kNetworkKey, BAt(), static_cast<uint16_t>(0x3000 + i), 0, 9, 0)));
  }
  ASSERT_TRUE(rig::WaitUntil([&] { return guard.Failures() >= 64; }, kDeadline)) << "B did not judge the walk's connects";
  EXPECT_TRUE(OpenSessionAToB(0, 2)) << "A could not rejoin after the walk";
}

TEST_F(CoreOutsiderConcurrent, GuessesFromManyRealAddressesAreAllJudgedWhileANewMemberJoins) {
  // 64 addresses of the outsider's host, each with a socket of its own that
  // receives B's answers and the check word B gives it (as if it had once
  // guessed a network word), send wrong connect words as fast as they can
  // until A has joined.
  constexpr int kAddresses = 64;
  constexpr uint32_t kFirstAddress = (10u << 24) | 100u;  // 10.0.0.100 on
  std::vector<OwnedSocket> sockets(kAddresses);
  for (int i = 0; i < kAddresses; ++i) {
    const uint32_t address = kFirstAddress + static_cast<uint32_t>(i);
    std::string why;
    ASSERT_TRUE(rig_->Ip(kOutsider, {"addr", "add", "10.0.0." + std::to_string(100 + i) + "/32", "dev", "eth0"}, &why))
        << why;
    rig_->RunIn(kOutsider, [&] {
      sockets[static_cast<size_t>(i)].Reset(CreateSocketV4(false));
      sockaddr_storage at;
      socklen_t length = 0;
      Endpoint::V4(address, 40000).ToSockaddr(&at, &length);
      if (bind(sockets[static_cast<size_t>(i)].get(), reinterpret_cast<const sockaddr*>(&at), length) != 0)
        sockets[static_cast<size_t>(i)].Reset();
    });
    ASSERT_TRUE(sockets[static_cast<size_t>(i)].valid()) << "no socket on attacking address " << i;
  }
  CoreAdmissionGuard& guard = b_->core().Admission();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<uint64_t> guesses{0};
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(BEndpoints().empty());  // read once, before the attacker's thread
  std::thread attacker([&] {
    sockaddr_storage to;
    socklen_t to_length = 0;
    BAt().ToSockaddr(&to, &to_length);
    for (uint16_t round = 0; !stop.load(); ++round) {
      for (int i = 0; i < kAddresses; ++i) {
        const SOCKET s = sockets[static_cast<size_t>(i)].get();
        const Endpoint from = Endpoint::V4(kFirstAddress + static_cast<uint32_t>(i), 40000);
        const uint16_t word = guard.ReturnWord(from, b_->core().Env().Seconds(), 500, 0);
        // Wrong words only, at each of B's endpoints: the test cannot wait
        // for a lucky one.
        auto guess = round;
        while (FitsB(word, 0, 500, guess)) ++guess;
        const std::vector<uint8_t> connect = PrivateConnectDatagram(kNetworkKey, BAt(), word, 0, 500, guess);
        sendto(s, connect.data(), connect.size(), 0, reinterpret_cast<const sockaddr*>(&to), to_length);
        guesses.fetch_add(1);
        uint8_t buffer[kCoreReceiveBufferSize];
        for (ssize_t got; (got = recv(s, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) answered.fetch_add(1);
      }
      std::this_thread::sleep_for(1ms);  // the attack's pace, not a wait for an outcome
    }
  });
  // A, a new member, joins within the minute while the attack runs.
  const bool joined = rig::WaitUntil([&] { return guard.Failures() >= 1000; }, kDeadline) && [&] {
    const std::array<uint8_t, 16> b_address = SlotAddressOf(kB, false);
    return FillPortChannel(a_->Port(0), -1, false, b_address.data(), b_->port(), 0, GetTimeOfDay()) &&
           rig::WaitUntil([&] { return a_->host().CountMessages(CoreSingleMsg, 1, 0) == 1; }, std::chrono::seconds(60));
  }();
  stop.store(true);
  attacker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%d addresses sent %llu connects in %.1f s; B judged %llu\n", kAddresses,
              static_cast<unsigned long long>(guesses.load()), seconds,
              static_cast<unsigned long long>(guard.Failures()));
  EXPECT_TRUE(joined) << "the new member did not join while the attack ran";
  EXPECT_EQ(answered.load(), 0) << "a wrong word was answered";
}

TEST_F(CoreOutsiderConcurrent, ReplayedConnectsFromManyEndpointsLeaveRoomForAMember) {
  // A connect to B read off the wire, replayed from 300 ports of the
  // outsider's address and from 200 further addresses: more than B's slots.
  // B answers each with a check word and gives none a slot.
  const std::vector<uint8_t> read_off = PrivateConnectDatagram(kNetworkKey, BAt(), 0x6262, 4, 99);
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  const uint32_t outsider = rig::NetRig::Ipv4(kOutsider);
  for (uint16_t port = 0; port < 300; ++port)
    ASSERT_TRUE(spoof.Send(Endpoint::V4(outsider, static_cast<uint16_t>(20000 + port)), BAt(), read_off));
  constexpr uint32_t kFirstAddress = (10u << 24) | (8u << 8);  // 10.0.8.0 on
  for (uint32_t i = 0; i < 200; ++i) ASSERT_TRUE(spoof.Send(Endpoint::V4(kFirstAddress + i, 30000), BAt(), read_off));

  // A restarted member finds room.
  EXPECT_TRUE(OpenSessionAToB(0)) << "the replayed connects kept A out";
  EXPECT_EQ(PendingFrom(outsider), 0) << "a replayed connect got a slot";
  EXPECT_EQ(b_->core().Admission().Failures(), 0u);
}

TEST_F(CoreOutsiderConcurrent, SpoofedRepeatedConnectLeavesALiveSessionRunning) {
  ASSERT_TRUE(OpenSessionAToB(0)) << "A's session to B did not log in";
  const int32_t b_index = UnderLock(a_->Port(0), [](auto& p) { return p.remote_index.load(); });
  // The host's login is done.
  UnderLock(b_->Pasv(b_index), [](auto& p) {
    SetAppLoginOk(p.app_basic, true);
    return 0;
  });

  // A connect from A's address and port with a right word, as if A had
  // started afresh, from a forger on the path who read the check word B
  // gave A's endpoint.
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  const Endpoint a_at = Endpoint::V4(rig::NetRig::Ipv4(kA), a_->port());
  const uint16_t word = b_->core().Admission().ReturnWord(a_at, b_->core().Env().Seconds(), 11, 5);
  const std::vector<uint8_t> connect = PrivateConnectDatagram(kNetworkKey, BAt(), word, 5, 11);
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

TEST_F(CoreOutsiderConcurrent, ForgedKeepAliveAnswersDoNotKeepADeadSessionThroughAProbe) {
  ASSERT_TRUE(OpenSessionAToB(0)) << "A's session to B did not log in";
  const uint16_t check_word = UnderLock(a_->Port(0), [](auto& p) { return p.check_word.load(); });
  const int32_t b_index = UnderLock(a_->Port(0), [](auto& p) { return p.remote_index.load(); });
  const int32_t b_session = b_->Pasv(b_index).session_id.load();
  // B's answer to one of A's keep-alives, as a capture shows it.
  rig::SpoofingSocket spoof;
  ASSERT_TRUE(spoof.Open(*rig_, kOutsider)) << "no raw socket in the outsider's host";
  const Endpoint a_at = Endpoint::V4(rig::NetRig::Ipv4(kA), a_->port());
  const uint16_t captured_proof = KeepAliveProof(
      kNetworkKey, check_word, UnderLock(a_->Port(0), [](auto& p) { return p.initiator_key; }),
      UnderLock(a_->Port(0), [](auto& p) { return p.acceptor_key; }), 0x1111);

  // A dies without a word; a forger on the path starts B's probe with a
  // connect from A's endpoint, then answers B's keep-alives from there with
  // the session's check word and the captured proof, and sends keep-alives.
  VanishWithoutClosing(*a_);
  const uint16_t word = b_->core().Admission().ReturnWord(a_at, b_->core().Env().Seconds(), 13, 6);
  const std::vector<uint8_t> connect = PrivateConnectDatagram(kNetworkKey, BAt(), word, 6, 13);
  const auto forged = [&](uint8_t command, uint16_t proof, uint16_t c) {
    return Datagram(MakeSessionHeader(kCoreDirectionToPasv, 1, command, check_word, 0, b_index, 0, proof, c));
  };
  uint16_t round = 0;
  EXPECT_TRUE(rig::WaitUntil(
      [&] {
        spoof.Send(a_at, BAt(), connect);
        spoof.Send(a_at, BAt(), forged(kCoreCmdKeepAliveAnswer, captured_proof, 0x1111));
        spoof.Send(a_at, BAt(), forged(kCoreCmdKeepAliveAnswer, static_cast<uint16_t>(round++), 7));
        spoof.Send(a_at, BAt(), forged(kCoreCmdKeepAlive, 0, 0x1111));
        return rig::WaitUntil([&] { return b_->Pasv(b_index).session_id.load() != b_session; }, 100ms);
      },
      kProbeDeadline))
      << "forged keep-alive answers kept B's dead session";
  EXPECT_EQ(b_->core().RunState().probes_unanswered.load(), 1u);
  EXPECT_EQ(b_->core().RunState().probes_answered.load(), 0u) << "a forged answer was taken for the peer's";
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
  EXPECT_TRUE(rig::WaitUntil([&] { return b_->Pasv(b_index).used.load() == 0; }, kProbeDeadline))
      << "B kept the dead session";
  EXPECT_EQ(b_->core().RunState().probes_unanswered.load(), 1u);
}

}  // namespace
