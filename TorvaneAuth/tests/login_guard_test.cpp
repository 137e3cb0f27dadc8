// The failed-login guard's three counts on their own: the account's and the
// server's refuse only addresses that have failed themselves, an IPv6 host
// is counted by its /64, and time forgives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TorvaneAuth/LoginGuard.h"

namespace {

using Decision = LoginGuard::Decision;

Endpoint V6(uint8_t subnet, uint8_t host) {
  uint8_t address[16] = {0xfd, 0, 0, 0, 0, 0, 0, subnet};
  address[15] = host;
  return Endpoint::V6(address, 5000);
}

TEST(LoginGuardTest, AccountAndServerLimitsRefuseOnlyAddressesThatFailed) {
  LoginGuard guard;
  guard.SetLimits({10, 30, 600});
  std::string line;
  int64_t now = 1000;
  // 30 addresses fail once each on one account: each is far from its own
  // limit, the account is at its limit.
  for (uint32_t i = 0; i < 30; ++i) guard.Failed(Endpoint::V4(0x0A000100 + i, 1), "carol", now, &line);
  EXPECT_EQ(guard.Check(Endpoint::V4(0x0A000100, 1), "Carol", now, &line), Decision::kAccountRefused)
      << "an address that failed on the account was judged past the account's limit";
  EXPECT_EQ(guard.Check(Endpoint::V4(0x0A000100, 1), "dave", now, &line), Decision::kJudge);
  EXPECT_EQ(guard.Check(Endpoint::V4(0x0A000200, 1), "carol", now, &line), Decision::kJudge)
      << "a clean address was refused for others' guesses";

  // The server's count: 600 failures within a second over many accounts.
  for (uint32_t i = 0; i < 600; ++i) {
    guard.Failed(Endpoint::V4(0x0B000000 + i / 5, 1), "user" + std::to_string(i), now, &line);
  }
  EXPECT_EQ(guard.Check(Endpoint::V4(0x0B000000, 1), "someone", now, &line), Decision::kNodeRefused);
  EXPECT_EQ(guard.Check(Endpoint::V4(0x0C000000, 1), "someone", now, &line), Decision::kJudge);
  now += 60;  // the server forgives ten a second, an address one a minute
  EXPECT_EQ(guard.Check(Endpoint::V4(0x0B000000, 1), "someone", now, &line), Decision::kJudge);

  // One host's /64 is one address.
  for (uint8_t host = 1; host <= 10; ++host) guard.Failed(V6(1, host), "erin", now, &line);
  EXPECT_EQ(guard.Check(V6(1, 200), "erin", now, &line), Decision::kAddressRefused);
  EXPECT_EQ(guard.Check(V6(2, 1), "frank", now, &line), Decision::kJudge);
  now += LoginGuard::kForgivePeriod;
  EXPECT_EQ(guard.Check(V6(1, 200), "erin", now, &line), Decision::kJudge) << "a minute forgave nothing";
  EXPECT_EQ(guard.Failures(), 640u);
}

}  // namespace
