#include "TorvaneCore/core_peer_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_discovery.h"
#include "TorvaneCore/tests/peer_line_writer.h"
#include "base/KX_Lock.h"
#include "platform/clock.h"

namespace {

std::vector<CorePeerEntry> EmptyTable(size_t size) {
  std::vector<CorePeerEntry> table(size);
  for (CorePeerEntry& entry : table) entry.port_channel_index = -1;
  return table;
}

int Decode(const std::string& line, std::string* plain = nullptr) {
  std::vector<uint8_t> out(kPeerLineMaxData);
  const int n = DecodePeerLine(line.data(), line.size(), out.data());
  if (plain && n > 0) plain->assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  return n;
}

TEST(PeerLine, ScrambledLineRoundTripsThroughTheWriter) {
  const std::string text = "10.0.0.5:65108:0:1";
  const std::string line = EncodePeerLine(text, 0x0123456789ABCDEFULL);
  ASSERT_EQ(line.size(), kPeerLineHeadLength + 2 * text.size());
  std::string plain;
  EXPECT_EQ(Decode(line, &plain), static_cast<int>(text.size()));
  EXPECT_EQ(plain, text);
  // Lower-case digits read the same.
  std::string lower = line;
  for (size_t i = 2; i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
  EXPECT_EQ(Decode(lower, &plain), static_cast<int>(text.size()));
  EXPECT_EQ(plain, text);
}

TEST(PeerLine, MalformedLinesAreRefused) {
  const std::string good = EncodePeerLine("host.example:1:0:0", 42);
  std::string bad_check = good;
  bad_check[2] = bad_check[2] == '0' ? '1' : '0';
  std::string bad_data = good;
  bad_data.back() = bad_data.back() == '0' ? '1' : '0';
  struct Case {
    std::string line;
    int result;
    const char* why;
  } cases[] = {
      {good.substr(0, good.size() - 2), 0, "two digits short"},
      {good + "00", 0, "two digits too many"},
      {good.substr(0, 25), 0, "shorter than the head"},
      {"Y1" + good.substr(2), 0, "wrong prefix"},
      {good.substr(0, 10) + "G" + good.substr(11), 0, "non-hex digit in the key"},
      {good.substr(0, 30) + "Z" + good.substr(31), 0, "non-hex data digit"},
      {bad_check, -2, "check word does not match"},
      {bad_data, -2, "data byte changed"},
      {std::string(kPeerLineMaxLength + 1, '0'), -1, "longer than the limit"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.line), c.result) << c.why;
  EXPECT_EQ(DecodePeerLine(nullptr, 5, nullptr), 0);
}

TEST(PeerLine, FieldsSplitAtTheFirstThreeSeparators) {
  struct Case {
    const char* text;
    char separator;
    bool ok;
    const char* host;
    uint16_t port;
    uint32_t flag;
  } cases[] = {
      {"10.0.0.5 65108 0 1", ' ', true, "10.0.0.5", 65108, 1},
      {"10.0.0.5 65108 0", ' ', false, "", 0, 0},          // no flag field
      {"10.0.0.5  65108 0 1", ' ', false, "", 0, 0},       // empty port field
      {"10.0.0.5 65108 0 x", ' ', false, "", 0, 0},        // flag not a number
      {"a.b:80:7:0", ':', true, "a.b", 80, 0},
      {"a.b:80:7:3 trailing", ':', true, "a.b", 80, 3},  // flag read as a number
      {":80:7:0", ':', false, "", 0, 0},
  };
  for (const Case& c : cases) {
    PeerLineFields fields;
    ASSERT_EQ(SplitPeerLine(c.text, c.separator, fields), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(fields.host, c.host) << c.text;
    EXPECT_EQ(fields.port, c.port) << c.text;
    EXPECT_EQ(fields.flag, c.flag) << c.text;
  }
}

TEST(BroadcastListLine, ReadsRangesAndSkipsBadLines) {
  BroadcastLine line;
  ASSERT_TRUE(ParseBroadcastLine("4:C0A80001:0:0", line));
  EXPECT_FALSE(line.ipv6);
  EXPECT_EQ(LoadLe32(line.start_address), 0xC0A80001u) << "an IPv4 start is the host-order number";
  EXPECT_EQ(line.address_count, 254);
  EXPECT_EQ(line.flag, 0);

  ASSERT_TRUE(ParseBroadcastLine("6:C0FE:100000000000000:1:1", line));
  EXPECT_TRUE(line.ipv6);
  EXPECT_EQ(line.address_count, 64770);
  EXPECT_EQ(line.flag, 1);
  EXPECT_EQ(line.start_address[0], 0xFE) << "halves are little-endian groups of the network-order bytes";
  EXPECT_EQ(line.start_address[1], 0xC0);
  EXPECT_EQ(line.start_address[15], 0x01);

  for (const char* bad : {"", "; comment", "4:C0A80001:0:2", "5:C0A80001:0:0", "4:0:0:0", "4:C0A80001:0"})
    EXPECT_FALSE(ParseBroadcastLine(bad, line)) << bad;
}

TEST(ProbeRange, StepsSkipTheLastOctetAndCarry) {
  EXPECT_EQ(NextProbeIpv4(0xC0A80001), 0xC0A80002u);
  EXPECT_EQ(NextProbeIpv4(0xC0A800FE), 0xC0A80100u) << "after .254 the next third octet starts at .0";
  EXPECT_EQ(NextProbeIpv4(0x0A01FFFE), 0x0A020000u) << "the third octet carries into the second";
  EXPECT_EQ(NextProbeIpv4(0x0AFFFFFE), 0x0A000000u) << "the second octet wraps without carry";
  uint32_t address = 0xC0A80001;
  for (int i = 1; i < 254; ++i) address = NextProbeIpv4(address);
  EXPECT_EQ(address, 0xC0A800FEu) << "a 254-address range ends at .254";

  uint8_t v6[16] = {0xfe, 0xc0};
  v6[14] = 0xFF;
  v6[15] = 0xFE;
  NextProbeIpv6(v6);
  EXPECT_EQ(v6[13], 1);
  EXPECT_EQ(v6[14] | v6[15], 0);
  v6[12] = v6[13] = 0xFF;
  v6[14] = 0xFF;
  v6[15] = 0xFE;
  NextProbeIpv6(v6);
  EXPECT_EQ(v6[12] | v6[13] | v6[14] | v6[15], 0) << "both groups restart when the upper one passes 0xFFFF";
}

TEST(PeerAddressFilter, AdmitsByAcceptPeerType) {
  struct Case {
    bool ipv6;
    std::vector<uint8_t> bytes;  // IPv4: host-order number, little-endian
    bool local_ok;
    bool public_ok;
  } cases[] = {
      {false, {3, 2, 1, 10}, true, false},           // 10.1.2.3
      {false, {1, 1, 168, 192}, true, false},        // 192.168.1.1
      {false, {8, 8, 8, 8}, false, true},            // 8.8.8.8
      {false, {1, 0, 0, 127}, false, false},         // loopback
      {true, {0xfe, 0x80}, true, false},             // fe80::
      {true, {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, true, false},
      {true, {0x20, 0x01, 0x0d, 0xb8}, false, true},
      {true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false, false},  // ::1
  };
  for (const Case& c : cases) {
    uint8_t address[16] = {};
    std::memcpy(address, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(AcceptsPeerAddress(c.ipv6, address, true), c.local_ok) << "case with first byte " << int(address[0]);
    EXPECT_EQ(AcceptsPeerAddress(c.ipv6, address, false), c.public_ok) << "case with first byte " << int(address[0]);
  }
}

TEST(PeerTable, AddRefreshesAnExistingEntryAndFailsWhenFull) {
  std::vector<CorePeerEntry> table = EmptyTable(2);
  KX_Lock lock;
  EXPECT_EQ(AddPeerIpv4WithPunch(table.data(), &lock, 2, 0x0A010203, 65108, nullptr), 0);
  EXPECT_TRUE(table[0].used);
  EXPECT_EQ(table[0].port_channel_index, -1);
  table[0].tries = 3;
  EXPECT_EQ(AddPeerIpv4WithPunch(table.data(), &lock, 2, 0x0A010203, 65108, nullptr), 0);
  EXPECT_EQ(table[0].tries, 1) << "a refresh caps the tries at 1";
  EXPECT_EQ(AddPeerIpv4WithPunch(table.data(), nullptr, 2, 0x0A010203, 65109, nullptr), 1)
      << "another port is another peer";
  EXPECT_EQ(AddPeerIpv4WithPunch(table.data(), &lock, 2, 0x0A010204, 65108, nullptr), -1);
  uint8_t v6[16] = {0xfe, 0xc0};
  EXPECT_EQ(AddPeerIpv6WithPunch(table.data(), &lock, 2, v6, 65108, nullptr), -1);
  table[1].used = 0;
  EXPECT_EQ(AddPeerIpv6WithPunch(table.data(), &lock, 2, v6, 65108, nullptr), 1);
  EXPECT_TRUE(table[1].ipv6);
  EXPECT_EQ(table[1].tries, 0) << "a reused entry starts afresh";
}

class PickPeerSchedule : public ::testing::Test {
 protected:
  void TearDown() override { TestClock::Reset(); }
  static void AdvanceSeconds(int64_t s) { TestClock::Advance(s * 1000); }

  // The one entry of `table`, tried whenever it is picked, is picked again
  // after each pause in turn and not a second before it.
  static void ExpectPickedAfterEachPause(std::vector<CorePeerEntry>& table, const std::vector<int64_t>& pauses) {
    for (int64_t pause : pauses) {
      AdvanceSeconds(pause - 1);
      EXPECT_EQ(PickPeerToConnect(table.data(), 1, false, 4, GetTimeOfDay()), -1)
          << "picked before its pause of " << pause << " s";
      AdvanceSeconds(1);
      ASSERT_EQ(PickPeerToConnect(table.data(), 1, false, 4, GetTimeOfDay()), 0)
          << "not picked after its pause of " << pause << " s";
      if (table[0].tries < UINT8_MAX) table[0].tries++;
      table[0].last_try_time = GetTimeOfDay();
    }
  }
};

// Plays the broadcast thread: whenever the entry is picked, it is tried.
TEST_F(PickPeerSchedule, ServerEntriesAreRetriedAfterGrowingPausesAndPlainOnesOnce) {
  std::vector<CorePeerEntry> table = EmptyTable(2);
  KX_Lock lock;
  ASSERT_EQ(AddPeerIpv4WithPunch(table.data(), &lock, 2, 0x0A000001, 65108, nullptr), 0);
  ASSERT_EQ(AddPeerIpv4WithPunch(table.data(), &lock, 2, 0x0A000002, 65108, nullptr), 1);
  table[1].server = 1;
  auto try_entry = [&](int32_t i) {
    table[i].tries++;
    table[i].last_try_time = GetTimeOfDay();
  };
  ASSERT_EQ(PickPeerToConnect(table.data(), 2, false, 4, GetTimeOfDay()), 0);
  try_entry(0);
  ASSERT_EQ(PickPeerToConnect(table.data(), 2, false, 4, GetTimeOfDay()), 1);
  try_entry(1);
  EXPECT_EQ(PickPeerToConnect(table.data(), 2, false, 4, GetTimeOfDay()), -1);

  const int64_t pauses[] = {660, 960, 1260};
  for (int64_t pause : pauses) {
    AdvanceSeconds(pause - 1);
    EXPECT_EQ(PickPeerToConnect(table.data(), 2, false, 4, GetTimeOfDay()), -1) << "picked before its pause of " << pause << " s";
    AdvanceSeconds(1);
    EXPECT_EQ(PickPeerToConnect(table.data(), 2, false, 4, GetTimeOfDay()), 1) << "not picked after its pause of " << pause << " s";
    try_entry(1);
  }
  AdvanceSeconds(100000);
  EXPECT_EQ(PickPeerToConnect(table.data(), 2, false, 4, GetTimeOfDay()), -1) << "picked after its 4th try, or a plain entry again";
}

TEST_F(PickPeerSchedule, AGivenEntryIsRetriedAfterTheServerPausesThenAtTheLongestForEver) {
  std::vector<CorePeerEntry> table = EmptyTable(1);
  KX_Lock lock;
  ASSERT_EQ(AddPeerIpv4WithPunch(table.data(), &lock, 1, 0x0A000001, 65108, nullptr), 0);
  table[0].given = 1;  // neither the server flag nor a refusal
  ASSERT_EQ(PickPeerToConnect(table.data(), 1, false, 4, GetTimeOfDay()), 0);
  table[0].tries++;
  table[0].last_try_time = GetTimeOfDay();
  std::vector<int64_t> pauses = {660, 960};
  // Long past the count of a byte: the tries never run out.
  pauses.resize(300, kCoreGivenLongestPause);
  ExpectPickedAfterEachPause(table, pauses);
}

TEST_F(PickPeerSchedule, ARefusedMembersEntryIsRetriedAfterDoublingPausesThenAtTheLongestForEver) {
  std::vector<CorePeerEntry> table = EmptyTable(1);
  KX_Lock lock;
  ASSERT_EQ(AddPeerIpv4WithPunch(table.data(), &lock, 1, 0x0A000001, 65108, nullptr), 0);
  ASSERT_EQ(PickPeerToConnect(table.data(), 1, false, 4, GetTimeOfDay()), 0);
  table[0].tries++;
  table[0].last_try_time = GetTimeOfDay();
  table[0].refused = 1;
  std::vector<int64_t> pauses = {15, 30, 60, 120, 240};
  // Long past the count of a byte: the tries never run out.
  pauses.resize(300, kCoreRefusedLongestPause);
  ExpectPickedAfterEachPause(table, pauses);
}

TEST_F(PickPeerSchedule, FiltersByFamilyServersOnlyAndPortSlot) {
  std::vector<CorePeerEntry> table = EmptyTable(3);
  uint8_t v6[16] = {0xfe, 0xc0};
  AddPeerIpv6WithPunch(table.data(), nullptr, 3, v6, 65108, nullptr);
  AddPeerIpv4WithPunch(table.data(), nullptr, 3, 0x0A000001, 65108, nullptr);
  AddPeerIpv4WithPunch(table.data(), nullptr, 3, 0x0A000002, 65108, nullptr);
  table[1].server = 1;  // type 0
  table[2].server = 1;
  table[2].type = 3;
  EXPECT_EQ(PickPeerToConnect(table.data(), 3, false, 4, GetTimeOfDay()), 1) << "NetProtocol 4 picked an IPv6 entry";
  EXPECT_EQ(PickPeerToConnect(table.data(), 3, false, 6, GetTimeOfDay()), 0);
  EXPECT_EQ(PickPeerToConnect(table.data(), 3, true, 4, GetTimeOfDay()), 2) << "servers only needs the flag and a type";
  table[2].port_channel_index = 7;
  EXPECT_EQ(PickPeerToConnect(table.data(), 3, true, 4, GetTimeOfDay()), -1) << "an entry with a port slot was picked";
  // A new entry's last try is 0, long ago; one tried "in the future" waits.
  table[1].last_try_time = GetTimeOfDay() + 10;
  EXPECT_EQ(PickPeerToConnect(table.data(), 3, false, 4, GetTimeOfDay()), -1);
}

}  // namespace

namespace {

// A core with its arrays built from the default settings, not started.
class CoreListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReadCoreConfig("/nonexistent/core.ini", core_.Config());
    ASSERT_TRUE(core_.AllocChannels());
    dir_ = std::filesystem::temp_directory_path() / ("core_lists_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    core_.FreeChannels();
    std::filesystem::remove_all(dir_);
  }
  std::string Write(const std::string& text) {
    const std::string path = (dir_ / "list.txt").string();
    std::ofstream(path) << text;
    return path;
  }
  int UsedRanges() {
    int used = 0;
    for (int32_t i = 0; i < core_.Config().DirectBroadCastNum; ++i) used += core_.BroadcastList()[i].used;
    return used;
  }

  KXNcNetCore core_;
  std::filesystem::path dir_;
};

TEST_F(CoreListsTest, BroadcastRangesAreFilteredAndKeptOnce) {
  uint8_t ten[16] = {};
  StoreLe32(ten, 0x0A000001);
  uint8_t google[16] = {};
  StoreLe32(google, 0x08080800);
  core_.Config().AcceptPeerType = 0;
  EXPECT_EQ(core_.AppendBroadCastIp(ten, true, 254), -1) << "a private range on the public network";
  core_.Config().AcceptPeerType = 1;
  EXPECT_EQ(core_.AppendBroadCastIp(google, true, 254), -1) << "a public range on a local network";
  const int32_t first = core_.AppendBroadCastIp(ten, true, 254);
  ASSERT_GE(first, 0);
  EXPECT_EQ(core_.AppendBroadCastIp(ten, true, 10), first) << "the same start twice";
  EXPECT_EQ(core_.BroadcastList()[first].address_count, 254) << "a repeated range changed the entry";
  EXPECT_EQ(core_.BroadcastList()[first].port, 65108);
  uint8_t site_local[16] = {0xfe, 0xc0};
  const int32_t v6 = core_.AppendBroadCastIp(site_local, false, 254);
  EXPECT_GE(v6, 0);
  EXPECT_NE(v6, first);
}

TEST_F(CoreListsTest, BroadcastListFileLinesFollowTheSelector) {
  core_.Config().AcceptPeerType = 1;
  const std::string path = Write("; comment\n4:0A000001:0:0\n4:0A000101:0:0:1\n4:0A000201:0:2\nbad\n6:80FE:0:1:0\n");
  EXPECT_EQ(core_.LoadBroadCastList(path.c_str(), 0), 2) << "selector 0 takes unflagged lines";
  EXPECT_EQ(UsedRanges(), 2);
  EXPECT_EQ(core_.LoadBroadCastList(path.c_str(), 1), 1) << "a positive selector takes flagged lines";
  EXPECT_EQ(core_.LoadBroadCastList(path.c_str(), -1), 3) << "a negative selector takes every good line";
  EXPECT_EQ(UsedRanges(), 3);
  EXPECT_EQ(core_.LoadBroadCastList((dir_ / "missing.txt").string().c_str(), -1), 0);
  EXPECT_EQ(core_.LoadBroadCastList(std::string(1280, 'a').c_str(), -1), 0) << "an over-long path";
}

}  // namespace
