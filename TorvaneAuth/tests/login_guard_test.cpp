// The failed-login guard on its own clock: one account's failures from an
// address leave the address's other accounts alone, an account's budget
// bounds the logins judged from addresses that are not its own, and an
// address the account logged in from stays open to it.
#include <gtest/gtest.h>

#include <string>

#include "TorvaneAuth/LoginGuard.h"

namespace {

using Decision = LoginGuard::Decision;

Endpoint V6(uint8_t subnet, uint8_t host) {
  uint8_t address[16] = {0xfd, 0, 0, 0, 0, 0, 0, subnet};
  address[15] = host;
  return Endpoint::V6(address, 5000);
}

// A login as the server runs it: checked, then failed or succeeded.
Decision Try(LoginGuard& guard, const Endpoint& from, const std::string& account, bool right, int64_t now) {
  std::string line;
  const Decision decision = guard.Check(from, account, now, &line);
  if (decision != Decision::kJudge) return decision;
  if (right) {
    guard.Succeeded(from, account, now);
  } else {
    guard.Failed(from, account, now, &line);
  }
  return decision;
}

TEST(LoginGuardTest, FailuresOfOneAccountFromAnAddressLeaveItsOtherAccountsAlone) {
  LoginGuard guard;
  guard.SetLimits({10, 1000});
  const int64_t now = 1000;
  const Endpoint shared = Endpoint::V4(0x0A000001, 1);
  for (int i = 0; i < 300; ++i) Try(guard, shared, "alice", false, now);
  EXPECT_EQ(Try(guard, shared, "Alice", true, now), Decision::kAddressRefused);
  EXPECT_EQ(Try(guard, shared, "bob", true, now), Decision::kJudge) << "alice's guesses refused bob";
  // One host's /64 is one address; a minute forgives one failure.
  for (uint8_t host = 1; host <= 10; ++host) Try(guard, V6(1, host), "erin", false, now);
  EXPECT_EQ(Try(guard, V6(1, 200), "erin", false, now), Decision::kAddressRefused);
  EXPECT_EQ(Try(guard, V6(2, 1), "erin", false, now), Decision::kJudge);
  EXPECT_EQ(Try(guard, V6(1, 200), "erin", true, now + LoginGuard::kForgivePeriod), Decision::kJudge)
      << "a minute forgave nothing";
}

TEST(LoginGuardTest, TheAccountsBudgetBoundsNewAddressesAndLeavesItsOwnOpen) {
  LoginGuard guard;
  guard.SetLimits({10, 30});
  int64_t now = 5000;
  const Endpoint home = Endpoint::V4(0xC0A80001, 1);
  ASSERT_EQ(Try(guard, home, "carol", true, now), Decision::kJudge);
  // 2,000 guessers, one guess each: the hour's budget is judged, the rest
  // refused, and the first refusal is the attack notice.
  int judged = 0;
  std::string notice;
  for (uint32_t i = 0; i < 2000; ++i) {
    std::string line;
    const Endpoint from = Endpoint::V4(0x0B000000 + i, 1);
    const Decision decision = guard.Check(from, "carol", now, &line);
    if (decision == Decision::kJudge) {
      ++judged;
      guard.Failed(from, "carol", now, &line);
    } else {
      ASSERT_EQ(decision, Decision::kAccountRefused);
      if (notice.empty()) notice = line;
    }
  }
  EXPECT_EQ(judged, 30);
  EXPECT_NE(notice.find("Login guard: account \"carol\" is under attack"), std::string::npos) << notice;
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000001, 1), "carol", true, now), Decision::kAccountRefused)
      << "a new address was judged past the budget";
  // The member at its own address mistypes and then gets in, whatever the
  // budget; other accounts are not touched.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Try(guard, home, "carol", false, now), Decision::kJudge);
  EXPECT_EQ(Try(guard, home, "carol", true, now), Decision::kJudge) << "the member's own address was refused";
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000001, 1), "dave", true, now), Decision::kJudge);
  // The budget refills evenly over the hour: one login every two minutes,
  // and a member's success from a new address gives its turn back.
  now += LoginGuard::kHour / 30;
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000001, 1), "carol", true, now), Decision::kJudge);
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000002, 1), "carol", false, now), Decision::kJudge);
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000003, 1), "carol", false, now), Decision::kAccountRefused);
  now += LoginGuard::kHour;
  for (uint32_t i = 0; i < 30; ++i) {
    EXPECT_EQ(Try(guard, Endpoint::V4(0x0D000000 + i, 1), "carol", false, now), Decision::kJudge) << i;
  }
  // An own address is forgotten after kKnownFor without a login from it.
  now += LoginGuard::kKnownFor + 1;
  for (uint32_t i = 0; i < 30; ++i) Try(guard, Endpoint::V4(0x0E000000 + i, 1), "carol", false, now);
  EXPECT_EQ(Try(guard, home, "carol", true, now), Decision::kAccountRefused);
}

}  // namespace
