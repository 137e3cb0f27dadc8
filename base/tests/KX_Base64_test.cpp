#include "base/KX_Base64.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>

namespace {

std::string DataOf(const KX_Base64& b64) { return std::string(b64.GetData(), b64.GetDataLength()); }
std::string TextOf(const KX_Base64& b64) { return std::string(b64.GetText(), b64.GetTextLength()); }

std::string Printable(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (unsigned char c : bytes) {
    std::snprintf(hex, sizeof hex, "%02X ", c);
    out += hex;
  }
  return out;
}

std::string RandomBytes(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

TEST(Base64, EncodesStandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string(1, '\0'), "AA=="},
      {"\xFB\xFF", "+/8="},
      {"\xFF\xFE", "//4="},
  };
  KX_Base64 b64;
  for (const Case& c : cases) {
    b64.Encode(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(TextOf(b64), c.text) << "bytes " << Printable(c.bytes);
    EXPECT_EQ(b64.GetText()[b64.GetTextLength()], '\0') << "text not zero-terminated";
    EXPECT_EQ(DataOf(b64), c.bytes) << "the data buffer keeps the encoded input";
  }
  b64.EncodeText("foo");
  EXPECT_STREQ(b64.GetText(), "Zm9v");
}

TEST(Base64, ZeroAmongTheCarriedBytesIsToldFromPaddingZeros) {
  struct Case {
    const char* text;
    bool zero;
  } cases[] = {
      {"", false},       {"QQ==", false},  {"QUI=", false}, {"QUJD", false},  {"QQ", false},
      {"QUI", false},    {"QUJDRA", false}, {"Q", false},  {"AA==", true},   {"QQA=", true},
      {"AEJD", true},    {"QUJDAA", true},  {"QUJDAAA", true}, {"QQ=\n=", false},
  };
  KX_Base64 b64;
  for (const Case& c : cases) {
    b64.DecodeText(c.text);
    EXPECT_EQ(Base64CarriesZeroByte(b64), c.zero) << c.text << " decodes to " << Printable(DataOf(b64));
  }
}

TEST(Base64, DecodedLengthCountsPadPlacesAndShortGroupCharacters) {
  struct Case {
    const char* text;
    std::string data;  // exactly the data length's bytes
    const char* why;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"", ""s, "empty text"},
      {"QUJD", "ABC"s, "a whole group"},
      {"QQ==", "A\0\0"s, "two pad places count as zero bytes"},
      {"QUI=", "AB\0"s, "one pad place counts as a zero byte"},
      {"QQ", "A\0"s, "a short group of two characters adds 2"},
      {"QUI", "AB\0"s, "a short group of three characters adds 3"},
      {"Q", "@"s, "a single character adds 1"},
      {"QUJDRA==", "ABCD\0\0"s, "four bytes: two groups, the second padded twice"},
      {"QUJDRA", "ABCD\0"s, "a whole group then a short one"},
      {" Q\tQ\r\n=\x0B=\x07", "A\0\0"s, "white space is dropped"},
      {"\xD1\xD1\xBD\xBD", "A\0\0"s, "a byte with its top bit set decodes like the byte without it"},
      {"QQ=A", "A\0\0"s, "a pad in the third place counts as 0"},
      {"*AAA", "\xF8\0\0"s, "a character outside the alphabet counts as 62"},
      {"==AA", "\xFF\xF0\0"s, "a pad in the first or second place counts as 63"},
  };
  KX_Base64 b64;
  for (const Case& c : cases) {
    b64.DecodeText(c.text);
    EXPECT_EQ(DataOf(b64), c.data) << c.why << ": got " << Printable(DataOf(b64));
    EXPECT_EQ(b64.GetData()[b64.GetDataLength()], '\0') << c.why << ": data not zero-terminated";
  }
  b64.DecodeText("QQ==");
  EXPECT_STREQ(b64.GetData(), "A") << "read as a C string the padded group gives the one byte";
  EXPECT_EQ(TextOf(b64), "QQ==");
}

TEST(Base64, RoundTripsKeepTheBytesAndPadWithZeros) {
  const size_t sizes[] = {1, 2, 3, 4, 5, 100, 3071, 3072, 4095, 4096, 4097, 10000};
  KX_Base64 encoder, decoder;
  for (size_t size : sizes) {
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    encoder.Encode(bytes.data(), bytes.size());
    const std::string text = TextOf(encoder);
    ASSERT_EQ(text.size(), (size + 2) / 3 * 4) << "size " << size;

    // The same text broken into lines of 76 characters decodes alike.
    std::string broken;
    for (size_t i = 0; i < text.size(); i += 76) broken += text.substr(i, 76) + "\r\n\t ";
    for (const std::string& input : {text, broken}) {
      decoder.Decode(input.data(), input.size());
      const size_t padded = size + (3 - size % 3) % 3;
      ASSERT_EQ(decoder.GetDataLength(), padded) << "size " << size;
      EXPECT_EQ(std::memcmp(decoder.GetData(), bytes.data(), size), 0) << "size " << size << ": bytes differ";
      for (size_t i = size; i <= padded; ++i) {
        EXPECT_EQ(decoder.GetData()[i], '\0') << "size " << size << ": byte " << i << " past the data";
      }
      EXPECT_EQ(TextOf(decoder), text) << "the text buffer holds the input without white space";
    }
  }
}

