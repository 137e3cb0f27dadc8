#include "TorvaneP2p/data/client_settings.h"

#include "share/file_store.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "base/KX_IniRW.h"
#include "base/file_helpers.h"

namespace {

constexpr char kDownloadFolder[] = "download/";

int32_t Int(const KX_IniRW& ini, const char* section, const char* key) { return ini.GetInt(section, key); }
int64_t Int64(const KX_IniRW& ini, const char* section, const char* key) { return ini.GetInt64(section, key); }
uint8_t Flag(const KX_IniRW& ini, const char* section, const char* key) { return Int(ini, section, key) != 0; }
std::string Text(const KX_IniRW& ini, const char* section, const char* key) {
  std::string value;
  ini.GetStringTo(section, key, value);
  return value;
}

// "below `low` becomes `low_value`; above `high` becomes `high_value`".
template <typename T>
T Clamp(T value, T low, T low_value, T high, T high_value) {
  if (value < low) return low_value;
  if (value > high) return high_value;
  return value;
}

std::string TextOr(std::string value, size_t max_bytes, const char* fallback) {
  return value.empty() || value.size() > max_bytes ? std::string(fallback) : value;
}

std::string DefaultSaveFolder(const std::string& data_folder) {
  std::string folder = data_folder + kDownloadFolder;
  CreateDirectoryPath(folder.c_str());
  return folder;
}

std::string ReadSaveFolder(const KX_IniRW& ini, const std::string& data_folder) {
  std::string folder = Text(ini, kClientSection, "Sys_DefaultSaveTo");
  if (folder.empty()) return DefaultSaveFolder(data_folder);
  folder = WithFinalSeparator(std::move(folder));
  if (!FileExistsUtf8(folder.c_str())) return DefaultSaveFolder(data_folder);
  return folder;
}

std::string ReadHelpUrl(const KX_IniRW& ini) {
  std::string url = Text(ini, kClientSection, "Sys_WebHelpUrl");
  if (url.size() <= 4 || !StartsWithNoCase(url, "http:")) url.clear();
  if (url.size() <= 5) url = kBuiltInHelpUrl;
  return url;
}

void ReadClientNumbers(const KX_IniRW& ini, ClientSettings& s) {
  const char* c = kClientSection;
  int32_t auto_broadcast = Int(ini, c, "LocalNet_AutoBroadCast");
  if (auto_broadcast > 10) auto_broadcast = 10;
  if (auto_broadcast == 0) auto_broadcast = 3;
  s.LocalNet_AutoBroadCast = static_cast<int16_t>(auto_broadcast);
  s.Auth_ServicePort = static_cast<uint16_t>(Int(ini, c, "Auth_ServicePort"));
  if (s.Auth_ServicePort == 0) s.Auth_ServicePort = 36;
  s.Auth_EnablePrivateMode = Flag(ini, c, "Auth_EnablePrivateMode");
  s.Max_DownloadSession = Clamp(Int(ini, c, "Max_DownloadSession"), 2, 2, 12, 12);
  s.Max_UploadSession = Int(ini, c, "Max_UploadSession");
  if (s.Max_UploadSession < 2) s.Max_UploadSession = 3;
  s.Max_MaxPeerPerTask = Clamp(Int(ini, c, "Max_MaxPeerPerTask"), 64, 360, 1200, 1000);
  // The port count is clamped first: the pasv count must stay above the
  // port count the transfer cores really get.
  s.Zt_PortChannelNum = Clamp(Int(ini, c, "Zt_PortChannelNum"), 2, 6, 100, 100);
  s.Zt_PasvChannelNum = Clamp(Int(ini, c, "Zt_PasvChannelNum"), 2, 8, 128, 128);
  if (s.Zt_PasvChannelNum <= s.Zt_PortChannelNum) s.Zt_PasvChannelNum = s.Zt_PortChannelNum + 2;
  s.Zt_ExtPasvChannelNum = Clamp(Int(ini, c, "Zt_ExtPasvChannelNum"), 2, 2, 22, 22);
  s.Zt_CacheMemoryMb = Clamp(Int(ini, c, "Zt_CacheMemoryMb"), 0, 4, 256, 256);
  s.Jfile_SpeedLimit = Int(ini, c, "Jfile_SpeedLimit");
  if (s.Jfile_SpeedLimit < 16384) s.Jfile_SpeedLimit = 0;
  s.Search_MaxReturn = Clamp(Int(ini, c, "Search_MaxReturn"), 8, 8, 512, 512);
  s.Task_RetryTimeGap = Clamp<int64_t>(Int64(ini, c, "Task_RetryTimeGap"), 300, 300, 1200, 1200);
  s.Nat_Timegap = Clamp(Int(ini, c, "Nat_Timegap"), 28, 0, 150, 150);
  s.Zt_BasicPortNum = Int(ini, c, "Zt_BasicPortNum");
  if (s.Zt_BasicPortNum < 2000 || s.Zt_BasicPortNum > 60000) s.Zt_BasicPortNum = 0;
  s.Swap_TimeSeconds = Clamp(Int(ini, c, "Swap_TimeSeconds"), 15, 25, 80, 25);
  s.Swap_PeerNum = Clamp(Int(ini, c, "Swap_PeerNum"), 2, 3, 10, 3);
  s.Broadcast_Disable = Int(ini, c, "Broadcast_Disable");
  s.ZT_ConcurrentPacketNum = Int(ini, c, "ZT_ConcurrentPacketNum");
  if (s.ZT_ConcurrentPacketNum > 20) s.ZT_ConcurrentPacketNum = 20;
  if (s.ZT_ConcurrentPacketNum <= 2) s.ZT_ConcurrentPacketNum = 5;
  s.Task_WaitZtResponseTime = Clamp(Int(ini, c, "Task_WaitZtResponseTime"), 5, 5, 15, 15);
  s.Task_TotalWaitZtStartTimeOut = Clamp(Int(ini, c, "Task_TotalWaitZtStartTimeOut"), 40, 50, 300, 300);
  s.Sys_AutoConnect = Flag(ini, c, "Sys_AutoConnect");
  s.Sys_NodeSound = Flag(ini, c, "Sys_NodeSound");
  s.Sys_FinishSound = Flag(ini, c, "Sys_FinishSound");
  s.Sys_VerifyAfterDownload = Flag(ini, c, "Sys_VerifyAfterDownload");
  s.Sys_EnbaleBreakContinue = Flag(ini, c, "Sys_EnbaleBreakContinue");
  s.Sys_RevOption = Flag(ini, c, "Sys_RevOption");
  s.Sys_DefaultZtFileSize = Int64(ini, c, "Sys_DefaultZtFileSize");
  if (s.Sys_DefaultZtFileSize < 1) s.Sys_DefaultZtFileSize = 1;
  s.Sys_LastUpdateTime = Int64(ini, c, "Sys_LastUpdateTime");
  s.Sys_LastVerifyTime = Int64(ini, c, "Sys_LastVerifyTime");
}

void ReadClientTexts(const KX_IniRW& ini, ClientSettings& s, const std::string& data_folder) {
  const char* c = kClientSection;
  s.Sys_DefaultSaveTo = ReadSaveFolder(ini, data_folder);
  s.Sys_DefaultOpenSiteUrl = Text(ini, c, "Sys_DefaultOpenSiteUrl");
  if (s.Sys_DefaultOpenSiteUrl.size() <= 5 || !StartsWithNoCase(s.Sys_DefaultOpenSiteUrl, "http:")) {
    s.Sys_DefaultOpenSiteUrl.clear();
  }
  s.Sys_DefaultLanguageFile = Text(ini, c, "Sys_DefaultLanguageFile");
  if (s.Sys_DefaultLanguageFile.empty()) s.Sys_DefaultLanguageFile = "Lang_English.ini";
  s.Sys_DefaultUrl = Text(ini, c, "Sys_DefaultUrl");
  s.Sys_WebHelpUrl = ReadHelpUrl(ini);
  s.Sys_LanguageStr = Text(ini, c, "Sys_LanguageStr");
  s.Auth_ServiceAddr = Text(ini, c, "Auth_ServiceAddr");
  if (s.Auth_ServiceAddr.empty()) s.Auth_ServiceAddr = "Invalid server address";
  s.Auth_Username = TextOr(Text(ini, c, "Auth_Username"), kMaxAuthAccountBytes, "anonymous");
  s.Auth_Password = TextOr(Text(ini, c, "Auth_Password"), kMaxAuthAccountBytes, kDefaultCorePassword);
}

// Collects the results of a run of writes.
class IniWriter {
 public:
  IniWriter(KX_IniRW& ini, const char* section) : ini_(ini), section_(section) {}
  void Section(const char* section) { section_ = section; }
  void Int(const char* key, int64_t value) { ok_ = ini_.WriteInt64(section_, key, value) && ok_; }
  void Text(const char* key, const std::string& value) { ok_ = ini_.WriteString(section_, key, value.c_str()) && ok_; }
  bool ok() const { return ok_; }

