#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Ztp2p/ZtRequesterHalf.h"
#include "Ztp2p/ZtSessionCommands.h"

namespace {

using namespace ztp2p;

TEST(ZtSessionCommands, VerbsAreFoundByTheirFirstFourLettersInAnyCase) {
  struct Case {
    const char* text;
    int verb;
  } cases[] = {
      {"read 1 0 80000", kZtVerbRead}, {"READ 1 0 80000", kZtVerbRead}, {"readX1 0 0", kZtVerbRead},
      {"writ 0", kZtVerbWrit},         {"hash 2 0", kZtVerbHash},       {"swip 0|", kZtVerbSwip},
      {"CkBk 0 0", kZtVerbCkbk},       {"goob 40 0", kZtVerbGoob},      {"noop 0", kZtVerbNoop},
      {"hoop", kZtVerbHoop},           {"quit 0", kZtVerbQuit},         {"stor 0", kZtVerbUnknown},
      {"rea", kZtVerbUnknown},         {"", kZtVerbUnknown},            {"r\xc3\xa9" "ad", kZtVerbUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseZtSessionVerb(nullptr, c.text), c.verb) << "text \"" << c.text << "\"";
  EXPECT_EQ(ParseZtSessionVerb(nullptr, nullptr), kZtVerbUnknown);
}

TEST(ZtSessionCommands, FieldsAreReadUntilTheFirstMissingOne) {
  uint64_t v[7] = {};
  EXPECT_EQ(ScanZtFields("200 1f 0 ffffffffffffffff 1 3a98 123", "dxxxxxx", v, 7), 7);
  EXPECT_EQ(v[0], 200u);
  EXPECT_EQ(v[1], 0x1fu);
  EXPECT_EQ(v[3], ~uint64_t{0});
  EXPECT_EQ(v[5], 0x3a98u);
  // The refusals have fewer fields than a read reply.
  EXPECT_EQ(ScanZtFields("450 0", "dxxxxxx", v, 7), 2);
  EXPECT_EQ(ScanZtFields("450 0 0", "dxxxxxx", v, 7), 3);
  EXPECT_EQ(ScanZtFields("200 goodbye", "dx", v, 2), 1) << "a word is not a number";
  EXPECT_EQ(ScanZtFields("", "d", v, 1), 0);
  EXPECT_EQ(ScanZtFields("1 10000000000000000", "xx", v, 2), 1) << "a number past 64 bits was read";
  EXPECT_EQ(ScanZtFields("12 0|", "dd", v, 2), 2);
  EXPECT_EQ(v[0], 12u);
}

TEST(ZtSessionCommands, ReceivedTextEndsAtItsLengthOrItsZero) {
  const uint8_t bytes[] = {'2', '0', '0', 0, 'x'};
  EXPECT_EQ(ZtReceivedText(bytes, 5), "200");
  EXPECT_EQ(ZtReceivedText(bytes, 2), "20");
  EXPECT_EQ(ZtReceivedText(nullptr, 5), "");
}

TEST(ZtSessionCommands, WaitingRuleAllowance) {
  constexpr int64_t k100MB = 100000000, k2GB = int64_t{2} << 30;
  struct Case {
    uint32_t round;
    int64_t size;
    uint32_t blocks, gain;
    int64_t allowance;  // the first elapsed time at which the rule holds
  } cases[] = {
      {1, k100MB, 0, 0, 92},            // 35 + 4 + 50 + 3
      {3, k100MB, 2, 0, 35 + 9 + 50 + 3},
      {4, k100MB, 0, 0, 35 + 10 + 20 + 50 + 3},
      {48, k2GB, 0, 0, 35 + 10 + 240 + 50 + 30},
      {48, k2GB, 5, 0, 35 + 10 + 144 + 50 + 15},
      {10, k100MB, 0, 2, 60},           // capped for a small file with gain
      {1, k100MB, 0, 10, 9},            // 35 + 4 - 30
      {1, k100MB, 0, 30, 0},            // would not stay above 0
      {48, k2GB, 0, 1, 100},            // capped for a big file with gain
      {1, 0, 0, 0, 35 + 4 + 50},        // no file size: nothing for the size
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(ZtBlockTimeoutRule(c.allowance, c.round, 35, c.size, c.blocks, c.gain))
        << "round " << c.round << " gain " << c.gain << ": not allowed at " << c.allowance;
    if (c.allowance > 0) {
      EXPECT_FALSE(ZtBlockTimeoutRule(c.allowance - 1, c.round, 35, c.size, c.blocks, c.gain))
          << "round " << c.round << " gain " << c.gain << ": allowed before " << c.allowance;
    }
  }
}

}  // namespace
