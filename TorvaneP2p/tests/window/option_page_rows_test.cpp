// The option pages without a display: numbers typed into their edits, the
// peer page's rows and its add, delete and clear commands, the language
// files offered and the save folder text.
#include "TorvaneP2p/dialogs/option_page_rows.h"

#include <filesystem>
#include <fstream>
#include <limits>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(OptionPageRows, EditNumbersAreWholeNumbersWithinTheirRange) {
  constexpr int64_t kI32Low = std::numeric_limits<int32_t>::min();
  constexpr int64_t kI32High = std::numeric_limits<int32_t>::max();
  const struct {
    const char* text;
    int64_t low;
    int64_t high;
    std::optional<int64_t> value;
  } cases[] = {
      {"42", kI32Low, kI32High, 42},       {" -7 ", kI32Low, kI32High, -7},   {"+5", kI32Low, kI32High, 5},
      {"2147483647", kI32Low, kI32High, kI32High}, {"2147483648", kI32Low, kI32High, std::nullopt},
      {"12ab", kI32Low, kI32High, std::nullopt},   {"", kI32Low, kI32High, std::nullopt},
      {"abc", kI32Low, kI32High, std::nullopt},    {"1 2", kI32Low, kI32High, std::nullopt},
      {"-1", 0, 4294967295, std::nullopt},         {"4294967295", 0, 4294967295, 4294967295},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadEditNumber(c.text, c.low, c.high), c.value) << "\"" << c.text << "\"";
}

TEST(OptionPageRows, ListRowsShowAddressRangeAndNetwork) {
  BroadRangeEntry small{0xC0A80100, 0, 0, 4, 0};
  BroadRangeEntry large{0xC0A80100, 0, 1, 4, 1};
  // 2001:db8::1, the first eight bytes little-endian in word 1.
  BroadRangeEntry v6{0xB80D0120, 0x100000000000000, 0, 6, 0};
  EXPECT_EQ(BroadRangeRow(0, small), (std::vector<std::string>{"0", "192.168.1.*", "255", "IPV4 [Public]"}));
  EXPECT_EQ(BroadRangeRow(1, large), (std::vector<std::string>{"1", "192.168.1.*", "65280", "IPV4 [Private]"}));
  EXPECT_EQ(BroadRangeRow(2, v6)[1], "2001:db8:0:0:0:0:0:1");
  // Every non-zero flag is a private-network peer to the core, so the row
  // says so (10 included).
  EXPECT_EQ(StaticPeerRow(3, {"10.0.0.5", 4464, 4, 10}),
            (std::vector<std::string>{"3", "10.0.0.5", "4464", "IPV4 [Private]"}));
  EXPECT_EQ(StaticPeerRow(0, {"node.test", 80, 6, 0})[3], "IPV6 [Public]");
}

TEST(OptionPageRows, TypedStaticPeersTakeTheirPortOrTheDefault) {
  const struct {
    std::string host;
    const char* port;
    bool added;
    uint16_t stored;
  } cases[] = {
      {" 10.0.0.9 ", "80", true, 80},   {"10.0.0.9", "65534", true, 65534}, {"10.0.0.9", "65535", true, 65108},
      {"10.0.0.9", "", true, 65108},    {"10.0.0.9", "0", true, 65108},     {"10.0.0.9", "x", true, 65108},
      {"   ", "80", false, 0},          {"two words", "80", false, 0},
      {std::string(kMaxTypedHostBytes + 1, 'a'), "80", false, 0},
  };
  for (const auto& c : cases) {
    PeerPageValues page;
    EXPECT_EQ(AddStaticPeerFromInput(page, c.host, c.port, false, true), c.added) << c.host << "|" << c.port;
    EXPECT_EQ(page.lists_changed, c.added);
    if (!c.added) continue;
    ASSERT_EQ(page.static_peers.size(), 1u);
    EXPECT_EQ(page.static_peers[0].host, "10.0.0.9");
    EXPECT_EQ(page.static_peers[0].port, c.stored) << c.port;
    EXPECT_EQ(page.static_peers[0].private_flag, 1);
  }
}

