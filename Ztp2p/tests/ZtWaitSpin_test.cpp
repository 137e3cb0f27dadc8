// The net thread's polling limit: it grows only while datagrams come soon
// enough in a sleep that polling would have caught them (judged by their
// arrival, not by the wake-up), never past its maximum or what a wake-up
// costs,
// falls back to nothing once the waits grow long, and is used only while the
// thread's wake-ups are slow.
#include <gtest/gtest.h>

#include "Ztp2p/ZtWaitSpin.h"

namespace {

using ztp2p::ZtWaitSpin;

// A waiter whose wake-ups have been slow for a while: slower than the
// longest poll, unless told.
ZtWaitSpin SlowToWake(uint32_t wake_ns = 150'000) {
  ZtWaitSpin spin;
  for (int i = 0; i < 80; ++i) spin.NoteWakeUp(wake_ns);
  return spin;
}

TEST(ZtWaitSpin, GrowsOnShortSleepsUpToItsMaximum) {
  ZtWaitSpin spin = SlowToWake();
  EXPECT_EQ(spin.LimitNs(), 0u) << "a fresh thread sleeps at once";
  spin.AfterSleep(5'000, true);
  EXPECT_EQ(spin.LimitNs(), ZtWaitSpin::kStartNs);
  uint32_t last = spin.LimitNs();
  for (int i = 0; i < 20; ++i) {
    spin.AfterSleep(1'000, true);
    EXPECT_GE(spin.LimitNs(), last);
    EXPECT_LE(spin.LimitNs(), ZtWaitSpin::kMaxNs);
    last = spin.LimitNs();
  }
  EXPECT_EQ(spin.LimitNs(), ZtWaitSpin::kMaxNs);
}

TEST(ZtWaitSpin, LongOrEmptySleepsTakeTheLimitBackToNothing) {
  struct Case {
    const char* what;
    uint64_t slept;
    bool readable;
  };
  const Case cases[] = {
      {"a datagram after a long sleep", ZtWaitSpin::kMaxNs + 1, true},
      {"the 62 ms wait running out", 62'000'000, false},
  };
  for (const Case& c : cases) {
    ZtWaitSpin spin = SlowToWake();
    for (int i = 0; i < 10; ++i) spin.AfterSleep(1'000, true);
    ASSERT_EQ(spin.LimitNs(), ZtWaitSpin::kMaxNs);
    int steps = 0;
    while (spin.LimitNs() > 0 && steps < 32) {
      const uint32_t before = spin.LimitNs();
      spin.AfterSleep(c.slept, c.readable);
      EXPECT_LT(spin.LimitNs(), before) << c.what;
      ++steps;
    }
    EXPECT_EQ(spin.LimitNs(), 0u) << c.what;
    EXPECT_LE(steps, 6) << c.what << ": an idle thread kept polling for " << steps << " waits";
  }
}

TEST(ZtWaitSpin, SleepBetweenTheLimitAndTheMaximumHoldsIt) {
  ZtWaitSpin spin = SlowToWake();
  for (int i = 0; i < 10; ++i) spin.AfterSleep(1'000, true);
  // Polling for the whole maximum would not have caught a datagram that
  // came this late, yet the wait was short: the limit stays.
  spin.AfterSleep(ZtWaitSpin::kMaxNs / 2, true);
  EXPECT_EQ(spin.LimitNs(), ZtWaitSpin::kMaxNs);
  // A wait that ended short without a datagram (an interrupted wait) says
  // nothing about the next one.
  spin.AfterSleep(1'000, false);
  EXPECT_EQ(spin.LimitNs(), ZtWaitSpin::kMaxNs);
}

// Sleeps judged by when their datagram came: the kernel's arrival time,
// measured from the sleep's start, not the moment the thread woke.
TEST(ZtWaitSpin, SleepsAreJudgedByTheirDatagramsArrival) {
  constexpr uint64_t kFrom = 1'000'000'000;
  struct Case {
    const char* what;
    uint64_t cameAfter;  // from the sleep's start; UINT64_MAX: no arrival time
    uint64_t wokeAfter;
    bool grows;
  };
  const Case cases[] = {
      // A wake-up slower than the longest poll: the sleep lasted 170 us in
      // all, yet polling would have caught its datagram.
      {"a datagram 20 us into the sleep, woken 150 us later", 20'000, 170'000, true},
      {"a datagram that came as the thread went to sleep", 0, 150'000, true},
      {"a datagram 150 us into the sleep", 150'000, 160'000, false},
      {"no arrival time, a short sleep in all", UINT64_MAX, 10'000, true},
      {"no arrival time, a long sleep in all", UINT64_MAX, 170'000, false},
  };
  for (const Case& c : cases) {
    ZtWaitSpin spin = SlowToWake();
    for (int i = 0; i < 12; ++i) {
      spin.SleepEnded(kFrom, kFrom + c.wokeAfter, true);
      spin.ArrivalAfterSleep(c.cameAfter == UINT64_MAX ? 0 : kFrom + c.cameAfter);
    }
    EXPECT_EQ(spin.LimitNs(), c.grows ? ZtWaitSpin::kMaxNs : 0u) << c.what;
  }
  // A fresh waiter measures its wake-ups from arrival to waking (150 us
  // here) and starts polling.
  ZtWaitSpin spin;
  for (int i = 0; i < 60; ++i) {
    spin.SleepEnded(kFrom, kFrom + 170'000, true);
    spin.ArrivalAfterSleep(kFrom + 20'000);
  }
  EXPECT_NEAR(spin.WakeNs(), 150'000, 2'000);
  EXPECT_GE(spin.LimitNs(), ZtWaitSpin::kMaxNs / 2);
  // A sleep that ran out without a datagram waits for no arrival.
  spin.SleepEnded(kFrom, kFrom + 62'000'000, false);
  const uint32_t limit = spin.LimitNs();
  spin.ArrivalAfterSleep(kFrom + 20'000);
  EXPECT_EQ(spin.LimitNs(), limit);
}

TEST(ZtWaitSpin, PollsOnlyWhileWakeUpsAreSlow) {
  ZtWaitSpin spin;
  for (int i = 0; i < 10; ++i) spin.AfterSleep(1'000, true);
  EXPECT_EQ(spin.LimitNs(), 0u) << "no wake-up measured yet: polling would only burn time";
  for (int i = 0; i < 40; ++i) spin.NoteWakeUp(3'000);
  EXPECT_EQ(spin.LimitNs(), 0u) << "quick wake-ups";
  for (int i = 0; i < 80; ++i) spin.NoteWakeUp(150'000);
  for (int i = 0; i < 10; ++i) spin.AfterSleep(1'000, true);
  EXPECT_EQ(spin.LimitNs(), ZtWaitSpin::kMaxNs) << "slow wake-ups, short waits";
  // One quick wake-up among slow ones does not stop the polling; a run of
  // them does.
  spin.NoteWakeUp(2'000);
  EXPECT_EQ(spin.LimitNs(), ZtWaitSpin::kMaxNs);
  for (int i = 0; i < 40; ++i) spin.NoteWakeUp(3'000);
  EXPECT_EQ(spin.LimitNs(), 0u);
  // A wake-up held up for seconds (a stopped process) counts as a slow one,
  // not as an overflow.
  spin.NoteWakeUp(UINT64_MAX);
  EXPECT_GE(spin.WakeNs(), ZtWaitSpin::kSlowWakeNs);
}

// Polling longer than a wake-up costs burns more than the sleep it saves: the
// limit stays within the wake-up's time, and a datagram that came later than
// that into a sleep takes the limit down, though the longest poll would
// have caught it.
TEST(ZtWaitSpin, PollsNoLongerThanAWakeUpCosts) {
  ZtWaitSpin spin = SlowToWake(40'000);
  for (int i = 0; i < 20; ++i) spin.AfterSleep(1'000, true);
  EXPECT_GT(spin.LimitNs(), 0u) << "short waits, slow wake-ups";
  EXPECT_LE(spin.LimitNs(), spin.WakeNs());
  EXPECT_GE(spin.LimitNs(), spin.WakeNs() / 2);
  for (int i = 0; i < 6; ++i) spin.AfterSleep(60'000, true);
  EXPECT_EQ(spin.LimitNs(), 0u) << "waits longer than a wake-up kept the thread polling";
  // Wake-ups that grow slower let the limit follow, up to its maximum.
  for (int i = 0; i < 80; ++i) spin.NoteWakeUp(400'000);
  for (int i = 0; i < 20; ++i) spin.AfterSleep(1'000, true);
  EXPECT_EQ(spin.LimitNs(), ZtWaitSpin::kMaxNs);
}

}  // namespace
