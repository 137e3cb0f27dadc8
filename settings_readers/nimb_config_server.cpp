// "Config/server.ini" and the start-time clamps.
#include "settings_readers/NimbConfig.h"
#include "settings_readers/nimb_config_reading.h"

namespace {

constexpr const char* kOptionSection = "Option_Num_Para";
constexpr const char* kIpSection = "IP_Num_Para";
constexpr const char* kServiceSection = "Nimb_Service";
constexpr const char* kStringSection = "Server_String_Para";

void ReadOptionSection(const KX_IniRW& ini, NimbServerValues& v) {
  v.DataBaseType = ini.GetInt(kOptionSection, "DataBaseType");
  v.AllowClientShowIp = ini.GetInt(kOptionSection, "AllowClientShowIp");
  v.ServerFtpNeedUpnp = ini.GetInt(kOptionSection, "ServerFtpNeedUpnp");
  v.RemoteAdministrator = ini.GetInt(kOptionSection, "RemoteAdministrator") != 0;
  v.DataBaseNotMsType = ini.GetInt(kOptionSection, "DataBaseNotMsType");
}

void ReadIpSection(const KX_IniRW& ini, NimbServerValues& v) {
  v.DynamicBlockTime = ini.GetInt(kIpSection, "DynamicBlockTime");
  v.EnableIpProtect = ini.GetInt(kIpSection, "EnableIpProtect") != 0;
  v.MaxSizeOfIpPool = ini.GetInt(kIpSection, "MaxSizeOfIpPool");
  v.DynamicRecordTime = ini.GetInt(kIpSection, "DynamicRecordTime");
  v.MaxTryTimesPerIp = ini.GetInt(kIpSection, "MaxTryTimesPerIp");
}

// Sessions, logging, the command port's family and the transfer cores' sizes.
void ReadSessionAndChannelKeys(const KX_IniRW& ini, NimbServerValues& v) {
  using namespace nimb_config;
  const auto get = [&](const char* key) { return ini.GetInt(kServiceSection, key); };
  v.Extension_session = Clamp(get("Extension_session"), 0, 256);
  v.Maximum_session = Range(get("Maximum_session"), 16, 18000, 200, 18000);
  v.LogNimb = get("LogNimb");
  v.Encrypt_mode = Clamp(get("Encrypt_mode"), 0, 2);
  v.Limit_vod_channelmaxspeed = std::max(get("Limit_vod_channelmaxspeed"), 0);
  const int32_t min_speed = get("Limit_vod_channelminspeed");
  v.Limit_vod_channelminspeed = min_speed > 32 ? 0 : min_speed;
  v.Cmd_ip_protocol = get("Cmd_ip_protocol") == 6 ? 6 : 4;
  v.Cmd_finishtime = Range(get("Cmd_finishtime"), 15, 280, 72, 120);
  v.Cmd_loginmode = get("Cmd_loginmode");
  v.Zt_ExtChannel = Range16(get("Zt_ExtChannel"), 2, 128, 3, 128);
  const uint16_t ext_memory = static_cast<uint16_t>(get("Zt_ExtMemoryMB"));
  v.Zt_ExtMemoryMB = ext_memory > 512 ? 256 : ext_memory;
  v.Zt_StopIfNoSessionTime = Range(get("Zt_StopIfNoSessionTime"), 60, 3600, 72, 3600);
  v.Zt_MaxSeedTime = std::max(get("Zt_MaxSeedTime"), 600);
  v.Zt_CachePingTimeout = Range(get("Zt_CachePingTimeout"), 2, 20, 3, 15);
  v.Zt_StopIfSuccSeedMoreThan = Clamp(get("Zt_StopIfSuccSeedMoreThan"), 0, 128);
  const int32_t seed_time = get("Zt_SeedTimePerMB");
  v.Zt_SeedTimePerMB = seed_time > 1800 ? 1800 : (seed_time >= 1 && seed_time <= 3 ? 10 : seed_time);
  v.Zt_UdpPacketPerTime = Range16(get("Zt_UdpPacketPerTime"), 3, 20, 7, 20);
  const uint16_t base_port = static_cast<uint16_t>(get("Zt_Basicportnum"));
  v.Zt_Basicportnum = base_port >= 2001 && base_port <= 60000 ? base_port : 0;
  ClampChannels(static_cast<uint16_t>(get("Zt_PortChannel")), static_cast<uint16_t>(get("Zt_PasvChannel")), v);
}

// Limits of users and the work-thread pool.
void ReadPoolKeys(const KX_IniRW& ini, NimbServerValues& v) {
  using namespace nimb_config;
  const auto get = [&](const char* key) { return ini.GetInt(kServiceSection, key); };
  v.Zt_MaxvodPerUserid = std::max(get("Zt_MaxvodPerUserid"), 0);
  v.Zt_MaxvodPerLoginIp = std::max(get("Zt_MaxvodPerLoginIp"), 0);
  get("Zt_SimpleUsermode");  // the simple-user mode is always on
  v.Zt_MinClientVersion = get("Zt_MinClientVersion");
  v.Private_mincredit = ini.GetInt64(kServiceSection, "Private_mincredit");
  v.Private_minshare = ini.GetInt64(kServiceSection, "Private_minshare");
  v.Private_minupload = ini.GetInt64(kServiceSection, "Private_minupload");
  v.Zt_MaxConnectPerIP = get("Zt_MaxConnectPerIP");
  const int16_t max_task = static_cast<int16_t>(get("Zt_MaxStartTask"));
  v.Zt_MaxStartTask = max_task < 10 ? 18 : (max_task > 1000 ? 1000 : max_task);
  const int32_t tasks = v.Zt_MaxStartTask;
  int32_t maximum = get("Zt_ThreadPoolMaximum");
  if (maximum < 1) maximum = 7;
  if (maximum >= tasks) maximum = tasks - 1;
  v.Zt_ThreadPoolMaximum = maximum;
  int32_t minimum = get("Zt_ThreadPoolMinimum");
  if (minimum < 1) minimum = 2;
  if (minimum >= maximum) minimum = maximum / 2;
  v.Zt_ThreadPoolMinimum = minimum;
  const int32_t normal = get("Zt_ThreadPoolNormal");
  v.Zt_ThreadPoolNormal = normal >= maximum ? maximum - 1 : normal;
  v.Zt_KeepAliveInternalIp = get("Zt_KeepAliveInternalIp") != 0 ? 1 : 0;
  v.Zt_DaemonCheckTime = Range(get("Zt_DaemonCheckTime"), 10, 120, 30, 60);
  const int32_t stop_speed = get("Zt_StopIfSpeedLessThan");
  v.Zt_StopIfSpeedLessThan = stop_speed < 1024 ? 0 : stop_speed;
  v.Zt_FailStartZtIfPhyMemLessThan = Clamp(get("Zt_FailStartZtIfPhyMemLessThan"), 0, 512);
  v.Zt_FailStartZtIfVirtualMemLessThan = Clamp(get("Zt_FailStartZtIfVirtualMemLessThan"), 64, 512);
  const int32_t direct = get("Zt_DirectStartIfThreadLessThan");
  v.Zt_DirectStartIfThreadLessThan = direct < 2 ? 5 : direct;
  v.Zt_RestartSeedTimeGap = Clamp(get("Zt_RestartSeedTimeGap"), 0, 600);
  v.Zt_NoStartIfSeedMoreThan = Range(get("Zt_NoStartIfSeedMoreThan"), 3, 100, 5, 100);
  const int32_t high = get("Zt_HighStateThreadNum");
  v.Zt_HighStateThreadNum = high <= 2 || high >= tasks ? tasks / 2 + 1 : high;
  v.Zt_HighThreadFinishSeedNum = Range(get("Zt_HighThreadFinishSeedNum"), 2, 100, 3, 100);
  v.Zt_HighThreadTotalUserNum = Range(get("Zt_HighThreadTotalUserNum"), 2, 100, 2, 100);
  v.Zt_NormalThreadFinishSeedNum = Range(get("Zt_NormalThreadFinishSeedNum"), 2, 100, 4, 100);
  v.Zt_NormalThreadTotalUserNum = Range(get("Zt_NormalThreadTotalUserNum"), 2, 100, 5, 100);
  v.Zt_HighPropertyThread = get("Zt_HighPropertyThread");
  v.Zt_SmartActThreadNum = get("Zt_SmartActThreadNum");
}

// The port, the mode and the sizes of the node's tables.
void ReadPortAndTableKeys(const KX_IniRW& ini, NimbServerValues& v) {
  using namespace nimb_config;
  const auto get = [&](const char* key) { return ini.GetInt(kServiceSection, key); };
  const uint16_t port = static_cast<uint16_t>(get("Zt_CmdServicePort"));
  v.Zt_CmdServicePort = port == 0 || port > 65534 ? kDefaultCmdServicePort : port;
  v.Torvane_PrivateMode = get("Torvane_PrivateMode") >= 1;
  v.SubServer_SubNum = Clamp(get("SubServer_SubNum"), 0, 65535);
  const int32_t support = get("Service_SupportType");
  v.Service_SupportType = support >= 0 && support <= 2 ? support : 0;
  v.SubServer_MaxSubServer = Clamp(get("SubServer_MaxSubServer"), 0, 65535);
  v.Zt_StartLevel = Clamp(get("Zt_StartLevel"), 0, 2);
  v.Zt_CmdMaxOnlineTime = Range(get("Zt_CmdMaxOnlineTime"), 30, 600, 300, 600);
  v.Zt_PrepareNimbFilesNum = Range(get("Zt_PrepareNimbFilesNum"), 50, 500000, 200, 100000);
}

void ReadStringSection(const KX_IniRW& ini, NimbServerValues& v) {
  using namespace nimb_config;
  v.Ad_StreamUrl1 = TextInRange(ini, kStringSection, "Ad_StreamUrl1", 1, 2279, "");
  v.Ad_StreamUrl2 = TextInRange(ini, kStringSection, "Ad_StreamUrl2", 1, 2279, "");
  v.Ad_HtmlUrl1 = TextInRange(ini, kStringSection, "Ad_HtmlUrl1", 1, 779, "");
  v.Ad_HtmlUrl2 = TextInRange(ini, kStringSection, "Ad_HtmlUrl2", 1, 779, "");
  v.Nimb_antileechkey = TextInRange(ini, kStringSection, "Nimb_antileechkey", 1, 32, "");
  ini.GetStringTo(kStringSection, "FqdnFtpAddress", v.FqdnFtpAddress);
  ini.GetStringTo(kStringSection, "FtpServerAddressIPV6", v.FtpServerAddressIPV6);
  v.NimbUpdateUrl = TextInRange(ini, kStringSection, "NimbUpdateUrl", 3, 1024, kBuiltInUpdateUrl);
}

}  // namespace

