#include "settings_readers/NimbConfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Nimbsvr/NimbServer.h"
#include "base/KX_IniRW.h"
#include "base/ServiceFrame.h"
#include "base/network_kind.h"
#include "base/stored_password.h"

namespace {

namespace fs = std::filesystem;

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("nimb_config_" + std::to_string(getpid()));
    fs::create_directories(folder_);
    path_ = (folder_ / "file.ini").string();
  }
  void TearDown() override { fs::remove_all(folder_); }
  void Write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }

  fs::path folder_;
  std::string path_;
};

// One row: the lines written under [Nimb_Service] (empty: no file at all),
// the value looked at and the value expected.
struct ServerCase {
  const char* lines;
  std::function<int64_t(const NimbServerValues&)> value;
  int64_t expected;
};

#define FIELD(name) [](const NimbServerValues& v) -> int64_t { return v.name; }

TEST_F(ConfigFiles, ServerKeysDefaultsAndClamps) {
  const ServerCase cases[] = {
      {"", FIELD(Maximum_session), 200},
      {"Maximum_session=15", FIELD(Maximum_session), 200},
      {"Maximum_session=16", FIELD(Maximum_session), 16},
      {"Maximum_session=90000", FIELD(Maximum_session), 18000},
      {"Extension_session=-5", FIELD(Extension_session), 0},
      {"Extension_session=300", FIELD(Extension_session), 256},
      {"Encrypt_mode=7", FIELD(Encrypt_mode), 2},
      {"Limit_vod_channelmaxspeed=-4", FIELD(Limit_vod_channelmaxspeed), 0},
      {"Limit_vod_channelminspeed=33", FIELD(Limit_vod_channelminspeed), 0},
      {"Cmd_ip_protocol=6", FIELD(Cmd_ip_protocol), 6},
      {"Cmd_ip_protocol=5", FIELD(Cmd_ip_protocol), 4},
      {"", FIELD(Cmd_finishtime), 72},
      {"Cmd_finishtime=281", FIELD(Cmd_finishtime), 120},
      {"", FIELD(Zt_ExtChannel), 3},
      {"Zt_ExtChannel=-1", FIELD(Zt_ExtChannel), 128},
      {"Zt_ExtMemoryMB=513", FIELD(Zt_ExtMemoryMB), 256},
      {"Zt_ExtMemoryMB=512", FIELD(Zt_ExtMemoryMB), 512},
      {"", FIELD(Zt_StopIfNoSessionTime), 72},
      {"Zt_StopIfNoSessionTime=5000", FIELD(Zt_StopIfNoSessionTime), 3600},
      {"", FIELD(Zt_MaxSeedTime), 600},
      {"", FIELD(Zt_CachePingTimeout), 3},
      {"Zt_CachePingTimeout=21", FIELD(Zt_CachePingTimeout), 15},
      {"Zt_StopIfSuccSeedMoreThan=200", FIELD(Zt_StopIfSuccSeedMoreThan), 128},
      {"Zt_SeedTimePerMB=2", FIELD(Zt_SeedTimePerMB), 10},
      {"Zt_SeedTimePerMB=-3", FIELD(Zt_SeedTimePerMB), -3},
      {"Zt_SeedTimePerMB=1801", FIELD(Zt_SeedTimePerMB), 1800},
      {"", FIELD(Zt_UdpPacketPerTime), 7},
      {"Zt_UdpPacketPerTime=21", FIELD(Zt_UdpPacketPerTime), 20},
      {"Zt_Basicportnum=2000", FIELD(Zt_Basicportnum), 0},
      {"Zt_Basicportnum=2001", FIELD(Zt_Basicportnum), 2001},
      {"", FIELD(Zt_PortChannel), 4},
      {"", FIELD(Zt_PasvChannel), 5},
      {"Zt_PortChannel=100\nZt_PasvChannel=150\nZt_ExtChannel=10", FIELD(Zt_PortChannel), 78},
      {"Zt_PortChannel=100\nZt_PasvChannel=150\nZt_ExtChannel=10", FIELD(Zt_PasvChannel), 132},
      {"Zt_PortChannel=100\nZt_PasvChannel=150\nZt_ExtChannel=10", FIELD(Zt_ExtChannel), 40},
      {"Zt_PortChannel=6\nZt_PasvChannel=4", FIELD(Zt_PasvChannel), 9},
      {"Zt_PortChannel=121\nZt_PasvChannel=125\nZt_ExtChannel=5", FIELD(Zt_PortChannel), 124},
      {"Zt_PasvChannel=181\nZt_ExtChannel=13\nZt_PortChannel=3", FIELD(Zt_PasvChannel), 121},
      {"Zt_MaxvodPerUserid=-1", FIELD(Zt_MaxvodPerUserid), 0},
      {"Private_minshare=1099511627776", FIELD(Private_minshare), 1099511627776},
      {"", FIELD(Zt_MaxStartTask), 18},
      {"Zt_MaxStartTask=40000", FIELD(Zt_MaxStartTask), 18},
      {"Zt_MaxStartTask=1001", FIELD(Zt_MaxStartTask), 1000},
      {"", FIELD(Zt_ThreadPoolMaximum), 7},
      {"Zt_ThreadPoolMaximum=200\nZt_MaxStartTask=50", FIELD(Zt_ThreadPoolMaximum), 49},
      {"Zt_ThreadPoolMaximum=10\nZt_ThreadPoolMinimum=10\nZt_MaxStartTask=50", FIELD(Zt_ThreadPoolMinimum), 5},
      {"", FIELD(Zt_ThreadPoolMinimum), 2},
      {"Zt_ThreadPoolNormal=9", FIELD(Zt_ThreadPoolNormal), 6},
      {"Zt_KeepAliveInternalIp=5", FIELD(Zt_KeepAliveInternalIp), 1},
      {"", FIELD(Zt_DaemonCheckTime), 30},
      {"Zt_DaemonCheckTime=121", FIELD(Zt_DaemonCheckTime), 60},
      {"Zt_StopIfSpeedLessThan=1023", FIELD(Zt_StopIfSpeedLessThan), 0},
      {"Zt_FailStartZtIfPhyMemLessThan=600", FIELD(Zt_FailStartZtIfPhyMemLessThan), 512},
      {"", FIELD(Zt_FailStartZtIfVirtualMemLessThan), 64},
      {"", FIELD(Zt_DirectStartIfThreadLessThan), 5},
      {"Zt_RestartSeedTimeGap=601", FIELD(Zt_RestartSeedTimeGap), 600},
      {"", FIELD(Zt_NoStartIfSeedMoreThan), 5},
      {"", FIELD(Zt_HighStateThreadNum), 10},
      {"Zt_HighStateThreadNum=18", FIELD(Zt_HighStateThreadNum), 10},
      {"", FIELD(Zt_HighThreadFinishSeedNum), 3},
      {"", FIELD(Zt_HighThreadTotalUserNum), 2},
      {"", FIELD(Zt_NormalThreadFinishSeedNum), 4},
      {"Zt_NormalThreadTotalUserNum=101", FIELD(Zt_NormalThreadTotalUserNum), 100},
      {"", FIELD(Zt_CmdServicePort), 28},
      {"Zt_CmdServicePort=65535", FIELD(Zt_CmdServicePort), 28},
      {"Zt_CmdServicePort=2828", FIELD(Zt_CmdServicePort), 2828},
      {"Torvane_PrivateMode=3", FIELD(Torvane_PrivateMode), 1},
      {"SubServer_MaxSubServer=70000", FIELD(SubServer_MaxSubServer), 65535},
      {"Service_SupportType=3", FIELD(Service_SupportType), 0},
      {"Zt_StartLevel=-1", FIELD(Zt_StartLevel), 0},
      {"", FIELD(Zt_CmdMaxOnlineTime), 300},
      {"Zt_CmdMaxOnlineTime=601", FIELD(Zt_CmdMaxOnlineTime), 600},
      {"", FIELD(Zt_PrepareNimbFilesNum), 200},
      {"Zt_PrepareNimbFilesNum=600000", FIELD(Zt_PrepareNimbFilesNum), 100000},
  };
  for (const ServerCase& c : cases) {
    if (c.lines[0] == '\0') {
      fs::remove(path_);
    } else {
      Write(std::string("[Nimb_Service]\n") + c.lines + "\n");
    }
    NimbServerValues values;
    LoadServerIni(path_.c_str(), values);
    EXPECT_EQ(c.value(values), c.expected) << "with \"" << c.lines << "\"";
  }
}

