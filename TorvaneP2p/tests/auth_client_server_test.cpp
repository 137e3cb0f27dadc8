// The authentication client's login thread against a real authentication
// server (its threads and the embedded SQLite database) on 127.0.0.1 and
// ::1: it logs in and holds the network's values, takes traffic from another
// thread while it runs, frees its slot on the server when stopped, reports a
// refused password, ends by itself when the server's name is unknown, and
// logs in and stays logged in while a forger floods the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "TorvaneAuth/AuthServer.h"
#include "TorvaneAuth/KX_SqlBase.h"
#include "settings_readers/sql_template.h"
#include "TorvaneAuth/tests/auth_test_support.h"
#include "TorvaneP2p/auth/KX_TorvaneAuth.h"
#include "TorvaneP2p/tests/loopback_auth_server.h"
#include "TorvaneP2p/tests/test_support.h"
#include "base/OwnedSocket.h"
#include "base/ServiceFrame.h"
#include "base/private_network_keys.h"
#include "base/socket_helpers.h"
#include "tests/rig/net_rig.h"
#include "tests/rig/progress_deadline.h"
#include "tests/rig/spoofing_socket.h"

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

// A blind forger on the loopback: hellos from many made-up addresses, and
// a hello and a sweep of closes from a logged-in user's own address and
// port. The user logs in through the flood and stays logged in.
class AuthClientForged : public AuthClientConcurrent {
 protected:
  using Forged = std::pair<Endpoint, std::vector<uint8_t>>;
  static constexpr size_t kRound = 200;

  uint64_t Datagrams() { return server_.Context().receive_record.datagrams.load(); }
  Endpoint Server() const { return Endpoint::V4(0x7F000001, port_); }
  // Sends the datagrams in rounds small enough for the server's receive
  // buffer, each round once the server has read the one before.
  bool SendCounted(rig::SpoofingSocket& forger, const std::vector<Forged>& all) {
    for (size_t at = 0; at < all.size();) {
      const uint64_t before = Datagrams();
      const size_t end = std::min(all.size(), at + kRound);
      const uint64_t count = end - at;
      for (; at < end; ++at) {
        if (!forger.Send(all[at].first, Server(), all[at].second)) return false;
      }
      if (!rig::WaitWhileMoving([&] { return Datagrams() >= before + count; }, [&] { return Datagrams(); }, 5s)) {
        return false;
      }
    }
    return true;
  }
  // A hello from a client of the test, answered: every datagram the server
  // read before it has been handled.
  bool Handled() {
    OwnedSocket probe(CreateSocketV4(false));
    if (ConnectSocket(probe.get(), "127.0.0.1", port_) != 0) return false;
    auth_test::ClientSession session;
    const std::vector<uint8_t> hello = session.Hello();
    if (send(probe.get(), hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size())) return false;
    pollfd ready = {probe.get(), POLLIN, 0};
    return poll(&ready, 1, 10'000) == 1;
  }
  // The used slot of the one logged-in user, -1 when there is not exactly
  // one.
  int32_t UserSlot() {
    int32_t found = -1;
    for (int32_t i = 0; i < server_.Context().slots.Count(); ++i) {
      if (server_.Context().slots[i].used.load() == 0) continue;
      if (found >= 0) return -1;
      found = i;
    }
    return found;
  }
};

INSTANTIATE_TEST_SUITE_P(Ipv4, AuthClientForged, ::testing::Values(false));

TEST_P(AuthClientForged, SpoofedHellosAndClosesLeaveTheUserLoggedIn) {
  rig::SpoofingSocket forger;
  if (!forger.OpenHere()) GTEST_SKIP() << "no raw socket (not root)";
  const auto spoofed_hello = [](uint32_t i) {
    auth_test::ClientSession session;
    session.client_value = i * 2654435761u;
    session.sequence = 1 + i % 30000;
    return Forged{Endpoint::V4(0x7F010000 + i, static_cast<uint16_t>(1024 + i % 60000)), session.Hello()};
  };
  // More hellos than the server has slots, at once.
  std::vector<Forged> burst;
  for (uint32_t i = 0; i < 7000; ++i) burst.push_back(spoofed_hello(i));
  ASSERT_TRUE(SendCounted(forger, burst));
  EXPECT_EQ(UsedSlots(), 0) << "a hello took a slot";

  // And about 1,000 a second while the user logs in.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    uint32_t i = 7000;
    auto next = std::chrono::steady_clock::now();
    while (flooding.load()) {
      const Forged hello = spoofed_hello(i++);
      forger.Send(hello.first, Server(), hello.second);
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  KX_TorvaneAuth auth;
  ASSERT_TRUE(auth.SetServer(Host(), port_, false, "alice", kAlicePassword));
  ASSERT_TRUE(auth.Start());
  const bool logged_in = auth.WaitForLogin(20);
  flooding = false;
  flood.join();
  ASSERT_TRUE(logged_in) << auth.LastError();
  const int32_t index = UserSlot();
  ASSERT_GE(index, 0) << "the spoofed hellos hold slots";
  const Endpoint user = server_.Context().slots[index].peer;

  // From the user's own address and port: a new hello, then a close for
  // every table position.
  std::vector<Forged> forged;
  auth_test::ClientSession restarted;
  restarted.sequence = 9;
  forged.push_back({user, restarted.Hello()});
  for (uint32_t slot = 0; slot < static_cast<uint32_t>(server_.Context().slots.Count()); ++slot) {
    std::vector<uint8_t> close(kAuthHeaderBytes);
    BuildAuthSignal(close.data(), AuthPacketType::kClose, 0, slot, 0);
    forged.push_back({user, close});
  }
  ASSERT_TRUE(SendCounted(forger, forged));
  ASSERT_TRUE(Handled());
  EXPECT_EQ(server_.Context().slots[index].used.load(), 1);
  EXPECT_EQ(server_.Context().slots[index].closing.load(), 0) << "a forged datagram ended the session";
  EXPECT_TRUE(auth.LoggedIn());

  // The session still ends as the user's own: its logout is recorded.
  auth.Stop();
  KX_SqlBase db;
  ASSERT_TRUE(db.DriverConnect(server_.Context().config.driver_dsn.c_str(), 0)) << db.LastError();
  const auto logouts = [&] {
    int64_t value = -1;
    if (db.ExecDirect("SELECT logouts FROM auth_users WHERE username = 'alice'", {}) && db.Fetch()) {
      db.GetInt64(1, &value);
    }
    db.CloseCursor();
    return value;
  };
  EXPECT_TRUE(rig::WaitUntil([&] { return logouts() == 1; }, 10s)) << "the user's logout was not booked";
}

}  // namespace
}  // namespace client_test
