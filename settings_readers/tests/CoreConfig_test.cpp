#include "settings_readers/CoreConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

class CoreConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("core_config_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the lines as an INI file and reads it into a fresh block.
  std::unique_ptr<CoreConfig> Read(const std::string& lines) {
    const std::string path = (dir_ / "core.ini").string();
    std::ofstream(path) << lines;
    auto config = std::make_unique<CoreConfig>();
    EXPECT_TRUE(ReadCoreConfig(path.c_str(), *config));
    return config;
  }

  std::filesystem::path dir_;
};

void ExpectDefaults(const CoreConfig& c) {
  EXPECT_EQ(c.MaxPortChannel, 256);
  EXPECT_EQ(c.MaxPasvChannel, 512);
  EXPECT_EQ(c.MaxExtPasvChannel, 12);
  EXPECT_EQ(c.MaxPeerNum, 2560);
  EXPECT_EQ(c.DirectBroadCastNum, 255);
  EXPECT_EQ(c.MaxDownloadChannel, 0);
  EXPECT_EQ(c.MaxUploadChannel, 20);
  EXPECT_EQ(c.MaxSubDataChannel, 28);
  EXPECT_EQ(c.MaxZTChannel, 2);
  EXPECT_EQ(c.MaxMsgPacketNum, 5000);
  EXPECT_EQ(c.TorvaneDefaultPortNum, 65108);
  EXPECT_EQ(c.NetProtocol, 4u);
  EXPECT_EQ(c.AcceptPeerType, 0u);
  EXPECT_EQ(c.LoginTimeout, 40);
  EXPECT_EQ(c.NoopTimeOut, 300);
  EXPECT_EQ(c.SendTimeout, 20);
  EXPECT_EQ(c.ReceiveTimeout, 20);
  EXPECT_EQ(c.ConnectTimeout, 30);
  EXPECT_EQ(c.JfilePacketSize, 131072);
  EXPECT_EQ(c.NewSessionBroadCastNum, 0);
  EXPECT_EQ(c.WaitForSendTimeInMsec, 100u);
  EXPECT_EQ(c.MaxPeerForCheck, 50);
  EXPECT_EQ(c.RecheckBroadCastTimeGap, 5);
  EXPECT_EQ(c.RecheckPeerStateTimeGap, 10);
  EXPECT_EQ(c.ReservedServerPortChannelNum, 0);
  EXPECT_EQ(c.MyResourceType[0], 0);
  EXPECT_STREQ(c.MyUsername, "Anonymous");
  EXPECT_STREQ(c.MyPassword, "90817263");
  EXPECT_STREQ(c.MyCountry, "CN");
}

TEST_F(CoreConfigTest, MissingFileAndEmptyFileGiveTheDefaults) {
  CoreConfig missing;
  ASSERT_TRUE(ReadCoreConfig((dir_ / "absent.ini").string().c_str(), missing));
  ExpectDefaults(missing);
  ExpectDefaults(*Read(""));
}

TEST_F(CoreConfigTest, MissingPathChangesNothingAndKeyIsLeftAlone) {
  CoreConfig c;
  c.MaxPortChannel = 77;
  c.private_mode = 1;
  c.network_key = 0x1234;
  EXPECT_FALSE(ReadCoreConfig(nullptr, c));
  EXPECT_EQ(c.MaxPortChannel, 77);
  const std::string path = (dir_ / "x.ini").string();
  ASSERT_TRUE(ReadCoreConfig(path.c_str(), c));
  EXPECT_EQ(c.MaxPortChannel, 256);
  EXPECT_EQ(c.private_mode.load(), 1u) << "the reader changed the private-mode flag";
  EXPECT_EQ(c.network_key.load(), 0x1234u) << "the reader changed the network key";
}