TEST_F(ConfigFiles, ServerSwitchesAndTextsTakeTheirRanges) {
  Write("[Option_Num_Para]\nRemoteAdministrator=2\n[IP_Num_Para]\nEnableIpProtect=-1\n"
        "[Server_String_Para]\nNimb_antileechkey=" + std::string(33, 'k') + "\nAd_StreamUrl1=http://a/\n"
        "NimbUpdateUrl=ab\nFqdnFtpAddress=  10.0.0.1\n");
  NimbServerValues values;
  LoadServerIni(path_.c_str(), values);
  EXPECT_TRUE(values.RemoteAdministrator);
  EXPECT_TRUE(values.EnableIpProtect);
  EXPECT_EQ(values.Nimb_antileechkey, "") << "a 33-character key must leave the node without one";
  EXPECT_EQ(values.Ad_StreamUrl1, "http://a/");
  EXPECT_EQ(values.NimbUpdateUrl, "");
  EXPECT_EQ(values.FqdnFtpAddress, "10.0.0.1");
}

TEST_F(ConfigFiles, StartClampsFollowTheReadValues) {
  struct Case {
    const char* lines;
    std::function<int64_t(const NimbServerValues&)> value;
    int64_t expected;
  };
  const Case cases[] = {
      {"Zt_ThreadPoolMaximum=200\nZt_MaxStartTask=50", FIELD(Zt_ThreadPoolMaximum), 49},
      {"Zt_ThreadPoolMaximum=2", FIELD(Zt_ThreadPoolMaximum), 4},
      {"Zt_ThreadPoolMaximum=2", FIELD(Zt_ThreadPoolMinimum), 1},
      {"Zt_ThreadPoolMaximum=2\nZt_ThreadPoolNormal=1", FIELD(Zt_ThreadPoolNormal), 3},
      {"Zt_SmartActThreadNum=30", FIELD(Zt_SmartActThreadNum), 9},
      {"Zt_DirectStartIfThreadLessThan=30", FIELD(Zt_DirectStartIfThreadLessThan), 16},
      {"Zt_DirectStartIfThreadLessThan=2", FIELD(Zt_DirectStartIfThreadLessThan), 8},
      {"Limit_vod_channelmaxspeed=16", FIELD(Limit_vod_channelmaxspeed), 32},
      {"Limit_vod_channelmaxspeed=17", FIELD(Limit_vod_channelmaxspeed), 17},
      {"Zt_HighStateThreadNum=3", FIELD(Zt_HighStateThreadNum), 10},
      {"", FIELD(Zt_StopIfSuccSeedMoreThan), 2},
  };
  for (const Case& c : cases) {
    Write(std::string("[Nimb_Service]\n") + c.lines + "\n");
    NimbServerValues values;
    LoadServerIni(path_.c_str(), values);
    ApplyStartClamps(values);
    EXPECT_EQ(c.value(values), c.expected) << "with \"" << c.lines << "\"";
  }
}