namespace nimb_config {

void ClampChannels(uint16_t port, uint16_t pasv, NimbServerValues& v) {
  const int ext = v.Zt_ExtChannel;
  if (port < 3) port = 4;
  if (port > 120) port = static_cast<uint16_t>((253 - ext) / 2);
  if (pasv < 3) pasv = 5;
  if (pasv > 180) pasv = static_cast<uint16_t>((253 - ext) / 2 + 1);
  if (port >= pasv) pasv = static_cast<uint16_t>(port + 3);
  v.Zt_PortChannel = port;
  v.Zt_PasvChannel = pasv;
  if (port + pasv + ext > 254) {
    v.Zt_PortChannel = 78;
    v.Zt_PasvChannel = 132;
    v.Zt_ExtChannel = 40;
  }
}

}  // namespace nimb_config

void LoadServerIni(const char* path, NimbServerValues& values, std::vector<std::string>* warnings) {
  KX_IniRW ini;
  ini.Open(path);
  ReadOptionSection(ini, values);
  ReadIpSection(ini, values);
  ReadSessionAndChannelKeys(ini, values);
  ReadPoolKeys(ini, values);
  ReadPortAndTableKeys(ini, values);
  ReadStringSection(ini, values);
  if (warnings != nullptr) AppendSettingsWarnings(ini, *warnings);
}

