#include "settings_readers/CoreConfig.h"

#include <cstdint>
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

// One clamped number: a value below `low` becomes `below`, one above `high`
// becomes `above`. Unsigned settings compare as unsigned, so a negative
// text counts as very large.
struct Clamp {
  const char* section;
  const char* key;
  int32_t CoreConfig::*field;
  int64_t low, below, high, above;
  uint32_t CoreConfig::*unsigned_field = nullptr;  // instead of `field`
};

constexpr int64_t kNoLimitLow = INT64_MIN;

// Settings whose clamp depends on nothing else. The channel counts that
// depend on each other are finished in ReadDependentCounts.
const Clamp kClamps[] = {
    {kNetworkSection, "NewSessionBroadCastNum", &CoreConfig::NewSessionBroadCastNum, 0, 0, 1000, 200},
    {kNetworkSection, "ConnectTimeout", &CoreConfig::ConnectTimeout, 5, 30, 120, 40},
    {kNetworkSection, "DirectBroadCastNum", &CoreConfig::DirectBroadCastNum, 255, 255, 10000, 10000},
    {kNetworkSection, "ReceiveTimeout", &CoreConfig::ReceiveTimeout, 10, 20, 90, 90},
    {kNetworkSection, "SendTimeout", &CoreConfig::SendTimeout, 10, 20, 90, 90},
    {kProgramSection, "LoginTimeout", &CoreConfig::LoginTimeout, 8, 40, 120, 120},
    {kProgramSection, "JfilePacketSize", &CoreConfig::JfilePacketSize, 8192, 131072, 1048576, 1048576},
    {kProgramSection, "MaxExtPasvChannel", &CoreConfig::MaxExtPasvChannel, 3, 12, 512, 512},
    {kProgramSection, "MaxPasvChannel", &CoreConfig::MaxPasvChannel, 128, 512, 120000, 120000},
    {kProgramSection, "MaxPortChannel", &CoreConfig::MaxPortChannel, 128, 256, 60000, 60000},
    {kProgramSection, "MaxDownloadChannel", &CoreConfig::MaxDownloadChannel, 1, 0, 30, 30},
    {kProgramSection, "MaxUploadChannel", &CoreConfig::MaxUploadChannel, 1, 20, 500, 500},
    {kProgramSection, "MaxSubDataChannel", &CoreConfig::MaxSubDataChannel, 11, 28, 600, 600},
    {kProgramSection, "MaxZTChannel", &CoreConfig::MaxZTChannel, 1, 2, 19, 20},
    {kProgramSection, "WaitForSendTimeInMsec", nullptr, 50, 100, 2000, 2000, &CoreConfig::WaitForSendTimeInMsec},
    {kProgramSection, "MaxPeerForCheck", &CoreConfig::MaxPeerForCheck, 50, 50, 500, 500},
    {kProgramSection, "NoopTimeOut", &CoreConfig::NoopTimeOut, 120, 300, 600, 600},
    {kProgramSection, "RecheckBroadCastTimeGap", &CoreConfig::RecheckBroadCastTimeGap, 2, 5, 30, 30},
    {kProgramSection, "RecheckPeerStateTimeGap", &CoreConfig::RecheckPeerStateTimeGap, 5, 10, 60, 36},
    {kProgramSection, "ReservedServerPortChannelNum", &CoreConfig::ReservedServerPortChannelNum, kNoLimitLow, 0,
     256, 256},
};

void ApplyClamp(const KX_IniRW& ini, const Clamp& row, CoreConfig& c) {
  const int32_t read = Number(ini, row.section, row.key);
  const bool is_unsigned = row.unsigned_field != nullptr;
  const int64_t v = is_unsigned ? static_cast<int64_t>(static_cast<uint32_t>(read)) : read;
  int64_t out = v;
  if (v < row.low) out = row.below;
  if (v > row.high) out = row.above;
  if (is_unsigned)
    c.*row.unsigned_field = static_cast<uint32_t>(out);
  else
    c.*row.field = static_cast<int32_t>(out);
}

// The channel counts that follow each other, read after the table.
void ReadDependentCounts(const KX_IniRW& ini, CoreConfig& c) {
  if (c.MaxPasvChannel < 1200 && c.MaxPortChannel >= 2000) c.MaxPasvChannel = c.MaxPortChannel / 2 + 100;

  const int32_t sessions = c.MaxPasvChannel + c.MaxExtPasvChannel + c.MaxPortChannel;
  int32_t v = Number(ini, kProgramSection, "MaxPeerNum");
  if (v < sessions + 1000) v = 2 * sessions + 1000;
  if (v > 200000) v = 200000;
  if (v < 1200) v = 1600;
  c.MaxPeerNum = v;

  v = Number(ini, kProgramSection, "MaxMsgPacketNum");
  if (v < 1024) v = 5000;
  if (v < c.MaxPasvChannel) v += 1000;
  if (v > 36000) v = 36000;
  c.MaxMsgPacketNum = v;

  const int32_t transfers = c.MaxUploadChannel + c.MaxDownloadChannel;
  if (c.MaxSubDataChannel <= transfers) c.MaxSubDataChannel = transfers + 8;
}

void ReadPlainSettings(const KX_IniRW& ini, CoreConfig& c) {
  c.BottomLayerEncrypt = static_cast<uint32_t>(Number(ini, kNetworkSection, "BottomLayerEncrypt"));
  c.AppLayerEncrypt = static_cast<uint32_t>(Number(ini, kNetworkSection, "AppLayerEncrypt"));
  c.RunAsService = static_cast<uint32_t>(Number(ini, kNetworkSection, "RunAsService"));
  c.AcceptPeerType = static_cast<uint32_t>(Number(ini, kProgramSection, "AcceptPeerType"));
  c.AcceptGlobalMsg = static_cast<uint32_t>(Number(ini, kProgramSection, "AcceptGlobalMsg"));
  c.TorvaneDefaultPortNum = static_cast<uint16_t>(Number(ini, kProgramSection, "TorvaneDefaultPortNum"));
  if (c.TorvaneDefaultPortNum == 0) c.TorvaneDefaultPortNum = kCoreDefaultPort;
  c.MyNetType = static_cast<uint32_t>(Number(ini, kProgramSection, "MyNetType"));
  c.NetProtocol = Number(ini, kProgramSection, "NetProtocol") == 6 ? 6 : 4;
  static const char* const kResourceKeys[4] = {"MyResourceType0", "MyResourceType1", "MyResourceType2",
                                               "MyResourceType3"};
  for (int i = 0; i < 4; ++i) c.MyResourceType[i] = static_cast<uint8_t>(Number(ini, kProgramSection, kResourceKeys[i]));
}

}  // namespace

bool ReadCoreConfig(const char* ini_path, CoreConfig& config) {
  if (ini_path == nullptr || *ini_path == '\0') return false;
  KX_IniRW ini;
  ini.Open(ini_path);
  ReadPlainSettings(ini, config);
  for (const Clamp& row : kClamps) ApplyClamp(ini, row, config);
  ReadDependentCounts(ini, config);
  Text(ini, "MyUsername", 31, "Anonymous", config.MyUsername, sizeof config.MyUsername);
  Text(ini, "MyPassword", 31, "90817263", config.MyPassword, sizeof config.MyPassword);
  Text(ini, "MyCountry", 4, "CN", config.MyCountry, sizeof config.MyCountry);
  return true;
}
