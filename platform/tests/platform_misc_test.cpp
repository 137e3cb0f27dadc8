#include <cerrno>
#include <cstdlib>
#include <deque>
#include <string>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/reusing_queue.h"
#include "platform/socket_errors.h"

namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { TestClock::Reset(); }
};

TEST_F(ClockTest, AdvanceMovesTickAndTimeOfDayTogether) {
  uint32_t tick = GetTickCount();
  int64_t day = GetTimeOfDay();
  TestClock::Advance(300'000);
  EXPECT_GE(static_cast<uint32_t>(GetTickCount() - tick), 300'000u);
  EXPECT_GE(GetTimeOfDay() - day, 300);
  EXPECT_LT(GetTimeOfDay() - day, 310);
}

TEST_F(ClockTest, TickWrapsAt32Bits) {
  TestClock::SetTick(0xFFFFFFF0u);
  uint32_t before = GetTickCount();
  TestClock::Advance(100);
  uint32_t after = GetTickCount();
  EXPECT_LT(after, before) << "the tick did not wrap";
  EXPECT_GE(static_cast<uint32_t>(after - before), 100u) << "unsigned difference across the wrap is wrong";
}

TEST(Paths, BackslashesBecomeSlashes) {
  EXPECT_EQ(ToNativePath("Config\\server.ini"), "Config/server.ini");
  EXPECT_EQ(ToNativePath("a/b\\c\\"), "a/b/c/");
}

TEST(Paths, ProgramFileIsThisTestBinary) {
  std::string path;
  ASSERT_TRUE(GetProgramFilePath(path));
  EXPECT_NE(path.find("platform_tests"), std::string::npos) << path;
}

TEST(Paths, UserDataFolderFollowsXdgThenHome) {
  std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(GetUserDataFolder(), "/tmp/xdg-test/");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(GetUserDataFolder(), "/home/someone/.local/share/");
  if (!saved_xdg.empty()) setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
}

TEST(SocketErrors, ErrnoMapsToTheNumbersCallersCompare) {
  struct Case { int err; int wsa; } cases[] = {
      {EWOULDBLOCK, 10035}, {EAGAIN, 10035}, {EINPROGRESS, 10035}, {ECONNRESET, 10054},
      {ECONNREFUSED, 10061}, {EMSGSIZE, 10040}, {EADDRINUSE, 10048}, {ENOTSOCK, 10038},
      {ETIMEDOUT, 10060}, {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051}, {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MapErrnoToSocketError(c.err), c.wsa) << "errno " << c.err;
  errno = EWOULDBLOCK;
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

// Items come out in the order they went in, whatever the mix of adding and
// taking, across the moments the queue drops its taken front part (half the
// storage, or all of it when empty).
TEST(ReusingQueueTest, KeepsOrderThroughEveryMixOfAddingAndTaking) {
  ReusingQueue<std::string> queue;
  std::deque<std::string> model;
  int next = 0;
  // Bursts of adding and taking of different lengths: growing, shrinking,
  // emptying.
  const int bursts[][2] = {{5, 3},   {1, 1}, {40, 39}, {2, 3},  {100, 10}, {7, 97},
                           {3, 0},   {0, 3}, {64, 64}, {0, 2},  {4, 4}};
  for (const auto& burst : bursts) {
    for (int i = 0; i < burst[0]; ++i) {
      const std::string item = "item number " + std::to_string(next++) + " (long enough to own its buffer)";
      queue.push(item);
      model.push_back(item);
    }
    for (int i = 0; i < burst[1]; ++i) {
      ASSERT_FALSE(queue.empty());
      ASSERT_EQ(queue.front(), model.front());
      ASSERT_EQ(queue.take(), model.front());
      model.pop_front();
    }
    ASSERT_EQ(queue.size(), model.size());
    ASSERT_EQ(queue.empty(), model.empty());
  }
}

}  // namespace
