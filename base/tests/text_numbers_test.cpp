#include "base/text_numbers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct ScanCase {
  const char* text;
  int base;
  bool reads;
  uint64_t value;
  const char* rest;  // what is left after a read
};

// The scanf shapes the wire lines and list files rely on.
TEST(TextNumbers, ScanUnsignedReadsAsScanfDoes) {
  const ScanCase cases[] = {
      {"  42|x", 10, true, 42, "|x"},
      {"+7", 10, true, 7, ""},
      {"-1", 10, true, UINT64_MAX, ""},
      {"0x1F ", 16, true, 0x1F, " "},
      {"0xg", 16, true, 0, "xg"},  // "0" read, the "x" is not a prefix without a digit after it
      {"ffffffffffffffff", 16, true, UINT64_MAX, ""},
      {"10000000000000000", 16, false, 0, nullptr},  // past 64 bits
      {"18446744073709551615", 10, true, UINT64_MAX, ""},
      {"18446744073709551616", 10, false, 0, nullptr},
      {"99999999999999999999", 10, false, 0, nullptr},
      {"", 10, false, 0, nullptr},
      {" -", 10, false, 0, nullptr},
      {"a", 10, false, 0, nullptr},
  };
  for (const ScanCase& c : cases) {
    std::string_view text = c.text;
    const auto v = ScanUnsigned(text, c.base);
    ASSERT_EQ(v.has_value(), c.reads) << "\"" << c.text << "\" base " << c.base;
    if (!c.reads) {
      EXPECT_EQ(text, c.text) << "a failed read moved the view of \"" << c.text << "\"";
      continue;
    }
    EXPECT_EQ(*v, c.value) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(TextNumbers, SignedAndSaturatedReadsKeepTheirRanges) {
  std::string_view t = "-9223372036854775808 ";
  EXPECT_EQ(ScanSigned(t).value(), INT64_MIN);
  t = "9223372036854775808";
  EXPECT_FALSE(ScanSigned(t).has_value()) << "one past INT64_MAX must not read";
  EXPECT_EQ(ScanSaturated<int32_t>(" 2147483648"), INT32_MAX);
  EXPECT_EQ(ScanSaturated<int32_t>("-2147483649"), INT32_MIN);
  EXPECT_EQ(ScanSaturated<int32_t>("-12abc"), -12);
  EXPECT_EQ(ScanSaturated<int64_t>("x"), 0);
}

TEST(TextNumbers, WholeFieldsAndLeadingDigits) {
  uint64_t v = 0;
  EXPECT_TRUE(ParseDigits("00ff", 16, 4, &v));
  EXPECT_EQ(v, 0xFFu);
  EXPECT_FALSE(ParseDigits("00ff0", 16, 4, &v)) << "more digits than allowed";
  EXPECT_FALSE(ParseDigits("12 ", 10, 4, &v)) << "a blank is no digit";
  EXPECT_FALSE(ParseDigits("", 10, 4, &v));
  int64_t s = 0;
  EXPECT_TRUE(ParseSigned("-17", &s));
  EXPECT_EQ(s, -17);
  EXPECT_FALSE(ParseSigned("+17", &s)) << "a whole field takes only a minus";
  EXPECT_EQ(TakeDigits("123456789012", 10, 9, &v), 9u);
  EXPECT_EQ(v, 123456789u);
  EXPECT_EQ(TakeDigits("|1", 16, 16, &v), 0u);
  EXPECT_EQ(v, 0u);
}

}  // namespace
