#include "Ztp2p/ZtChannel.h"

#include <gtest/gtest.h>

namespace {

using namespace ztp2p;

TEST(ZtChannelRules, SequenceCompareAroundTheWrap) {
  struct Case {
    uint16_t seq;
    bool single, inWindow, old;
  } cases[] = {
      {65530, false, false, true}, {1, false, false, true},    {2, false, true, false},
      {19, false, true, false},    {20, false, false, false},  {65519, false, false, false},
      {2, true, true, false},      {3, true, false, false},    {1, true, false, true},
  };
  for (const auto& c : cases) {
    bool old = !c.old;
    EXPECT_EQ(ZtSeqCompare(c.seq, 2, 18, c.single, &old), c.inWindow) << "seq " << c.seq;
    EXPECT_EQ(old, c.old) << "seq " << c.seq << " old";
  }
  EXPECT_TRUE(ZtSeqInWindow(65535, 3, 18));
  EXPECT_FALSE(ZtSeqInWindow(3, 3, 18)) << "a number is never before itself";
  EXPECT_FALSE(ZtSeqInWindow(4, 3, 18));
}

TEST(ZtChannelRules, ResendTimeoutAdaptsToSamples) {
  struct Case {
    uint32_t r, t, c, expected;
  } cases[] = {
      {100, 700, 1, 500},   {690, 700, 1, 700},    {900, 700, 1, 750},  {0, 700, 4, 1111},
      {0, 1900, 4, 2000},   {0, 700, 2, 951},      {0, 700, 3, 1031},   {0, 60, 1, 60},
      {10, 80, 0, 60},      {2000, 1900, 1, 1925}, {5000, 1500, 1, 2000}, {715, 700, 1, 700},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZtAdjustResendTimeout(c.r, c.t, c.c), c.expected)
        << "round trip " << c.r << " time-out " << c.t << " sends " << c.c;
}

TEST(ZtChannelRules, ResendDueTimes) {
  struct Case {
    uint32_t t, c;
    bool held;
    uint32_t limit;  // due only above this many ms
  } cases[] = {
      {700, 1, false, 1470}, {700, 2, false, 1470}, {700, 3, false, 2800},
      {700, 5, true, 2800},  {10, 1, false, 100},   {200, 1, true, 1970},
      {100, 4, false, 1930},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ZtIsResendDue(c.limit, c.t, c.c, c.held)) << "due too early, t " << c.t
                                                            << " count " << c.c;
    EXPECT_TRUE(ZtIsResendDue(c.limit + 1, c.t, c.c, c.held)) << "not due after the limit, t "
                                                               << c.t << " count " << c.c;
  }
}

TEST(ZtChannelRules, WindowGrowsAndShrinksWithinFiveToTwelve) {
  EXPECT_EQ(ZtAdjustWindow(150, 6, 200, 800), 7);
  EXPECT_EQ(ZtAdjustWindow(200, 11, 200, 800), 12);
  EXPECT_EQ(ZtAdjustWindow(1, 12, 200, 800), 12) << "grew past 12";
  EXPECT_EQ(ZtAdjustWindow(800, 6, 200, 800), 5);
  EXPECT_EQ(ZtAdjustWindow(2000, 5, 200, 800), 5) << "shrank below 5";
  EXPECT_EQ(ZtAdjustWindow(500, 9, 200, 800), 9);
  // The UDP-mode window of 12 set at open is left alone by growth too.
  uint16_t w = 6;
  for (int i = 0; i < 20; ++i) w = ZtAdjustWindow(100, w, 200, 800);
  EXPECT_EQ(w, 12);
}