TEST(OptionPageRows, TypedRangesTakeTheFamilyTheBoxAsksFor) {
  Ipv6Address v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  auto resolver = [&](int found) {
    return [&v6, found](const char*, uint32_t* ipv4, Ipv6Address* ipv6) {
      *ipv4 = 0xC0A80107;
      *ipv6 = v6;
      return found;
    };
  };
  const struct {
    int found;
    bool ipv6_box;
    const char* size;
    bool added;
    uint8_t family;
    uint16_t range_flag;
  } cases[] = {
      {kResolvedIpv4, false, "255", true, 4, 0},   {kResolvedIpv4, true, "255", false, 0, 0},
      {kResolvedIpv6, false, "255", false, 0, 0},  {kResolvedIpv6, true, "65280", true, 6, 1},
      {kResolvedBoth, false, "256", true, 4, 1},   {kResolvedBoth, true, "", true, 6, 0},
      {kResolvedBoth, false, "65531", true, 4, 0}, {kResolveFailed, false, "255", false, 0, 0},
  };
  for (const auto& c : cases) {
    PeerPageValues page;
    EXPECT_EQ(AddBroadRangeFromInput(page, "range.test", c.size, c.ipv6_box, false, resolver(c.found)), c.added)
        << c.found << " " << c.ipv6_box;
    EXPECT_EQ(page.lists_changed, c.added);
    if (!c.added) continue;
    const BroadRangeEntry& e = page.broad_ranges.at(0);
    EXPECT_EQ(e.family, c.family);
    EXPECT_EQ(e.range_flag, c.range_flag) << c.size;
    if (c.family == 4) {
      EXPECT_EQ(e.word1, 0xC0A80107u);
    } else {
      EXPECT_EQ(e.word1, 0xB80D0120u);
      EXPECT_EQ(e.word2, 0x100000000000000u);
    }
  }
}

TEST(OptionPageRows, DeleteRemovesExactlyTheSelectedRowsAndClearMarksChanged) {
  PeerPageValues page;
  for (int i = 0; i < 7; ++i) page.static_peers.push_back({"h" + std::to_string(i), 1, 4, 0});
  EXPECT_FALSE(DeleteStaticPeers(page, {}));
  EXPECT_FALSE(DeleteStaticPeers(page, {9}));
  EXPECT_FALSE(page.lists_changed);
  EXPECT_TRUE(DeleteStaticPeers(page, {5, 2}));
  std::vector<std::string> hosts;
  for (const auto& p : page.static_peers) hosts.push_back(p.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"h0", "h1", "h3", "h4", "h6"}));
  EXPECT_TRUE(page.lists_changed);

  PeerPageValues empty;
  ClearBroadRanges(empty);
  EXPECT_TRUE(empty.lists_changed) << "a clear counts even on an empty list";
}

TEST(OptionPageRows, LanguageFilesAreTheLangIniFilesSorted) {
  const fs::path program = fs::temp_directory_path() / ("torvane_lang_list_" + std::to_string(getpid()));
  fs::remove_all(program);
  fs::create_directories(program / "lang8" / "Lang_Old.ini");
  for (const char* name : {"Lang_English.ini", "lang_french.INI", "English.ini", "Lang_notes.txt", "hobby.ini"})
    std::ofstream(program / "lang8" / name) << "[x]\n";
  EXPECT_EQ(ListLanguageFiles(program.string() + "/"),
            (std::vector<std::string>{"Lang_English.ini", "lang_french.INI"}));
  EXPECT_TRUE(ListLanguageFiles((program / "missing").string() + "/").empty());
  fs::remove_all(program);
}

TEST(OptionPageRows, SaveFolderEndsInOneSeparator) {
  EXPECT_EQ(SaveFolderText("/"), "/");
  EXPECT_EQ(SaveFolderText("/data"), "/data/");
  EXPECT_EQ(SaveFolderText("/data/"), "/data/");
  EXPECT_EQ(SaveFolderText("//data//x"), "/data/x/");
}

}  // namespace
