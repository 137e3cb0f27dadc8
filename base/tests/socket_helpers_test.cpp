#include "base/socket_helpers.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/socket_errors.h"

namespace {

constexpr uint32_t kLoopbackV4 = 0x7F000001;
constexpr uint32_t kWaitMs = 5000;

// A name the resolver refuses before asking any server: its first label is
// longer than the 63 bytes a DNS label may hold.
const std::string kUnresolvableName = std::string(70, 'q') + ".invalid";

struct Fd {
  SOCKET s = INVALID_SOCKET;
  Fd() = default;
  explicit Fd(SOCKET v) : s(v) {}
  Fd(Fd&& o) noexcept : s(o.s) { o.s = INVALID_SOCKET; }
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    s = o.s;
    o.s = INVALID_SOCKET;
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (s != INVALID_SOCKET) close(s);
    s = INVALID_SOCKET;
  }
};

std::array<uint8_t, 16> Ipv6Loopback() {
  std::array<uint8_t, 16> a{};
  a[15] = 1;
  return a;
}

// Runs `fn` on a thread that has a network of its own (only a down loopback
// interface, so no look-up can leave it) and sees `hosts` as /etc/hosts
// through a private mount. False with the reason when the machine does not
// allow it (not root).
bool RunIsolated(const std::string& hosts, const std::function<void()>& fn, std::string* why) {
  char path[] = "/tmp/tv-hosts-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    *why = "cannot make a temporary hosts file";
    return false;
  }
  bool written = write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
  close(fd);
  bool ok = false;
  if (!written) {
    *why = "cannot write the temporary hosts file";
  } else {
    std::thread([&] {
      if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        *why = std::string("cannot make a private mount and network namespace: ") + std::strerror(errno);
        return;
      }
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        *why = std::string("cannot mount a private /etc/hosts: ") + std::strerror(errno);
        return;
      }
      ok = true;
      fn();
    }).join();
  }
  unlink(path);
  return ok;
}

// Waits for a socket to be readable or writable, failing the test at the deadline.
void ExpectReady(SOCKET s, bool writable) {
  bool ready = false;
  bool ok = writable ? WaitWritable(s, ready, kWaitMs) : WaitReadable(s, ready, kWaitMs);
  ASSERT_TRUE(ok) << "the wait itself failed";
  ASSERT_TRUE(ready) << (writable ? "never writable" : "never readable") << " within " << kWaitMs << " ms";
}

TEST(SocketStartup, GrantsOnlyVersionTwoTwoAndPairsStartsWithStops) {
  EXPECT_TRUE(StartWinsock());
  EXPECT_TRUE(StartWinsock(0, 0)) << "major 0 asks for 2.2";
  EXPECT_TRUE(StartWinsock(2, 2));
  EXPECT_FALSE(StartWinsock(1, 1));
  EXPECT_FALSE(StartWinsock(2, 0));
  EXPECT_EQ(StopWinsock(), 0);
  EXPECT_EQ(StopWinsock(), 0);
  EXPECT_EQ(StopWinsock(), 0);
  EXPECT_EQ(StopWinsock(), -1) << "a refused start must not count as started";
}

// A connected TCP pair over a loopback address of one family.
class LoopbackTcp : public ::testing::TestWithParam<int> {
 protected:
  bool v6() const { return GetParam() == AF_INET6; }

  void SetUp() override {
    listener_ = Fd(v6() ? CreateSocketV6(true) : CreateSocketV4(true));
    ASSERT_NE(listener_.s, INVALID_SOCKET);
    ASSERT_TRUE(v6() ? BindSocketV6(listener_.s, "::1", 0) : BindSocketV4(listener_.s, "127.0.0.1", 0));
    ASSERT_EQ(listen(listener_.s, 4), 0);
    if (v6()) {
      ASSERT_TRUE(GetSockNameV6(listener_.s, nullptr, &port_));
    } else {
      ASSERT_TRUE(GetSockNameV4(listener_.s, nullptr, &port_));
    }
    client_ = Fd(v6() ? CreateSocketV6(true) : CreateSocketV4(true));
    ASSERT_NE(client_.s, INVALID_SOCKET);
    ASSERT_TRUE(SetNonBlocking(client_.s, false));
    int rc = v6() ? ConnectV6(client_.s) : ConnectSocket(client_.s, "127.0.0.1", port_);
    if (rc != 0) {
      ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK) << "a non-blocking connect under way must read as would-block";
    }
    ExpectReady(client_.s, true);
    server_ = Fd(accept(listener_.s, nullptr, nullptr));
    ASSERT_NE(server_.s, INVALID_SOCKET);
  }

  int ConnectV6(SOCKET s) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(port_);
    return connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }

  Fd listener_, client_, server_;
  uint16_t port_ = 0;
};

