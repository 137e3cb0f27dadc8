#include "local_address/interface_address.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/address_helpers.h"

namespace {

std::vector<LocalAddress> g_listed;
std::vector<LocalAddress> Listed() { return g_listed; }

LocalAddress V4(uint32_t address, bool running) {
  LocalAddress a;
  a.ipv4 = address;
  a.running = running;
  return a;
}

LocalAddress V6(std::initializer_list<uint8_t> head, uint8_t last, bool running) {
  LocalAddress a;
  a.ipv6 = true;
  std::copy(head.begin(), head.end(), a.ipv6_bytes);
  a.ipv6_bytes[15] = last;
  a.running = running;
  return a;
}

std::string Text(const LocalAddress& a) { return a.ipv6 ? FormatIpv6(a.ipv6_bytes) : FormatIpv4(a.ipv4); }

constexpr uint32_t kBridge = 0xAC110001;   // 172.17.0.1
constexpr uint32_t kLan = 0x0A3D010A;      // 10.61.1.10
constexpr uint32_t kOtherLan = 0xC0A80105;  // 192.168.1.5
constexpr uint32_t kPublic = 0xC6336407;   // 198.51.100.7

// Which of the machine's addresses stands in for the local address when no
// route picks one, in the system's order of the listed addresses.
TEST(InterfaceAddress, ARunningInterfaceComesFirstThenAPrivateAddressThenTheSystemsOrder) {
  struct Case {
    const char* what;
    bool ipv6;
    std::vector<LocalAddress> listed;
    std::string chosen;  // empty: none
  };
  const Case cases[] = {
      {"an empty bridge listed before the LAN", false, {V4(kBridge, false), V4(kLan, true)}, "10.61.1.10"},
      {"a public address before the LAN", false, {V4(kPublic, true), V4(kLan, true)}, "10.61.1.10"},
      {"running beats private", false, {V4(kBridge, false), V4(kPublic, true)}, "198.51.100.7"},
      {"two LANs: the first", false, {V4(kLan, true), V4(kOtherLan, true)}, "10.61.1.10"},
      {"only an interface that does not run", false, {V4(kBridge, false)}, "172.17.0.1"},
      {"loopback and no-host addresses never", false,
       {V4(0x7F000001, true), V4(0, true), V4(0xFFFFFFFF, true)}, ""},
      {"IPv6: link-local never, a running unique-local before a site-local that does not run", true,
       {V6({0xFE, 0x80}, 1, true), V6({0xFE, 0xC0}, 2, false), V6({0xFD, 0x00}, 3, true)}, "fd00:0:0:0:0:0:0:3"},
      {"IPv6: site-local before unique-local", true, {V6({0xFD, 0x00}, 3, true), V6({0xFE, 0xC0}, 2, true)},
       "fec0:0:0:0:0:0:0:2"},
      {"IPv6 is not taken for IPv4", false, {V6({0xFE, 0xC0}, 2, true)}, ""},
  };
  SetLocalAddressSource(Listed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_listed = c.listed;
    LocalAddress found;
    const bool any = FindInterfaceAddress(c.ipv6, &found);
    EXPECT_EQ(any, !c.chosen.empty());
    if (any) {
      EXPECT_EQ(Text(found), c.chosen);
    }
  }
  SetLocalAddressSource(nullptr);
}

}  // namespace