#define CORE(name) [](const CoreConfig& c) -> int64_t { return c.name; }

TEST_F(ConfigFiles, CoreFileKeysTakeTheNodesClamps) {
  struct Case {
    const char* lines;  // under [Torvane_p2p_program] unless they name a section
    std::function<int64_t(const CoreConfig&)> value;
    int64_t expected;
  };
  const Case cases[] = {
      {"", CORE(ConnectTimeout), 30},
      {"[Torvane_p2p_network]\nConnectTimeout=121", CORE(ConnectTimeout), 40},
      {"[Torvane_p2p_network]\nNewSessionBroadCastNum=10001", CORE(NewSessionBroadCastNum), 200},
      {"", CORE(DirectBroadCastNum), 255},
      {"", CORE(ReceiveTimeout), 10},
      {"", CORE(LoginTimeout), 40},
      {"LoginTimeout=120", CORE(LoginTimeout), 120},
      {"", CORE(JfilePacketSize), 131072},
      {"", CORE(TorvaneDefaultPortNum), 65108},
      {"", CORE(MaxExtPasvChannel), 12},
      {"", CORE(MaxPasvChannel), 256},
      {"", CORE(MaxPortChannel), 2},
      {"", CORE(MaxPeerNum), 1540},
      {"MaxPeerNum=199", CORE(MaxPeerNum), 1540},
      {"MaxPeerNum=300000", CORE(MaxPeerNum), 200000},
      {"MaxMsgPacketNum=120001", CORE(MaxMsgPacketNum), 20000},
      {"", CORE(MaxDownloadChannel), 0},
      {"", CORE(MaxUploadChannel), 3},
      {"MaxDownloadChannel=50\nMaxUploadChannel=40\nMaxSubDataChannel=30", CORE(MaxSubDataChannel), 98},
      {"", CORE(MaxSubDataChannel), 28},
      {"MaxZTChannel=20", CORE(MaxZTChannel), 20},
      {"", CORE(MaxZTChannel), 2},
      {"WaitForSendTimeInMsec=-1", CORE(WaitForSendTimeInMsec), 2000},
      {"", CORE(MaxPeerForCheck), 50},
      {"", CORE(NoopTimeOut), 300},
      {"NetProtocol=6", CORE(NetProtocol), 6},
      {"", CORE(NetProtocol), 4},
      {"", CORE(RecheckBroadCastTimeGap), 5},
      {"", CORE(RecheckPeerStateTimeGap), 8},
      {"ReservedServerPortChannelNum=300", CORE(ReservedServerPortChannelNum), 256},
      {"MyResourceType2=258", CORE(MyResourceType[2]), 2},
  };
  for (const Case& c : cases) {
    const std::string lines = c.lines;
    if (lines.empty()) {
      fs::remove(path_);
    } else {
      Write((lines[0] == '[' ? "" : "[Torvane_p2p_program]\n") + lines + "\n");
    }
    CoreConfig core;
    LoadCoreIniValues(path_.c_str(), core);
    EXPECT_EQ(c.value(core), c.expected) << "with \"" << c.lines << "\"";
  }
}