void ApplyStartClamps(NimbServerValues& v) {
  using nimb_config::Clamp;
  const int32_t tasks = v.Zt_MaxStartTask;
  v.Zt_ThreadPoolMaximum = Clamp(v.Zt_ThreadPoolMaximum, 4, 100);
  const int32_t maximum = v.Zt_ThreadPoolMaximum;
  if (v.Zt_ThreadPoolMinimum < 1) v.Zt_ThreadPoolMinimum = 2;
  if (v.Zt_ThreadPoolMinimum >= maximum) v.Zt_ThreadPoolMinimum = maximum / 3 + 1;
  if (v.Zt_ThreadPoolNormal >= maximum) v.Zt_ThreadPoolNormal = maximum / 2 + 1;
  if (v.Zt_ThreadPoolMinimum >= v.Zt_ThreadPoolNormal) v.Zt_ThreadPoolNormal = (maximum + v.Zt_ThreadPoolMinimum) / 2 + 1;
  if (v.Zt_SmartActThreadNum >= tasks) v.Zt_SmartActThreadNum = tasks / 2;
  if (v.Zt_DirectStartIfThreadLessThan > tasks) v.Zt_DirectStartIfThreadLessThan = tasks - 2;
  if (v.Zt_DirectStartIfThreadLessThan < 3) v.Zt_DirectStartIfThreadLessThan = tasks / 3 + 2;
  if (v.Zt_HighThreadFinishSeedNum < 1) v.Zt_HighThreadFinishSeedNum = 1;
  if (v.Zt_HighThreadTotalUserNum < 1) v.Zt_HighThreadTotalUserNum = 2;
  if (v.Limit_vod_channelmaxspeed >= 1 && v.Limit_vod_channelmaxspeed <= 16) v.Limit_vod_channelmaxspeed = 32;
  if (v.Cmd_finishtime < 10) v.Cmd_finishtime = 18;
  if (v.Zt_ExtChannel < 2) v.Zt_ExtChannel = 4;
  if (v.Zt_StopIfSpeedLessThan < 1024) v.Zt_StopIfSpeedLessThan = 0;
  if (v.Zt_NormalThreadFinishSeedNum < 1) v.Zt_NormalThreadFinishSeedNum = 4;
  if (v.Zt_NormalThreadTotalUserNum < 2) v.Zt_NormalThreadTotalUserNum = 6;
  if (v.Zt_NoStartIfSeedMoreThan < 3) v.Zt_NoStartIfSeedMoreThan = 10;
  if (v.Zt_HighStateThreadNum < 4) v.Zt_HighStateThreadNum = tasks / 2 + 1;
  if (v.Zt_StopIfSuccSeedMoreThan < 1) v.Zt_StopIfSuccSeedMoreThan = 2;
}