TEST_P(LoopbackTcp, NamesOfBothEndsAgree) {
  if (v6()) {
    std::array<uint8_t, 16> local{}, peer{};
    uint16_t local_port = 0;
    ASSERT_TRUE(GetSockNameV6(client_.s, local.data(), &local_port));
    ASSERT_TRUE(GetPeerNameV6(client_.s, peer.data()));
    EXPECT_EQ(local, Ipv6Loopback());
    EXPECT_EQ(peer, Ipv6Loopback());
    uint16_t server_peer_port = 0;
    ASSERT_TRUE(GetSockNameV6(server_.s, nullptr, nullptr));
    sockaddr_in6 sa{};
    socklen_t len = sizeof(sa);
    ASSERT_EQ(getpeername(server_.s, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    server_peer_port = ntohs(sa.sin6_port);
    EXPECT_EQ(local_port, server_peer_port) << "the port must come out in host order";
  } else {
    uint32_t local = 0, peer = 0;
    uint16_t local_port = 0, peer_port = 0, server_side_peer_port = 0;
    ASSERT_TRUE(GetSockNameV4(client_.s, &local, &local_port));
    ASSERT_TRUE(GetPeerNameV4(client_.s, &peer, &peer_port));
    ASSERT_TRUE(GetPeerNameV4(server_.s, nullptr, &server_side_peer_port));
    EXPECT_EQ(local, kLoopbackV4) << "the address must come out in host order";
    EXPECT_EQ(peer, kLoopbackV4);
    EXPECT_EQ(peer_port, port_);
    EXPECT_EQ(local_port, server_side_peer_port);
  }
}

TEST_P(LoopbackTcp, DataResultsCoverMovedWouldBlockAndClosed) {
  char buf[64];
  EXPECT_EQ(RecvSocketData(client_.s, buf, sizeof(buf), 0), kSocketWouldBlock)
      << "an empty non-blocking socket must read as would-block";
  EXPECT_EQ(SendSocketData(client_.s, "x", 0, 0), kSocketNothingMoved) << "a send of 0 bytes moves nothing";

  ASSERT_EQ(SendSocketData(client_.s, "hello", 5, 0), 5);
  ExpectReady(server_.s, false);
  ASSERT_EQ(RecvSocketData(server_.s, buf, sizeof(buf), 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  server_.Reset();
  ExpectReady(client_.s, false);
  EXPECT_EQ(RecvSocketData(client_.s, buf, sizeof(buf), 0), kSocketNothingMoved)
      << "a connection the peer closed must read as -3";
}

TEST_P(LoopbackTcp, FullSendBufferGivesWouldBlockNotError) {
  ASSERT_TRUE(SetSendBuffer(client_.s, 4096));
  std::vector<char> chunk(16384, 'z');
  int last = 1;
  for (int i = 0; i < 10000 && last > 0; ++i) last = SendSocketData(client_.s, chunk.data(), static_cast<int>(chunk.size()), 0);
  EXPECT_EQ(last, kSocketWouldBlock) << "the send buffer never filled, or a full buffer gave an error";
}

TEST_P(LoopbackTcp, ResetAndClosedConnectionsGiveError) {
  linger hard{1, 0};
  ASSERT_EQ(setsockopt(server_.s, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard)), 0);
  server_.Reset();  // sends a reset
  ExpectReady(client_.s, false);
  char buf[16];
  EXPECT_EQ(RecvSocketData(client_.s, buf, sizeof(buf), 0), kSocketError) << "a reset connection must read as -1";
  // The reset is consumed: further sends hit a dead connection, and must not
  // kill the process with SIGPIPE.
  EXPECT_EQ(SendSocketData(client_.s, "x", 1, 0), kSocketError);
  EXPECT_EQ(RecvSocketData(INVALID_SOCKET, buf, sizeof(buf), 0), kSocketError);
  EXPECT_EQ(SendSocketData(INVALID_SOCKET, "x", 1, 0), kSocketError);
}

TEST(SocketConnect, Ipv6ConnectUsesTheFirstIpv6AddressAndFailsOnIpv4OnlyHosts) {
  Fd listener(CreateSocketV6(true));
  ASSERT_TRUE(BindSocketV6(listener.s, "::1", 0));
  ASSERT_EQ(listen(listener.s, 1), 0);
  uint16_t port = 0;
  ASSERT_TRUE(GetSockNameV6(listener.s, nullptr, &port));
  Fd client(CreateSocketV6(true));
  ASSERT_EQ(ConnectSocketV6(client.s, "::1", port), 0);
  std::array<uint8_t, 16> peer{};
  ASSERT_TRUE(GetPeerNameV6(client.s, peer.data()));
  EXPECT_EQ(peer, Ipv6Loopback());

  // An IPv4-only host leaves the unspecified address, and its connect fails
  // (it must not reach this machine as Linux would take it).
  Fd other(CreateSocketV6(true));
  EXPECT_EQ(ConnectSocketV6(other.s, "127.0.0.1", port), -1);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL) << "the connect itself must be what failed";
  EXPECT_FALSE(GetPeerNameV6(other.s, nullptr));
  EXPECT_EQ(ConnectSocketV6(other.s, nullptr, port), -1);

  Fd v4(CreateSocketV4(false));
  EXPECT_EQ(ConnectSocket(v4.s, nullptr, 1280), -1) << "address 0 reaches nothing";
  EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  EXPECT_FALSE(GetPeerNameV4(v4.s, nullptr, nullptr));
}

// The programs bind an IPv4 and an IPv6 socket to one port side by side.
TEST(SocketBind, Ipv4AndIpv6SocketsShareAPort) {
  for (bool stream : {false, true}) {
    Fd v4(CreateSocketV4(stream));
    ASSERT_TRUE(BindSocketV4(v4.s, 0));
    uint16_t port = 0;
    ASSERT_TRUE(GetSockNameV4(v4.s, nullptr, &port));
    Fd v6(CreateSocketV6(stream));
    EXPECT_TRUE(BindSocketV6(v6.s, port)) << "the IPv6 socket also took IPv4 on port " << port;
  }
}

INSTANTIATE_TEST_SUITE_P(BothFamilies, LoopbackTcp, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET6 ? "Ipv6" : "Ipv4"; });

TEST(SocketWait, ZeroTimeoutPollsAndDatagramMakesReadable) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
    Fd a(v6 ? CreateSocketV6(false) : CreateSocketV4(false));
    ASSERT_NE(a.s, INVALID_SOCKET);
    ASSERT_TRUE(v6 ? BindSocketV6(a.s, "::1", 0) : BindSocketV4(a.s, "127.0.0.1", 0));
    ASSERT_TRUE(SetNonBlocking(a.s, false));
    bool ready = true;
    ASSERT_TRUE(WaitReadable(a.s, ready, 0));
    EXPECT_FALSE(ready) << "nothing was sent yet";
    char buf[8];
    EXPECT_EQ(RecvSocketData(a.s, buf, sizeof(buf), 0), kSocketWouldBlock);

    uint16_t port = 0;
    ASSERT_TRUE(v6 ? GetSockNameV6(a.s, nullptr, &port) : GetSockNameV4(a.s, nullptr, &port));
    Fd b(v6 ? CreateSocketV6(false) : CreateSocketV4(false));
    if (v6) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_addr = in6addr_loopback;
      to.sin6_port = htons(port);
      ASSERT_EQ(connect(b.s, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    } else {
      ASSERT_EQ(ConnectSocket(b.s, "127.0.0.1", port), 0);
    }
    ASSERT_EQ(SendSocketData(b.s, "ping", 4, 0), 4);
    ExpectReady(a.s, false);
    EXPECT_EQ(RecvSocketData(a.s, buf, sizeof(buf), 0), 4);
  }
}

