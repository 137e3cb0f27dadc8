// The admission guard's failure lines: a burst from many addresses logs a
// bounded number of lines, counts the rest and says how many were left out
// with the next line; a lockdown is logged once however long the burst.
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

TEST_F(CoreAdmissionGuardTest, FailureLinesAreThrottledAndCounted) {
  constexpr int64_t kStart = 1'000'000;
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i)
    guard_.CountFailure(Endpoint::V4((10u << 24) | (4u << 8) | static_cast<uint32_t>(i), 40000), kStart, "a connect");
  EXPECT_EQ(Count("not a member of the private network"), CoreAdmissionGuard::kLinesPerWindow);
  EXPECT_EQ(guard_.LinesLeftOut(), static_cast<uint64_t>(kBurst - CoreAdmissionGuard::kLinesPerWindow));
  EXPECT_EQ(Count("never logged in are refused"), 1) << "the lockdown was logged more than once";
  EXPECT_TRUE(guard_.LockdownRuns(kStart));

  // The next window's first line says how many were left out.
  guard_.CountFailure(Endpoint::V4((10u << 24) | 9u, 40000), kStart + CoreAdmissionGuard::kWindowSeconds, "a login");
  EXPECT_EQ(Count(std::to_string(kBurst - CoreAdmissionGuard::kLinesPerWindow) + " more failed attempts"), 1);
  EXPECT_EQ(Count("refused a login from 10.0.0.9"), 1);
}

TEST_F(CoreAdmissionGuardTest, LockdownRefusesStrangersButNotKnownPeers) {
  constexpr int64_t kStart = 2'000'000;
  const Endpoint known = Endpoint::V4((10u << 24) | 2u, 65108);
  const Endpoint stranger = Endpoint::V4((10u << 24) | 3u, 65108);
  guard_.NoteLogin(known, kStart);
  for (int i = 0; i < CoreAdmissionGuard::kNodeFailuresAllowed - 1; ++i)
    guard_.CountFailure(Endpoint::V4((10u << 24) | (5u << 8) | static_cast<uint32_t>(i), 1), kStart, "a connect");
  EXPECT_FALSE(guard_.Refuses(stranger, kStart)) << "refused before the budget was used up";
  guard_.CountFailure(Endpoint::V4((10u << 24) | (6u << 8), 1), kStart, "a connect");
  EXPECT_TRUE(guard_.Refuses(stranger, kStart));
  EXPECT_FALSE(guard_.Refuses(known, kStart)) << "a known peer was refused";
  EXPECT_TRUE(guard_.Refuses(stranger, kStart + CoreAdmissionGuard::kNodeRefuseSeconds - 1));
  EXPECT_FALSE(guard_.Refuses(stranger, kStart + CoreAdmissionGuard::kNodeRefuseSeconds));
  EXPECT_EQ(guard_.LockdownRefusals(), 2u);
}

}  // namespace
