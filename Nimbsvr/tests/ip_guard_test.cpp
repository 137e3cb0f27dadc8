#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Nimbsvr/Jq_DynamicIp.h"
#include "Nimbsvr/Jq_IpWall.h"
#include "Nimbsvr/NimbIpGuard.h"
#include "base/endpoint.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;

uint32_t V4(const char* text) {
  in_addr address{};
  EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
  return ntohl(address.s_addr);
}

std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> address{};
  EXPECT_EQ(inet_pton(AF_INET6, text, address.data()), 1) << text;
  return address;
}

class WallFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("nimb_walls_" + std::to_string(getpid()));
    fs::create_directories(folder_ / "IP");
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string Write(const char* name, const std::string& text) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::trunc) << text;
    return path.string();
  }
  fs::path folder_;
};

// One line of a wall file and the range it gives ("" when invalid).
struct LineCase {
  const char* line;
  const char* low;
  const char* high;
};

TEST(WallLines, LinesOfBothFamiliesAndTheirFaults) {
  const LineCase ipv4[] = {
      {"10.0.0.1:10.0.0.9", "10.0.0.1", "10.0.0.9"},
      {"10.0.0.9 : 10.0.0.1", "10.0.0.1", "10.0.0.9"},
      {"\t192.168.1.1:\t192.168.1.1 ", "192.168.1.1", "192.168.1.1"},
      {"1.2.3.4:5.6.7.8", "1.2.3.4", "5.6.7.8"},
      {"255.255.255.255:10.0.0.1", "", ""},
      {"10.0.0.1-10.0.0.9 ", "", ""},
      {"10.0.0.1:10.0.0", "", ""},
      {"10.0.0.1|10.0.0.9", "", ""},
      {"10.0.0.x:10.0.0.9", "", ""},
  };
  for (const LineCase& c : ipv4) {
    uint32_t low = 0, high = 0;
    const bool valid = c.low[0] != '\0';
    ASSERT_EQ(ParseIpv4WallLine(c.line, &low, &high), valid) << c.line;
    EXPECT_TRUE(!valid || (low == V4(c.low) && high == V4(c.high))) << c.line;
  }
  const LineCase ipv6[] = {
      {"fec0::1|fec0::ff", "fec0::1", "fec0::ff"},
      {" fec0::ff | fec0::1", "fec0::1", "fec0::ff"},
      {"2001:db8::1|2001:db8:1::", "2001:db8::1", "2001:db8:1::"},
      {"fec0::1:fec0::ff", "", ""},
      {"fec0::1|", "", ""},
      {"::|fec0::ff", "", ""},  // a side shorter than 3 bytes
      {"fec0::g|fec0::ff", "", ""},
  };
  for (const LineCase& c : ipv6) {
    Ipv6Bound low, high;
    const bool valid = c.low[0] != '\0';
    ASSERT_EQ(ParseIpv6WallLine(c.line, &low, &high), valid) << c.line;
    EXPECT_TRUE(!valid || (low == Ipv6Bound::From(V6(c.low).data()) && high == Ipv6Bound::From(V6(c.high).data())))
        << c.line;
  }
}

TEST_F(WallFiles, ListsSkipCommentsAndBadLinesAndReplaceOnReload) {
  Jq_IpWall wall;
  const std::string black = Write("black.txt",
                                  "; comment 1.1.1.1:1.1.1.9\r\n"
                                  "10.0.0.9 : 10.0.0.1\r\n"
                                  "garbage line that is long\n"
                                  "255.255.255.255:10.0.0.1\n"
                                  "172.16.0.1:172.16.0.1");
  ASSERT_TRUE(wall.LoadBlackList(black.c_str()));
  for (const char* hit : {"10.0.0.1", "10.0.0.5", "10.0.0.9", "172.16.0.1"})
    EXPECT_TRUE(wall.IsBlackHit(V4(hit))) << hit;
  for (const char* miss : {"10.0.0.10", "1.1.1.5", "172.16.0.2"}) EXPECT_FALSE(wall.IsBlackHit(V4(miss))) << miss;
  EXPECT_TRUE(wall.IsWhitePass(V4("8.8.8.8"))) << "an empty white list must pass everything";
  ASSERT_TRUE(wall.LoadWhiteList(Write("white.txt", "192.168.0.1:192.168.0.255\n").c_str()));
  EXPECT_TRUE(wall.IsWhitePass(V4("192.168.0.7")));
  EXPECT_FALSE(wall.IsWhitePass(V4("192.168.1.7")));
  EXPECT_FALSE(wall.LoadBlackList((folder_ / "missing.txt").c_str()));
  EXPECT_FALSE(wall.IsBlackHit(V4("10.0.0.5"))) << "a missing file must leave the list empty";
}

