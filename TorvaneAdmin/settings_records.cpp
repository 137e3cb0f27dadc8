#include "TorvaneAdmin/settings_records.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "settings_readers/NimbConfig.h"
#include "settings_readers/AuthConfig.h"
#include "base/KX_IniRW.h"
#include "base/OwnedFile.h"
#include "base/account_defaults.h"
#include "base/private_network_keys.h"
#include "base/program_files.h"
#include "base/stored_password.h"
#include "base/text_numbers.h"

namespace {

constexpr int64_t kMaxInt = std::numeric_limits<int32_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
// The longest value line the INI reader takes whole, less room for the key.
constexpr int64_t kMaxTextBytes = 1900;

using K = SettingKind;

// ---- the serving node ---------------------------------------------------

enum NimbFile { kServerFile, kAccountFile, kCoreFile, kNimbKeyFile };
enum AuthFile { kAuthFile, kAuthKeyFile };
constexpr const char* kService = "Nimb_Service";
constexpr const char* kStrings = "Server_String_Para";

// The overlay core's values in the node's "Config/torvane.ini", with the
// ranges inside which the node's reading takes them as they stand.
std::vector<SettingField> CoreFields() {
  constexpr const char* kNetwork = "Torvane_p2p_network";
  constexpr const char* kProgram = "Torvane_p2p_program";
  constexpr const char* kProgString = "Torvane_p2p_progstring";
  std::vector<SettingChoice> bandwidth;
  static const std::vector<std::string> kMbps = [] {
    std::vector<std::string> texts;
    for (int i = 0; i <= 20; ++i) texts.push_back(std::to_string(i) + " Mbps");
    return texts;
  }();
  for (int i = 0; i <= 20; ++i) bandwidth.push_back({i, "", kMbps[static_cast<size_t>(i)].c_str()});
  SettingField password{kCoreFile, kProgString, "MyPassword", K::kText, 1, 31, false, "Torvane_Static_password", "Password"};
  password.hidden = true;
  return {
      {kCoreFile, kProgram, "MaxPasvChannel", K::kNumber, 128, 160000, false, "Torvane_Static_pasvsession", "Max pasv session"},
      {kCoreFile, kProgram, "MaxExtPasvChannel", K::kNumber, 3, 512, false, "Torvane_Static_extpasvsession", "Max ext pasv session"},
      {kCoreFile, kProgram, "MaxMsgPacketNum", K::kNumber, 1024, 120000, false, "Torvane_Static_threadmsgsize", "Thread message size"},
      {kCoreFile, kProgString, "MyUsername", K::kText, 1, 31, false, "Torvane_Static_username", "Username"},
      password,
      {kCoreFile, kProgString, "MyCountry", K::kText, 1, 5, false, "Torvane_Static_country", "Country"},
      {kCoreFile, kNetwork, "ConnectTimeout", K::kNumber, 5, 120, false, "Torvane_Static_connecttimeout", "Connect timeout"},
      {kCoreFile, kProgram, "LoginTimeout", K::kNumber, 8, 119, false, "Torvane_Static_logintimeout", "Login timeout"},
      {kCoreFile, kNetwork, "SendTimeout", K::kNumber, 10, 90, false, "Torvane_Static_sendtimeout", "Send timeout"},
      {kCoreFile, kNetwork, "ReceiveTimeout", K::kNumber, 10, 90, false, "Torvane_Static_recvtimeout", "Recv timeout"},
      {kCoreFile, kProgram, "NoopTimeOut", K::kNumber, 120, 600, false, "Torvane_Static_nooptimeout", "Noop timeout"},
      {kCoreFile, kProgram, "AcceptPeerType", K::kChoice, 0, 0, false, "Torvane_Static_netaccepttype", "Net accept type",
       {{0, "Torvane_Combo_PublickNet", "Internet"}, {1, "Torvane_Combo_LocalNet", "Local"}}},
      {kCoreFile, kProgram, "MyNetType", K::kChoice, 0, 0, false, "Torvane_Static_netbandwith", "Network bandwidth", bandwidth},
      {kCoreFile, kNetwork, "BottomLayerEncrypt", K::kCheck, 0, 0, false, "Torvane_Check_crypttransfer", "Enable crypt transfer"},
  };
}

std::map<std::string, int64_t> CoreNumbers(const CoreConfig& c) {
  return {
      {"MaxPasvChannel", c.MaxPasvChannel}, {"MaxExtPasvChannel", c.MaxExtPasvChannel},
      {"MaxMsgPacketNum", c.MaxMsgPacketNum}, {"ConnectTimeout", c.ConnectTimeout},
      {"LoginTimeout", c.LoginTimeout}, {"SendTimeout", c.SendTimeout}, {"ReceiveTimeout", c.ReceiveTimeout},
      {"NoopTimeOut", c.NoopTimeOut}, {"AcceptPeerType", c.AcceptPeerType}, {"MyNetType", c.MyNetType},
      {"BottomLayerEncrypt", c.BottomLayerEncrypt != 0 ? 1 : 0},
  };
}

// The private network's key file, shared by both servers.
std::vector<SettingField> KeyFields(int file) {
  std::vector<SettingField> keys = {
      {file, kKeyFileSection, "Login_Key0", K::kKey, 1, 16, false, "Common_Static_torvanekey1", "Login key 1 [64 bit, hexadecimal]"},
      {file, kKeyFileSection, "Login_Key1", K::kKey, 1, 16, false, "Common_Static_torvanekey2", "Login key 2 [64 bit, hexadecimal]"},
      {file, kKeyFileSection, "Transfer_Key0", K::kKey, 1, 16, false, "Common_Static_ztkey1", "Transfer key 1 [64 bit, hexadecimal]"},
      {file, kKeyFileSection, "Transfer_Key1", K::kKey, 1, 16, false, "Common_Static_ztkey2", "Transfer key 2 [64 bit, hexadecimal]"},
      {file, kKeyFileSection, "Unique_Key", K::kText, 1, static_cast<int64_t>(kMaxKeyText), false,
       "Common_Static_privatestring", "String key"},
  };
  for (SettingField& key : keys) key.hidden = true;
  return keys;
}

// The loaded texts of the key fields: the keys in hexadecimal.
void AddKeyTexts(const PrivateNetworkKeys& keys, std::map<std::string, std::string>* texts) {
  const auto hex = [](uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return std::string(text);
  };
  (*texts)["Login_Key0"] = hex(keys.login_key[0]);
  (*texts)["Login_Key1"] = hex(keys.login_key[1]);
  (*texts)["Transfer_Key0"] = hex(keys.transfer_key[0]);
  (*texts)["Transfer_Key1"] = hex(keys.transfer_key[1]);
  (*texts)["Unique_Key"] = keys.unique_key.empty() ? kDefaultKeyText : keys.unique_key;
}

std::vector<SettingField> NimbFields() {
  const std::vector<SettingChoice> ip = {{4, "", "0 IPV4"}, {6, "", "1 IPV6"}};
  std::vector<SettingField> f = {
      // Page 1.
      {kServerFile, kService, "Zt_CmdServicePort", K::kNumber, 1, 65534, false, "Nimb1_Static_serviceport", "Service port"},
      {kServerFile, kService, "Zt_MaxStartTask", K::kNumber, 10, 1000, false, "Nimb1_Static_workthread", "Max nimb thread"},
      {kServerFile, kService, "Zt_ThreadPoolMaximum", K::kNumber, 4, 100, false, "Nimb1_Static_poolmax", "Max thread num in pool"},
      {kServerFile, kService, "Zt_ThreadPoolNormal", K::kNumber, 2, 99, false, "Nimb1_Static_poolnormal", "Normal thread num in pool"},
      {kServerFile, kService, "Zt_ThreadPoolMinimum", K::kNumber, 1, 99, false, "Nimb1_Static_poolmin", "Min thread num in pool"},
      {kServerFile, kService, "Zt_PortChannel", K::kNumber, 3, 120, false, "Nimb1_Static_ztportchannel", "Default port channel"},
      {kServerFile, kService, "Zt_PasvChannel", K::kNumber, 4, 180, false, "Nimb1_Static_ztpasvchannel", "Default pasv channel"},
      {kServerFile, kService, "Zt_ExtChannel", K::kNumber, 2, 128, false, "Nimb1_Static_ztextchannel", "Default ext channel"},
      {kServerFile, kService, "Zt_ExtMemoryMB", K::kNumber, 0, 512, false, "Nimb1_Static_ztcache", "Default cache memory MB"},
      {kServerFile, kService, "Limit_vod_channelmaxspeed", K::kNumber, 17, kMaxInt, true, "Nimb1_Static_ztlimitspeed", "Limit channel speed"},
      {kServerFile, kService, "Limit_vod_channelminspeed", K::kNumber, 0, 32, false, "Nimb1_Static_ztminspeed", "Min speed"},
      {kServerFile, kService, "Zt_UdpPacketPerTime", K::kNumber, 3, 20, false, "Nimb1_Static_ztpacketnum", "Zt concurrence packet num"},
      {kServerFile, kService, "Zt_FailStartZtIfPhyMemLessThan", K::kNumber, 0, 512, false, "Nimb1_Static_minphymem", "Min physical memory for nimb"},
      {kServerFile, kService, "Zt_FailStartZtIfVirtualMemLessThan", K::kNumber, 64, 512, false, "Nimb1_Static_minvirmem", "Min virtual memory for nimb"},
      {kServerFile, kService, "Cmd_ip_protocol", K::kChoice, 0, 0, false, "Nimb1_Static_IpProtocol", "IP protocol", ip,
       kCoreFile, "Torvane_p2p_program", "NetProtocol"},
      {kServerFile, kService, "Zt_PrepareNimbFilesNum", K::kNumber, 50, 500000, false, "Nimb1_Static_MaxNimbFiles", "Fixed maximum nimb file"},
      {kServerFile, kService, "Zt_StartLevel", K::kChoice, 0, 0, false, "Nimb1_Static_NimbStartLevel", "Nimb start level",
       {{0, "Nimb1_Combo_Startlevel1", "0"}, {1, "Nimb1_Combo_Startlevel2", "1"}, {2, "Nimb1_Combo_Startlevel3", "2"}}},
      {kServerFile, kService, "Zt_Basicportnum", K::kNumber, 2001, 60000, true, "Nimb1_Static_Basicportnum", "Basic port num"},
      // Page 2 begins here.
      {kServerFile, kService, "Torvane_PrivateMode", K::kChoice, 0, 0, false, "Nimb2_Static_privatemode", "Torvane mode",
       {{0, "Nimb2_Combo_torvanemode1", "Open"}, {1, "Nimb2_Combo_torvanemode2", "Private"}}},
      {kServerFile, kService, "Zt_StopIfNoSessionTime", K::kNumber, 60, 3600, false, "Nimb2_Static_stopnosessiontime", "Stop if no session time"},
      {kServerFile, kService, "Zt_StopIfSpeedLessThan", K::kNumber, 1024, kMaxInt, true, "Nimb2_Static_stopminspeed", "Stop if speed less than"},
      {kServerFile, kService, "Zt_StopIfSuccSeedMoreThan", K::kNumber, 1, 128, false, "Nimb2_Static_stopmaxseed", "Stop if finish seed more than"},
      {kServerFile, kService, "Zt_MaxSeedTime", K::kNumber, 600, kMaxInt, false, "Nimb2_Static_stopseedtime", "Stop if seed time more than"},
      {kServerFile, kService, "Zt_SeedTimePerMB", K::kNumber, 4, 1800, true, "Nimb2_Static_secondpermb", "Time per mb"},
      {kServerFile, kService, "Zt_DaemonCheckTime", K::kNumber, 10, 120, false, "Nimb2_Static_daemonchecktime", "Daemon time check frequence"},
      {kServerFile, kService, "Zt_HighPropertyThread", K::kCheckInverted, 0, 0, false, "Nimb2_Check_highproperty", "Main thread use high property"},
      {kServerFile, kStrings, "NimbUpdateUrl", K::kText, 3, 1024, true, "Nimb2_Static_updateurl", "Update url"},
      {kServerFile, kService, "Service_SupportType", K::kChoice, 0, 0, false, "Nimb2_Static_supportservice", "Support service",
       {{0, "Nimb2_Combo_supportsvr1", "0"}, {1, "Nimb2_Combo_supportsvr2", "1"}, {2, "Nimb2_Combo_supportsvr3", "2"}}},
      {kServerFile, kService, "Maximum_session", K::kNumber, 16, 18000, false, "Nimb2_Static_maxsession", "Maximum nimb session"},
      {kServerFile, kService, "Extension_session", K::kNumber, 0, 256, false, "Nimb2_Static_adminsession", "Maximum admin session"},
      {kServerFile, kService, "Cmd_loginmode", K::kNumber, kMinInt, kMaxInt, false, "Nimb2_Static_loglevel", "Log level"},
      {kServerFile, kService, "Zt_MinClientVersion", K::kNumber, kMinInt, kMaxInt, false, "Nimb2_Static_minversion", "Minimum client version"},
      {kServerFile, kService, "SubServer_SubNum", K::kNumber, 0, 65535, false, "Nimb2_Static_subservernum", "Sub server number"},
      {kServerFile, kService, "SubServer_MaxSubServer", K::kNumber, 0, 65535, false, "Nimb2_Static_maxsubserver", "Max sub server number"},
  };
  const std::vector<SettingField> core = CoreFields();
  f.insert(f.end(), core.begin(), core.end());
  const std::vector<SettingField> keys = KeyFields(kNimbKeyFile);
  f.insert(f.end(), keys.begin(), keys.end());
  // Accounts of the command port.
  using namespace account_defaults;
  const int64_t most = static_cast<int64_t>(kMaxAccountText);
  SettingField admin_name{kAccountFile, kSection, kAdminNameKey, K::kText, 2, most, false, "Common_Static_AdminName", "Administrator name"};
  admin_name.first_char = kAdminNameMark;
  f.push_back(admin_name);
  f.push_back({kAccountFile, kSection, kAdminPassKey, K::kSecret, 1, most, false, "Common_Static_AdminPass", "Administrator password"});
  f.push_back({kAccountFile, kSection, kGuestNameKey, K::kText, 1, most, false, "Common_Static_GuestName", "Guest name"});
  f.push_back({kAccountFile, kSection, kGuestPassKey, K::kSecret, 1, most, true, "Common_Static_GuestPass", "Guest password"});
  return f;
}

std::map<std::string, int64_t> NimbNumbers(const NimbServerValues& v) {
  return {
      {"Zt_CmdServicePort", v.Zt_CmdServicePort}, {"Zt_MaxStartTask", v.Zt_MaxStartTask},
      {"Zt_ThreadPoolMaximum", v.Zt_ThreadPoolMaximum}, {"Zt_ThreadPoolNormal", v.Zt_ThreadPoolNormal},
      {"Zt_ThreadPoolMinimum", v.Zt_ThreadPoolMinimum}, {"Zt_PortChannel", v.Zt_PortChannel},
      {"Zt_PasvChannel", v.Zt_PasvChannel}, {"Zt_ExtChannel", v.Zt_ExtChannel}, {"Zt_ExtMemoryMB", v.Zt_ExtMemoryMB},
      {"Limit_vod_channelmaxspeed", v.Limit_vod_channelmaxspeed},
      {"Limit_vod_channelminspeed", v.Limit_vod_channelminspeed}, {"Zt_UdpPacketPerTime", v.Zt_UdpPacketPerTime},
      {"Zt_FailStartZtIfPhyMemLessThan", v.Zt_FailStartZtIfPhyMemLessThan},
      {"Zt_FailStartZtIfVirtualMemLessThan", v.Zt_FailStartZtIfVirtualMemLessThan},
      {"Cmd_ip_protocol", v.Cmd_ip_protocol}, {"Zt_PrepareNimbFilesNum", v.Zt_PrepareNimbFilesNum},
      {"Zt_StartLevel", v.Zt_StartLevel}, {"Zt_Basicportnum", v.Zt_Basicportnum},
      {"Torvane_PrivateMode", v.Torvane_PrivateMode ? 1 : 0}, {"Zt_StopIfNoSessionTime", v.Zt_StopIfNoSessionTime},
      {"Zt_StopIfSpeedLessThan", v.Zt_StopIfSpeedLessThan}, {"Zt_StopIfSuccSeedMoreThan", v.Zt_StopIfSuccSeedMoreThan},
      {"Zt_MaxSeedTime", v.Zt_MaxSeedTime}, {"Zt_SeedTimePerMB", v.Zt_SeedTimePerMB},
      {"Zt_DaemonCheckTime", v.Zt_DaemonCheckTime}, {"Zt_HighPropertyThread", v.Zt_HighPropertyThread},
      {"Service_SupportType", v.Service_SupportType}, {"Maximum_session", v.Maximum_session},
      {"Extension_session", v.Extension_session}, {"Cmd_loginmode", v.Cmd_loginmode},
      {"Zt_MinClientVersion", v.Zt_MinClientVersion}, {"SubServer_SubNum", v.SubServer_SubNum},
      {"SubServer_MaxSubServer", v.SubServer_MaxSubServer},
  };
}

// ---- the authentication server ------------------------------------------

constexpr const char* kAuth = "T_AuthSvr";
constexpr const char* kAuthSql = "T_AuthSvrSql";

std::vector<SettingField> AuthFields() {
  const std::vector<SettingChoice> ip = {{4, "", "0 IPV4"}, {6, "", "1 IPV6"}};
  // Only the login types the server checks passwords with.
  const std::vector<SettingChoice> login = {{kLoginPlain, "Auth2_Combo_Logintype1", "Plain password"},
                                            {kLoginMd5, "Auth2_Combo_Logintype2", "MD5 of the password"},
                                            {kLoginSaltedMd5, "Auth2_Combo_Logintype3", "MD5 with the random string"}};
  const std::vector<SettingChoice> connect = {{0, "Auth2_Combo_SqlType1", "Embedded database"},
                                              {1, "Auth2_Combo_SqlType2", "ODBC data source"}};
  return {
      {kAuthFile, kAuth, "Auth_ServicePort", K::kNumber, 1, 65099, false, "Auth1_Static_ServicePort", "Torvane auth service port"},
      {kAuthFile, kAuth, "Auth_LogInfo", K::kNumber, 0, kMaxInt, false, "Auth1_Static_InfoLog", "Info log level"},
      {kAuthFile, kAuth, "Auth_LogCredit", K::kNumber, 0, kMaxInt, false, "Auth1_Static_Credit", "Credit log level"},
      {kAuthFile, kAuth, "Auth_IpProtocol", K::kChoice, 0, 0, false, "Auth1_Static_IpProtocol", "Ip protocol", ip},
      {kAuthFile, kAuth, "Auth_SqlThreadNum", K::kNumber, 1, 64, false, "Auth1_Static_dbasethreadnum", "Database thread number"},
      {kAuthFile, kAuth, "Auth_SqlKeepTime", K::kNumber, 0, 30, false, "Auth1_Static_dbasekeeptime", "Database keep time"},
      {kAuthFile, kAuth, "Auth_MaxOnlineUser", K::kNumber, 50, 1280000, false, "Auth1_Static_MaxUser", "Max online user"},
      {kAuthFile, kAuth, "Auth_CountBlockKB", K::kNumber, 1, 1024, false, "Auth1_Static_CountBlock", "Count block size"},
      {kAuthFile, kAuth, "Auth_ConnectTimeout", K::kNumber, 10, 100, false, "Auth1_Static_ConnectTimeout", "Connect timeout"},
      {kAuthFile, kAuth, "Auth_LoginTimeout", K::kNumber, 5, 120, false, "Auth1_Static_LoginTimeout", "Login time out"},
      {kAuthFile, kAuth, "Auth_NoopTimeout", K::kNumber, 30, 300, false, "Auth1_Static_NoopTimeout", "Noop timeout"},
      {kAuthFile, kAuth, "Auth_UpdateTimeSec", K::kNumber, 30, 600, false, "Auth1_Static_UpdateTimeout", "Update frequence"},
      {kAuthFile, kAuth, "Auth_WarningSpeed", K::kNumber, 1024, kMaxInt, true, "Auth1_Static_WarnSpeed", "Auth warning speed"},
      {kAuthFile, kAuth, "Auth_MinUpdateBytes", K::kNumber, 65536, kMaxInt, false, "Auth1_Static_MinUpDown", "Auth min update bytes"},
      {kAuthFile, kAuth, "Auth_MinUpdateTime", K::kNumber, 30, kMaxInt, false, "Auth1_Static_MinTimeGap", "Auth min update time"},
      {kAuthFile, kAuth, "Auth_MinShareSize", K::kNumber, 0, kMaxInt64, false, "Auth1_Static_MinShareSize", "Auth min share size"},
      // Page 2.
      {kAuthFile, kAuth, "Auth_SqlLoginType", K::kChoice, 0, 0, false, "Auth2_Static_LoginType", "SQL login type", login},
      {kAuthFile, kAuth, "Auth_SqlConnectType", K::kChoice, 0, 0, false, "Auth2_Static_ConnectType", "SQL connect type", connect},
      {kAuthFile, kAuthSql, "Sql_DriverDsn", K::kText, 1, kMaxTextBytes, false, "Auth2_Static_DriverDsn", "SQL driver"},
      {kAuthFile, kAuthSql, "Sql_MainTablet", K::kText, 1, kMaxTextBytes, true, "Auth2_Static_MainTablet", "SQL main table"},
      {kAuthFile, kAuthSql, "Sql_LoginStr", K::kText, 1, kMaxTextBytes, false, "Auth2_Static_LoginString", "SQL login string"},
      {kAuthFile, kAuthSql, "Sql_GetRandomStr", K::kText, 1, kMaxTextBytes, true, "Auth2_Static_GetRandom", "SQL get random string"},
      {kAuthFile, kAuthSql, "Sql_UpdateDownUp", K::kText, 1, kMaxTextBytes, true, "Auth2_Static_UpdateString", "SQL update string"},
      {kAuthFile, kAuthSql, "Sql_ExitStr", K::kText, 1, kMaxTextBytes, true, "Auth2_Static_ExitString", "SQL exit string"},
      {kAuthFile, kAuth, "Auth_AllowGuestLogin", K::kCheck, 0, 0, false, "Auth2_Check_GuestLogin", "Enable anonymous login"},
      {kAuthFile, kAuth, "Auth_GuestAttribute", K::kNumber, std::numeric_limits<int64_t>::min(), kMaxInt64, false,
       "Auth2_Static_GuestAttr", "Anonymous attribute"},
      {kAuthFile, kAuth, "Auth_DisableMultiLogin", K::kCheck, 0, 0, false, "Auth2_Check_DisableMultiLogin", "Disable multi login"},
  };
}

std::map<std::string, int64_t> AuthNumbers(const AuthConfig& c) {
  return {
      {"Auth_ServicePort", c.service_port}, {"Auth_LogInfo", c.log_info}, {"Auth_LogCredit", c.log_credit},
      {"Auth_IpProtocol", c.ip_protocol}, {"Auth_SqlThreadNum", c.sql_thread_num},
      {"Auth_SqlKeepTime", c.sql_keep_time}, {"Auth_MaxOnlineUser", c.max_online_user},
      {"Auth_CountBlockKB", c.count_block_bytes / 1024}, {"Auth_ConnectTimeout", c.connect_timeout},
      {"Auth_LoginTimeout", c.login_timeout}, {"Auth_NoopTimeout", c.noop_timeout},
      {"Auth_UpdateTimeSec", c.update_time_sec}, {"Auth_WarningSpeed", c.warning_speed},
      {"Auth_MinUpdateBytes", c.min_update_bytes}, {"Auth_MinUpdateTime", c.min_update_time},
      {"Auth_MinShareSize", c.min_share_size}, {"Auth_SqlLoginType", c.sql_login_type},
      {"Auth_SqlConnectType", c.sql_connect_type}, {"Auth_AllowGuestLogin", c.allow_guest_login != 0 ? 1 : 0},
      {"Auth_GuestAttribute", c.guest_attribute}, {"Auth_DisableMultiLogin", c.disable_multi_login != 0 ? 1 : 0},
  };
}

// ---- shared ---------------------------------------------------------------

std::vector<int> Range(int from, int to) {
  std::vector<int> indexes;
  for (int i = from; i < to; ++i) indexes.push_back(i);
  return indexes;
}

int FieldIndex(const std::vector<SettingField>& fields, const char* key) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (std::strcmp(fields[i].key, key) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Entries as the page shows them: numbers in decimal, check boxes "1"/"0".
std::string ShownNumber(const SettingField& field, int64_t value) {
  if (field.kind == K::kCheckInverted) return value == 0 ? "1" : "0";
  return std::to_string(value);
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool HasLineBreakOrControl(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The value an entry stands for, for comparing with the loaded one.
std::string NormalEntry(const SettingField& field, const std::string& entry) {
  if (field.kind == K::kKey) {
    uint64_t value = 0;
    if (!ParseDigits(Trimmed(entry), 16, 16, &value)) return entry;
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
  }
  if (field.kind != K::kNumber && field.kind != K::kChoice) return entry;
  int64_t value = 0;
  return ParseSigned(Trimmed(entry), &value) ? std::to_string(value) : entry;
}

std::string StoredValue(const SettingField& field, const std::string& entry) {
  switch (field.kind) {
    case K::kCheckInverted:
      return entry == "1" ? "0" : "1";
    case K::kSecret:
      // An empty text is stored scrambled too: a missing key would mean
      // the built-in password to the server.
      return ScrambleStoredPassword(entry);
    case K::kNumber:
    case K::kChoice:
    case K::kKey:
      return NormalEntry(field, entry);
    default:
      return entry;
  }
}

// A temporary file beside `path`, gone when this object goes unless kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

bool Fail(std::string* why, const std::string& what, const std::string& path) {
  *why = what + " " + path + ": " + std::strerror(errno);
  return false;
}

// The whole file, "" when it is missing. False when it cannot be read.
bool ReadWhole(const std::string& path, std::string* text, std::string* why) {
  text->clear();
  OwnedFile in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return errno == ENOENT || Fail(why, "cannot read", path);
  char buffer[65536];
  for (ssize_t n; (n = read(in.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) return Fail(why, "cannot read", path);
    text->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Writes `text` into a new file `path` with owner-only rights.
bool WriteNew(const std::string& path, const std::string& text, std::string* why) {
  unlink(path.c_str());
  OwnedFile out(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return Fail(why, "cannot create", path);
  if (write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return Fail(why, "cannot write", path);
  return true;
}

// The INI writer ends every line with CR LF; a file that had LF line ends
// keeps them.
bool KeepLineEnds(const std::string& original, const std::string& temporary, std::string* why) {
  if (original.empty() || original.find("\r\n") != std::string::npos) return true;
  std::string text, plain;
  if (!ReadWhole(temporary, &text, why)) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  }
  return WriteNew(temporary, plain, why);
}

// Gives the written temporary file the old file's owner and mode (a new
// file: its folder's owner, owner-only rights, since the server runs as
// that user), syncs it and renames it over `path`, then syncs the folder.
bool CommitOver(const std::string& temporary, const std::string& path, std::string* why) {
  OwnedFile file(open(temporary.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.valid()) return Fail(why, "cannot open", temporary);
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct stat old {};
  mode_t mode = 0600;
  if (stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else if (stat(folder.c_str(), &old) != 0) {
    return Fail(why, "cannot read", folder);
  }
  // Only root may give a file away; anyone else keeps it as their own.
  if (geteuid() == 0 && fchown(file.get(), old.st_uid, old.st_gid) != 0) return Fail(why, "cannot set the owner of", temporary);
  if (fchmod(file.get(), mode) != 0) return Fail(why, "cannot set the mode of", temporary);
  if (fsync(file.get()) != 0) return Fail(why, "cannot sync", temporary);
  if (rename(temporary.c_str(), path.c_str()) != 0) return Fail(why, "cannot replace", path);
  OwnedFile directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid() || fsync(directory.get()) != 0) return Fail(why, "cannot sync the folder", folder);
  return true;
}

bool SaveFileChanges(const std::string& path, const std::vector<const SettingChange*>& changes, std::string* why) {
  TemporaryFile temporary(path + ".new");
  std::string original;
  if (!ReadWhole(path, &original, why) || !WriteNew(temporary.path(), original, why)) return false;
  {
    KX_IniRW ini;
    ini.Open(temporary.path().c_str());
    for (const SettingChange* change : changes) {
      if (!ini.WriteString(change->section.c_str(), change->key.c_str(), change->value.c_str())) {
        *why = "cannot store " + change->key + " in " + path;
        return false;
      }
    }
    if (!ini.Save()) return Fail(why, "cannot write", temporary.path());
  }
  if (!KeepLineEnds(original, temporary.path(), why)) return false;
  if (!CommitOver(temporary.path(), path, why)) return false;
  temporary.Keep();
  return true;
}

}  // namespace

SettingsSheet LoadNimbSettingsSheet(const std::string& home) {
  SettingsSheet sheet{"Sheet_nimbhead", "Nimb",
                      {home + program_files::kServerIni, home + program_files::kAccountIni,
                       home + program_files::kCoreIni, home + program_files::kKeyIni},
                      NimbFields(), {}, {}};
  const int page2 = FieldIndex(sheet.fields, "Torvane_PrivateMode");
  const int core = FieldIndex(sheet.fields, "MaxPasvChannel");
  const int keys = FieldIndex(sheet.fields, "Login_Key0");
  sheet.pages = {{"Sheet_nimb1", "Nimb", "Page_Nimb_1", Range(0, page2)},
                 {"Sheet_nimb2", "Nimb", "Page_Nimb_2", Range(page2, core)},
                 {"Sheet_torvane", "Torvane", "Page_Torvane", Range(core, keys)},
                 {"Sheet_private", "Private", "Page_Common", Range(keys, static_cast<int>(sheet.fields.size()))}};
  NimbServerValues values;
  LoadServerIni(sheet.files[kServerFile].c_str(), values);
  ApplyStartClamps(values);
  std::map<std::string, int64_t> numbers = NimbNumbers(values);
  CoreConfig core_values;
  LoadCoreIniValues(sheet.files[kCoreFile].c_str(), core_values);
  numbers.merge(CoreNumbers(core_values));
  NimbAccounts accounts;
  LoadAccountFile(sheet.files[kAccountFile].c_str(), accounts);
  std::map<std::string, std::string> texts = {
      {"NimbUpdateUrl", values.NimbUpdateUrl},
      {"MyUsername", core_values.MyUsername},
      {"MyPassword", core_values.MyPassword},
      {"MyCountry", core_values.MyCountry},
      {account_defaults::kAdminNameKey, accounts.admin_name},
      {account_defaults::kAdminPassKey, accounts.admin_pass},
      {account_defaults::kGuestNameKey, accounts.guest_name},
      {account_defaults::kGuestPassKey, accounts.guest_pass},
  };
  AddKeyTexts(ReadKeyFile(sheet.files[kNimbKeyFile].c_str()), &texts);
  for (const SettingField& field : sheet.fields) {
    const auto number = numbers.find(field.key);
    sheet.loaded.push_back(number != numbers.end() ? ShownNumber(field, number->second) : texts.at(field.key));
  }
  return sheet;
}

SettingsSheet LoadAuthSettingsSheet(const std::string& home) {
  std::vector<SettingField> fields = AuthFields();
  const int keys = static_cast<int>(fields.size());
  const std::vector<SettingField> key_fields = KeyFields(kAuthKeyFile);
  fields.insert(fields.end(), key_fields.begin(), key_fields.end());
  SettingsSheet sheet{"Sheet_authhead", "Auth", {home + program_files::kAuthIni, home + program_files::kKeyIni},
                      std::move(fields), {}, {}};
  const int page2 = FieldIndex(sheet.fields, "Auth_SqlLoginType");
  sheet.pages = {{"Sheet_auth1", "Auth", "Page_Auth_1", Range(0, page2)},
                 {"Sheet_auth2", "Auth", "Page_Auth_2", Range(page2, keys)},
                 {"Sheet_private", "Private", "Page_Common", Range(keys, static_cast<int>(sheet.fields.size()))}};
  AuthConfig config;
  Aio_LoadLimits(sheet.files[kAuthFile].c_str(), &config);
  const std::map<std::string, int64_t> numbers = AuthNumbers(config);
  std::map<std::string, std::string> texts;
  AddKeyTexts(ReadKeyFile(sheet.files[kAuthKeyFile].c_str()), &texts);
  // The statements as the server takes them: the text after the blanks.
  KX_IniRW ini;
  ini.Open(sheet.files[kAuthFile].c_str());
  for (const SettingField& field : sheet.fields) {
    const auto number = numbers.find(field.key);
    std::string text;
    if (number != numbers.end()) {
      text = ShownNumber(field, number->second);
    } else if (field.file == kAuthKeyFile) {
      text = texts.at(field.key);
    } else {
      ini.GetStringTo(field.section, field.key, text);
    }
    sheet.loaded.push_back(text);
  }
  return sheet;
}

std::string CheckSettingEntry(const SettingField& field, const std::string& entry) {
  const std::string range = std::to_string(field.low) + " to " + std::to_string(field.high);
  switch (field.kind) {
    case K::kNumber: {
      int64_t value = 0;
      if (!ParseSigned(Trimmed(entry), &value)) return "Enter a whole number for " + std::string(field.label) + ".";
      if (field.zero_ok && value == 0) return "";
      if (value < field.low || value > field.high) {
        return std::string(field.label) + " must be " + (field.zero_ok ? "0 or " : "") + "from " + range + ".";
      }
      return "";
    }
    case K::kText:
    case K::kSecret: {
      if (HasLineBreakOrControl(entry)) return std::string(field.label) + " must not hold a line break or control character.";
      if (field.zero_ok && entry.empty()) return "";
      const int64_t length = static_cast<int64_t>(entry.size());
      if (length < field.low || length > field.high) {
        return std::string(field.label) + " must have " + (field.zero_ok ? "0 or " : "") + range + " bytes.";
      }
      if (field.first_char != 0 && entry[0] != field.first_char) {
        return std::string(field.label) + " must begin with \"" + field.first_char + "\".";
      }
      return "";
    }
    case K::kKey: {
      uint64_t value = 0;
      if (!ParseDigits(Trimmed(entry), 16, 16, &value)) {
        return std::string(field.label) + " must be 1 to 16 hexadecimal digits.";
      }
      return "";
    }
    case K::kChoice: {
      const std::string value = NormalEntry(field, entry);
      for (const SettingChoice& choice : field.choices) {
        if (value == std::to_string(choice.value)) return "";
      }
      return "Choose one of the offered values for " + std::string(field.label) + ".";
    }
    case K::kCheck:
    case K::kCheckInverted:
      return entry == "0" || entry == "1" ? "" : "A check box holds 0 or 1.";
  }
  return "unknown kind";
}

bool CollectSettingChanges(const SettingsSheet& sheet, const std::vector<std::string>& entries,
                           std::vector<SettingChange>* changes, int* refused_field, std::string* why) {
  changes->clear();
  if (entries.size() != sheet.fields.size()) {
    *refused_field = -1;
    *why = "the sheet's entries do not match its fields";
    return false;
  }
  for (size_t i = 0; i < sheet.fields.size(); ++i) {
    const SettingField& field = sheet.fields[i];
    if (NormalEntry(field, entries[i]) == NormalEntry(field, sheet.loaded[i])) continue;
    const std::string refusal = CheckSettingEntry(field, entries[i]);
    if (!refusal.empty()) {
      *refused_field = static_cast<int>(i);
      *why = refusal;
      changes->clear();
      return false;
    }
    const std::string stored = StoredValue(field, entries[i]);
    changes->push_back({field.file, field.section, field.key, stored});
    if (field.mirror_key != nullptr) changes->push_back({field.mirror_file, field.mirror_section, field.mirror_key, stored});
  }
  return true;
}

bool SaveSettingChanges(const SettingsSheet& sheet, const std::vector<SettingChange>& changes, std::string* why) {
  for (size_t file = 0; file < sheet.files.size(); ++file) {
    std::vector<const SettingChange*> mine;
    for (const SettingChange& change : changes) {
      if (change.file == static_cast<int>(file)) mine.push_back(&change);
    }
    if (!mine.empty() && !SaveFileChanges(sheet.files[file], mine, why)) return false;
  }
  return true;
}
