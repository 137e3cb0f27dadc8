#include "TorvaneP2p/data/client_settings.h"

#include <gtest/gtest.h>

#include "base/KX_IniRW.h"
#include "test_support.h"

namespace {

using client_test::TempFolder;
using client_test::WriteFile;
namespace fs = client_test::fs;

constexpr const char* C = kClientSection;
constexpr const char* N = kCoreNetworkSection;
constexpr const char* P = kCoreProgramSection;
constexpr const char* S = kCoreStringSection;

struct Input {
  const char* section;
  const char* key;
  std::string value;
};

// Reads a file made of `inputs` with both readers, stores both records as
// the writers do and gives the text stored for the key: every value goes
// through the reading rules and comes out under its own key.
class SettingsRoundTrip {
 public:
  std::string ValueAfterReading(const std::vector<Input>& inputs, const char* section, const char* key) {
    std::string text;
    for (const char* section : {C, N, P, S}) {
      text += std::string("[") + section + "]\r\n";
      for (const Input& in : inputs) {
        if (in.section == section) text += std::string(in.key) + "=" + in.value + "\r\n";
      }
    }
    WriteFile(dir_ / "in.ini", text);
    ClientSettings client;
    CoreSettingsRecord core;
    ReadClientSettings(client, dir_ / "in.ini", dir_.Path());
    ReadCoreSettings(core, dir_ / "in.ini");
    KX_IniRW out;
    out.Open("");  // held in memory: what the writers would put into the file
    EXPECT_TRUE(StoreClientSettings(client, out));
    EXPECT_TRUE(StoreCoreSettings(core, out));
    const char* value = out.GetString(section, key);
    return value ? value : "(missing)";
  }
  const TempFolder& Dir() const { return dir_; }