TEST_F(CoreConfigTest, ClampsEachNumberAsItsRowSays) {
  struct Case {
    const char* section;
    const char* line;
    int32_t CoreConfig::*field;
    int32_t expected;
  } cases[] = {
      {"Torvane_p2p_network", "ConnectTimeout=500", &CoreConfig::ConnectTimeout, 40},
      {"Torvane_p2p_network", "ConnectTimeout=4", &CoreConfig::ConnectTimeout, 30},
      {"Torvane_p2p_network", "NewSessionBroadCastNum=1001", &CoreConfig::NewSessionBroadCastNum, 200},
      {"Torvane_p2p_network", "NewSessionBroadCastNum=-3", &CoreConfig::NewSessionBroadCastNum, 0},
      {"Torvane_p2p_network", "DirectBroadCastNum=20000", &CoreConfig::DirectBroadCastNum, 10000},
      {"Torvane_p2p_network", "ReceiveTimeout=9", &CoreConfig::ReceiveTimeout, 20},
      {"Torvane_p2p_network", "SendTimeout=91", &CoreConfig::SendTimeout, 90},
      {"Torvane_p2p_program", "RecheckPeerStateTimeGap=61", &CoreConfig::RecheckPeerStateTimeGap, 36},
      {"Torvane_p2p_program", "RecheckBroadCastTimeGap=1", &CoreConfig::RecheckBroadCastTimeGap, 5},
      {"Torvane_p2p_program", "LoginTimeout=7", &CoreConfig::LoginTimeout, 40},
      {"Torvane_p2p_program", "JfilePacketSize=8191", &CoreConfig::JfilePacketSize, 131072},
      {"Torvane_p2p_program", "MaxExtPasvChannel=2", &CoreConfig::MaxExtPasvChannel, 12},
      {"Torvane_p2p_program", "MaxExtPasvChannel=3", &CoreConfig::MaxExtPasvChannel, 3},
      {"Torvane_p2p_program", "MaxPasvChannel=127", &CoreConfig::MaxPasvChannel, 512},
      {"Torvane_p2p_program", "MaxDownloadChannel=31", &CoreConfig::MaxDownloadChannel, 30},
      {"Torvane_p2p_program", "MaxUploadChannel=0", &CoreConfig::MaxUploadChannel, 20},
      {"Torvane_p2p_program", "MaxZTChannel=20", &CoreConfig::MaxZTChannel, 20},
      {"Torvane_p2p_program", "MaxZTChannel=0", &CoreConfig::MaxZTChannel, 2},
      {"Torvane_p2p_program", "MaxPeerForCheck=501", &CoreConfig::MaxPeerForCheck, 500},
      {"Torvane_p2p_program", "NoopTimeOut=119", &CoreConfig::NoopTimeOut, 300},
      {"Torvane_p2p_program", "ReservedServerPortChannelNum=-7", &CoreConfig::ReservedServerPortChannelNum, -7},
      {"Torvane_p2p_program", "ReservedServerPortChannelNum=300", &CoreConfig::ReservedServerPortChannelNum, 256},
      {"Torvane_p2p_program", "MaxSubDataChannel=20", &CoreConfig::MaxSubDataChannel, 28},
      {"Torvane_p2p_program", "MaxSubDataChannel=21", &CoreConfig::MaxSubDataChannel, 21},
      {"Torvane_p2p_program", "MaxSubDataChannel=601", &CoreConfig::MaxSubDataChannel, 600},
      // A tab before the number is skipped by the conversion.
      {"Torvane_p2p_program", "NoopTimeOut=\t400", &CoreConfig::NoopTimeOut, 400},
      {"Torvane_p2p_program", "NoopTimeOut=  450 seconds", &CoreConfig::NoopTimeOut, 450},
      {"Torvane_p2p_program", "NoopTimeOut=abc", &CoreConfig::NoopTimeOut, 300},
  };
  for (const Case& c : cases) {
    auto config = Read(std::string("[") + c.section + "]\n" + c.line + "\n");
    EXPECT_EQ((*config).*c.field, c.expected) << c.line;
  }
}

