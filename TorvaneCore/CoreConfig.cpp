#include "TorvaneCore/CoreConfig.h"

#include <cstring>

#include "base/KX_IniRW.h"

namespace {

constexpr const char* kNetworkSection = "Torvane_p2p_network";
constexpr const char* kProgramSection = "Torvane_p2p_program";
constexpr const char* kStringSection = "Torvane_p2p_progstring";

// One number of the file: leading blanks skipped, read as "%d"; 0 when the
// key is missing or no number stands there.
int32_t Number(const KX_IniRW& ini, const char* section, const char* key) { return ini.GetInt(section, key); }

// A text setting: leading spaces skipped, the rest of the line as it stands;
// a length outside [1, capacity - 1] (or `max_length`) takes the default.
void Text(const KX_IniRW& ini, const char* key, size_t max_length, const char* fallback, char* out,
          size_t capacity) {
  std::memset(out, 0, capacity);
  const char* value = ini.GetString(kStringSection, key);
  if (value != nullptr) {
    while (*value == ' ') ++value;
    const size_t length = std::strlen(value);
    if (length >= 1 && length <= max_length) {
      std::memcpy(out, value, length);
      return;
    }
  }
  std::memcpy(out, fallback, std::strlen(fallback));
}

void ReadNetworkSection(const KX_IniRW& ini, CoreConfig& c) {
  c.BottomLayerEncrypt = static_cast<uint32_t>(Number(ini, kNetworkSection, "BottomLayerEncrypt"));

  int32_t v = Number(ini, kNetworkSection, "NewSessionBroadCastNum");
  if (v < 0) v = 0;
  if (v > 1000) v = 200;
  c.NewSessionBroadCastNum = v;

  v = Number(ini, kNetworkSection, "ConnectTimeout");
  if (v < 5) v = 30;
  if (v > 120) v = 40;
  c.ConnectTimeout = v;

  c.AppLayerEncrypt = static_cast<uint32_t>(Number(ini, kNetworkSection, "AppLayerEncrypt"));
  c.RunAsService = static_cast<uint32_t>(Number(ini, kNetworkSection, "RunAsService"));

  v = Number(ini, kNetworkSection, "DirectBroadCastNum");
  if (v < 255) v = 255;
  if (v > 10000) v = 10000;
  c.DirectBroadCastNum = v;

  v = Number(ini, kNetworkSection, "ReceiveTimeout");
  if (v < 10) v = 20;
  if (v > 90) v = 90;
  c.ReceiveTimeout = v;

  v = Number(ini, kNetworkSection, "SendTimeout");
  if (v < 10) v = 20;
  if (v > 90) v = 90;
  c.SendTimeout = v;
}

void ReadChannelCounts(const KX_IniRW& ini, CoreConfig& c) {
  int32_t v = Number(ini, kProgramSection, "MaxExtPasvChannel");
  if (v <= 2) v = 12;
  if (v > 512) v = 512;
  c.MaxExtPasvChannel = v;

  v = Number(ini, kProgramSection, "MaxPasvChannel");
  if (v < 128) v = 512;
  if (v > 120000) v = 120000;
  c.MaxPasvChannel = v;

  v = Number(ini, kProgramSection, "MaxPortChannel");
  if (v < 128) v = 256;
  if (v > 60000) v = 60000;
  c.MaxPortChannel = v;
  if (c.MaxPasvChannel < 1200 && c.MaxPortChannel >= 2000) c.MaxPasvChannel = c.MaxPortChannel / 2 + 100;

  const int32_t sessions = c.MaxPasvChannel + c.MaxExtPasvChannel + c.MaxPortChannel;
  v = Number(ini, kProgramSection, "MaxPeerNum");
  if (v < sessions + 1000) v = 2 * sessions + 1000;
  if (v > 200000) v = 200000;
  if (v < 1200) v = 1600;
  c.MaxPeerNum = v;

  v = Number(ini, kProgramSection, "MaxMsgPacketNum");
  if (v < 1024) v = 5000;
  if (v < c.MaxPasvChannel) v += 1000;
  if (v > 36000) v = 36000;
  c.MaxMsgPacketNum = v;

  v = Number(ini, kProgramSection, "MaxDownloadChannel");
  if (v < 1) v = 0;
  if (v > 30) v = 30;
  c.MaxDownloadChannel = v;

  v = Number(ini, kProgramSection, "MaxUploadChannel");
  if (v < 1) v = 20;
  if (v > 500) v = 500;
  c.MaxUploadChannel = v;

  v = Number(ini, kProgramSection, "MaxSubDataChannel");
  if (v <= 10) v = 28;
  if (v > 600) v = 600;
  if (v <= c.MaxUploadChannel + c.MaxDownloadChannel) v = c.MaxUploadChannel + c.MaxDownloadChannel + 8;
  c.MaxSubDataChannel = v;

  v = Number(ini, kProgramSection, "MaxZTChannel");
  if (v < 1) v = 2;
  if (v >= 20) v = 20;
  c.MaxZTChannel = v;
}

void ReadProgramSection(const KX_IniRW& ini, CoreConfig& c) {
  c.AcceptPeerType = static_cast<uint32_t>(Number(ini, kProgramSection, "AcceptPeerType"));
  c.AcceptGlobalMsg = static_cast<uint32_t>(Number(ini, kProgramSection, "AcceptGlobalMsg"));

  int32_t v = Number(ini, kProgramSection, "LoginTimeout");
  if (v < 8) v = 40;
  if (v > 120) v = 120;
  c.LoginTimeout = v;

  v = Number(ini, kProgramSection, "JfilePacketSize");
  if (v < 8192) v = 131072;
  if (v > 1048576) v = 1048576;
  c.JfilePacketSize = v;

  c.TorvaneDefaultPortNum = static_cast<uint16_t>(Number(ini, kProgramSection, "TorvaneDefaultPortNum"));
  if (c.TorvaneDefaultPortNum == 0) c.TorvaneDefaultPortNum = kCoreDefaultPort;

  ReadChannelCounts(ini, c);

  uint32_t wait = static_cast<uint32_t>(Number(ini, kProgramSection, "WaitForSendTimeInMsec"));
  if (wait > 2000) wait = 2000;
  if (wait < 50) wait = 100;
  c.WaitForSendTimeInMsec = wait;

  v = Number(ini, kProgramSection, "MaxPeerForCheck");
  if (v < 50) v = 50;
  if (v > 500) v = 500;
  c.MaxPeerForCheck = v;

  c.MyNetType = static_cast<uint32_t>(Number(ini, kProgramSection, "MyNetType"));

  v = Number(ini, kProgramSection, "NoopTimeOut");
  if (v < 120) v = 300;
  if (v > 600) v = 600;
  c.NoopTimeOut = v;

  c.NetProtocol = Number(ini, kProgramSection, "NetProtocol") == 6 ? 6 : 4;

  v = Number(ini, kProgramSection, "RecheckBroadCastTimeGap");
  if (v <= 1) v = 5;
  if (v > 30) v = 30;
  c.RecheckBroadCastTimeGap = v;

  v = Number(ini, kProgramSection, "RecheckPeerStateTimeGap");
  if (v < 5) v = 10;
  if (v > 60) v = 36;
  c.RecheckPeerStateTimeGap = v;

  v = Number(ini, kProgramSection, "ReservedServerPortChannelNum");
  if (v > 256) v = 256;
  c.ReservedServerPortChannelNum = v;

  static const char* const kResourceKeys[4] = {"MyResourceType0", "MyResourceType1", "MyResourceType2",
                                               "MyResourceType3"};
  for (int i = 0; i < 4; ++i) c.MyResourceType[i] = static_cast<uint8_t>(Number(ini, kProgramSection, kResourceKeys[i]));
}

}  // namespace

bool ReadCoreConfig(const char* ini_path, CoreConfig& config) {
  if (ini_path == nullptr || *ini_path == '\0') return false;
  KX_IniRW ini;
  ini.Open(ini_path);
  ReadNetworkSection(ini, config);
  ReadProgramSection(ini, config);
  Text(ini, "MyUsername", 31, "Anonymous", config.MyUsername, sizeof config.MyUsername);
  Text(ini, "MyPassword", 31, "90817263", config.MyPassword, sizeof config.MyPassword);
  Text(ini, "MyCountry", 4, "CN", config.MyCountry, sizeof config.MyCountry);
  return true;
}
