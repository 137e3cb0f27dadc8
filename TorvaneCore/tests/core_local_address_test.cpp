#include "local_address/core_local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <vector>

#include <array>
#include <gtest/gtest.h>
#include <unistd.h>

#include "TorvaneCore/CoreSocketEnv.h"
#include "base/socket_helpers.h"
#include "tests/rig/rig_gtest.h"

namespace {

using rig::NetRig;
using rig::RigOptions;

class Socket {
 public:
  explicit Socket(bool v6) : s_(v6 ? CreateSocketV6(false) : CreateSocketV4(false)) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) close(s_);
  }
  SOCKET get() const { return s_; }

 private:
  SOCKET s_;
};

// Host 0 has default routes, host 1 has none.
TEST(CoreLocalAddress, ProbeAnswersTheRoutedAddressOrNothing) {
  TV_MAKE_RIG_OR_SKIP(r, RigOptions{});
  std::string why;
  ASSERT_TRUE(r->SetDefaultRoutes(0, -1, &why)) << why;
  ASSERT_TRUE(r->RunIn(0, [&] {
    uint32_t v4 = 0;
    EXPECT_TRUE(torvanecore::FindLocalIpv4(&v4));
    EXPECT_EQ(v4, NetRig::Ipv4(0));
    std::array<uint8_t, 16> v6{};
    EXPECT_TRUE(torvanecore::FindLocalIpv6(v6.data()));
    EXPECT_EQ(v6, NetRig::Ipv6(0));
  }));
  ASSERT_TRUE(r->RunIn(1, [&] {
    uint32_t v4 = 7;
    EXPECT_FALSE(torvanecore::FindLocalIpv4(&v4)) << "no route, no local address";
    EXPECT_EQ(v4, 0u);
    std::array<uint8_t, 16> v6;
    v6.fill(7);
    EXPECT_FALSE(torvanecore::FindLocalIpv6(v6.data()));
    EXPECT_EQ(v6, (std::array<uint8_t, 16>{}));
  }));
}

// In a host of its own, so that the fixed ports are free of other tests.
TEST(CoreLocalAddress, ProbeSocketFallsBackThroughItsThreePorts) {
  TV_MAKE_RIG_OR_SKIP(r, (RigOptions{1, false}));
  constexpr uint32_t kTick = 123456;
  const uint16_t random_port = torvanecore::kProbeBindPortRangeStart + kTick % torvanecore::kProbeBindPortRangeSize;
  ASSERT_EQ(random_port, 13507);
  ASSERT_TRUE(r->RunIn(0, [&] {
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
      // Each probe socket keeps the port it got, so the next one must fall back.
      Socket probe1(v6), probe2(v6), probe3(v6), probe4(v6);
      EXPECT_EQ(torvanecore::BindProbeSocket(probe1.get(), v6, kTick), torvanecore::kProbeBindPortFirst);
      EXPECT_EQ(torvanecore::BindProbeSocket(probe2.get(), v6, kTick), random_port)
          << "with the first port taken the tick picks the port";
      EXPECT_EQ(torvanecore::BindProbeSocket(probe3.get(), v6, kTick), torvanecore::kProbeBindPortLast);
      EXPECT_EQ(torvanecore::BindProbeSocket(probe4.get(), v6, kTick), 0) << "all three ports taken";
    }
  }));
}

}  // namespace

// A node's own endpoints are those of its socket and, behind a router that
// forwards a port to it, the router's forwarded endpoint: a private
// handshake sent to either is one sent to this node.
TEST(CoreOwnEndpoints, BoundSocketAndForwardedEndpoint) {
  CoreSocketEnv env;
  OwnedSocket socket(CreateSocketV4(false));
  ASSERT_TRUE(socket.valid());
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(bind(socket.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(getsockname(socket.get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
  env.SetSocket(false, std::move(socket));
  const Endpoint own = Endpoint::V4(0x7F000001, ntohs(at.sin_port));
  EXPECT_EQ(env.OwnEndpoints(false), std::vector<Endpoint>{own});

  const Endpoint forwarded = Endpoint::V4(0xC6336407, 65108);  // 198.51.100.7
  env.SetForwarded(false, forwarded);
  EXPECT_EQ(env.OwnEndpoints(false), (std::vector<Endpoint>{forwarded, own}));
  EXPECT_EQ(env.ForwardedEndpoint(false), forwarded);
  EXPECT_TRUE(env.IsOwnEndpoint(own));
  EXPECT_TRUE(env.IsOwnEndpoint(forwarded));
  EXPECT_FALSE(env.IsOwnEndpoint(Endpoint::V4(0x7F000001, static_cast<uint16_t>(own.port + 1))))
      << "another port of our address taken for ours";
  EXPECT_TRUE(env.OwnEndpoints(true).empty()) << "no IPv6 socket, no IPv6 endpoint";
  env.CloseSockets();
  EXPECT_TRUE(env.OwnEndpoints(false).empty()) << "a stopped node keeps no forwarded endpoint";
  EXPECT_FALSE(env.ForwardedEndpoint(false));
}