 private:
  TempFolder dir_;
};

struct KeyCase {
  const char* section;
  const char* key;
  const char* stored;  // null: the key is missing
  const char* read;
};

// Every key's default (stored null) and the edges of its clamp.
const KeyCase kKeyCases[] = {
    {C, "LocalNet_AutoBroadCast", nullptr, "3"}, {C, "LocalNet_AutoBroadCast", "11", "10"},
    {C, "LocalNet_AutoBroadCast", "-4", "-4"},
    {C, "Auth_ServicePort", nullptr, "36"}, {C, "Auth_ServicePort", "1000", "1000"},
    {C, "Auth_EnablePrivateMode", nullptr, "0"}, {C, "Auth_EnablePrivateMode", "5", "1"},
    {C, "Max_DownloadSession", nullptr, "2"}, {C, "Max_DownloadSession", "13", "12"},
    {C, "Max_UploadSession", nullptr, "3"}, {C, "Max_UploadSession", "2", "2"},
    {C, "Max_UploadSession", "50", "50"},
    {C, "Max_MaxPeerPerTask", nullptr, "360"}, {C, "Max_MaxPeerPerTask", "1200", "1200"},
    {C, "Max_MaxPeerPerTask", "1201", "1000"},
    {C, "Zt_PasvChannelNum", nullptr, "8"}, {C, "Zt_PasvChannelNum", "129", "128"},
    {C, "Zt_PortChannelNum", nullptr, "6"}, {C, "Zt_PortChannelNum", "101", "100"},
    {C, "Zt_ExtPasvChannelNum", nullptr, "2"}, {C, "Zt_ExtPasvChannelNum", "23", "22"},
    {C, "Zt_CacheMemoryMb", nullptr, "0"}, {C, "Zt_CacheMemoryMb", "-5", "4"},
    {C, "Zt_CacheMemoryMb", "300", "256"},
    {C, "Jfile_SpeedLimit", "16383", "0"}, {C, "Jfile_SpeedLimit", "16384", "16384"},
    {C, "Search_MaxReturn", nullptr, "8"}, {C, "Search_MaxReturn", "513", "512"},
    {C, "Task_RetryTimeGap", nullptr, "300"}, {C, "Task_RetryTimeGap", "5000000000", "1200"},
    {C, "Nat_Timegap", "27", "0"}, {C, "Nat_Timegap", "28", "28"}, {C, "Nat_Timegap", "151", "150"},
    {C, "Zt_BasicPortNum", "1999", "0"}, {C, "Zt_BasicPortNum", "2000", "2000"},
    {C, "Zt_BasicPortNum", "60001", "0"},
    {C, "Swap_TimeSeconds", "14", "25"}, {C, "Swap_TimeSeconds", "80", "80"},
    {C, "Swap_TimeSeconds", "81", "25"},
    {C, "Swap_PeerNum", "1", "3"}, {C, "Swap_PeerNum", "10", "10"}, {C, "Swap_PeerNum", "11", "3"},
    {C, "Broadcast_Disable", "7", "7"},
    {C, "ZT_ConcurrentPacketNum", nullptr, "5"}, {C, "ZT_ConcurrentPacketNum", "3", "3"},
    {C, "ZT_ConcurrentPacketNum", "21", "20"},
    {C, "Task_WaitZtResponseTime", nullptr, "5"}, {C, "Task_WaitZtResponseTime", "16", "15"},
    {C, "Task_TotalWaitZtStartTimeOut", "39", "50"}, {C, "Task_TotalWaitZtStartTimeOut", "40", "40"},
    {C, "Task_TotalWaitZtStartTimeOut", "301", "300"},
    {C, "Sys_AutoConnect", "-1", "1"}, {C, "Sys_NodeSound", "2", "1"}, {C, "Sys_FinishSound", nullptr, "0"},
    {C, "Sys_VerifyAfterDownload", "1", "1"}, {C, "Sys_EnbaleBreakContinue", "9", "1"},
    {C, "Sys_RevOption", "1", "1"},
    {C, "Sys_DefaultZtFileSize", nullptr, "1"}, {C, "Sys_DefaultZtFileSize", "9000000000", "9000000000"},
    {C, "Sys_LastVerifyTime", "123", "123"},
    {C, "Sys_DefaultOpenSiteUrl", "HTTP://x.example", "HTTP://x.example"},
    {C, "Sys_DefaultOpenSiteUrl", "https://x.example", ""}, {C, "Sys_DefaultOpenSiteUrl", "http:", ""},
    {C, "Sys_DefaultLanguageFile", nullptr, "Lang_English.ini"},
    {C, "Sys_DefaultUrl", "  abc", "abc"},
    {C, "Sys_WebHelpUrl", nullptr, kBuiltInHelpUrl}, {C, "Sys_WebHelpUrl", "ftp://a.example", kBuiltInHelpUrl},
    {C, "Sys_WebHelpUrl", "http://help.example/", "http://help.example/"},
    {C, "Sys_LanguageStr", "en", "en"},
    {C, "Auth_ServiceAddr", nullptr, "Invalid server address"},
    {C, "Auth_Username", nullptr, "anonymous"},
    {C, "Auth_Password", nullptr, "90817263"},
    {P, "MyResourceType0", "300", "44"},
    {P, "TorvaneDefaultPortNum", nullptr, "65108"},
    {P, "MaxPortChannel", nullptr, "256"}, {P, "MaxPortChannel", "100001", "100000"},
    {P, "MaxPasvChannel", "127", "256"}, {P, "MaxPasvChannel", "160001", "160000"},
    {P, "MaxExtPasvChannel", "2", "12"}, {P, "MaxExtPasvChannel", "3", "3"}, {P, "MaxExtPasvChannel", "513", "512"},
    {P, "MaxPeerNum", nullptr, "2048"}, {P, "MaxPeerNum", "300000", "200000"},
    {N, "DirectBroadCastNum", nullptr, "255"}, {N, "DirectBroadCastNum", "10001", "10000"},
    {P, "MaxDownloadChannel", nullptr, "0"}, {P, "MaxDownloadChannel", "101", "100"},
    {P, "MaxUploadChannel", nullptr, "20"}, {P, "MaxUploadChannel", "501", "500"},
    {P, "MaxSubDataChannel", nullptr, "28"}, {P, "MaxSubDataChannel", "601", "600"},
    {P, "MaxZTChannel", nullptr, "2"}, {P, "MaxZTChannel", "19", "19"}, {P, "MaxZTChannel", "25", "20"},
    {P, "MaxMsgPacketNum", nullptr, "2048"}, {P, "MaxMsgPacketNum", "120000", "120000"},
    {P, "MaxMsgPacketNum", "130000", "20000"},
    {P, "LoginTimeout", nullptr, "40"}, {P, "LoginTimeout", "119", "119"}, {P, "LoginTimeout", "120", "120"},
    {P, "NoopTimeOut", nullptr, "300"}, {P, "NoopTimeOut", "601", "600"},
    {N, "SendTimeout", nullptr, "10"}, {N, "SendTimeout", "91", "90"},
    {N, "ReceiveTimeout", "9", "10"}, {N, "ReceiveTimeout", "91", "90"},
    {N, "ConnectTimeout", nullptr, "30"}, {N, "ConnectTimeout", "200", "40"},
    {P, "JfilePacketSize", nullptr, "131072"}, {P, "JfilePacketSize", "2000000", "1048576"},
    {N, "NewSessionBroadCastNum", "-1", "0"}, {N, "NewSessionBroadCastNum", "10001", "200"},
    {N, "BottomLayerEncrypt", "3", "3"}, {N, "AppLayerEncrypt", "0", "0"}, {N, "RunAsService", "1", "1"},
    {P, "NetProtocol", nullptr, "4"}, {P, "NetProtocol", "6", "6"}, {P, "NetProtocol", "5", "4"},
    {P, "MyNetType", "3", "3"}, {P, "AcceptPeerType", "1", "1"},
    {P, "ReservedServerPortChannelNum", "300", "256"},
    {P, "RecheckBroadCastTimeGap", "1", "5"}, {P, "RecheckBroadCastTimeGap", "31", "30"},
    {P, "RecheckPeerStateTimeGap", "1", "8"}, {P, "RecheckPeerStateTimeGap", "31", "30"},
    {P, "MaxPeerForCheck", nullptr, "50"}, {P, "MaxPeerForCheck", "501", "500"},
    {P, "AcceptGlobalMsg", "1", "1"},
    {P, "WaitForSendTimeInMsec", "-1", "2000"}, {P, "WaitForSendTimeInMsec", "1500", "1500"},
    {S, "MyCountry", nullptr, "CN"}, {S, "MyCountry", "ABCDEF", "CN"}, {S, "MyCountry", "DE", "DE"},
    {S, "MyUsername", nullptr, "Anonymous"}, {S, "MyPassword", nullptr, "90817263"},
};

TEST(ClientSettings, EveryKeyTakesItsDefaultAndClamp) {
  SettingsRoundTrip trip;
  for (const KeyCase& k : kKeyCases) {
    std::vector<Input> inputs;
    if (k.stored != nullptr) inputs.push_back({k.section, k.key, k.stored});
    EXPECT_EQ(trip.ValueAfterReading(inputs, k.section, k.key), k.read)
        << k.key << " stored as " << (k.stored ? k.stored : "(missing)");
  }
}

TEST(ClientSettings, TextLengthLimits) {
  SettingsRoundTrip trip;
  struct Case {
    const char* section;
    const char* key;
    size_t length;
    const char* fallback;  // null: kept
  } cases[] = {
      {C, "Auth_Username", 64, nullptr}, {C, "Auth_Username", 65, "anonymous"},
      {C, "Auth_Password", 65, "90817263"}, {S, "MyUsername", 31, nullptr},
      {S, "MyUsername", 32, "Anonymous"},  {S, "MyPassword", 32, "90817263"},
  };
  for (const Case& c : cases) {
    const std::string value(c.length, 'x');
    EXPECT_EQ(trip.ValueAfterReading({{c.section, c.key, value}}, c.section, c.key), c.fallback ? c.fallback : value)
        << c.key << " of " << c.length << " bytes";
  }
}

TEST(ClientSettings, RulesThatDependOnOtherKeys) {
  SettingsRoundTrip trip;
  // The port count is clamped first, then the pasv count must exceed it.
  EXPECT_EQ(trip.ValueAfterReading({{C, "Zt_PortChannelNum", "20"}, {C, "Zt_PasvChannelNum", "10"}}, C,
                                   "Zt_PasvChannelNum"),
            "22");
  EXPECT_EQ(trip.ValueAfterReading({{C, "Zt_PortChannelNum", "0"}, {C, "Zt_PasvChannelNum", "3"}}, C,
                                   "Zt_PasvChannelNum"),
            "8") << "port 0 becomes 6 before the pasv rule sees it";
  EXPECT_EQ(trip.ValueAfterReading(
                {{P, "MaxPortChannel", "1000"}, {P, "MaxPasvChannel", "1000"}, {P, "MaxExtPasvChannel", "12"}}, P,
                "MaxPeerNum"),
            "5024");
  EXPECT_EQ(trip.ValueAfterReading(
                {{P, "MaxSubDataChannel", "100"}, {P, "MaxDownloadChannel", "50"}, {P, "MaxUploadChannel", "60"}}, P,
                "MaxSubDataChannel"),
            "118");
  EXPECT_EQ(trip.ValueAfterReading({{C, "Zt_CacheMemoryMb", "-5"}, {C, "Zt_ExtPasvChannelNum", "7"}}, C,
                                   "Zt_ExtPasvChannelNum"),
            "7");
}

TEST(ClientSettings, RecordValuesWithoutKeys) {
  TempFolder dir;
  WriteFile(dir / "t.ini", "[Torvane_Client]\r\nSys_LastUpdateTime=77\r\n");
  ClientSettings client;
  CoreSettingsRecord core;
  core.user_id = 5;
  core.private_mode = 1;
  ReadClientSettings(client, dir / "t.ini", dir.Path());
  EXPECT_TRUE(ReadCoreSettings(core, dir / "t.ini"));
  EXPECT_EQ(client.Sys_LastUpdateTime, 77);
  EXPECT_EQ(core.user_id, -1);
  EXPECT_EQ(core.private_mode, 0u);
  EXPECT_FALSE(ReadCoreSettings(core, ""));
}

TEST(ClientSettings, WriterKeepsOtherKeysAndMakesAPrivateFile) {
  TempFolder dir;
  WriteFile(dir / "t.ini", "[Torvane_Client]\r\nSys_LastUpdateTime=77\r\nSomethingElse=keep\r\n[Other]\r\nx=1\r\n");
  ClientSettings client;
  ReadClientSettings(client, dir / "t.ini", dir.Path());
  client.Sys_LastUpdateTime = 99;
  client.Max_DownloadSession = 7;
  ASSERT_TRUE(WriteClientSettings(client, dir / "t.ini"));
  KX_IniRW ini;
  ini.Open((dir / "t.ini").c_str());
  EXPECT_STREQ(ini.GetString(C, "Sys_LastUpdateTime"), "77") << "the writer leaves Sys_LastUpdateTime alone";
  EXPECT_STREQ(ini.GetString(C, "SomethingElse"), "keep");
  EXPECT_STREQ(ini.GetString("Other", "x"), "1");
  EXPECT_STREQ(ini.GetString(C, "Max_DownloadSession"), "7");
  EXPECT_EQ(client_test::FileMode(dir / "t.ini"), 0600u) << "the file holds the account password";
  EXPECT_FALSE(fs::exists(dir / "t.ini.tmp"));
}

TEST(ClientSettings, SaveFolderFallsBackToTheDownloadFolder) {
  TempFolder dir;
  fs::create_directory(dir / "mine");
  const std::string data = dir / "data/";
  fs::create_directory(data);
  struct Case {
    std::string stored;
    std::string read;
  } cases[] = {
      {"", data + "download/"},
      {dir / "mine", dir / "mine/"},
      {dir / "mine/", dir / "mine/"},
      {dir / "gone", data + "download/"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "t.ini", "[Torvane_Client]\r\nSys_DefaultSaveTo=" + c.stored + "\r\n");
    ClientSettings client;
    ReadClientSettings(client, dir / "t.ini", data);
    EXPECT_EQ(client.Sys_DefaultSaveTo, c.read) << "stored " << c.stored;
  }
  EXPECT_TRUE(fs::is_directory(data + "download")) << "the default save folder is created";
}

TEST(ClientSettings, ShippedFileReadsAsTheDefaults) {
  TempFolder dir;
  ClientSettings from_shipped, from_empty;
  CoreSettingsRecord core_shipped, core_empty;
  ReadClientSettings(from_shipped, client_test::ShippedFolder() + "torvaneset/torvane.ini", dir.Path());
  ReadClientSettings(from_empty, dir / "none.ini", dir.Path());
  ReadCoreSettings(core_shipped, client_test::ShippedFolder() + "torvaneset/torvane.ini");
  ReadCoreSettings(core_empty, dir / "none.ini");
  WriteClientSettings(from_shipped, dir / "a.ini");
  WriteCoreSettings(core_shipped, dir / "a.ini");
  WriteClientSettings(from_empty, dir / "b.ini");
  WriteCoreSettings(core_empty, dir / "b.ini");
  EXPECT_EQ(client_test::ReadFile(dir / "a.ini"), client_test::ReadFile(dir / "b.ini"));
}

}  // namespace
