#include "base/alog_credential.h"

#include <gtest/gtest.h>

namespace {

TEST(AlogCredential, GoldenFieldsAndLine) {
  // Pinned: the serving node decodes what the console writes with these.
  const AlogLoginLine line = AlogLoginLine::FromCredentials("$quvsaecqeulch", "90817263", 0x6553F100);
  EXPECT_EQ(line.Encode(),
            "ALOG 3 6553F100 "
            "E1D04C1AC0621262B74B2571DF998B140AFD9BCAA02B205297AEFBBF1709FD8E "
            "B1A11CDE7B24D17716C2CB1B2C098001D6287CEAB600634159EED7E9912E4425 0 0 [TRCmd]");
}

TEST(AlogCredential, FieldsDecodeBackToTheTextForTheSameTimeOnly) {
  struct Case { const char* text; uint64_t t; };
  const Case cases[] = {{"$quvsaecqeulch", 1}, {"", 0}, {"p", ~0ULL}, {"0123456789abcdef0123456789ABCDEF", 42}};
  for (const Case& c : cases) {
    const std::string field = ScrambleLoginText(c.text, c.t);
    ASSERT_EQ(field.size(), kAlogFieldDigits);
    std::string back;
    ASSERT_TRUE(DecodeAlogCredential(field, back, c.t)) << c.text;
    EXPECT_EQ(back, c.text);
    if (*c.text != 0) {
      ASSERT_TRUE(DecodeAlogCredential(field, back, c.t + 1));
      EXPECT_NE(back, c.text) << "another time value must not give the text back";
    }
  }
  std::string back;
  EXPECT_TRUE(DecodeAlogCredential(ScrambleLoginText(std::string(40, 'x'), 9), back, 9));
  EXPECT_EQ(back, std::string(32, 'x')) << "texts are cut to 32 bytes";
}

TEST(AlogCredential, MalformedFieldsAreRefused) {
  std::string back;
  std::string field = ScrambleLoginText("abc", 5);
  EXPECT_FALSE(DecodeAlogCredential(field.substr(1), back, 5));
  EXPECT_FALSE(DecodeAlogCredential(field + "0", back, 5));
  field[10] = 'g';
  EXPECT_FALSE(DecodeAlogCredential(field, back, 5));
}

TEST(AlogCredential, LineArgumentReadsAsTheNodeReadsIt) {
  const AlogLoginLine sent = AlogLoginLine::FromCredentials("$admin", "secret", 0xABCDEF);
  const std::string encoded = sent.Encode();
  AlogLoginLine read;
  ASSERT_TRUE(AlogLoginLine::Decode(std::string_view(encoded).substr(5), read));
  EXPECT_EQ(read.mode, 3);
  EXPECT_EQ(read.time, 0xABCDEFu);
  EXPECT_EQ(read.user_field, sent.user_field);
  EXPECT_EQ(read.password_field, sent.password_field);
  EXPECT_EQ(read.trailing, 0);

  const char* refused[] = {"", "3", "3 ABC", "3 ABC user", "3 ABC user pass", "x ABC u p 0", "3 zz u p 0"};
  for (const char* argument : refused) EXPECT_FALSE(AlogLoginLine::Decode(argument, read)) << argument;
  // A word longer than 64 characters is read in two pieces, as "%64s" does.
  ASSERT_TRUE(AlogLoginLine::Decode("1 2 " + std::string(70, 'a') + " 7", read));
  EXPECT_EQ(read.user_field, std::string(64, 'a'));
  EXPECT_EQ(read.password_field, "aaaaaa");
  EXPECT_EQ(read.trailing, 7);
}

}  // namespace
