// The failed-login guard on its own clock: one account's failures from an
// address leave the address's other accounts alone, an account's budget
// bounds the logins judged from addresses that are not its own, and an
// address the account logged in from stays open to it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>


#include "TorvaneAuth/LoginGuard.h"
#include "TorvaneAuth/tests/auth_test_support.h"

namespace {

using auth_test::ReadFile;
using auth_test::TempFolder;
using auth_test::WriteFile;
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

// Made-up names in a flood, from one address and from 1,024: each gets a
// wrong password as a database would give it. No table grows past its
// bound, one address holds no more than its share of the budgets, and a
// member at a new address still logs in.
TEST(LoginGuardTest, MadeUpNamesLeaveAMemberAtANewAddressLoggingIn) {
  for (const uint32_t addresses : {1u, 1024u}) {
    SCOPED_TRACE(addresses);
    LoginGuard guard;
    int64_t now = 10000;
    const Endpoint home = Endpoint::V4(0xC0A80001, 1);
    ASSERT_EQ(Try(guard, home, "carol", true, now), Decision::kJudge);
    uint32_t judged = 0;
    for (uint32_t i = 0; i < 100000; ++i) {
      // 2,000 a second: none of the budgets they start has refilled at the end.
      const Endpoint from = Endpoint::V4(0x0B000000 + i % addresses, 1);
      judged += Try(guard, from, "made-up" + std::to_string(i), false, now + i / 2000) == Decision::kJudge ? 1 : 0;
    }
    now += 100000 / 2000;
    const LoginGuard::Sizes sizes = guard.TableSizes();
    EXPECT_LE(sizes.budgets, LoginGuard::kMostRecords);
    EXPECT_LE(sizes.new_accounts, LoginGuard::kMostNewAccounts);
    EXPECT_LE(sizes.failures, LoginGuard::kMostRecords);
    EXPECT_LE(sizes.budgets, addresses * LoginGuard::kAddressBudgets) << "an address held more than its share";
    EXPECT_LE(sizes.failures, addresses * LoginGuard::kAddressShare) << "an address held more than its share";
    EXPECT_LT(judged, 100000u) << "no made-up name was refused";
    EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000001, 1), "carol", true, now), Decision::kJudge)
        << "made-up names kept a member at a new address out";
    EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000001, 1), "carol", true, now), Decision::kJudge);
    EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000002, 1), "newcomer", true, now), Decision::kJudge)
        << "made-up names from " << addresses << " addresses kept a newcomer out";
    if (addresses == 1) {
      // The operator is told why the flooding address is refused.
      std::string line;
      EXPECT_EQ(guard.Check(Endpoint::V4(0x0B000000, 1), "one-more", now + 61, &line), Decision::kAccountRefused);
      EXPECT_NE(line.find("Login guard: login of \"one-more\" from 11.0.0.0, not its own address, refused: this "
                          "address started the budgets of too many accounts lately"),
                std::string::npos)
          << line;
    }
  }
}

// Made-up names from 4,096 addresses fill the budgets of accounts that no
// address owns: newcomers are refused while the made-up budgets hold
// turns, and get in once they refilled, even behind an account whose
// budget stays spent.
TEST(LoginGuardTest, EmptiedBudgetsMakeRoomBehindAnAccountUnderAttack) {
  LoginGuard guard;
  int64_t now = 10000;
  for (uint32_t i = 0; i < 40; ++i) Try(guard, Endpoint::V4(0x0A000000 + i, 1), "dormant", false, now);
  for (uint32_t i = 0; i < LoginGuard::kMostNewAccounts + 1000; ++i) {
    Try(guard, Endpoint::V4(0x0B000000 + i % 4096, 1), "made-up" + std::to_string(i), false, now + 1);
  }
  EXPECT_EQ(guard.TableSizes().new_accounts, LoginGuard::kMostNewAccounts);
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000001, 1), "newcomer", true, now + 1), Decision::kAccountRefused);
  now += LoginGuard::kHour / LoginGuard::Limits{}.per_account_hour + 2;
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000001, 1), "newcomer", true, now), Decision::kJudge)
      << "budgets that hold nothing stayed behind one that does";
  // Of the account under attack's budget, one turn came back, no more.
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000002, 1), "dormant", false, now), Decision::kJudge);
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0C000003, 1), "dormant", false, now), Decision::kAccountRefused)
      << "the account under attack lost its spent budget";
}

