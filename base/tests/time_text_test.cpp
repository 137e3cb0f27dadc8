#include "base/time_text.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/tests/local_clock.h"

namespace {

TEST(TimeText, ClockAndDateInBothDayOrders) {
  LocalClockReset reset;
  ASSERT_TRUE(SetLocalClock(2009, 12, 31, 9, 5, 7));
  char text[kTimeTextBytes];
  EXPECT_EQ(FormatCurrentTimeText(text, sizeof(text), false, ' '), 19);
  EXPECT_STREQ(text, "09:05:07 12-31-2009");
  FormatCurrentTimeText(text, sizeof(text), true, ' ');
  EXPECT_STREQ(text, "09:05:07 31-12-2009");
  FormatCurrentTimeText(text, sizeof(text), false, '_');
  EXPECT_STREQ(text, "09:05:07_12-31-2009");
}

TEST(TimeText, GivenTimeIsWrittenPaddedOrOutOfTime) {
  const int64_t when = LocalTimeSeconds(2026, 12, 13, 14, 5, 9);
  char text[kTimeTextBytes];
  EXPECT_EQ(FormatTimeText(when, text, sizeof(text), false, ' '), 19);
  EXPECT_STREQ(text, "14:05:09 12-13-2026");
  FormatTimeText(when, text, sizeof(text), true, '_');
  EXPECT_STREQ(text, "14:05:09_13-12-2026");
  FormatTimeText(LocalTimeSeconds(2003, 2, 4, 7, 8, 6), text, sizeof(text), false, ' ');
  EXPECT_STREQ(text, "07:08:06 02-04-2003") << "single digits are padded";
  for (int64_t bad : {int64_t{-1}, INT64_MAX}) {
    FormatTimeText(bad, text, sizeof(text), false, ' ');
    EXPECT_STREQ(text, "Out of time") << bad;
  }
}

TEST(TimeText, TimeLineIsTheLibraryLineWithoutItsLineEnd) {
  LocalClockReset reset;
  ASSERT_TRUE(SetLocalClock(2009, 12, 31, 9, 5, 7));
  char line[kTimeTextBytes];
  EXPECT_EQ(FormatCurrentTimeLine(line, sizeof(line)), 24);
  EXPECT_STREQ(line, "Thu Dec 31 09:05:07 2009");
}

TEST(TimeText, CopyTimeLineKeepsTextBeforeTheFirstLineEnd) {
  char out[kTimeTextBytes];
  EXPECT_EQ(CopyTimeLine(out, sizeof(out), "Mon Mar  2 07:04:09 2009\nsecond\n"), 1);
  EXPECT_STREQ(out, "Mon Mar  2 07:04:09 2009");
  CopyTimeLine(out, sizeof(out), "no line end");
  EXPECT_STREQ(out, "no line end");
  char small[6];
  CopyTimeLine(small, sizeof(small), "longer than the buffer");
  EXPECT_STREQ(small, "longe") << "the copy ran past its buffer";
}

}  // namespace
