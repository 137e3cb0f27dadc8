// The client's settings file "torvane.ini": the section Torvane_Client (the
// client's own options) and the three sections of the overlay core
// (Torvane_p2p_network, Torvane_p2p_program, Torvane_p2p_progstring), which
// the core reads itself as well. Reading never rejects a value: a missing,
// malformed or out-of-range value takes its default or clamp, so a missing
// or empty file gives a full working set. Members carry the names of their
// keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char kClientSection[] = "Torvane_Client";
inline constexpr char kCoreNetworkSection[] = "Torvane_p2p_network";
inline constexpr char kCoreProgramSection[] = "Torvane_p2p_program";
inline constexpr char kCoreStringSection[] = "Torvane_p2p_progstring";

// Authentication account names and passwords are 1 to this many bytes; the
// option pages refuse longer ones, the reader replaces them by defaults.
inline constexpr size_t kMaxAuthAccountBytes = 64;
// The overlay core's password when the file holds none that fits.
inline constexpr char kDefaultCorePassword[] = "90817263";

// The help address when the file names none.
inline constexpr char kBuiltInHelpUrl[] = "http://localhost/torvanep2p/help.html";

struct ClientSettings {
  int16_t LocalNet_AutoBroadCast = 0;
  uint16_t Auth_ServicePort = 0;
  uint8_t Auth_EnablePrivateMode = 0;
  int32_t Max_DownloadSession = 0;
  int32_t Max_UploadSession = 0;
  int32_t Max_MaxPeerPerTask = 0;
  int32_t Zt_PasvChannelNum = 0;
  int32_t Zt_PortChannelNum = 0;
  int32_t Zt_ExtPasvChannelNum = 0;
  int32_t Zt_CacheMemoryMb = 0;
  int32_t Jfile_SpeedLimit = 0;
  int32_t Search_MaxReturn = 0;
  int64_t Task_RetryTimeGap = 0;
  int32_t Nat_Timegap = 0;
  int32_t Zt_BasicPortNum = 0;
  int32_t Swap_TimeSeconds = 0;
  int32_t Swap_PeerNum = 0;
  int32_t Broadcast_Disable = 0;
  int32_t ZT_ConcurrentPacketNum = 0;
  int32_t Task_WaitZtResponseTime = 0;
  int32_t Task_TotalWaitZtStartTimeOut = 0;
  uint8_t Sys_AutoConnect = 0;
  uint8_t Sys_NodeSound = 0;
  uint8_t Sys_FinishSound = 0;
  uint8_t Sys_VerifyAfterDownload = 0;
  uint8_t Sys_EnbaleBreakContinue = 0;
  uint8_t Sys_RevOption = 0;
  int64_t Sys_DefaultZtFileSize = 0;
  int64_t Sys_LastUpdateTime = 0;
  int64_t Sys_LastVerifyTime = 0;
  std::string Sys_DefaultSaveTo;
  std::string Sys_DefaultOpenSiteUrl;
  std::string Sys_DefaultLanguageFile;
  std::string Sys_DefaultUrl;
  std::string Sys_WebHelpUrl;
  std::string Sys_LanguageStr;
  std::string Auth_ServiceAddr;
  std::string Auth_Username;
  std::string Auth_Password;
};

struct CoreSettingsRecord {
  uint8_t MyResourceType0 = 0;
  uint8_t MyResourceType1 = 0;
  uint8_t MyResourceType2 = 0;
  uint8_t MyResourceType3 = 0;
  uint16_t TorvaneDefaultPortNum = 0;
  int32_t MaxPortChannel = 0;
  int32_t MaxPasvChannel = 0;
  int32_t MaxExtPasvChannel = 0;
  int32_t MaxPeerNum = 0;
  int32_t DirectBroadCastNum = 0;
  int32_t MaxDownloadChannel = 0;
  int32_t MaxUploadChannel = 0;
  int32_t MaxSubDataChannel = 0;
  int32_t MaxZTChannel = 0;
  int32_t MaxMsgPacketNum = 0;
  int32_t LoginTimeout = 0;
  int32_t NoopTimeOut = 0;
  int32_t SendTimeout = 0;
  int32_t ReceiveTimeout = 0;
  int32_t ConnectTimeout = 0;
  int32_t JfilePacketSize = 0;
  int32_t NewSessionBroadCastNum = 0;
  uint32_t BottomLayerEncrypt = 0;
  uint32_t AppLayerEncrypt = 0;
  uint32_t NetProtocol = 4;
  uint32_t MyNetType = 0;
  uint32_t RunAsService = 0;
  uint32_t AcceptPeerType = 0;
  int32_t ReservedServerPortChannelNum = 0;
  int32_t RecheckBroadCastTimeGap = 0;
  int32_t RecheckPeerStateTimeGap = 0;
  int32_t MaxPeerForCheck = 0;
  uint32_t AcceptGlobalMsg = 0;
  uint32_t WaitForSendTimeInMsec = 0;
  uint32_t private_mode = 0;  // not read: set when the client starts the core
  std::string MyCountry;      // 1 to 5 bytes
  std::string MyUsername;     // 1 to 31 bytes
  std::string MyPassword;     // 1 to 31 bytes
  int64_t user_id = -1;       // set to -1 by every read
};

class KX_IniRW;

// `data_folder` (with its final separator) gives the default save folder,
// which is created when missing. Always true.
bool ReadClientSettings(ClientSettings& settings, const std::string& path, const std::string& data_folder);
// Every key of Torvane_Client except Sys_LastUpdateTime; other keys of the
// file stay as they are. False when the file could not be written.
bool WriteClientSettings(const ClientSettings& settings, const std::string& path);
// The same rules over an INI object already loaded (or held in memory).
void LoadClientSettings(ClientSettings& settings, const KX_IniRW& ini, const std::string& data_folder);
void LoadCoreSettings(CoreSettingsRecord& record, const KX_IniRW& ini);
// Both records into the file in one replacement: a reader sees the old file
// or the new one whole. Other keys and comments stay.
bool WriteAllSettings(const ClientSettings& client, const CoreSettingsRecord& core, const std::string& path);
// False for an empty path.
bool ReadCoreSettings(CoreSettingsRecord& record, const std::string& path);
bool WriteCoreSettings(const CoreSettingsRecord& record, const std::string& path);
// What the two writers put into the file, into an open INI object. False
// when a value could not be stored (a text holding a line end).
bool StoreClientSettings(const ClientSettings& settings, KX_IniRW& ini);
bool StoreCoreSettings(const CoreSettingsRecord& record, KX_IniRW& ini);
