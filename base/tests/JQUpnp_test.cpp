#include "base/JQUpnp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>

#include "tests/rig/rig_gtest.h"
#include "tests/rig/upnp_gateway.h"

namespace {

using rig::NetRig;
using rig::RigOptions;
using rig::UpnpGateway;

constexpr int kGatewayHost = 0;
constexpr int kClientHost = 1;
constexpr int32_t kMappedPort = 41234;

void ExpectResetSettings(const JQUpnp& u) {
  EXPECT_FALSE(u.mapped());
  EXPECT_EQ(u.internal_port, 0);
  EXPECT_EQ(u.external_port, 0);
  EXPECT_EQ(u.internal_client, "");
  EXPECT_EQ(u.description, "P2P");
  EXPECT_EQ(u.protocol, "TCP");
  EXPECT_EQ(u.external_ipv4(), 0u);
  EXPECT_EQ(u.external_text(), "");
}

void FillSettings(JQUpnp& u, int32_t external_port) {
  u.internal_client = NetRig::Ipv4Text(kClientHost);
  u.internal_port = kMappedPort;
  u.external_port = external_port;
  u.description = "Torvane_core";
  u.protocol = "UDP";
}

TEST(JQUpnp, BadSettingsAreRefusedBeforeAnyGatewayCall) {
  JQUpnp u;
  EXPECT_TRUE(u.enabled);
  EXPECT_EQ(u.internal_client, "0.0.0.0");
  EXPECT_EQ(u.description, "P2P");
  EXPECT_EQ(u.protocol, "TCP");
  EXPECT_FALSE(u.CheckParameters()) << "internal port 0";

  int status = 5;
  EXPECT_FALSE(u.AddPortMap(status));
  EXPECT_EQ(status, -1);
  EXPECT_EQ(u.message(), "Bad parameters of upnp\n");
  EXPECT_EQ(u.internal_client, "0.0.0.0") << "a refusal of the settings must leave them as they were";

  u.internal_port = 80;
  u.protocol = "";
  EXPECT_FALSE(u.CheckParameters());
  EXPECT_FALSE(u.AddPortMap(status));
  EXPECT_EQ(status, -1);
}

TEST(JQUpnp, UnmappedObjectAnswersWithoutAGateway) {
  JQUpnp u;
  FillSettings(u, kMappedPort);
  std::string out = "untouched";
  EXPECT_FALSE(u.GetExternalIpText(out));
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(u.GetExternalAddress(true), 0u);

  EXPECT_FALSE(u.RemovePortMap()) << "nothing was mapped";
  ExpectResetSettings(u);

  JQUpnp disabled;
  disabled.enabled = false;
  FillSettings(disabled, kMappedPort);
  EXPECT_FALSE(disabled.MapPort());
  EXPECT_EQ(disabled.message(), "") << "a disabled object must not even start a mapping";
  EXPECT_EQ(disabled.internal_port, kMappedPort);
}

TEST(JQUpnp, SearchSwitchedOffFailsAtOnceAndResetsTheSettings) {
  int status = 5;
  JQUpnp per_object;
  FillSettings(per_object, kMappedPort);
  per_object.discovery = false;
  EXPECT_FALSE(per_object.AddPortMap(status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(per_object.message(), "Failed to start com model \n");
  ExpectResetSettings(per_object);

  JQUpnp::SetDiscoveryAllowed(false);
  JQUpnp process_wide;
  FillSettings(process_wide, kMappedPort);
  EXPECT_FALSE(process_wide.MapPort());
  EXPECT_EQ(process_wide.message(), "Failed to start com model \n");
  ExpectResetSettings(process_wide);
}

// Every call made from inside a host without a gateway fails by itself:
// with a route the search finds nobody, without one it cannot even be sent,
// which the message says, and nothing is printed on stderr.
TEST(JQUpnpGateway, WithoutGatewayEveryCallFails) {
  TV_MAKE_RIG_OR_SKIP(r, RigOptions{});
  // Searches here stay inside the rig, whatever the environment says.
  JQUpnp::SetDiscoveryAllowed(true);
  std::string why;
  ASSERT_TRUE(r->SetDefaultRoutes(kClientHost, kGatewayHost, &why)) << why;
  const struct {
    int host;
    const char* message;
  } cases[] = {{kClientHost, "Failed to start com model \n"},
               {kGatewayHost, "The gateway search cannot be sent: Network is unreachable\n"}};
  for (const auto& c : cases) {
    const int host = c.host;
    ASSERT_TRUE(r->RunIn(host, [&] {
      JQUpnp u;
      FillSettings(u, kMappedPort);
      int status = 5;
      testing::internal::CaptureStderr();
      EXPECT_FALSE(u.AddPortMap(status)) << "host " << host;
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_EQ(printed, "") << "host " << host;
      EXPECT_EQ(status, 0);
      EXPECT_EQ(u.message(), c.message) << "host " << host;
      ExpectResetSettings(u);
      FillSettings(u, kMappedPort);
      EXPECT_FALSE(u.MapPort());
      EXPECT_FALSE(u.RemovePortMap());
    }));
  }
}

class JQUpnpGatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_SKIP_UNLESS_RIG_AVAILABLE();
    // Searches here stay inside the rig, whatever the environment says.
    JQUpnp::SetDiscoveryAllowed(true);
    std::string why;
    r_ = NetRig::Create(RigOptions{}, &why);
    ASSERT_TRUE(r_ != nullptr) << why;
    ASSERT_TRUE(r_->SetDefaultRoutes(kClientHost, kGatewayHost, &why)) << why;
    ASSERT_TRUE(gateway_.Start(*r_, kGatewayHost, &why)) << why;
  }

  // The gateway's redirect rules name the mapped port while it is mapped.
  bool GatewayHoldsMapping(int32_t port) {
    return gateway_.RedirectRules().find("dport " + std::to_string(port)) != std::string::npos;
  }

  std::unique_ptr<NetRig> r_;
  UpnpGateway gateway_;
};

TEST_F(JQUpnpGatewayFixture, MapsReadsTheExternalAddressAndRemoves) {
  if (!gateway_.netfilter_ready()) {
    // The daemon runs but cannot add rules here: the refusal must come back
    // as a failure with the settings reset.
    ASSERT_TRUE(r_->RunIn(kClientHost, [&] {
      JQUpnp u;
      FillSettings(u, kMappedPort);
      EXPECT_FALSE(u.MapPort());
      ExpectResetSettings(u);
    }));
    GTEST_SKIP() << "no netfilter in the gateway's namespace: only the refused mapping was exercised";
  }
  ASSERT_TRUE(r_->RunIn(kClientHost, [&] {
    JQUpnp u;
    FillSettings(u, kMappedPort);
    ASSERT_TRUE(u.MapPort()) << "last step: " << u.message() << " result " << u.last_result()
                             << "\ngateway log:\n" << gateway_.Log();
    EXPECT_TRUE(u.mapped());
    EXPECT_EQ(u.message(), "Failed to add port map\n") << "the message keeps the text of the last step tried";
    EXPECT_TRUE(GatewayHoldsMapping(kMappedPort)) << "rules:\n" << gateway_.RedirectRules();

    in_addr external{};
    ASSERT_EQ(inet_pton(AF_INET, UpnpGateway::kExternalIpv4Text, &external), 1);
    EXPECT_EQ(u.external_ipv4(), ntohl(external.s_addr));
    EXPECT_EQ(u.GetExternalAddress(false), ntohl(external.s_addr));
    EXPECT_EQ(u.GetExternalAddress(true), 0u) << "a dotted IPv4 text is no IPv6 address";
    std::string text;
    EXPECT_TRUE(u.GetExternalIpText(text));
    EXPECT_EQ(text, UpnpGateway::kExternalIpv4Text);

    EXPECT_TRUE(u.RemovePortMap());
    EXPECT_FALSE(GatewayHoldsMapping(kMappedPort)) << "the mapping stayed on the gateway";
    ExpectResetSettings(u);
    EXPECT_FALSE(u.GetExternalIpText(text));
  }));
}

TEST_F(JQUpnpGatewayFixture, RefusedMappingFailsAndDestructorRemovesAnActiveOne) {
  ASSERT_TRUE(r_->RunIn(kClientHost, [&] {
    // The gateway permits external ports from 1024 only.
    JQUpnp refused;
    FillSettings(refused, 80);
    int status = 5;
    EXPECT_FALSE(refused.AddPortMap(status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(refused.message(), "Failed to add port map , result failed\n");
    ExpectResetSettings(refused);
    EXPECT_FALSE(GatewayHoldsMapping(80));
  }));
  if (!gateway_.netfilter_ready()) GTEST_SKIP() << "no netfilter in the gateway's namespace: no mapping can be active";
  ASSERT_TRUE(r_->RunIn(kClientHost, [&] {
    {
      JQUpnp u;
      FillSettings(u, kMappedPort);
      int status = 0;
      ASSERT_TRUE(u.AddPortMap(status)) << u.message() << " result " << u.last_result();
      EXPECT_TRUE(GatewayHoldsMapping(kMappedPort));
      // A second mapping on the same object moves the mapping to the new port.
      u.external_port = kMappedPort + 1;
      ASSERT_TRUE(u.AddPortMap(status)) << u.message();
      EXPECT_FALSE(GatewayHoldsMapping(kMappedPort)) << "the first mapping stayed behind";
      EXPECT_TRUE(GatewayHoldsMapping(kMappedPort + 1));
    }
    EXPECT_FALSE(GatewayHoldsMapping(kMappedPort + 1)) << "the destructor left the mapping on the gateway";
  }));
}

}  // namespace
