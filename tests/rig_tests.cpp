// Tests of the multi-host rig and of its lossy relay.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/rig/lossy_udp_relay.h"
#include "tests/rig/net_rig.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace std::chrono_literals;
using rig::LossProfile;
using rig::LossyUdpRelay;
using rig::NetRig;
using rig::RelayCounts;
using rig::RigOptions;
using rig::UdpEndpoint;

constexpr auto kDeadline = 10s;
constexpr const char* kHoldArgument = "--hold-rig=";

std::string g_self_path;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int v) : fd(v) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool NamespaceExists(const std::string& name) {
  struct stat st;
  return stat(("/var/run/netns/" + name).c_str(), &st) == 0;
}

// A non-blocking UDP socket made inside a host and bound to `at` there.
Fd UdpSocketIn(NetRig& r, int host, const UdpEndpoint& at) {
  Fd s;
  r.RunIn(host, [&] {
    int fd = socket(at.family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int big = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    sockaddr_storage sa;
    socklen_t len = at.ToSockaddr(&sa);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
      close(fd);
      return;
    }
    s = Fd(fd);
  });
  return s;
}

UdpEndpoint LocalName(const Fd& s) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  getsockname(s.fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return UdpEndpoint::FromSockaddr(sa);
}

bool SendTo(const Fd& s, const UdpEndpoint& to, const std::string& bytes) {
  sockaddr_storage sa;
  socklen_t len = to.ToSockaddr(&sa);
  return sendto(s.fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), len) ==
         static_cast<ssize_t>(bytes.size());
}

// One datagram if one is waiting.
bool TryReceive(const Fd& s, std::string* bytes, UdpEndpoint* from) {
  char buf[2048];
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  ssize_t n = recvfrom(s.fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) return false;
  bytes->assign(buf, static_cast<size_t>(n));
  if (from != nullptr) *from = UdpEndpoint::FromSockaddr(sa);
  return true;
}

bool ReceiveWithin(const Fd& s, std::string* bytes, UdpEndpoint* from) {
  return rig::WaitUntil([&] { return TryReceive(s, bytes, from); }, kDeadline);
}

std::string EndpointText(const UdpEndpoint& e) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (e.family == AF_INET6) {
    inet_ntop(AF_INET6, e.ipv6.data(), buf, sizeof(buf));
  } else {
    in_addr a{htonl(e.ipv4)};
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
  }
  return std::string(buf) + " port " + std::to_string(e.port);
}

UdpEndpoint HostEndpoint(int family, int host, uint16_t port) {
  return family == AF_INET6 ? UdpEndpoint::V6(NetRig::Ipv6(host), port) : UdpEndpoint::V4(NetRig::Ipv4(host), port);
}

class RigHosts : public ::testing::TestWithParam<int> {};

TEST_P(RigHosts, UdpCrossesBetweenTwoHostsBothWays) {
  TV_MAKE_RIG_OR_SKIP(r, RigOptions{});
  const int family = GetParam();
  Fd a = UdpSocketIn(*r, 0, HostEndpoint(family, 0, 0));
  Fd b = UdpSocketIn(*r, 1, HostEndpoint(family, 1, 0));
  ASSERT_GE(a.fd, 0) << "no socket bound to host 0's own address";
  ASSERT_GE(b.fd, 0) << "no socket bound to host 1's own address";
  UdpEndpoint at_a = LocalName(a), at_b = LocalName(b);

  ASSERT_TRUE(SendTo(a, at_b, "from host 0"));
  std::string got;
  UdpEndpoint from;
  ASSERT_TRUE(ReceiveWithin(b, &got, &from)) << "host 1 never got host 0's datagram at " << EndpointText(at_b);
  EXPECT_EQ(got, "from host 0");
  EXPECT_TRUE(from == at_a) << "came from " << EndpointText(from);

  ASSERT_TRUE(SendTo(b, at_a, "from host 1"));
  ASSERT_TRUE(ReceiveWithin(a, &got, &from)) << "host 0 never got host 1's answer";
  EXPECT_EQ(got, "from host 1");
  EXPECT_TRUE(from == at_b) << "came from " << EndpointText(from);
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, RigHosts, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET6 ? "Ipv6" : "Ipv4"; });