TEST_F(CoreConfigTest, UnsignedAndCutNumbersFollowTheirRules) {
  struct Case {
    const char* line;
    uint32_t wait;
    uint16_t port;
    uint8_t resource;
    uint32_t protocol;
  } cases[] = {
      {"WaitForSendTimeInMsec=-5\nTorvaneDefaultPortNum=65536\nMyResourceType0=300\nNetProtocol=10", 2000, 65108, 44, 4},
      {"WaitForSendTimeInMsec=0\nTorvaneDefaultPortNum=70000\nMyResourceType0=255\nNetProtocol=6", 100, 4464, 255, 6},
      {"WaitForSendTimeInMsec=49\nTorvaneDefaultPortNum=5000\nMyResourceType0=-1\nNetProtocol=4", 100, 5000, 255, 4},
      {"WaitForSendTimeInMsec=2001\nTorvaneDefaultPortNum=0\nMyResourceType0=7", 2000, 65108, 7, 4},
  };
  for (const Case& c : cases) {
    auto config = Read(std::string("[Torvane_p2p_program]\n") + c.line + "\n");
    EXPECT_EQ(config->WaitForSendTimeInMsec, c.wait) << c.line;
    EXPECT_EQ(config->TorvaneDefaultPortNum, c.port) << c.line;
    EXPECT_EQ(config->MyResourceType[0], c.resource) << c.line;
    EXPECT_EQ(config->NetProtocol, c.protocol) << c.line;
  }
}

TEST_F(CoreConfigTest, ChannelCountsFollowEachOther) {
  // Many port slots pull the pasv slots up, and the peer table follows both.
  auto c = Read("[Torvane_p2p_program]\nMaxPortChannel=4000\n");
  EXPECT_EQ(c->MaxPortChannel, 4000);
  EXPECT_EQ(c->MaxPasvChannel, 2100);
  EXPECT_EQ(c->MaxExtPasvChannel, 12);
  EXPECT_EQ(c->MaxPeerNum, 13224);

  // The pool gets 1000 more slots once when it is smaller than the pasv array.
  c = Read("[Torvane_p2p_program]\nMaxPasvChannel=30000\n");
  EXPECT_EQ(c->MaxMsgPacketNum, 6000);
  c = Read("[Torvane_p2p_program]\nMaxPasvChannel=120000\nMaxMsgPacketNum=40000\n");
  EXPECT_EQ(c->MaxMsgPacketNum, 36000);

  // A peer table above the floor stays; the upper bound and the last floor.
  c = Read("[Torvane_p2p_program]\nMaxPeerNum=5000\n");
  EXPECT_EQ(c->MaxPeerNum, 5000);
  c = Read("[Torvane_p2p_program]\nMaxPasvChannel=120000\nMaxPortChannel=60000\n");
  EXPECT_EQ(c->MaxPeerNum, 200000);

  // Sub-data channels always outnumber the Jfile slots.
  c = Read("[Torvane_p2p_program]\nMaxUploadChannel=500\nMaxDownloadChannel=30\nMaxSubDataChannel=100\n");
  EXPECT_EQ(c->MaxSubDataChannel, 538);
}

TEST_F(CoreConfigTest, TextsKeepTheirBytesWithinLengthLimits) {
  auto c = Read(
      "[Torvane_p2p_progstring]\n"
      "MyUsername=abcdefghijklmnopqrstuvwxyz012345\n"  // 32 characters
      "MyPassword=  \tsecret \n"
      "MyCountry=ABC \n");
  EXPECT_STREQ(c->MyUsername, "Anonymous") << "a 32-character name was taken";
  EXPECT_STREQ(c->MyPassword, "\tsecret ") << "leading tab or trailing blank lost";
  EXPECT_STREQ(c->MyCountry, "ABC ");

  c = Read("[Torvane_p2p_progstring]\nMyUsername=abcdefghijklmnopqrstuvwxyz01234\nMyCountry=ABCDE\nMyPassword=\n");
  EXPECT_STREQ(c->MyUsername, "abcdefghijklmnopqrstuvwxyz01234");
  EXPECT_STREQ(c->MyCountry, "CN");
  EXPECT_STREQ(c->MyPassword, "90817263");
}

}  // namespace
