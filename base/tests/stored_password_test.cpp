#include "base/stored_password.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StoredPassword, GoldenTextForFixedTicks) {
  const std::string text = ScrambleStoredPassword("90817263", 0x12345678u, 0x0BADF00Du);
  EXPECT_EQ(text, "2C50C593455E56E4C19B6C14FC6014A2F2621AA0") << "the stored form changed; files written before cannot be read";
  std::string value;
  ASSERT_TRUE(UnscrambleStoredPassword(text, value));
  EXPECT_EQ(value, "90817263");
}

TEST(StoredPassword, DifferentTicksGiveDifferentTextsWithTheSameCheckWord) {
  const std::string first = ScrambleStoredPassword("$quvsaecqeulch", 1000, 7);
  const std::string second = ScrambleStoredPassword("$quvsaecqeulch", 2345, 9);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.substr(16, 8), second.substr(16, 8));
  for (const std::string& text : {first, second}) {
    std::string value;
    ASSERT_TRUE(UnscrambleStoredPassword(text, value)) << text;
    EXPECT_EQ(value, "$quvsaecqeulch");
  }
}

TEST(StoredPassword, EmptyValueIsTheBareHeader) {
  const std::string text = ScrambleStoredPassword("", 42, 43);
  ASSERT_EQ(text.size(), 24u);
  std::string value = "x";
  EXPECT_TRUE(UnscrambleStoredPassword(text, value));
  EXPECT_EQ(value, "");
}

TEST(StoredPassword, DamagedTextsAreRejectedAndTheFillerIsNotRead) {
  const std::string good = ScrambleStoredPassword("secret-pass", 0xCAFEu, 0xBEEFu);
  std::string value;
  auto with = [&](size_t at, char c) {
    std::string text = good;
    text[at] = text[at] == c ? static_cast<char>(c + 1) : c;
    return text;
  };
  EXPECT_FALSE(UnscrambleStoredPassword(good.substr(0, 23), value)) << "23 characters";
  EXPECT_FALSE(UnscrambleStoredPassword(with(20, '0'), value)) << "changed check word";
  EXPECT_FALSE(UnscrambleStoredPassword(with(26, 'F'), value)) << "changed byte pair";
  EXPECT_FALSE(UnscrambleStoredPassword("Z" + good.substr(1), value)) << "salt field without a digit";
  EXPECT_FALSE(UnscrambleStoredPassword(good.substr(0, 24 + 2 * 5), value)) << "text cut after five bytes";
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(UnscrambleStoredPassword(lower, value)) << "lower-case digits";
  EXPECT_TRUE(UnscrambleStoredPassword(with(10, '7'), value)) << "the filler was read";
  EXPECT_EQ(value, "secret-pass");
  EXPECT_TRUE(UnscrambleStoredPassword(good + "A", value)) << "a last odd character is ignored";
  EXPECT_EQ(value, "secret-pass");
}

}  // namespace
