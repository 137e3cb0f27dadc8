#include "base/address_helpers.h"

#include <arpa/inet.h>
#include <array>
#include <gtest/gtest.h>
#include <string>

namespace {

uint32_t V4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return ntohl(a.s_addr);
}

std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

struct ClassCase {
  const char* address;
  int32_t address_class;
};

// The local-network-only filter must admit exactly the negative classes, the
// public-only filter exactly the positive ones.
void ExpectFilters(const char* address, int32_t address_class, bool local_passes, bool public_passes) {
  EXPECT_EQ(local_passes, address_class < 0) << address << ": local-network-only filter";
  EXPECT_EQ(public_passes, address_class > 0) << address << ": public-only filter";
}

TEST(AddressClass, Ipv4RangesAndTheirEdges) {
  const ClassCase cases[] = {
      {"10.0.0.0", -1},        {"10.1.2.3", -1},        {"10.255.255.255", -1},  {"9.255.255.255", 1},
      {"11.0.0.0", 1},         {"172.15.255.255", 2},   {"172.16.0.0", -2},      {"172.31.0.1", -2},
      {"172.31.255.255", -2},  {"172.32.0.1", 2},       {"192.167.255.255", 3},  {"192.168.0.0", -3},
      {"192.168.255.255", -3}, {"192.169.0.0", 3},      {"127.0.0.1", 0},        {"127.255.255.255", 0},
      {"1.0.0.0", 1},          {"126.255.255.255", 1},  {"128.0.0.0", 2},        {"191.255.255.255", 2},
      {"192.0.0.0", 3},        {"223.255.255.255", 3},  {"224.0.0.1", 4},        {"239.255.255.255", 4},
      {"240.0.0.0", 5},        {"254.255.255.255", 5},  {"0.0.0.0", 10},         {"0.1.2.3", 10},
      {"255.255.255.255", 10},
  };
  for (const auto& c : cases) {
    uint32_t a = V4(c.address);
    EXPECT_EQ(ClassifyIpv4(a), c.address_class) << c.address;
    ExpectFilters(c.address, c.address_class, PassesAddressFilterV4(a, true), PassesAddressFilterV4(a, false));
  }
}

TEST(AddressClass, Ipv6ScopesAndEverythingElse) {
  const ClassCase cases[] = {
      {"::1", 0},     {"fe80::1", -1},         {"febf::1", -1}, {"fec0::1", -2},  {"feff:ffff::1", -2},
      {"fe7f::1", 1}, {"fd00::1", 1},          {"2001:db8::1", 1}, {"ff02::1", 1}, {"::", 1},
      {"::2", 1},     {"::ffff:10.0.0.1", 1},  {"0:0:0:0:0:0:1:1", 1},
  };
  for (const auto& c : cases) {
    auto a = V6(c.address);
    EXPECT_EQ(ClassifyIpv6(a.data()), c.address_class) << c.address;
    ExpectFilters(c.address, c.address_class, PassesAddressFilterV6(a.data(), true),
                  PassesAddressFilterV6(a.data(), false));
  }
}

TEST(AddressText, Ipv6GroupsInFullWithoutLeadingZeros) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001:db8::1", "2001:db8:0:0:0:0:0:1"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"fec0::a:b0:c00", "fec0:0:0:0:0:a:b0:c00"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& [in, want] : cases) {
    auto a = V6(in);
    char out[kIpv6TextBytes];
    EXPECT_EQ(FormatIpv6(a.data(), out, sizeof(out)), static_cast<int>(std::string(want).size())) << in;
    EXPECT_STREQ(out, want);
    EXPECT_EQ(FormatIpv6(a.data()), want);
  }
  auto a = V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  char small[kIpv6TextBytes - 1];
  EXPECT_EQ(FormatIpv6(a.data(), small, sizeof(small)), 0) << "a buffer too small for the longest text is refused";
  EXPECT_STREQ(small, "");
}

}  // namespace