TEST(SocketWait, InvalidSocketFailsAndLeavesReadyTrue) {
  Fd closed(CreateSocketV4(false));
  SOCKET stale = closed.s;
  closed.Reset();
  for (SOCKET s : {INVALID_SOCKET, stale}) {
    bool ready = false;
    EXPECT_FALSE(WaitReadable(s, ready, 0)) << "socket " << s;
    EXPECT_TRUE(ready) << "a failed wait must leave the ready flag true";
    ready = false;
    EXPECT_FALSE(WaitWritable(s, ready, 0)) << "socket " << s;
    EXPECT_TRUE(ready);
  }
}

// A serving node holds thousands of sockets: a wait must work on descriptors
// past the 1024 that a select set can hold.
TEST(SocketWait, WorksOnDescriptorNumbersAbove1024) {
  constexpr int kHighFd = 1500;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur <= static_cast<rlim_t>(kHighFd)) {
    if (lim.rlim_max <= static_cast<rlim_t>(kHighFd)) GTEST_SKIP() << "open-file limit below " << kHighFd;
    lim.rlim_cur = kHighFd + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  Fd low(CreateSocketV4(false));
  ASSERT_TRUE(BindSocketV4(low.s, "127.0.0.1", 0));
  ASSERT_EQ(dup2(low.s, kHighFd), kHighFd);
  Fd high(kHighFd);
  uint16_t port = 0;
  ASSERT_TRUE(GetSockNameV4(high.s, nullptr, &port));
  bool ready = true;
  ASSERT_TRUE(WaitReadable(high.s, ready, 0));
  EXPECT_FALSE(ready);
  Fd sender(CreateSocketV4(false));
  ASSERT_EQ(ConnectSocket(sender.s, "127.0.0.1", port), 0);
  ASSERT_EQ(SendSocketData(sender.s, "x", 1, 0), 1);
  ExpectReady(high.s, false);
  ExpectReady(high.s, true);
}