// Connecting a datagram socket sends nothing; it only asks the routing table.
int ConnectErrorIn(NetRig& r, int host, const UdpEndpoint& to, UdpEndpoint* local) {
  int err = -1;
  r.RunIn(host, [&] {
    Fd s(socket(to.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage sa;
    socklen_t len = to.ToSockaddr(&sa);
    err = connect(s.fd, reinterpret_cast<sockaddr*>(&sa), len) == 0 ? 0 : errno;
    if (err == 0) *local = LocalName(s);
  });
  return err;
}

TEST(RigRoutes, HostReachesOtherAddressesOnlyWithADefaultRoute) {
  TV_MAKE_RIG_OR_SKIP(r, RigOptions{});
  const UdpEndpoint far4 = UdpEndpoint::Parse("198.51.100.7", 1280);
  const UdpEndpoint far6 = UdpEndpoint::Parse("2001:db8::7", 1280);
  UdpEndpoint local;
  EXPECT_EQ(ConnectErrorIn(*r, 0, far4, &local), ENETUNREACH) << "a host without a route must not reach out";
  EXPECT_EQ(ConnectErrorIn(*r, 0, far6, &local), ENETUNREACH);

  std::string why;
  ASSERT_TRUE(r->SetDefaultRoutes(0, -1, &why)) << why;
  ASSERT_EQ(ConnectErrorIn(*r, 0, far4, &local), 0);
  EXPECT_EQ(local.ipv4, NetRig::Ipv4(0)) << "the route must leave through the host's own address";
  ASSERT_EQ(ConnectErrorIn(*r, 0, far6, &local), 0);
  EXPECT_EQ(local.ipv6, NetRig::Ipv6(0));

  ASSERT_TRUE(r->RemoveDefaultRoutes(0, &why)) << why;
  EXPECT_EQ(ConnectErrorIn(*r, 0, far4, &local), ENETUNREACH);

  // The option gives every host its routes from the start.
  TV_MAKE_RIG_OR_SKIP(routed, (RigOptions{2, true}));
  EXPECT_EQ(ConnectErrorIn(*routed, 1, far4, &local), 0);
  EXPECT_EQ(ConnectErrorIn(*routed, 1, far6, &local), 0);
}

TEST(RigHostsProgram, ProgramRunsInsideItsHost) {
  TV_MAKE_RIG_OR_SKIP(r, RigOptions{});
  char log_path[] = "/tmp/tv-rig-log-XXXXXX";
  int fd = mkstemp(log_path);
  ASSERT_GE(fd, 0);
  close(fd);
  rig::NsProcess ip;
  std::string why;
  ASSERT_TRUE(r->StartProgramIn(1, ip, {"ip", "-4", "-o", "addr", "show", "dev", "eth0"}, log_path, &why)) << why;
  int status = -1;
  ASSERT_TRUE(ip.Wait(kDeadline, &status)) << "ip did not end";
  EXPECT_EQ(status, 0);
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(log_path);
  EXPECT_NE(text.str().find(NetRig::Ipv4Text(1) + "/24"), std::string::npos)
      << "the program did not see host 1's address; it printed: " << text.str();

  rig::NsProcess missing;
  EXPECT_FALSE(r->StartProgramIn(0, missing, {"/nonexistent/program"}, "", &why));
}

TEST(RigLifecycle, DestructorRemovesEveryNamespace) {
  TV_MAKE_RIG_OR_SKIP(r, (RigOptions{3, false}));
  std::vector<std::string> names = {r->SwitchNs(), r->HostNs(0), r->HostNs(1), r->HostNs(2)};
  for (const auto& n : names) ASSERT_TRUE(NamespaceExists(n)) << n << " was never made";
  r.reset();
  for (const auto& n : names) EXPECT_FALSE(NamespaceExists(n)) << n << " was left behind";
}

// Another process of this program holds a rig and is killed without any
// chance to clean up; the rig's watcher must remove its namespaces.
TEST(RigLifecycle, NamespacesOfAKilledProcessAreRemoved) {
  TV_SKIP_UNLESS_RIG_AVAILABLE();
  char names_path[] = "/tmp/tv-rig-names-XXXXXX";
  int fd = mkstemp(names_path);
  ASSERT_GE(fd, 0);
  close(fd);
  rig::NsProcess holder;
  std::string why;
  // Any namespace will do to run it: it makes its own rig.
  TV_MAKE_RIG_OR_SKIP(host, (RigOptions{1, false}));
  ASSERT_TRUE(host->StartProgramIn(0, holder, {g_self_path, kHoldArgument + std::string(names_path)}, "", &why))
      << why;
  std::vector<std::string> names;
  bool written = rig::WaitUntil(
      [&] {
        std::ifstream in(names_path);
        std::string line;
        names.clear();
        while (std::getline(in, line)) {
          if (line == "end") return true;
          names.push_back(line);
        }
        return false;
      },
      kDeadline);
  unlink(names_path);
  ASSERT_TRUE(written) << "the holding process never reported its rig";
  ASSERT_EQ(names.size(), 3u);
  for (const auto& n : names) ASSERT_TRUE(NamespaceExists(n)) << n;

  kill(holder.pid(), SIGKILL);
  int status = 0;
  ASSERT_TRUE(holder.Wait(kDeadline, &status));
  for (const auto& n : names) {
    EXPECT_TRUE(rig::WaitUntil([&] { return !NamespaceExists(n); }, kDeadline)) << n << " outlived its process";
  }
}

int HoldRig(const std::string& names_path) {
  std::string why;
  auto r = NetRig::Create(RigOptions{2, false}, &why);
  if (!r) return 2;
  std::ofstream out(names_path);
  out << r->SwitchNs() << "\n" << r->HostNs(0) << "\n" << r->HostNs(1) << "\nend\n";
  out.close();
  for (;;) pause();
}

// Sends `count` numbered datagrams from client to server through the relay
// and reads them at the server, pacing so that no socket queue overflows
// (every loss must be the relay's own). The sequence numbers in arrival order.
std::vector<uint32_t> PushThroughRelay(const Fd& client, const Fd& server, const LossyUdpRelay& relay,
                                       uint32_t count) {
  constexpr uint32_t kBurst = 100;
  std::vector<uint32_t> arrived;
  auto drain = [&] {
    std::string bytes;
    while (TryReceive(server, &bytes, nullptr)) {
      uint32_t seq = 0;
      if (bytes.size() == sizeof(seq)) std::memcpy(&seq, bytes.data(), sizeof(seq));
      arrived.push_back(seq);
    }
  };
  for (uint32_t seq = 0; seq < count; ++seq) {
    std::string bytes(reinterpret_cast<const char*>(&seq), sizeof(seq));
    EXPECT_TRUE(SendTo(client, relay.listen_endpoint(), bytes));
    if ((seq + 1) % kBurst == 0 || seq + 1 == count) {
      bool caught_up = rig::WaitUntil([&] { drain(); return relay.ToTarget().received == seq + 1; }, kDeadline);
      EXPECT_TRUE(caught_up) << "the relay took in only " << relay.ToTarget().received << " of " << seq + 1;
      if (!caught_up) break;
    }
  }
  bool settled = rig::WaitUntil(
      [&] {
        drain();
        return relay.Pending() == 0 && arrived.size() == relay.ToTarget().sent;
      },
      kDeadline);
  EXPECT_TRUE(settled) << "relay sent " << relay.ToTarget().sent << ", server got " << arrived.size()
                       << ", still pending " << relay.Pending();
  return arrived;
}

// Datagrams that arrive after one with a higher number.
uint64_t LateArrivals(const std::vector<uint32_t>& arrived) {
  uint64_t late = 0;
  uint32_t highest = 0;
  bool any = false;
  for (uint32_t seq : arrived) {
    if (any && seq < highest) ++late;
    if (!any || seq > highest) highest = seq;
    any = true;
  }
  return late;
}

// Hosts: 0 the client, 1 the relay, 2 the server.
constexpr int kClientHost = 0;
constexpr int kRelayHost = 1;
constexpr int kServerHost = 2;

TEST(LossyRelayConcurrent, DropAndReorderRatiosMatchTheProfile) {
  TV_MAKE_RIG_OR_SKIP(r, (RigOptions{3, false}));
  Fd client = UdpSocketIn(*r, kClientHost, HostEndpoint(AF_INET, kClientHost, 0));
  Fd server = UdpSocketIn(*r, kServerHost, HostEndpoint(AF_INET, kServerHost, 0));
  ASSERT_GE(client.fd, 0);
  ASSERT_GE(server.fd, 0);
  LossProfile profile;
  profile.drop = 0.20;
  profile.reorder = 0.10;
  profile.seed = 20240601;
  LossyUdpRelay relay;
  std::string why;
  ASSERT_TRUE(relay.Start(r->HostNs(kRelayHost), HostEndpoint(AF_INET, kRelayHost, 0), LocalName(server), profile,
                          &why))
      << why;

  constexpr uint32_t kCount = 2000;
  std::vector<uint32_t> arrived = PushThroughRelay(client, server, relay, kCount);
  RelayCounts counts = relay.ToTarget();
  ASSERT_EQ(counts.received, kCount);
  EXPECT_EQ(counts.duplicated, 0u);
  EXPECT_EQ(arrived.size(), kCount - counts.dropped) << "datagrams were lost outside the relay's choice";
  std::set<uint32_t> distinct(arrived.begin(), arrived.end());
  EXPECT_EQ(distinct.size(), arrived.size()) << "a datagram arrived twice without duplication asked";

  double drop_ratio = static_cast<double>(counts.dropped) / kCount;
  EXPECT_NEAR(drop_ratio, 0.20, 0.04) << "dropped " << counts.dropped << " of " << kCount;
  uint64_t late = LateArrivals(arrived);
  double reorder_ratio = static_cast<double>(late) / static_cast<double>(arrived.size());
  EXPECT_NEAR(reorder_ratio, 0.10, 0.03) << late << " of " << arrived.size() << " arrived out of order";
  EXPECT_EQ(late, counts.reordered) << "the server saw a different reordering than the relay made";
  EXPECT_EQ(relay.Clients(), 1u);
}

TEST(LossyRelayConcurrent, AnswersReturnToTheirOwnClientWithDuplicatesAndDelayOverIpv6) {
  TV_MAKE_RIG_OR_SKIP(r, (RigOptions{3, false}));
  Fd server = UdpSocketIn(*r, kServerHost, HostEndpoint(AF_INET6, kServerHost, 0));
  ASSERT_GE(server.fd, 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> served{0};
  // Echoes every datagram back to its sender.
  std::thread echo([&] {
    while (!stop.load()) {
      pollfd p{server.fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      std::string bytes;
      UdpEndpoint from;
      while (TryReceive(server, &bytes, &from)) {
        served.fetch_add(1);
        SendTo(server, from, bytes);
      }
    }
  });

  LossProfile profile;
  profile.duplicate = 0.30;
  profile.delay_ms = 3;
  profile.jitter_ms = 4;
  profile.seed = 7;
  LossyUdpRelay relay;
  std::string why;
  bool started = relay.Start(r->HostNs(kRelayHost), HostEndpoint(AF_INET6, kRelayHost, 0), LocalName(server),
                             profile, &why);
  EXPECT_TRUE(started) << why;

  constexpr int kClients = 2;
  constexpr uint32_t kPerClient = 200;
  std::vector<Fd> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(UdpSocketIn(*r, kClientHost, HostEndpoint(AF_INET6, 0, 0)));
  std::vector<std::set<uint32_t>> answered(kClients);
  std::vector<uint64_t> answers(kClients, 0);
  bool wrong_client = false;
  auto drain = [&] {
    for (int c = 0; c < kClients; ++c) {
      std::string bytes;
      UdpEndpoint from;
      while (TryReceive(clients[c], &bytes, &from)) {
        ++answers[c];
        if (bytes.size() != 5 || bytes[0] != static_cast<char>(c) || !(from == relay.listen_endpoint())) {
          wrong_client = true;
          continue;
        }
        uint32_t seq;
        std::memcpy(&seq, bytes.data() + 1, sizeof(seq));
        answered[c].insert(seq);
      }
    }
  };
  if (started) {
    for (uint32_t seq = 0; seq < kPerClient; ++seq) {
      for (int c = 0; c < kClients; ++c) {
        std::string bytes(1, static_cast<char>(c));
        bytes.append(reinterpret_cast<const char*>(&seq), sizeof(seq));
        EXPECT_TRUE(SendTo(clients[c], relay.listen_endpoint(), bytes));
      }
      drain();
    }
    bool settled = rig::WaitUntil(
        [&] {
          drain();
          return relay.ToTarget().received == kClients * kPerClient && relay.Pending() == 0 &&
                 relay.ToClients().received == served.load() && answers[0] + answers[1] == relay.ToClients().sent;
        },
        kDeadline);
    EXPECT_TRUE(settled) << "the exchange never came to rest";
  }
  stop = true;
  echo.join();
  ASSERT_TRUE(started);

  EXPECT_FALSE(wrong_client) << "an answer reached the wrong client or came from elsewhere than the relay";
  EXPECT_EQ(relay.Clients(), static_cast<uint64_t>(kClients));
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(answered[c].size(), kPerClient) << "client " << c << " lost answers";
  }
  RelayCounts in = relay.ToTarget(), out = relay.ToClients();
  EXPECT_EQ(in.dropped + out.dropped, 0u);
  EXPECT_EQ(served.load(), in.sent) << "the server did not get every copy the relay sent";
  EXPECT_EQ(in.sent, in.received + in.duplicated);
  EXPECT_EQ(out.sent, out.received + out.duplicated);
  double dup_ratio = static_cast<double>(in.duplicated + out.duplicated) / static_cast<double>(in.received + out.received);
  EXPECT_NEAR(dup_ratio, 0.30, 0.06) << in.duplicated + out.duplicated << " duplicates";
}

TEST(LossyRelay, RefusesMixedFamilies) {
  LossyUdpRelay relay;
  std::string why;
  EXPECT_FALSE(relay.Start("", UdpEndpoint::Parse("127.0.0.1", 0), UdpEndpoint::Parse("::1", 9), LossProfile{}, &why));
  EXPECT_FALSE(why.empty());
}

}  // namespace

int main(int argc, char** argv) {
  g_self_path = "/proc/self/exe";
  char resolved[4096];
  ssize_t n = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
  if (n > 0) g_self_path.assign(resolved, static_cast<size_t>(n));
  if (argc == 2 && std::strncmp(argv[1], kHoldArgument, std::strlen(kHoldArgument)) == 0) {
    return HoldRig(argv[1] + std::strlen(kHoldArgument));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