TEST(ZtChannelRules, SlotFinders) {
  ZtPacketSlot slots[5] = {};
  auto set = [&](int i, uint8_t state, uint16_t seq, uint8_t check) {
    slots[i].state = state;
    slots[i].datagram[4] = static_cast<uint8_t>(seq);
    slots[i].datagram[5] = static_cast<uint8_t>(seq >> 8);
    slots[i].datagram[8] = check;
  };
  set(0, kZtSlotSent, 10, 1);
  set(1, kZtSlotHeld, 11, 2);
  set(2, kZtSlotSent, 12, 3);
  set(4, kZtSlotSent, 14, 5);  // slot 4 is the extra slot for n = 4
  EXPECT_EQ(ZtFindFreeSlot(slots, 4, 0), 1) << "a held slot counts as not sent";
  EXPECT_EQ(ZtFindFreeSlot(slots, 4, 2), 3);
  EXPECT_EQ(ZtFindSentSlot(slots, 4, 12), 2);
  EXPECT_EQ(ZtFindSentSlot(slots, 4, 11), kZtNoSlot);
  EXPECT_EQ(ZtFindSentSlot(slots, 4, 14), kZtNoSlot) << "the extra slot was searched";
  EXPECT_EQ(ZtFindHeldSlot(slots, 4, 11), 1);
  EXPECT_EQ(ZtFindSentSlotByCheck(slots, 4, 12, 3), 2);
  EXPECT_EQ(ZtFindSentSlotByCheck(slots, 4, 12, 4), kZtNoSlot);
  EXPECT_EQ(ZtCountSentSlots(slots, 4), 2);
}

TEST(ZtChannelLifecycle, InitOpenResetAndReadiness) {
  ZtChannel ch;
  ch.Init(3, 2, 2, 6, 3);  // index 3 XOR tick 3 would be 0
  EXPECT_EQ(ch.sessionCounter, 1) << "init left a zero session counter";
  EXPECT_EQ(ch.kind, kZtChannelPasv);
  EXPECT_EQ(ch.peer.family, 6);
  EXPECT_EQ(ch.requester.status, kZtHalfDone);
  EXPECT_EQ(ch.server.step, 1);

  ZtChannel kinds[5];
  for (uint16_t i = 0; i < 5; ++i) kinds[i].Init(i, 2, 2, 4, 1000);
  EXPECT_EQ(kinds[1].kind, kZtChannelPort);
  EXPECT_EQ(kinds[2].kind, kZtChannelPasv);
  EXPECT_EQ(kinds[4].kind, kZtChannelExt);

  ch.sessionCounter = 65535;
  ASSERT_TRUE(ch.OpenSession(18, 5000, 77));
  EXPECT_EQ(ch.sessionCounter, 0) << "a counter of 65535 wraps to 0 at open";
  EXPECT_EQ(ch.requester.packetWindow, 6);
  EXPECT_EQ(ch.server.resendTimeout, 700u);
  EXPECT_EQ(ch.server.lastProgress, 77);
  EXPECT_EQ(ch.lastHandshakeSend, 5000u);
  ASSERT_NE(ch.requester.slots, nullptr);
  EXPECT_EQ(ch.requester.slots[18].state, kZtSlotFree);

  ch.inUse = 1;
  ch.state = kZtStateEstablished;
  EXPECT_TRUE(ch.IsReady());
  ch.requester.closedMark = 1;
  EXPECT_TRUE(ch.IsReady()) << "one closed half keeps the channel ready";
  ch.server.closedMark = 100;
  EXPECT_FALSE(ch.IsReady());

  ASSERT_TRUE(ch.server.AllocateBuffer(1000));
  ch.releaseMark = 1;
  ch.Reset();
  EXPECT_EQ(ch.inUse, 0);
  EXPECT_EQ(ch.releaseMark, 0);
  EXPECT_EQ(ch.server.closedMark, 100) << "reset must keep the closed marks";
  EXPECT_EQ(ch.server.buffer, nullptr);
  EXPECT_EQ(ch.server.capacity, 0u);
  EXPECT_EQ(ch.requester.slots, nullptr);
  EXPECT_EQ(ch.sessionCounter, 0);
}

}  // namespace