TEST_F(WallFiles, Ipv6ListsWorkInEitherOrder) {
  Jq_IpWallV6 wall;
  ASSERT_TRUE(wall.LoadBlackList(Write("black6.txt", "fec0::ff|fec0::10\n;fec0::1|fec0::2\n").c_str()));
  EXPECT_TRUE(wall.IsBlackHit(V6("fec0::10").data()));
  EXPECT_TRUE(wall.IsBlackHit(V6("fec0::80").data()));
  EXPECT_FALSE(wall.IsBlackHit(V6("fec0::1").data()));
  EXPECT_FALSE(wall.IsBlackHit(V6("fec0:0:0:1::10").data()));
  EXPECT_TRUE(wall.IsWhitePass(V6("2001:db8::1").data()));
}

TEST_F(WallFiles, GuardAdmitsTheNodesOwnAddressWhateverTheListsSay) {
  NimbIpGuard guard;
  Write("IP/FBlackIp.txt", "10.0.0.1:10.0.0.9\n");
  Write("IP/FWhiteIpv6.txt", "fec0::1|fec0::f\n");
  guard.LoadWalls(folder_.string() + "/");
  guard.SetDynamicBlocking(true);
  const Endpoint local = Endpoint::V4(V4("10.0.0.1"), 28);
  EXPECT_FALSE(guard.Admit(Endpoint::V4(V4("10.0.0.2"), 5000), local)) << "black-listed address admitted";
  EXPECT_TRUE(guard.Admit(Endpoint::V4(V4("10.0.0.20"), 5000), local));
  for (int attempt = 0; attempt < 5; ++attempt)
    EXPECT_TRUE(guard.Admit(Endpoint::V4(V4("10.0.0.1"), 5000 + attempt), local)) << "own address refused";
  const Endpoint local6 = Endpoint::V6(V6("fec0::1").data(), 28);
  EXPECT_TRUE(guard.Admit(Endpoint::V6(V6("fec0::2").data(), 5000), local6));
  EXPECT_FALSE(guard.Admit(Endpoint::V6(V6("fec0::20").data(), 5000), local6)) << "outside the white list";
}

class DynamicBlocking : public ::testing::Test {
 protected:
  void TearDown() override { TestClock::Reset(); }
  static void Seconds(int64_t seconds) { TestClock::Advance(seconds * 1000); }
};

TEST_F(DynamicBlocking, ThirdAttemptInTwoMinutesIsRefusedForFiveMinutes) {
  Jq_DynamicIp block;
  block.SetEnabled(true);
  const uint32_t address = V4("10.1.2.3");
  EXPECT_FALSE(block.CheckAndCount(address));
  Seconds(60);
  EXPECT_FALSE(block.CheckAndCount(address));
  Seconds(59);
  EXPECT_TRUE(block.CheckAndCount(address)) << "third attempt within 120 s of the first";
  EXPECT_FALSE(block.CheckAndCount(V4("10.1.2.4"))) << "another address is counted on its own";
  Seconds(180);  // 299 s after the first attempt
  EXPECT_TRUE(block.CheckAndCount(address));
  Seconds(1);  // 300 s after it
  EXPECT_FALSE(block.CheckAndCount(address)) << "the block outlived five minutes";
  EXPECT_FALSE(block.CheckAndCount(address)) << "a new count starts with the admitting attempt";
  EXPECT_TRUE(block.CheckAndCount(address));
}

TEST_F(DynamicBlocking, AttemptsFurtherApartThanTheWindowNeverBlockAndDisabledCountsNothing) {
  Jq_DynamicIpV6 block;
  block.SetEnabled(true);
  const auto address = V6("fec0::9");
  for (int attempt = 0; attempt < 6; ++attempt) {
    EXPECT_FALSE(block.CheckAndCount(address)) << attempt;
    if (attempt % 2 == 1) Seconds(121);
  }
  block.SetEnabled(false);
  for (int attempt = 0; attempt < 5; ++attempt) EXPECT_FALSE(block.CheckAndCount(address));
}

TEST_F(DynamicBlocking, FullPoolOverwritesARecordAndPurgeDropsExpiredOnes) {
  DynamicBlockLimits limits;
  limits.pool_size = 1;  // the record to overwrite is then always the one
  Jq_DynamicIp block(limits);
  block.SetEnabled(true);
  EXPECT_FALSE(block.CheckAndCount(1));
  EXPECT_FALSE(block.CheckAndCount(2)) << "a full pool refused a new address";
  EXPECT_FALSE(block.CheckAndCount(2));
  EXPECT_TRUE(block.CheckAndCount(2)) << "the new address did not get the overwritten record";
  EXPECT_FALSE(block.CheckAndCount(1));
  EXPECT_FALSE(block.CheckAndCount(1)) << "the overwritten address kept its old count";
  EXPECT_EQ(block.RecordsInUse(), 1u);
  Seconds(121);
  block.Purge();
  EXPECT_EQ(block.RecordsInUse(), 0u) << "an expired record outlived the purge";
}

}  // namespace
