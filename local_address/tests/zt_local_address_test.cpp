#include "local_address/zt_local_address.h"

#include <array>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "base/network_kind.h"
#include "tests/rig/rig_gtest.h"

namespace {

using rig::NetRig;
using rig::RigOptions;

constexpr uint32_t kLoopbackV4 = 0x7F000001;

std::vector<LocalAddress> LoopbackAndLinkLocalOnly() {
  LocalAddress v4, loop6, link6;
  v4.ipv4 = kLoopbackV4;
  loop6.ipv6 = link6.ipv6 = true;
  loop6.ipv6_bytes[15] = 1;
  link6.ipv6_bytes[0] = 0xFE;
  link6.ipv6_bytes[1] = 0x80;
  link6.ipv6_bytes[15] = 7;
  return {v4, loop6, link6};
}

TEST(Ztp2pLocalAddress, LoopbackAddressesAreLocal) {
  EXPECT_TRUE(ztp2p::IsLocalIpv4(kLoopbackV4));
  std::array<uint8_t, 16> loop6{};
  loop6[15] = 1;
  EXPECT_TRUE(ztp2p::IsLocalIpv6(loop6.data()));
}

// Host 0 has default routes, host 1 has none.
TEST(Ztp2pLocalAddress, ProbesFindTheRoutedOrTheInterfaceAddressAndTellOwnFromPeer) {
  TV_MAKE_RIG_OR_SKIP(r, RigOptions{});
  std::string why;
  ASSERT_TRUE(r->SetDefaultRoutes(0, -1, &why)) << why;
  const auto own6 = NetRig::Ipv6(0), peer6 = NetRig::Ipv6(1);

  ASSERT_TRUE(r->RunIn(0, [&] {
    uint32_t v4 = 0;
    EXPECT_TRUE(ztp2p::FindLocalIpv4(&v4));
    EXPECT_EQ(v4, NetRig::Ipv4(0)) << "the probe must answer the address its route leaves from";
    std::array<uint8_t, 16> v6{};
    EXPECT_TRUE(ztp2p::FindLocalIpv6(v6.data()));
    EXPECT_EQ(v6, own6);
    EXPECT_TRUE(ztp2p::FindLocalIpv4(nullptr));

    EXPECT_TRUE(ztp2p::IsLocalIpv4(NetRig::Ipv4(0)));
    EXPECT_FALSE(ztp2p::IsLocalIpv4(NetRig::Ipv4(1))) << "a peer's address is not this machine's";
    EXPECT_TRUE(ztp2p::IsLocalIpv6(own6.data()));
    EXPECT_FALSE(ztp2p::IsLocalIpv6(peer6.data()));
  }));

  ASSERT_TRUE(r->RunIn(1, [&] {
    // A LAN without a gateway: no route picks an address, the interface's
    // own is the answer.
    uint32_t v4 = 7;
    EXPECT_TRUE(ztp2p::FindLocalIpv4(&v4));
    EXPECT_EQ(v4, NetRig::Ipv4(1)) << "a host without a route answers its interface's address";
    std::array<uint8_t, 16> v6;
    v6.fill(7);
    EXPECT_TRUE(ztp2p::FindLocalIpv6(v6.data()));
    EXPECT_EQ(v6, peer6);
    // Interfaces with loopback and IPv6 link-local addresses alone give none.
    SetLocalAddressSource(LoopbackAndLinkLocalOnly);
    v4 = 7;
    EXPECT_FALSE(ztp2p::FindLocalIpv4(&v4));
    EXPECT_EQ(v4, 0u);
    v6.fill(7);
    EXPECT_FALSE(ztp2p::FindLocalIpv6(v6.data()));
    EXPECT_EQ(v6, (std::array<uint8_t, 16>{}));
    SetLocalAddressSource(nullptr);
    // Its own network still works without a route out.
    EXPECT_TRUE(ztp2p::IsLocalIpv4(NetRig::Ipv4(1)));
    EXPECT_FALSE(ztp2p::IsLocalIpv4(0xC6336407)) << "198.51.100.7 cannot be reached, so it is not local";
  }));
}

}  // namespace