 private:
  KX_IniRW& ini_;
  const char* section_;
  bool ok_ = true;
};

void WriteClientKeys(const ClientSettings& s, IniWriter& w) {
  w.Int("LocalNet_AutoBroadCast", s.LocalNet_AutoBroadCast);
  w.Int("Auth_ServicePort", s.Auth_ServicePort);
  w.Int("Auth_EnablePrivateMode", s.Auth_EnablePrivateMode);
  w.Int("Max_DownloadSession", s.Max_DownloadSession);
  w.Int("Max_UploadSession", s.Max_UploadSession);
  w.Int("Max_MaxPeerPerTask", s.Max_MaxPeerPerTask);
  w.Int("Zt_PasvChannelNum", s.Zt_PasvChannelNum);
  w.Int("Zt_PortChannelNum", s.Zt_PortChannelNum);
  w.Int("Zt_ExtPasvChannelNum", s.Zt_ExtPasvChannelNum);
  w.Int("Zt_CacheMemoryMb", s.Zt_CacheMemoryMb);
  w.Int("Jfile_SpeedLimit", s.Jfile_SpeedLimit);
  w.Int("Search_MaxReturn", s.Search_MaxReturn);
  w.Int("Task_RetryTimeGap", s.Task_RetryTimeGap);
  w.Int("Nat_Timegap", s.Nat_Timegap);
  w.Int("Zt_BasicPortNum", s.Zt_BasicPortNum);
  w.Int("Swap_TimeSeconds", s.Swap_TimeSeconds);
  w.Int("Swap_PeerNum", s.Swap_PeerNum);
  w.Int("Broadcast_Disable", s.Broadcast_Disable);
  w.Int("ZT_ConcurrentPacketNum", s.ZT_ConcurrentPacketNum);
  w.Int("Task_WaitZtResponseTime", s.Task_WaitZtResponseTime);
  w.Int("Task_TotalWaitZtStartTimeOut", s.Task_TotalWaitZtStartTimeOut);
  w.Int("Sys_AutoConnect", s.Sys_AutoConnect);
  w.Int("Sys_NodeSound", s.Sys_NodeSound);
  w.Int("Sys_FinishSound", s.Sys_FinishSound);
  w.Int("Sys_VerifyAfterDownload", s.Sys_VerifyAfterDownload);
  w.Int("Sys_EnbaleBreakContinue", s.Sys_EnbaleBreakContinue);
  w.Int("Sys_RevOption", s.Sys_RevOption);
  w.Int("Sys_DefaultZtFileSize", s.Sys_DefaultZtFileSize);
  w.Int("Sys_LastVerifyTime", s.Sys_LastVerifyTime);
  w.Text("Sys_DefaultSaveTo", s.Sys_DefaultSaveTo);
  w.Text("Sys_DefaultOpenSiteUrl", s.Sys_DefaultOpenSiteUrl);
  w.Text("Sys_DefaultLanguageFile", s.Sys_DefaultLanguageFile);
  w.Text("Sys_DefaultUrl", s.Sys_DefaultUrl);
  w.Text("Sys_WebHelpUrl", s.Sys_WebHelpUrl);
  w.Text("Sys_LanguageStr", s.Sys_LanguageStr);
  w.Text("Auth_ServiceAddr", s.Auth_ServiceAddr);
  w.Text("Auth_Username", s.Auth_Username);
  w.Text("Auth_Password", s.Auth_Password);
}

void ReadCoreNumbers(const KX_IniRW& ini, CoreSettingsRecord& r) {
  const char* n = kCoreNetworkSection;
  const char* p = kCoreProgramSection;
  r.MyResourceType0 = static_cast<uint8_t>(Int(ini, p, "MyResourceType0"));
  r.MyResourceType1 = static_cast<uint8_t>(Int(ini, p, "MyResourceType1"));
  r.MyResourceType2 = static_cast<uint8_t>(Int(ini, p, "MyResourceType2"));
  r.MyResourceType3 = static_cast<uint8_t>(Int(ini, p, "MyResourceType3"));
  r.TorvaneDefaultPortNum = static_cast<uint16_t>(Int(ini, p, "TorvaneDefaultPortNum"));
  if (r.TorvaneDefaultPortNum == 0) r.TorvaneDefaultPortNum = 65108;
  r.MaxPortChannel = Clamp(Int(ini, p, "MaxPortChannel"), 128, 256, 100000, 100000);
  r.MaxPasvChannel = Clamp(Int(ini, p, "MaxPasvChannel"), 128, 256, 160000, 160000);
  r.MaxExtPasvChannel = Clamp(Int(ini, p, "MaxExtPasvChannel"), 3, 12, 512, 512);
  const int64_t channels = int64_t{r.MaxPortChannel} + r.MaxPasvChannel + r.MaxExtPasvChannel;
  int64_t peers = Int(ini, p, "MaxPeerNum");
  if (peers < channels + 1000) peers = 2 * channels + 1000;
  if (peers > 200000) peers = 200000;
  if (peers < 1200) peers = 1600;
  r.MaxPeerNum = static_cast<int32_t>(peers);
  r.DirectBroadCastNum = Clamp(Int(ini, n, "DirectBroadCastNum"), 255, 255, 10000, 10000);
  r.MaxDownloadChannel = Clamp(Int(ini, p, "MaxDownloadChannel"), 1, 0, 100, 100);
  r.MaxUploadChannel = Clamp(Int(ini, p, "MaxUploadChannel"), 1, 20, 500, 500);
  r.MaxSubDataChannel = Clamp(Int(ini, p, "MaxSubDataChannel"), 29, 28, 600, 600);
  if (r.MaxDownloadChannel + r.MaxUploadChannel >= r.MaxSubDataChannel) {
    r.MaxSubDataChannel = r.MaxDownloadChannel + r.MaxUploadChannel + 8;
  }
  r.MaxZTChannel = Clamp(Int(ini, p, "MaxZTChannel"), 1, 2, 19, 20);
  r.MaxMsgPacketNum = Clamp(Int(ini, p, "MaxMsgPacketNum"), 1024, 2048, 120000, 20000);
  r.LoginTimeout = Clamp(Int(ini, p, "LoginTimeout"), 8, 40, 119, 120);
  r.NoopTimeOut = Clamp(Int(ini, p, "NoopTimeOut"), 120, 300, 600, 600);
  r.SendTimeout = Clamp(Int(ini, n, "SendTimeout"), 10, 10, 90, 90);
  r.ReceiveTimeout = Clamp(Int(ini, n, "ReceiveTimeout"), 10, 10, 90, 90);
  r.ConnectTimeout = Clamp(Int(ini, n, "ConnectTimeout"), 5, 30, 120, 40);
  r.JfilePacketSize = Clamp(Int(ini, p, "JfilePacketSize"), 8192, 131072, 1048576, 1048576);
  r.NewSessionBroadCastNum = Clamp(Int(ini, n, "NewSessionBroadCastNum"), 0, 0, 10000, 200);
  r.BottomLayerEncrypt = static_cast<uint32_t>(Int(ini, n, "BottomLayerEncrypt"));
  r.AppLayerEncrypt = static_cast<uint32_t>(Int(ini, n, "AppLayerEncrypt"));
  r.NetProtocol = Int(ini, p, "NetProtocol") == 6 ? 6 : 4;
  r.MyNetType = static_cast<uint32_t>(Int(ini, p, "MyNetType"));
  r.RunAsService = static_cast<uint32_t>(Int(ini, n, "RunAsService"));
  r.AcceptPeerType = static_cast<uint32_t>(Int(ini, p, "AcceptPeerType"));
  r.ReservedServerPortChannelNum = Int(ini, p, "ReservedServerPortChannelNum");
  if (r.ReservedServerPortChannelNum > 256) r.ReservedServerPortChannelNum = 256;
  r.RecheckBroadCastTimeGap = Clamp(Int(ini, p, "RecheckBroadCastTimeGap"), 2, 5, 30, 30);
  r.RecheckPeerStateTimeGap = Clamp(Int(ini, p, "RecheckPeerStateTimeGap"), 2, 8, 30, 30);
  r.MaxPeerForCheck = Clamp(Int(ini, p, "MaxPeerForCheck"), 50, 50, 500, 500);
  r.AcceptGlobalMsg = static_cast<uint32_t>(Int(ini, p, "AcceptGlobalMsg"));
  r.WaitForSendTimeInMsec = static_cast<uint32_t>(Int(ini, p, "WaitForSendTimeInMsec"));
  if (r.WaitForSendTimeInMsec > 2000) r.WaitForSendTimeInMsec = 2000;
}

void WriteCoreKeys(const CoreSettingsRecord& r, IniWriter& w) {
  w.Section(kCoreNetworkSection);
  w.Int("BottomLayerEncrypt", static_cast<int32_t>(r.BottomLayerEncrypt));
  w.Int("NewSessionBroadCastNum", r.NewSessionBroadCastNum);
  w.Int("ConnectTimeout", r.ConnectTimeout);
  w.Int("AppLayerEncrypt", static_cast<int32_t>(r.AppLayerEncrypt));
  w.Int("RunAsService", static_cast<int32_t>(r.RunAsService));
  w.Int("DirectBroadCastNum", r.DirectBroadCastNum);
  w.Section(kCoreProgramSection);
  w.Int("JfilePacketSize", r.JfilePacketSize);
  w.Int("TorvaneDefaultPortNum", r.TorvaneDefaultPortNum);
  w.Section(kCoreNetworkSection);
  w.Int("ReceiveTimeout", r.ReceiveTimeout);
  w.Int("SendTimeout", r.SendTimeout);
  w.Section(kCoreProgramSection);
  w.Int("AcceptPeerType", static_cast<int32_t>(r.AcceptPeerType));
  w.Int("AcceptGlobalMsg", static_cast<int32_t>(r.AcceptGlobalMsg));
  w.Int("LoginTimeout", r.LoginTimeout);
  w.Int("MaxExtPasvChannel", r.MaxExtPasvChannel);
  w.Int("MaxPasvChannel", r.MaxPasvChannel);
  w.Int("MaxPortChannel", r.MaxPortChannel);
  w.Int("MaxPeerNum", r.MaxPeerNum);
  w.Int("MaxMsgPacketNum", r.MaxMsgPacketNum);
  w.Int("MaxDownloadChannel", r.MaxDownloadChannel);
  w.Int("MaxUploadChannel", r.MaxUploadChannel);
  w.Int("MaxSubDataChannel", r.MaxSubDataChannel);
  w.Int("MaxZTChannel", r.MaxZTChannel);
  w.Int("WaitForSendTimeInMsec", static_cast<int32_t>(r.WaitForSendTimeInMsec));
  w.Int("MaxPeerForCheck", r.MaxPeerForCheck);
  w.Int("MyNetType", static_cast<int32_t>(r.MyNetType));
  w.Int("NoopTimeOut", r.NoopTimeOut);
  w.Int("NetProtocol", static_cast<int32_t>(r.NetProtocol));
  w.Int("RecheckBroadCastTimeGap", r.RecheckBroadCastTimeGap);
  w.Int("RecheckPeerStateTimeGap", r.RecheckPeerStateTimeGap);
  w.Int("ReservedServerPortChannelNum", r.ReservedServerPortChannelNum);
  w.Int("MyResourceType0", r.MyResourceType0);
  w.Int("MyResourceType1", r.MyResourceType1);
  w.Int("MyResourceType2", r.MyResourceType2);
  w.Int("MyResourceType3", r.MyResourceType3);
  w.Section(kCoreStringSection);
  w.Text("MyUsername", r.MyUsername);
  w.Text("MyPassword", r.MyPassword);
  w.Text("MyCountry", r.MyCountry);
}

bool EditIni(const std::string& path, const auto& write_keys) {
  IniFileEdit edit(path);
  if (!edit.Begin()) return false;
  const bool written = write_keys(edit.Ini());
  return edit.Commit() && written;
}

}  // namespace

