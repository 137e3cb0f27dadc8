// The authentication client's login thread against a real authentication
// server (its threads and the embedded SQLite database) on 127.0.0.1 and
// ::1: it logs in and holds the network's values, takes traffic from another
// thread while it runs, frees its slot on the server when stopped, reports a
// refused password, and ends by itself when the server's name is unknown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TorvaneAuth/AuthServer.h"
#include "TorvaneAuth/KX_SqlBase.h"
#include "TorvaneAuth/sql_template.h"
#include "TorvaneAuth/tests/auth_test_support.h"
#include "TorvaneP2p/auth/KX_TorvaneAuth.h"
#include "TorvaneP2p/tests/loopback_auth_server.h"
#include "TorvaneP2p/tests/test_support.h"
#include "base/OwnedSocket.h"
#include "base/ServiceFrame.h"
#include "base/private_network_keys.h"
#include "base/socket_helpers.h"
#include "tests/rig/net_rig.h"

namespace client_test {
namespace {

using namespace std::chrono_literals;

class AuthClientConcurrent : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(StartLoopbackAuthServer(server_, home_, GetParam(), &port_, &why)) << why;
  }
  void TearDown() override { server_.Aio_StopNow(); }

  std::string Host() const { return GetParam() ? "::1" : "127.0.0.1"; }
  int UsedSlots() {
    int used = 0;
    for (int32_t i = 0; i < server_.Context().slots.Count(); ++i) used += server_.Context().slots[i].used.load() != 0;
    return used;
  }

  TempFolder folder_;
  std::string home_ = folder_.Path() + "authhome/";
  AuthServer server_;
  uint16_t port_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Families, AuthClientConcurrent, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ipv6" : "Ipv4"; });

TEST_P(AuthClientConcurrent, LogsInTakesTrafficAndFreesItsSlotAtStop) {
  KX_TorvaneAuth auth;
  ASSERT_TRUE(auth.SetServer(Host(), port_, GetParam(), "alice", kAlicePassword));
  ASSERT_TRUE(auth.Start());
  EXPECT_FALSE(auth.Start()) << "a second thread was started";
  ASSERT_TRUE(auth.WaitForLogin(20)) << auth.LastError();
  EXPECT_EQ(auth.GetState(), AuthClientProtocol::kLoggedIn);
  EXPECT_TRUE(auth.LoggedIn());
  const DerivedNetworkKeys keys = DeriveNetworkKeys(ReadKeyFile((home_ + "Config/torvanekey.ini").c_str()));
  EXPECT_EQ(auth.NetworkKey(), keys.network_key);
  EXPECT_EQ(auth.Values().record_a[3], keys.transfer_key[3]);
  EXPECT_EQ(auth.Values().user_value, 1);
  EXPECT_EQ(UsedSlots(), 1);
  // The window thread adds traffic while the login thread runs.
  std::thread adder([&] {
    for (int i = 0; i < 200; ++i) auth.AddTraffic(10, 20);
  });
  for (int i = 0; i < 200; ++i) auth.GetState();
  adder.join();
  auth.Stop();
  EXPECT_FALSE(auth.ThreadRunning());
  EXPECT_EQ(auth.GetState(), 0);
  EXPECT_TRUE(rig::WaitUntil([&] { return UsedSlots() == 0; }, 10s)) << "the stop did not free the server's slot";
}

TEST_P(AuthClientConcurrent, RefusedPasswordAndUnknownServerAreReported) {
  KX_TorvaneAuth refused;
  ASSERT_TRUE(refused.SetServer(Host(), port_, GetParam(), "alice", "not the password"));
  ASSERT_TRUE(refused.Start());
  EXPECT_FALSE(refused.WaitForLogin(20));
  EXPECT_EQ(refused.LastError(), "550Login failed [bad username or password]:155");
  EXPECT_TRUE(refused.ThreadRunning()) << "one refusal must not end the thread";
  refused.Stop();

  KX_TorvaneAuth unknown;
  ASSERT_TRUE(unknown.SetServer("no-such-host.invalid", port_, GetParam(), "alice", kAlicePassword));
  ASSERT_TRUE(unknown.Start());
  EXPECT_FALSE(unknown.WaitForLogin(20));
  EXPECT_TRUE(rig::WaitUntil([&] { return !unknown.ThreadRunning(); }, 10s));
  EXPECT_EQ(unknown.LastError(), "DNS failed");
  EXPECT_EQ(unknown.ResultCode(), KX_TorvaneAuth::kResultSetupFailed);
  EXPECT_EQ(unknown.SetupFailure(), KX_TorvaneAuth::kNameNotResolved);
}

}  // namespace
}  // namespace client_test