TEST_F(ConfigFiles, CoreTextsAndClientOptions) {
  Write("[Torvane_p2p_progstring]\nMyUsername=" + std::string(32, 'u') +
        "\nMyCountry=DE\n[Torvane_Client]\nMax_UploadSession=1\nJfile_SpeedLimit=16383\n");
  CoreConfig core;
  LoadCoreIniValues(path_.c_str(), core);
  EXPECT_STREQ(core.MyUsername, "Anonymous");
  EXPECT_STREQ(core.MyPassword, "90817263");
  EXPECT_STREQ(core.MyCountry, "DE");
  NimbClientOptions options;
  LoadClientOptions(path_.c_str(), options);
  EXPECT_EQ(options.Max_UploadSession, 10);
  EXPECT_EQ(options.Jfile_SpeedLimit, 0);
  Write("[Torvane_Client]\nMax_UploadSession=1201\nJfile_SpeedLimit=16384\n");
  LoadClientOptions(path_.c_str(), options);
  EXPECT_EQ(options.Max_UploadSession, 1200);
  EXPECT_EQ(options.Jfile_SpeedLimit, 16384);
}

TEST_F(ConfigFiles, AccountRulesAndTheAdministratorsRefusal) {
  struct Case {
    const char* name;
    std::string admin_name, admin_pass, guest_name, guest_pass;  // stored texts; empty: key left out
    const char* expect_admin_name;
    bool expect_admin_enabled;
    const char* expect_guest_name;
    const char* expect_guest_pass;
  };
  const std::string odd = ScrambleStoredPassword("$boss") + "A";
  std::string damaged = ScrambleStoredPassword("pass1234");
  damaged[20] = damaged[20] == '0' ? '1' : '0';
  const Case cases[] = {
      {"nothing stored", "", "", "", "", "$quvsaecqeulch", false, "anonymous", "90817263"},
      {"all stored", ScrambleStoredPassword("$boss"), ScrambleStoredPassword("pw"), ScrambleStoredPassword("visitor"),
       ScrambleStoredPassword("gp"), "$boss", true, "visitor", "gp"},
      {"name without $", ScrambleStoredPassword("root"), ScrambleStoredPassword("pw"), "", "", "$quvsaecqeulch", true,
       "anonymous", "90817263"},
      {"odd and damaged", odd, damaged, odd, damaged, "$quvsaecqeulch", false, "anonymous", "90817263"},
      {"empty values", ScrambleStoredPassword(""), ScrambleStoredPassword(""), ScrambleStoredPassword(""),
       ScrambleStoredPassword(""), "$quvsaecqeulch", false, "anonymous", ""},
      {"too long", "", ScrambleStoredPassword(std::string(33, 'p')), "", ScrambleStoredPassword(std::string(33, 'g')),
       "$quvsaecqeulch", false, "anonymous", "90817263"},
  };
  for (const Case& c : cases) {
    std::string text = "[Service_All]\n";
    if (!c.admin_name.empty()) text += "Admin_name=  " + c.admin_name + "\n";
    if (!c.admin_pass.empty()) text += "Admin_pass=" + c.admin_pass + "\n";
    if (!c.guest_name.empty()) text += "Guest_name=" + c.guest_name + "\n";
    if (!c.guest_pass.empty()) text += "Guest_pass=" + c.guest_pass + "\n";
    Write(text);
    NimbAccounts accounts;
    LoadAccountFile(path_.c_str(), accounts);
    EXPECT_EQ(accounts.admin_name, c.expect_admin_name) << c.name;
    EXPECT_EQ(accounts.admin_enabled, c.expect_admin_enabled) << c.name;
    EXPECT_EQ(accounts.admin_refusal.empty(), c.expect_admin_enabled) << c.name << ": the refusal needs its reason";
    if (!accounts.admin_enabled) {
      EXPECT_EQ(accounts.admin_pass, "") << c.name;
    }
    EXPECT_EQ(accounts.guest_name, c.expect_guest_name) << c.name;
    EXPECT_EQ(accounts.guest_pass, c.expect_guest_pass) << c.name;
  }
}

