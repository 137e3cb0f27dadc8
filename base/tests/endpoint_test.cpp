#include "base/endpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <netinet/in.h>

namespace {

TEST(EndpointForm, Ipv4IsStoredLittleEndianInTheFirstFourBytes) {
  const Endpoint e = Endpoint::V4(0x0A000102, 65108);
  const uint8_t expected[16] = {0x02, 0x01, 0x00, 0x0A};
  EXPECT_EQ(0, std::memcmp(e.address, expected, 16));
  EXPECT_EQ(e.Ipv4(), 0x0A000102u);
  EXPECT_EQ(Endpoint::Of(false, expected, 65108), e);
  EXPECT_EQ(e.Text(), "10.0.1.2:65108");
}

TEST(EndpointForm, SockaddrRoundTripsForBothFamilies) {
  uint8_t v6[16] = {0xfe, 0xc0};
  v6[15] = 7;
  for (const Endpoint& e : {Endpoint::V4(0xC0A80105, 28), Endpoint::V6(v6, 36)}) {
    sockaddr_storage s;
    socklen_t length = 0;
    ASSERT_TRUE(e.ToSockaddr(&s, &length));
    Endpoint back;
    ASSERT_TRUE(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&s), length, &back));
    EXPECT_EQ(back, e) << e.Text();
    EXPECT_FALSE(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&s), length - 1, &back))
        << "a short address must be refused";
  }
  EXPECT_NE(Endpoint::V4(0x0A000001, 1), Endpoint::V4(0x0A000001, 2));
}

TEST(EndpointForm, LoopbackOfBothFamilies) {
  uint8_t one[16] = {};
  one[15] = 1;
  EXPECT_TRUE(Endpoint::V6(one, 1).IsLoopback());
  EXPECT_TRUE(Endpoint::V4(0x7F090909, 1).IsLoopback());
  EXPECT_FALSE(Endpoint::V4(0x0A000001, 1).IsLoopback());
}

}  // namespace
