#include "TorvaneP2p/data/deny_list.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using client_test::TempFolder;
using client_test::WriteFile;

TEST(DenyList, LinesDecodeAndDamagedLinesAreSkipped) {
  const std::string good = EncodeDenyLine("Bad-Name.example", 0x0123456789ABCDEFULL);
  std::string entry;
  ASSERT_TRUE(DecodeDenyLine(good, entry));
  EXPECT_EQ(entry, "Bad-Name.example");

  std::string flipped = good;
  flipped[30] = flipped[30] == '0' ? '1' : '0';
  std::string wrong_length = good;
  wrong_length[21] = wrong_length[21] == '0' ? '2' : '0';
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string line;
    bool good;
  } cases[] = {
      {"lower-case digits", lower, true},
      {"any second character", good.substr(0, 1) + "z" + good.substr(2), true},
      {"scrambled byte changed", flipped, false},
      {"declared length differs from the digits", wrong_length, false},
      {"kind", "2" + good.substr(1), false},
      {"odd length", good + "0", false},
      {"not hexadecimal", good.substr(0, 3) + "g" + good.substr(4), false},
      {"too short", good.substr(0, 24), false},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(DecodeDenyLine(c.line, out), c.good) << c.what;
  }
}

TEST(DenyList, LoadKeepsLongEntriesInLowerCase) {
  TempFolder dir;
  WriteFile(dir / "deny.txt", EncodeDenyLine("Bad-Name", 1) + "\r\n" + EncodeDenyLine("short", 2) + "\n" +
                                  "garbage line\n" + EncodeDenyLine("Evil.Example", 3) + "\n");
  EXPECT_EQ(LoadDenyList(dir / "deny.txt"), (std::vector<std::string>{"bad-name", "evil.example"}));
  EXPECT_TRUE(LoadDenyList(dir / "missing.txt").empty());
}

TEST(DenyList, MatchesAnyCaseInTextsOfAnyLength) {
  const std::vector<std::string> entries{"bad-name"};
  EXPECT_TRUE(IsInDenyList(entries, "nimb:BAD-NAME|28"));
  EXPECT_TRUE(IsInDenyList(entries, "http://Bad-Name.example/"));
  EXPECT_FALSE(IsInDenyList(entries, "bad-nam"));
  EXPECT_FALSE(IsInDenyList({}, "bad-name"));
  const std::string long_text = std::string(5000, 'x') + "Bad-Name";
  EXPECT_TRUE(IsInDenyList(entries, long_text)) << "a long text is checked whole";
  EXPECT_TRUE(IsInDenyList(entries, std::string(2972, 'x') + "bad-name"));
}

TEST(DenyList, ShippedFileLoads) {
  EXPECT_EQ(LoadDenyList(client_test::ShippedFolder() + "torvaneset/deny.txt"),
            (std::vector<std::string>{"denied.invalid", "blocked.example"}));
}

}  // namespace
