#include "TorvaneCore/core_local_address.h"

#include <array>
#include <gtest/gtest.h>
#include <unistd.h>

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
