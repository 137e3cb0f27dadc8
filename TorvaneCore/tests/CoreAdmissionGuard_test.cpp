// The admission guard: the return word that a sender must echo before its
// connect takes a slot, the memory of connects that took one, and the
// failure lines: a burst from many addresses logs a bounded number of
// lines, counts the rest and says how many were left out with the next
// line.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TorvaneCore/CoreAdmissionGuard.h"
#include "platform/library_log.h"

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

TEST_F(CoreAdmissionGuardTest, FailureLinesAreThrottledAndCountedConnectsAndLoginsApart) {
  using Failed = CoreAdmissionGuard::Failed;
  constexpr int64_t kStart = 1'000'000;
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i)
    guard_.CountFailure(Address((4u << 8) | static_cast<uint32_t>(i)), kStart, Failed::kConnect);
  EXPECT_EQ(Count("not a member of the private network"), CoreAdmissionGuard::kLinesPerWindow);
  EXPECT_EQ(guard_.LinesLeftOut(), static_cast<uint64_t>(kBurst - CoreAdmissionGuard::kLinesPerWindow));
  EXPECT_EQ(guard_.Failures(), static_cast<uint64_t>(kBurst));

  // A flood of connects leaves the logins their own lines, the earlier
  // build's told apart.
  guard_.CountFailure(Address(9), kStart, Failed::kLogin);
  guard_.CountFailure(Address(10), kStart, Failed::kEarlierBuildLogin);
  EXPECT_EQ(Count("refused a login from 10.0.0.9:40000: not a member of the private network"), 1);
  EXPECT_EQ(Count("refused a login from 10.0.0.10:40000: it runs an earlier build: every member of a private "
                  "network runs the same one"),
            1);
  for (int i = 0; i < kBurst; ++i) guard_.CountFailure(Address(11), kStart, Failed::kLogin);
  EXPECT_EQ(Count("refused a login"), CoreAdmissionGuard::kLinesPerWindow);

  // The next window's first line of each kind says how many were left out.
  guard_.CountFailure(Address(12), kStart + CoreAdmissionGuard::kWindowSeconds, Failed::kConnect);
  guard_.CountFailure(Address(12), kStart + CoreAdmissionGuard::kWindowSeconds, Failed::kLogin);
  EXPECT_EQ(Count(std::to_string(kBurst - CoreAdmissionGuard::kLinesPerWindow) + " more failed connects"), 1);
  EXPECT_EQ(Count(std::to_string(kBurst + 2 - CoreAdmissionGuard::kLinesPerWindow) + " more failed logins"), 1);
  EXPECT_EQ(Count("refused a connect from 10.0.0.12"), 1);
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
  // Another run draws another secret: of 16 words, two alike by chance
  // come once in some 500 million runs.
  CoreAdmissionGuard other_run;
  int alike = 0;
  for (uint32_t n = 0; n < 16; ++n)
    alike += other_run.ReturnWord(Address(n), kNow, 1, 1) == guard_.ReturnWord(Address(n), kNow, 1, 1) ? 1 : 0;
  EXPECT_LE(alike, 1) << "two runs give the same words";
}

TEST_F(CoreAdmissionGuardTest, AConnectThatTookASlotIsSpentWhileItsCheckWordLives) {
  constexpr int64_t kNow = 5'000'000;
  const Endpoint from = Address(7, 65108);
  const CoreAdmissionGuard::ConnectValues values{0x1111, 0x2222, 0x3333, 4};
  EXPECT_FALSE(guard_.Spent(from, values, kNow));
  guard_.Spend(from, values, kNow);
  EXPECT_TRUE(guard_.Spent(from, values, kNow));
  EXPECT_TRUE(guard_.Spent(from, values, kNow + CoreAdmissionGuard::kSpentSeconds - 1));
  EXPECT_TRUE(guard_.Spent(from, values, kNow - 5)) << "a clock that went back freed it";
  EXPECT_FALSE(guard_.Spent(from, values, kNow + CoreAdmissionGuard::kSpentSeconds))
      << "still spent once no check word of its time fits";
  struct Case {
    const char* what;
    Endpoint from;
    CoreAdmissionGuard::ConnectValues values;
  };
  const Case others[] = {{"another port", Address(7, 65109), values},
                         {"another address", Address(8, 65108), values},
                         {"another check word", from, {0x1112, 0x2222, 0x3333, 4}},
                         {"another key word", from, {0x1111, 0x2223, 0x3333, 4}},
                         {"another sequence", from, {0x1111, 0x2222, 0x3334, 4}},
                         {"another slot", from, {0x1111, 0x2222, 0x3333, 5}}};
  for (const Case& c : others) EXPECT_FALSE(guard_.Spent(c.from, c.values, kNow)) << c.what;
  EXPECT_EQ(guard_.Replays(), 3u);

  // The ring forgets the oldest first, after kSpentConnects others.
  for (uint32_t n = 0; n + 1 < CoreAdmissionGuard::kSpentConnects; ++n)
    guard_.Spend(Address(0x10000 + n), values, kNow);
  EXPECT_TRUE(guard_.Spent(from, values, kNow));
  guard_.Spend(Address(0x20000), values, kNow);
  EXPECT_FALSE(guard_.Spent(from, values, kNow));
}

}  // namespace