bool ReadClientSettings(ClientSettings& settings, const std::string& path, const std::string& data_folder) {
  KX_IniRW ini;
  ini.Open(path.c_str());
  LoadClientSettings(settings, ini, data_folder);
  return true;
}

void LoadClientSettings(ClientSettings& settings, const KX_IniRW& ini, const std::string& data_folder) {
  ReadClientNumbers(ini, settings);
  ReadClientTexts(ini, settings, data_folder);
}

bool WriteClientSettings(const ClientSettings& settings, const std::string& path) {
  return EditIni(path, [&](KX_IniRW& ini) { return StoreClientSettings(settings, ini); });
}

bool WriteAllSettings(const ClientSettings& client, const CoreSettingsRecord& core, const std::string& path) {
  return EditIni(path, [&](KX_IniRW& ini) {
    const bool client_stored = StoreClientSettings(client, ini);
    return StoreCoreSettings(core, ini) && client_stored;
  });
}

bool StoreClientSettings(const ClientSettings& settings, KX_IniRW& ini) {
  IniWriter writer(ini, kClientSection);
  WriteClientKeys(settings, writer);
  return writer.ok();
}

bool ReadCoreSettings(CoreSettingsRecord& record, const std::string& path) {
  if (path.empty()) return false;
  KX_IniRW ini;
  ini.Open(path.c_str());
  LoadCoreSettings(record, ini);
  return true;
}

void LoadCoreSettings(CoreSettingsRecord& record, const KX_IniRW& ini) {
  ReadCoreNumbers(ini, record);
  record.private_mode = 0;
  record.MyCountry = TextOr(Text(ini, kCoreStringSection, "MyCountry"), 5, "CN");
  record.MyUsername = TextOr(Text(ini, kCoreStringSection, "MyUsername"), 31, "Anonymous");
  record.MyPassword = TextOr(Text(ini, kCoreStringSection, "MyPassword"), 31, kDefaultCorePassword);
  record.user_id = -1;
}

bool WriteCoreSettings(const CoreSettingsRecord& record, const std::string& path) {
  return EditIni(path, [&](KX_IniRW& ini) { return StoreCoreSettings(record, ini); });
}

bool StoreCoreSettings(const CoreSettingsRecord& record, KX_IniRW& ini) {
  IniWriter writer(ini, kCoreNetworkSection);
  WriteCoreKeys(record, writer);
  return writer.ok();
}
