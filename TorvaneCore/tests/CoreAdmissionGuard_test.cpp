// The admission guard: the return word that a sender must echo before it is
// judged, the per-address refusal, the node-wide budget that slows
// strangers without shutting any out, and the failure lines: a burst from
// many addresses logs a bounded number of lines, counts the rest and says
// how many were left out with the next line; a spent budget is logged once
// however long the burst.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TorvaneCore/CoreAdmissionGuard.h"
#include "base/library_log.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_lines;

void Keep(const char* line) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.emplace_back(line);
}

int Count(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int n = 0;
  for (const std::string& l : g_lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

class CoreAdmissionGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    SetLibraryLogSink(&Keep);
  }
  void TearDown() override { SetLibraryLogSink(nullptr); }
  CoreAdmissionGuard guard_;
};

Endpoint Address(uint32_t n, uint16_t port = 40000) { return Endpoint::V4((10u << 24) | n, port); }

TEST_F(CoreAdmissionGuardTest, FailureLinesAreThrottledAndCounted) {
  constexpr int64_t kStart = 1'000'000;
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) guard_.CountFailure(Address((4u << 8) | static_cast<uint32_t>(i)), kStart, "a connect");
  EXPECT_EQ(Count("not a member of the private network"), CoreAdmissionGuard::kLinesPerWindow);
  EXPECT_EQ(guard_.LinesLeftOut(), static_cast<uint64_t>(kBurst - CoreAdmissionGuard::kLinesPerWindow));
  EXPECT_EQ(Count("an address is judged once per"), 1) << "the spent budget was logged more than once";
  EXPECT_TRUE(guard_.BudgetSpent(kStart));
  EXPECT_EQ(guard_.Failures(), static_cast<uint64_t>(kBurst));

  // The next window's first line says how many were left out.
  guard_.CountFailure(Address(9), kStart + CoreAdmissionGuard::kWindowSeconds, "a login");
  EXPECT_EQ(Count(std::to_string(kBurst - CoreAdmissionGuard::kLinesPerWindow) + " more failed attempts"), 1);
  EXPECT_EQ(Count("refused a login from 10.0.0.9"), 1);
}

TEST_F(CoreAdmissionGuardTest, ReturnWordFitsOnlyItsEndpointConnectAndRecentPeriods) {
  constexpr int64_t kNow = 3'000'000;
  const Endpoint from = Address(7, 65108);
  const uint16_t word = guard_.ReturnWord(from, kNow, 1234, 3);
  EXPECT_NE(word, 0);
  EXPECT_TRUE(guard_.ReturnProven(from, kNow, word, 1234, 3));
  EXPECT_TRUE(guard_.ReturnProven(from, kNow + CoreAdmissionGuard::kReturnPeriodSeconds, word, 1234, 3))
      << "a word of the period before did not fit";
  EXPECT_FALSE(guard_.ReturnProven(from, kNow + 2 * CoreAdmissionGuard::kReturnPeriodSeconds, word, 1234, 3))
      << "an old word still fits";
  struct Case {
    const char* what;
    Endpoint from;
    uint16_t sequence;
    int32_t index;
  };
  const Case others[] = {{"another port", Address(7, 65109), 1234, 3},
                         {"another address", Address(8, 65108), 1234, 3},
                         {"another sequence", from, 1235, 3},
                         {"another slot", from, 1234, 4}};
  int fitting = 0;
  for (const Case& c : others) fitting += guard_.ReturnProven(c.from, kNow, word, c.sequence, c.index) ? 1 : 0;
  EXPECT_LE(fitting, 1) << "the word is not bound to the endpoint and the connect";
  CoreAdmissionGuard other_run;
  EXPECT_FALSE(other_run.ReturnProven(from, kNow, word, 1234, 3) &&
               other_run.ReturnProven(Address(8), kNow, guard_.ReturnWord(Address(8), kNow, 1, 1), 1, 1))
      << "two runs give the same words";
}

TEST_F(CoreAdmissionGuardTest, SpentBudgetSlowsStrangersButShutsNoneOut) {
  constexpr int64_t kStart = 2'000'000;
  for (int i = 0; i < CoreAdmissionGuard::kNodeBurst; ++i) {
    ASSERT_TRUE(guard_.MayJudge(Address((5u << 8) | static_cast<uint32_t>(i)), kStart));
    guard_.CountFailure(Address((5u << 8) | static_cast<uint32_t>(i)), kStart, "a connect");
  }
  ASSERT_TRUE(guard_.BudgetSpent(kStart));
  // An address that never failed is judged at once: a member joins.
  EXPECT_TRUE(guard_.MayJudge(Address(99), kStart)) << "a newcomer was shut out";
  // One that failed waits its slow turn, until the budget grows back.
  const Endpoint failed = Address(5u << 8);
  EXPECT_FALSE(guard_.MayJudge(failed, kStart + 1));
  EXPECT_TRUE(guard_.MayJudge(failed, kStart + CoreAdmissionGuard::kNodeRefillSeconds))
      << "the budget did not grow back";
  guard_.CountFailure(failed, kStart + CoreAdmissionGuard::kNodeRefillSeconds, "a connect");
  EXPECT_FALSE(guard_.MayJudge(failed, kStart + CoreAdmissionGuard::kNodeRefillSeconds + 1));
  EXPECT_TRUE(guard_.MayJudge(failed, kStart + CoreAdmissionGuard::kNodeRefillSeconds + CoreAdmissionGuard::kSlowLaneSeconds))
      << "a failed address never had its slow turn";
  EXPECT_EQ(guard_.NotJudged(), 2u);
}

TEST_F(CoreAdmissionGuardTest, AnAddressIsRefusedAfterItsOwnFailuresOnly) {
  constexpr int64_t kStart = 4'000'000;
  const Endpoint guesser = Address(11, 1);
  for (int i = 1; i <= CoreAdmissionGuard::kFailuresAllowed; ++i)
    EXPECT_EQ(guard_.CountFailure(Endpoint::V4((10u << 24) | 11u, static_cast<uint16_t>(i)), kStart, "a login"), i)
        << "failures of one address on other ports were counted apart";
  EXPECT_FALSE(guard_.MayJudge(guesser, kStart + 1));
  EXPECT_TRUE(guard_.MayJudge(Address(12), kStart + 1)) << "another address was refused";
  EXPECT_TRUE(guard_.MayJudge(guesser, kStart + CoreAdmissionGuard::kRefuseSeconds));
}

TEST_F(CoreAdmissionGuardTest, WhenEveryEntryFailedRecentlyNewAddressesWaitForTheBudget) {
  constexpr int64_t kStart = 5'000'000;
  for (uint32_t i = 0; i < CoreAdmissionGuard::kEntries; ++i) guard_.CountFailure(Address(0x10000 + i), kStart, "a connect");
  ASSERT_TRUE(guard_.BudgetSpent(kStart));
  EXPECT_FALSE(guard_.MayJudge(Address(0x20000), kStart + 1))
      << "a new address was judged while forgetting a recent failure";
  EXPECT_TRUE(guard_.MayJudge(Address(0x20000), kStart + CoreAdmissionGuard::kNodeRefillSeconds));
}

}  // namespace