TEST_F(ConfigFiles, NewAccountFileHasARandomAdministratorPasswordForItsOwnerOnly) {
  fs::remove(path_);
  std::string first, second;
  ASSERT_TRUE(CreateAccountFile(path_.c_str(), first));
  NimbAccounts accounts;
  LoadAccountFile(path_.c_str(), accounts);
  EXPECT_TRUE(accounts.admin_enabled) << accounts.admin_refusal;
  EXPECT_EQ(accounts.admin_name, "$quvsaecqeulch");
  EXPECT_EQ(accounts.admin_pass, first);
  EXPECT_EQ(first.size(), kNewAdminPasswordLength);
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  EXPECT_NE(first, "90817263");
  EXPECT_EQ(accounts.guest_name, "anonymous");
  EXPECT_EQ(accounts.guest_pass, "90817263");
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  fs::remove(path_);
  ASSERT_TRUE(CreateAccountFile(path_.c_str(), second));
  EXPECT_NE(first, second);
}

TEST_F(ConfigFiles, KeyFileGivesTheNetworkKeyOfItsValues) {
  Write("[T_AuthSvrKey]\nLogin_Key0=1\nLogin_Key1=2\nTransfer_Key0=3\nTransfer_Key1=4\nUnique_Key=net\n");
  NimbConfig config;
  LoadKeyFile(path_.c_str(), config);
  EXPECT_EQ(config.keys.transfer_key[1], 4u);
  EXPECT_EQ(config.derived.network_key, DeriveNetworkKeys(config.keys).network_key);
  EXPECT_EQ(config.derived.key_text, MakeKeyText("net", 3 ^ 4, 1 ^ 2));
}

}  // namespace

namespace {

std::vector<LocalAddress> PrivateOnlyMachine() {
  LocalAddress a;
  a.ipv4 = 0xC0A80A02;  // 192.168.10.2
  return {a};
}

// A new home on a machine with only private addresses gets the local network
// kind; the same home on a later run keeps what it has.
TEST_F(ConfigFiles, NewHomeOnAPrivateNetworkGetsTheLocalKind) {
  SetLocalAddressSource(PrivateOnlyMachine);
  NimbServer node;
  const std::string home = (folder_ / "home").string() + "/";
  std::vector<std::string> written;
  std::string why;
  ASSERT_TRUE(PrepareServiceHome(home, node.SampleFiles(), &why, &written)) << why;
  node.SamplesWritten(home, written);
  KX_IniRW ini;
  ini.Open((home + "Config/torvane.ini").c_str());
  EXPECT_EQ(ini.GetInt("Torvane_p2p_program", "AcceptPeerType"), 1);
  EXPECT_EQ(ini.GetInt("Torvane_p2p_program", "TorvaneDefaultPortNum"), 65108);
  ini.WriteInt("Torvane_p2p_program", "AcceptPeerType", 0);
  ini.Close();
  written.clear();
  ASSERT_TRUE(PrepareServiceHome(home, node.SampleFiles(), &why, &written)) << why;
  EXPECT_TRUE(written.empty());
  node.SamplesWritten(home, written);
  ini.Open((home + "Config/torvane.ini").c_str());
  EXPECT_EQ(ini.GetInt("Torvane_p2p_program", "AcceptPeerType"), 0) << "an existing setting was changed";
  SetLocalAddressSource(nullptr);
}

}  // namespace