// More successes than the own-address table holds: the newest take the
// places of the oldest, so a member's latest address stays her own, and one
// address keeps no more than its share of the table.
TEST(LoginGuardTest, AFullOwnAddressTableKeepsTheNewestSuccesses) {
  LoginGuard guard;
  guard.SetLimits({10, 30});
  int64_t now = 10000;
  const uint32_t pairs = LoginGuard::kMostRecords + LoginGuard::kMostRecords / 2;
  for (uint32_t i = 0; i < pairs; ++i) {
    ASSERT_EQ(Try(guard, Endpoint::V4(0x0A000000 + i, 1), "user" + std::to_string(i % 1000), true, now + i / 5000),
              Decision::kJudge);
  }
  for (uint32_t i = 0; i < 2 * LoginGuard::kAddressShare; ++i) {
    ASSERT_EQ(Try(guard, Endpoint::V4(0x0D000001, 1), "nat" + std::to_string(i), true, now), Decision::kJudge);
  }
  EXPECT_EQ(guard.TableSizes().own, LoginGuard::kMostRecords);
  // user999's budget spent by guessers: its latest address is still its own,
  // one of its first is not.
  now += pairs / 5000;
  for (uint32_t i = 0; i < 40; ++i) Try(guard, Endpoint::V4(0x0E000000 + i, 1), "user999", false, now);
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0A000000 + pairs - 1, 1), "user999", true, now), Decision::kJudge);
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0A000000 + 999, 1), "user999", true, now), Decision::kAccountRefused);
  // The shared address kept its latest members, not its first.
  for (uint32_t i = 0; i < 40; ++i) Try(guard, Endpoint::V4(0x0E000000 + i, 1), "nat0", false, now);
  for (uint32_t i = 0; i < 40; ++i) Try(guard, Endpoint::V4(0x0E000000 + i, 1), "nat1999", false, now);
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0D000001, 1), "nat1999", true, now), Decision::kJudge);
  EXPECT_EQ(Try(guard, Endpoint::V4(0x0D000001, 1), "nat0", true, now), Decision::kAccountRefused);
}

// What a restart must not forget: written by one guard and read by the
// next, the member's own address is judged while the budget stays spent;
// what expired meanwhile is not read back, and a file that is not the
// guard's is refused.
TEST(LoginGuardTest, SavedOwnAddressesAndSpentBudgetsOutliveTheGuard) {
  TempFolder folder("login_guard");
  const std::string path = (folder.path() / "loginguard.txt").string();
  const Endpoint home = Endpoint::V6(std::vector<uint8_t>{0xfd, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1}.data(), 1);
  int64_t now = 50000;
  {
    LoginGuard before;
    std::string why;
    ASSERT_TRUE(before.Load(path, now, &why)) << "a missing file is not an empty one: " << why;
    ASSERT_EQ(Try(before, home, "alice", true, now), Decision::kJudge);
    ASSERT_EQ(Try(before, Endpoint::V4(0x0A000001, 1), "bob", true, now - LoginGuard::kKnownFor + 5),
              Decision::kJudge);
    for (uint32_t i = 0; i < 30; ++i) {
      ASSERT_EQ(Try(before, Endpoint::V4(0x0B000000 + i, 1), "alice", false, now), Decision::kJudge);
    }
    ASSERT_EQ(Try(before, Endpoint::V4(0x0C000000, 1), "alice", false, now), Decision::kAccountRefused);
    ASSERT_TRUE(before.Save(path, &why)) << why;
  }
  now += 10;
  LoginGuard after;
  std::string why;
  ASSERT_TRUE(after.Load(path, now, &why)) << why;
  EXPECT_EQ(Try(after, Endpoint::V4(0x0C000001, 1), "alice", false, now), Decision::kAccountRefused)
      << "the spent budget was refilled";
  EXPECT_EQ(Try(after, home, "ALICE", true, now), Decision::kJudge) << "the own address was forgotten";
  EXPECT_EQ(after.TableSizes().own, 1u) << "bob's address, expired meanwhile, was read back";

  WriteFile(folder.path() / "other.txt", "something else\n");
  EXPECT_FALSE(after.Load((folder.path() / "other.txt").string(), now, &why));
}

// Saving while logins go on: the walk holds the lock a chunk at a time
// while successes add own addresses and push the oldest out. Every file
// written meanwhile reads back, and the one written once they stopped
// holds every own address the guard has.
TEST(LoginGuardConcurrent, SavingWhileLoginsGoOnWritesWholeFiles) {
  TempFolder folder("login_guard_saving");
  const std::string path = (folder.path() / "loginguard.txt").string();
  LoginGuard guard;
  const int64_t now = 50000;
  for (uint32_t i = 0; i < LoginGuard::kMostRecords; ++i) {
    guard.Succeeded(Endpoint::V4(0x0A000000 + i, 1), "user" + std::to_string(i % 500), now);
  }
  std::atomic<bool> done{false};
  std::thread logins([&] {
    for (uint32_t i = 0; i < 30000; ++i) {
      const Endpoint from = Endpoint::V4(0x0C000000 + i, 1);
      std::string line;
      if (guard.Check(from, "user" + std::to_string(i % 500), now + 1, &line) == Decision::kJudge) {
        guard.Succeeded(from, "user" + std::to_string(i % 500), now + 1);
      }
    }
    done = true;
  });
  int saves = 0;
  bool whole = true;
  while (whole && (!done || saves == 0)) {
    std::string why;
    LoginGuard read;
    whole = guard.Save(path, &why) && read.Load(path, now + 1, &why) && read.TableSizes().own > 0;
    EXPECT_TRUE(whole) << "save " << saves << ": " << why;
    ++saves;
  }
  logins.join();
  std::string why;
  ASSERT_TRUE(guard.Save(path, &why)) << why;
  LoginGuard read;
  ASSERT_TRUE(read.Load(path, now + 1, &why)) << why;
  EXPECT_EQ(read.TableSizes().own, guard.TableSizes().own);
  EXPECT_EQ(read.TableSizes().own, LoginGuard::kMostRecords);
}

}  // namespace
