// The node's own reading of "Config/torvane.ini": the core's three sections
// with the node's clamps, and the client section.
#include <cstring>
#include <string>

#include "settings_readers/NimbConfig.h"
#include "settings_readers/nimb_config_reading.h"

namespace {

constexpr const char* kCoreNetworkSection = "Torvane_p2p_network";
constexpr const char* kCoreProgramSection = "Torvane_p2p_program";
constexpr const char* kCoreProgStringSection = "Torvane_p2p_progstring";
constexpr const char* kClientSection = "Torvane_Client";

void ReadNetworkSection(const KX_IniRW& ini, CoreConfig& c) {
  using namespace nimb_config;
  const auto get = [&](const char* key) { return ini.GetInt(kCoreNetworkSection, key); };
  c.BottomLayerEncrypt = static_cast<uint32_t>(get("BottomLayerEncrypt"));
  c.NewSessionBroadCastNum = Range(get("NewSessionBroadCastNum"), 0, 10000, 0, 200);
  c.ConnectTimeout = Range(get("ConnectTimeout"), 5, 120, 30, 40);
  c.AppLayerEncrypt = static_cast<uint32_t>(get("AppLayerEncrypt"));
  c.DirectBroadCastNum = Clamp(get("DirectBroadCastNum"), 255, 10000);
  c.ReceiveTimeout = Clamp(get("ReceiveTimeout"), 10, 90);
  c.SendTimeout = Clamp(get("SendTimeout"), 10, 90);
}

// Sizes of the core's tables.
void ReadChannelKeys(const KX_IniRW& ini, CoreConfig& c) {
  using namespace nimb_config;
  const auto get = [&](const char* key) { return ini.GetInt(kCoreProgramSection, key); };
  c.AcceptPeerType = static_cast<uint32_t>(get("AcceptPeerType"));
  c.AcceptGlobalMsg = static_cast<uint32_t>(get("AcceptGlobalMsg"));
  c.LoginTimeout = Range(get("LoginTimeout"), 8, 119, 40, 120);
  c.JfilePacketSize = Range(get("JfilePacketSize"), 16384, 1048576, 131072, 1048576);
  const uint16_t port = static_cast<uint16_t>(get("TorvaneDefaultPortNum"));
  c.TorvaneDefaultPortNum = port == 0 ? 65108 : port;
  c.MaxExtPasvChannel = Range(get("MaxExtPasvChannel"), 3, 512, 12, 512);
  c.MaxPasvChannel = Range(get("MaxPasvChannel"), 128, 160000, 256, 160000);
  c.MaxPortChannel = Range(get("MaxPortChannel"), 1, 128, 2, 128);
  const int32_t channels = c.MaxPortChannel + c.MaxPasvChannel + c.MaxExtPasvChannel;
  int32_t peers = get("MaxPeerNum");
  if (peers < channels + 1000) peers = 2 * channels + 1000;
  if (peers < 1200) peers = 1600;
  c.MaxPeerNum = std::min(peers, 200000);
  c.MaxMsgPacketNum = Range(get("MaxMsgPacketNum"), 1024, 120000, 2048, 20000);
  c.MaxDownloadChannel = Range(get("MaxDownloadChannel"), 1, 100, 0, 100);
  c.MaxUploadChannel = Range(get("MaxUploadChannel"), 2, 1600, 3, 1600);
  c.MaxSubDataChannel = std::max(Range(get("MaxSubDataChannel"), 29, 1000, 28, 1000),
                                 c.MaxDownloadChannel + c.MaxUploadChannel + 8);
  c.MaxZTChannel = Range(get("MaxZTChannel"), 1, 19, 2, 20);
}

// Timings and the node's own description.
void ReadProgramKeys(const KX_IniRW& ini, CoreConfig& c) {
  using namespace nimb_config;
  const auto get = [&](const char* key) { return ini.GetInt(kCoreProgramSection, key); };
  const uint32_t wait = static_cast<uint32_t>(get("WaitForSendTimeInMsec"));
  c.WaitForSendTimeInMsec = std::min<uint32_t>(wait, 2000);
  c.MaxPeerForCheck = Clamp(get("MaxPeerForCheck"), 50, 500);
  c.MyNetType = static_cast<uint32_t>(get("MyNetType"));
  c.NoopTimeOut = Range(get("NoopTimeOut"), 120, 600, 300, 600);
  c.NetProtocol = get("NetProtocol") == 6 ? 6 : 4;
  c.RecheckBroadCastTimeGap = Range(get("RecheckBroadCastTimeGap"), 2, 30, 5, 30);
  c.RecheckPeerStateTimeGap = Range(get("RecheckPeerStateTimeGap"), 2, 30, 8, 30);
  c.ReservedServerPortChannelNum = std::min(get("ReservedServerPortChannelNum"), 256);
  for (int i = 0; i < 4; ++i) {
    const std::string key = "MyResourceType" + std::to_string(i);
    c.MyResourceType[i] = static_cast<uint8_t>(get(key.c_str()));
  }
}

template <size_t N>
void ReadFieldText(const KX_IniRW& ini, const char* key, size_t max_length, const char* fallback, char (&field)[N]) {
  static_assert(N > 1);
  const std::string text = nimb_config::TextInRange(ini, kCoreProgStringSection, key, 1, max_length, fallback);
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

void LoadCoreIniValues(const char* path, CoreConfig& core, std::vector<std::string>* warnings) {
  KX_IniRW ini;
  ini.Open(path);
  ReadNetworkSection(ini, core);
  ReadChannelKeys(ini, core);
  ReadProgramKeys(ini, core);
  ReadFieldText(ini, "MyUsername", 31, "Anonymous", core.MyUsername);
  ReadFieldText(ini, "MyPassword", 31, "90817263", core.MyPassword);
  ReadFieldText(ini, "MyCountry", 5, "CN", core.MyCountry);
  if (warnings != nullptr) AppendSettingsWarnings(ini, *warnings);
}

void LoadClientOptions(const char* path, NimbClientOptions& options) {
  KX_IniRW ini;
  ini.Open(path);
  options.Max_UploadSession = nimb_config::Range(ini.GetInt(kClientSection, "Max_UploadSession"), 2, 1200, 10, 1200);
  const int32_t speed = ini.GetInt(kClientSection, "Jfile_SpeedLimit");
  options.Jfile_SpeedLimit = speed < 16384 ? 0 : speed;
  ini.GetStringTo(kClientSection, "Sys_DefaultUrl", options.Sys_DefaultUrl);
  ini.GetStringTo(kClientSection, "Sys_LanguageStr", options.Sys_LanguageStr);
}