TEST(SocketBind, BadAddressTextsAreRefusedWithoutBinding) {
  Fd v6(CreateSocketV6(false));
  ASSERT_NE(v6.s, INVALID_SOCKET);
  for (const char* text : {"127.0.0.1", "fe80::1::2", "not an address", ""}) {
    EXPECT_FALSE(BindSocketV6(v6.s, text, 0)) << text;
  }
  uint16_t port = 1;
  std::array<uint8_t, 16> addr{};
  ASSERT_TRUE(GetSockNameV6(v6.s, addr.data(), &port));
  EXPECT_EQ(port, 0) << "a refused text must leave the socket unbound";
  ASSERT_TRUE(BindSocketV6(v6.s, "::1", 0));
  ASSERT_TRUE(GetSockNameV6(v6.s, addr.data(), &port));
  EXPECT_EQ(addr, Ipv6Loopback());
  EXPECT_NE(port, 0);

  Fd v4(CreateSocketV4(false));
  EXPECT_FALSE(BindSocketV4(v4.s, "::1", 0));
  ASSERT_TRUE(BindSocketV4(v4.s, 0));
  uint32_t any = 1;
  ASSERT_TRUE(GetSockNameV4(v4.s, &any, nullptr));
  EXPECT_EQ(any, 0u) << "the form without an address binds to any address";
}