TEST(Base64, BufferFilledToItsSizeStillEndsInAZero) {
  // The second input is exactly as long as the buffer the first one grew.
  KX_Base64 b64;
  b64.Encode(std::string(4095, 'a').data(), 4095);
  b64.Encode(std::string(4096, 'b').data(), 4096);
  ASSERT_EQ(b64.GetDataLength(), 4096u);
  EXPECT_EQ(b64.GetData()[4096], '\0') << "data buffer has no zero after 4096 bytes";

  b64.Decode(std::string(4095, 'Q').data(), 4095);
  b64.Decode(std::string(4096, 'Q').data(), 4096);
  ASSERT_EQ(b64.GetTextLength(), 4096u);
  EXPECT_EQ(b64.GetText()[4096], '\0') << "text buffer has no zero after 4096 bytes";
}

TEST(Base64, ShorterInputLeavesNoStaleBytesBehind) {
  KX_Base64 b64;
  b64.EncodeText(std::string(3000, 'x').c_str());
  b64.EncodeText("A");
  EXPECT_STREQ(b64.GetText(), "QQ==");
  EXPECT_STREQ(b64.GetData(), "A");
  b64.DecodeText(std::string(4000, 'Q').c_str());
  b64.DecodeText("QQ");
  ASSERT_EQ(b64.GetDataLength(), 2u);
  for (size_t i = 1; i < 3000; ++i) {
    ASSERT_EQ(b64.GetData()[i], '\0') << "stale byte " << i << " from the longer decode";
  }
}

TEST(Base64, BuffersReadAsEmptyTextsBeforeAndAfterEmptyInput) {
  KX_Base64 b64;
  ASSERT_NE(b64.GetText(), nullptr);
  ASSERT_NE(b64.GetData(), nullptr);
  EXPECT_STREQ(b64.GetText(), "");
  EXPECT_STREQ(b64.GetData(), "");
  b64.Encode("", 0);
  ASSERT_NE(b64.GetText(), nullptr);
  EXPECT_STREQ(b64.GetText(), "");
  EXPECT_EQ(b64.GetTextLength(), 0u);
}

TEST(Base64, NullTextsLeaveTheBuffersAsTheyWere) {
  KX_Base64 b64;
  b64.EncodeText("foo");
  b64.EncodeText(nullptr);
  EXPECT_EQ(TextOf(b64), "Zm9v");
  b64.DecodeText(nullptr);
  EXPECT_EQ(DataOf(b64), "foo");
}

TEST(Base64, OwnBuffersCanBeFedBackIn) {
  KX_Base64 b64;
  b64.DecodeText("QUJD");
  b64.Encode(b64.GetData(), b64.GetDataLength());
  EXPECT_EQ(TextOf(b64), "QUJD") << "encoding the object's own data lost it";
  b64.Decode(b64.GetText(), b64.GetTextLength());
  EXPECT_EQ(DataOf(b64), "ABC") << "decoding the object's own text lost it";
  b64.SetText(" Q U ", 5);
  b64.SetText(b64.GetText(), b64.GetTextLength());
  EXPECT_EQ(TextOf(b64), "QU");
}

TEST(Base64, GroupsSplitAndJoinSixBitValues) {
  KX_Base64 b64;
  const uint8_t bytes[3] = {0x4D, 0x61, 0x6E};
  uint8_t values[4];
  b64.SplitGroup(values, bytes);
  EXPECT_EQ(values[0], 19);
  EXPECT_EQ(values[1], 22);
  EXPECT_EQ(values[2], 5);
  EXPECT_EQ(values[3], 46);
  const uint8_t wide_values[4] = {19 + 64, 22 + 128, 5 + 192, 46 + 64};
  uint8_t joined[3];
  b64.JoinGroup(joined, wide_values);
  EXPECT_EQ(std::memcmp(joined, bytes, 3), 0) << "values must be taken modulo 64";
  // A short group carries zeros for its missing bytes.
  char out[4];
  const uint8_t one[3] = {0x4D, 0, 0}, two[3] = {0x4D, 0x61, 0};
  b64.EncodeGroup(one, 1, out);
  EXPECT_EQ(std::string(out, 4), "TQ==");
  b64.EncodeGroup(two, 2, out);
  EXPECT_EQ(std::string(out, 4), "TWE=");
}

}  // namespace
