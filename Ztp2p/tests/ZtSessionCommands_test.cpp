#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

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

// The lines as the halves have always written them (the printf formats
// "read %x 0 %x", "200 %x 0 %I64x %x %x %I64x" and so on).
TEST(ZtSessionCommands, RecordsEncodeTheGoldenLines) {
  struct Case {
    std::string encoded;
    const char* golden;
  } cases[] = {
      {ZtReadCommand{0x1f, 0, 0x80000}.Encode(), "read 1f 0 80000"},
      {ZtHashCommand{0x51}.Encode(), "hash 51 0"},
      {ZtSwipCommand{}.Encode(), "swip 0|"},
      {ZtCkbkCommand{0x40}.Encode(), "ckbk 40 0"},
      {ZtGoobCommand{0x40}.Encode(), "goob 40 0"},
      {ZtNoopCommand{}.Encode(), "noop 0"},
      {ZtNoopCommand{true}.Encode(), "hoop 0"},
      {ZtQuitCommand{}.Encode(), "quit 0"},
      {ZtReadReply{200, 0x1f, 0, 0xfedcba9876543210, 1, 0x3a98, 0x123456789abcdef}.Encode(),
       "200 1f 0 fedcba9876543210 1 3a98 123456789abcdef"},
      {ZtReadReply{200, 0, 0, 5, 0, 0, 0}.Encode(), "200 0 0 5 0 0 0"},
      {ZtRefusalReply{}.Encode(), "450 0"},
      {ZtRefusalReply{true}.Encode(), "450 0 0"},
      {ZtCountReply{200, 0x51}.Encode(), "200 51 0"},
      {ZtSwipReply{200, 2, "|a000002 0 fa0 1|a000003 0 fa1 0|"}.Encode(), "200 2 |a000002 0 fa0 1|a000003 0 fa1 0|"},
      {ZtSwipReply{}.Encode(), "200 0 |"},
      {ZtBitmapReply{200, 0x40, ~uint64_t{0}, 0x2a}.Encode(), "200 40 ffffffffffffffff 2a"},
      {ZtBitmapReply{200, 0x50, 0x100000003, 0}.Encode(), "200 50 100000003 0"},
      {ZtQuitReply{}.Encode(), "200 goodbye"},
      {ZtUnknownReply{}.Encode(), "550 0 unknown command"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.encoded, c.golden);
}

TEST(ZtSessionCommands, ServerReadsCommandsAsItAlwaysHas) {
  struct Case {
    const char* line;
    bool decodes;
    int alternative;  // index in ZtCommand
    uint64_t first;   // index, count or base
  } cases[] = {
      {"read 1f 0 80000", true, 0, 0x1f},
      {"READ 1f 0 80000", true, 0, 0x1f},
      {"readX1 0 0", true, 0, 1},      // the fifth byte is skipped, whatever it is
      {"read 1f", false, 0, 0},        // the offset is missing
      {"read", false, 0, 0},           // nothing after the verb
      {"read -1 0", false, 0, 0},      // a hexadecimal field takes no sign
      {"hash 51 0", true, 1, 0x51},
      {"hash 51", false, 0, 0},        // the count alone is not enough
      {"swip 0|", true, 2, 0},
      {"swip", true, 2, 0},
      {"CkBk 40 0", true, 3, 0x40},
      {"ckbk zz 0", false, 0, 0},
      {"goob 40 0", true, 4, 0x40},
      {"goob 10000000000000000 0", false, 0, 0},  // past 64 bits
      {"noop 0", true, 5, 0},
      {"hoop", true, 5, 0},
      {"quit 0", true, 6, 0},
      {"writ 0", true, 7, 0},
      {"stor 0", true, 7, 0},
      {"rea", true, 7, 0},
  };
  for (const Case& c : cases) {
    const std::optional<ZtCommand> command = DecodeZtCommand(c.line);
    ASSERT_EQ(command.has_value(), c.decodes) << "\"" << c.line << "\"";
    if (!command) continue;
    EXPECT_EQ(command->index(), static_cast<size_t>(c.alternative)) << "\"" << c.line << "\"";
    uint64_t first = 0;
    if (auto* r = std::get_if<ZtReadCommand>(&*command)) first = r->index;
    if (auto* h = std::get_if<ZtHashCommand>(&*command)) first = h->blockCount;
    if (auto* k = std::get_if<ZtCkbkCommand>(&*command)) first = k->index;
    if (auto* g = std::get_if<ZtGoobCommand>(&*command)) first = g->windowBase;
    EXPECT_EQ(first, c.first) << "\"" << c.line << "\"";
  }
  const std::optional<ZtCommand> writ = DecodeZtCommand("writ 0");
  EXPECT_EQ(std::get<ZtUnknownCommand>(*writ).verb, kZtVerbWrit);
  const std::optional<ZtCommand> hoop = DecodeZtCommand("HOOP 0");
  EXPECT_TRUE(std::get<ZtNoopCommand>(*hoop).hoop);
  const std::optional<ZtCommand> read = DecodeZtCommand("read 7 0");
  EXPECT_EQ(std::get<ZtReadCommand>(*read).length, 0u) << "a read without the length reads it as 0";
}

TEST(ZtSessionCommands, RequesterReadsRepliesAsItAlwaysHas) {
  // A read reply needs all seven fields: the refusals do not pass for one.
  const std::optional<ZtReadReply> read = ZtReadReply::Decode("200 1f 0 fedcba9876543210 1 3a98 123456789abcdef");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->index, 0x1fu);
  EXPECT_EQ(read->hash, 0xfedcba9876543210u);
  EXPECT_EQ(read->mode, 1u);
  EXPECT_EQ(read->length, 0x3a98u);
  EXPECT_EQ(read->check, 0x123456789abcdefu);
  EXPECT_FALSE(ZtReadReply::Decode("450 0"));
  EXPECT_FALSE(ZtReadReply::Decode("450 0 0"));
  EXPECT_TRUE(ZtRefusalReply::Decode("450 0 0")->unreadable);
  EXPECT_FALSE(ZtRefusalReply::Decode("450 0")->unreadable);
  EXPECT_FALSE(ZtRefusalReply::Decode("200 0"));

  // A swip reply is taken with its code and a "|" anywhere.
  const std::optional<ZtSwipReply> empty = ZtSwipReply::Decode("200 0 |");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->entries, 0u);
  EXPECT_EQ(empty->list, "|");
  EXPECT_EQ(ZtSwipReply::Decode("200|")->list, "|");
  EXPECT_FALSE(ZtSwipReply::Decode("200 0")) << "a swip reply without a list was taken";
  EXPECT_FALSE(ZtSwipReply::Decode("|200 0 |")) << "a swip reply without a code was taken";

  const std::optional<ZtBitmapReply> bitmap = ZtBitmapReply::Decode("200 40 ffffffffffffffff 2a");
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->base, 0x40u);
  EXPECT_EQ(bitmap->bitmap, ~uint64_t{0});
  EXPECT_EQ(bitmap->finishedCount, 0x2au);
  EXPECT_FALSE(ZtBitmapReply::Decode("500 0"));
  EXPECT_EQ(DecodeZtReplyCode("500 0"), 500u) << "the code alone decides a fatal reply";

  // A noop reply's count is used only when it is there.
  EXPECT_EQ(ZtCountReply::Decode("200 2a 0")->count, 0x2au);
  EXPECT_FALSE(ZtCountReply::Decode("200"));
  EXPECT_EQ(DecodeZtReplyCode("200"), 200u);
  EXPECT_FALSE(DecodeZtReplyCode("goodbye"));
  EXPECT_EQ(DecodeZtReplyCode("-1"), ~uint64_t{0}) << "a negative code reads modulo 2^64, as it always has";

  EXPECT_TRUE(ZtQuitReply::Decode("200 goodbye"));
  EXPECT_FALSE(ZtQuitReply::Decode("200 0"));
  EXPECT_TRUE(ZtUnknownReply::Decode("550 0 unknown command"));
}

TEST(ZtSessionCommands, HashListTravelsAsLittleEndianWords) {
  const std::vector<uint64_t> hashes = {0x0807060504030201, 0xf0debc9a78563412};
  std::vector<uint8_t> bytes(16);
  ASSERT_TRUE(EncodeZtHashList(hashes, bytes));
  const std::vector<uint8_t> golden = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                       0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  EXPECT_EQ(bytes, golden);
  std::vector<uint64_t> back(2);
  ASSERT_TRUE(DecodeZtHashList(bytes, back));
  EXPECT_EQ(back, hashes);
  std::vector<uint64_t> three(3);
  EXPECT_FALSE(DecodeZtHashList(bytes, three)) << "a list of the wrong length was read";
  std::vector<uint8_t> short_out(15);
  EXPECT_FALSE(EncodeZtHashList(hashes, short_out));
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