TEST(SocketNames, FailureZeroesEveryGivenOutput) {
  Fd udp(CreateSocketV4(false));
  uint32_t addr = 7;
  uint16_t port = 7;
  EXPECT_FALSE(GetPeerNameV4(udp.s, &addr, &port)) << "an unconnected socket has no peer";
  EXPECT_EQ(addr, 0u);
  EXPECT_EQ(port, 0);
  std::array<uint8_t, 16> a6;
  a6.fill(7);
  port = 7;
  EXPECT_FALSE(GetSockNameV6(INVALID_SOCKET, a6.data(), &port));
  EXPECT_EQ(a6, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(port, 0);
  a6.fill(7);
  EXPECT_FALSE(GetPeerNameV6(INVALID_SOCKET, a6.data()));
  EXPECT_EQ(a6, (std::array<uint8_t, 16>{}));
  EXPECT_FALSE(GetSockNameV4(INVALID_SOCKET, nullptr, nullptr));
}

TEST(SocketOptions, RefusalsChangeNothing) {
  EXPECT_FALSE(SetOobInline(INVALID_SOCKET, true));
  Fd s(CreateSocketV4(true));
  ASSERT_TRUE(SetOobInline(s.s, true));
  int value = 0;
  socklen_t len = sizeof(value);
  ASSERT_EQ(getsockopt(s.s, SOL_SOCKET, SO_OOBINLINE, &value, &len), 0);
  EXPECT_NE(value, 0);

  for (auto [set, option] : {std::pair{&SetRecvBuffer, SO_RCVBUF}, std::pair{&SetSendBuffer, SO_SNDBUF}}) {
    int before = 0;
    len = sizeof(before);
    ASSERT_EQ(getsockopt(s.s, SOL_SOCKET, option, &before, &len), 0);
    EXPECT_FALSE(set(s.s, -1)) << "a negative size must be refused";
    int after = 0;
    ASSERT_EQ(getsockopt(s.s, SOL_SOCKET, option, &after, &len), 0);
    EXPECT_EQ(after, before) << "a refused size must change nothing";
    ASSERT_TRUE(set(s.s, 100000));
    ASSERT_EQ(getsockopt(s.s, SOL_SOCKET, option, &after, &len), 0);
    EXPECT_NE(after, before);
  }

  ASSERT_TRUE(SetNonBlocking(s.s, false));
  EXPECT_NE(fcntl(s.s, F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(SetNonBlocking(s.s, true));
  EXPECT_EQ(fcntl(s.s, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_FALSE(SetNonBlocking(INVALID_SOCKET, false));
}

struct ResolveCase {
  const char* host;
  uint16_t port;
  int result;
  uint32_t ipv4;
  const char* ipv6;  // text, or null for all zero
};

void ExpectResolves(const ResolveCase& c) {
  uint32_t v4 = 0xFFFFFFFF;
  std::array<uint8_t, 16> v6;
  v6.fill(0xAB);
  std::array<uint8_t, 16> want6{};
  if (c.ipv6 != nullptr) {
    ASSERT_EQ(inet_pton(AF_INET6, c.ipv6, want6.data()), 1);
  }
  EXPECT_EQ(ResolveHostPort(c.host, &v4, v6.data(), c.port), c.result) << (c.host ? c.host : "(null)");
  EXPECT_EQ(v4, c.ipv4) << (c.host ? c.host : "(null)");
  EXPECT_EQ(v6, want6) << (c.host ? c.host : "(null)");
}

TEST(SocketResolve, NumericAndNullHostsGiveTheirCodes) {
  const ResolveCase cases[] = {
      {nullptr, 80, kResolveNoHost, 0, nullptr},
      {"127.0.0.1", 0, kResolveIpv4Only, kLoopbackV4, nullptr},
      {"127.0.0.1", 2800, kResolveIpv4Only, kLoopbackV4, nullptr},
      {"10.20.30.40", 0, kResolveIpv4Only, 0x0A141E28, nullptr},
      {"::1", 1280, kResolveIpv6Only, 0, "::1"},
      {"fec0::12:34", 0, kResolveIpv6Only, 0, "fec0::12:34"},
  };
  for (const auto& c : cases) ExpectResolves(c);
  EXPECT_EQ(ResolveHostPort(nullptr, nullptr, nullptr, 0), kResolveNoHost);
  EXPECT_EQ(ResolveHostPort("::1", nullptr, nullptr, 0), kResolveIpv6Only) << "null outputs are skipped";

  // "localhost" may also carry ::1, depending on the machine's hosts file.
  uint32_t v4 = 0;
  int local = ResolveHostPort("localhost", &v4, nullptr, 0);
  EXPECT_TRUE(local == kResolveIpv4Only || local == kResolveBoth) << "localhost gave " << local;
  EXPECT_EQ(v4, kLoopbackV4);

  Fd udp(CreateSocketV4(false));
  ASSERT_EQ(ConnectSocket(udp.s, "localhost", 1280), 0) << "a name must be looked up and connected to";
  uint32_t peer = 0;
  uint16_t port = 0;
  ASSERT_TRUE(GetPeerNameV4(udp.s, &peer, &port));
  EXPECT_EQ(peer, kLoopbackV4);
  EXPECT_EQ(port, 1280);
}

TEST(SocketResolve, NamesGiveTheFirstAddressOfEachFamilyOrFail) {
  const std::string hosts =
      "127.0.0.1 localhost\n"
      "10.1.2.3 tv-dual\n"
      "fec0::5 tv-dual\n"
      "fec0::6 tv-six\n"
      "10.7.7.7 tv-four\n";
  std::string why;
  bool ran = RunIsolated(hosts, [&] {
    const ResolveCase cases[] = {
        {"tv-dual", 0, kResolveBoth, 0x0A010203, "fec0::5"},
        {"TV-Six", 1280, kResolveIpv6Only, 0, "fec0::6"},
        {"tv-four", 0, kResolveIpv4Only, 0x0A070707, nullptr},
        {kUnresolvableName.c_str(), 0, kResolveFailed, 0, nullptr},
        {"", 0, kResolveFailed, 0, nullptr},
    };
    for (const auto& c : cases) ExpectResolves(c);

    // A failed look-up returns -1 without connecting; a good one connects.
    Fd udp(CreateSocketV4(false));
    EXPECT_EQ(ConnectSocket(udp.s, kUnresolvableName.c_str(), 1280), -1);
    EXPECT_FALSE(GetPeerNameV4(udp.s, nullptr, nullptr)) << "connect was called for a name that did not resolve";
    Fd bound(CreateSocketV4(false));
    EXPECT_FALSE(BindSocketV4(bound.s, kUnresolvableName.c_str(), 0));
    Fd v6(CreateSocketV6(false));
    EXPECT_EQ(ConnectSocketV6(v6.s, kUnresolvableName.c_str(), 1280), -1);
    EXPECT_EQ(ConnectSocketV6(v6.s, "tv-four", 1280), -1) << "an IPv4-only name leaves nothing to connect to";
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
  }, &why);
  if (!ran) {
    GTEST_SKIP() << why;
  }
}

}  // namespace
