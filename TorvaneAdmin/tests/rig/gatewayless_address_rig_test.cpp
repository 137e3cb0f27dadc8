// The local address on a LAN without a gateway whose machine has an empty
// bridge listed before its LAN adapter (a container bridge made at boot):
// the client's lookup (the transfer library's probe) and the tool's (the
// overlay core's probe with the tool's fallback) both find the LAN's
// address, not the bridge's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TorvaneAdmin/admin_settings.h"
#include "base/address_helpers.h"
#include "base/network_kind.h"
#include "local_address/zt_local_address.h"
#include "tests/rig/rig_gtest.h"

namespace {

using rig::NetRig;
using rig::RigOptions;

constexpr uint32_t kBridgeIpv4 = 0xAC110001;  // 172.17.0.1

bool IpInSwitch(const NetRig& r, std::vector<std::string> args, std::string* why) {
  args.insert(args.begin(), {"ip", "-n", r.SwitchNs()});
  return rig::RunProgram(args, why) == 0;
}

TEST(GatewaylessLan, ClientAndToolTakeTheLanAddressNotThatOfAnEmptyBridgeListedFirst) {
  RigOptions one_host;
  one_host.hosts = 1;
  TV_MAKE_RIG_OR_SKIP(r, one_host);
  std::string why;
  // Host 0's LAN link is made again after an empty bridge: the bridge gets
  // the lower interface index and is listed first. Its one port is added
  // and taken away again, which leaves it up without a carrier, as a
  // container bridge is once its containers are gone.
  ASSERT_TRUE(r->Ip(0, {"link", "del", "eth0"}, &why)) << why;
  ASSERT_TRUE(r->Ip(0, {"link", "add", "tvempty", "type", "bridge"}, &why)) << why;
  ASSERT_TRUE(r->Ip(0, {"link", "set", "tvempty", "up"}, &why)) << why;
  ASSERT_TRUE(r->Ip(0, {"addr", "add", "172.17.0.1/16", "dev", "tvempty"}, &why)) << why;
  ASSERT_TRUE(r->Ip(0, {"link", "add", "tvport", "type", "veth", "peer", "name", "tvportp"}, &why)) << why;
  ASSERT_TRUE(r->Ip(0, {"link", "set", "tvport", "master", "tvempty"}, &why)) << why;
  ASSERT_TRUE(r->Ip(0, {"link", "del", "tvport"}, &why)) << why;
  ASSERT_TRUE(IpInSwitch(*r, {"link", "add", "tvlan0", "type", "veth", "peer", "name", "eth0", "netns", r->HostNs(0)},
                         &why))
      << why;
  ASSERT_TRUE(IpInSwitch(*r, {"link", "set", "tvlan0", "master", "br0"}, &why)) << why;
  ASSERT_TRUE(IpInSwitch(*r, {"link", "set", "tvlan0", "up"}, &why)) << why;
  ASSERT_TRUE(r->Ip(0, {"link", "set", "eth0", "up"}, &why)) << why;
  ASSERT_TRUE(r->Ip(0, {"addr", "add", NetRig::Ipv4Text(0) + "/24", "dev", "eth0"}, &why)) << why;

  ASSERT_TRUE(r->RunIn(0, [&] {
    // The case as the machine shows it, once the links' states have
    // settled: the bridge's address first, its interface up but not
    // running; the LAN's after it, running.
    std::vector<LocalAddress> v4;
    const bool settled = rig::WaitUntil(
        [&] {
          v4.clear();
          for (const LocalAddress& a : ListLocalAddresses())
            if (!a.ipv6 && a.ipv4 != 0x7F000001) v4.push_back(a);
          return v4.size() == 2 && !v4[0].running && v4[1].running;
        },
        std::chrono::seconds(10));
    ASSERT_EQ(v4.size(), 2u);
    ASSERT_EQ(v4[0].ipv4, kBridgeIpv4) << "the bridge is not listed first";
    ASSERT_EQ(v4[1].ipv4, NetRig::Ipv4(0));
    ASSERT_TRUE(settled) << "bridge running " << v4[0].running << ", LAN running " << v4[1].running;

    uint32_t client = 0;
    EXPECT_TRUE(ztp2p::FindLocalIpv4(&client));
    EXPECT_EQ(FormatIpv4(client), NetRig::Ipv4Text(0)) << "the client took the bridge's address";
    EXPECT_EQ(LocalAddressText(4, SystemLocalAddressProbe()), NetRig::Ipv4Text(0))
        << "the tool did not find the address the client and the node find";
  }));
}

}  // namespace
