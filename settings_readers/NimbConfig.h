// The serving node's configuration: the values it reads once at start from
// its four INI files, each with its default and its clamp, and the values it
// derives from them. Nothing is written back, except that a home without an
// account file gets one (CreateAccountFile).
//
// Reading rules of every key (KX_IniRW): whole numbers as "%d" reads them, 0
// when missing or not a number, then the key's clamp; keys kept as unsigned
// 16-bit numbers take the low 16 bits first (a negative value becomes a large
// one and meets the upper clamp), signed 16-bit ones likewise as int16;
// 64-bit numbers as "%I64d"; texts after their leading blanks, empty (or
// their default) when their length is outside the key's range. Keys are read
// in the order they are declared here, since some clamps use earlier keys.
// Keys marked "not used" are read and clamped for the administration tool's
// sake; the node does not act on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings_readers/CoreConfig.h"
#include "base/private_network_keys.h"

struct NimbServerValues {
  // [Option_Num_Para]
  int32_t DataBaseType = 0;       // not used
  int32_t AllowClientShowIp = 0;  // not used
  int32_t ServerFtpNeedUpnp = 0;  // not used
  bool RemoteAdministrator = false;
  int32_t DataBaseNotMsType = 0;  // not used

  // [IP_Num_Para]: the dynamic blocking keeps its built-in values.
  int32_t DynamicBlockTime = 0;  // not used
  bool EnableIpProtect = false;
  int32_t MaxSizeOfIpPool = 0;    // not used
  int32_t DynamicRecordTime = 0;  // not used
  int32_t MaxTryTimesPerIp = 0;   // not used

  // [Nimb_Service]
  int32_t Extension_session = 0;
  int32_t Maximum_session = 0;
  int32_t LogNimb = 0;
  int32_t Encrypt_mode = 0;  // not used
  int32_t Limit_vod_channelmaxspeed = 0;
  int32_t Limit_vod_channelminspeed = 0;  // not used
  int32_t Cmd_ip_protocol = 4;            // 4 or 6
  int32_t Cmd_finishtime = 0;             // not used
  int32_t Cmd_loginmode = 0;              // not used
  uint16_t Zt_ExtChannel = 0;
  uint16_t Zt_ExtMemoryMB = 0;
  int32_t Zt_StopIfNoSessionTime = 0;     // not used
  int32_t Zt_MaxSeedTime = 0;             // not used
  int32_t Zt_CachePingTimeout = 0;        // not used
  int32_t Zt_StopIfSuccSeedMoreThan = 0;  // not used
  int32_t Zt_SeedTimePerMB = 0;           // not used
  uint16_t Zt_UdpPacketPerTime = 0;
  uint16_t Zt_Basicportnum = 0;
  uint16_t Zt_PortChannel = 0;
  uint16_t Zt_PasvChannel = 0;
  int32_t Zt_MaxvodPerUserid = 0;   // not used
  int32_t Zt_MaxvodPerLoginIp = 0;  // not used
  int32_t Zt_MinClientVersion = 0;
  int64_t Private_mincredit = 0;
  int64_t Private_minshare = 0;
  int64_t Private_minupload = 0;
  int32_t Zt_MaxConnectPerIP = 0;
  int16_t Zt_MaxStartTask = 0;
  int32_t Zt_ThreadPoolMaximum = 0;
  int32_t Zt_ThreadPoolMinimum = 0;
  int32_t Zt_ThreadPoolNormal = 0;
  int32_t Zt_KeepAliveInternalIp = 0;  // not used
  int32_t Zt_DaemonCheckTime = 0;      // not used
  int32_t Zt_StopIfSpeedLessThan = 0;
  int32_t Zt_FailStartZtIfPhyMemLessThan = 0;
  int32_t Zt_FailStartZtIfVirtualMemLessThan = 0;
  int32_t Zt_DirectStartIfThreadLessThan = 0;
  int32_t Zt_RestartSeedTimeGap = 0;  // not used
  int32_t Zt_NoStartIfSeedMoreThan = 0;
  int32_t Zt_HighStateThreadNum = 0;
  int32_t Zt_HighThreadFinishSeedNum = 0;
  int32_t Zt_HighThreadTotalUserNum = 0;
  int32_t Zt_NormalThreadFinishSeedNum = 0;
  int32_t Zt_NormalThreadTotalUserNum = 0;
  int32_t Zt_HighPropertyThread = 0;  // 0: the command, alive and listen threads run above normal
  int32_t Zt_SmartActThreadNum = 0;
  uint16_t Zt_CmdServicePort = 0;  // TCP command port and UDP alive port
  bool Torvane_PrivateMode = false;
  int32_t SubServer_SubNum = 0;  // not used
  int32_t Service_SupportType = 0;
  int32_t SubServer_MaxSubServer = 0;
  int32_t Zt_StartLevel = 0;  // not used
  int32_t Zt_CmdMaxOnlineTime = 0;
  int32_t Zt_PrepareNimbFilesNum = 0;

  // [Server_String_Para]
  std::string Ad_StreamUrl1;
  std::string Ad_StreamUrl2;
  std::string Ad_HtmlUrl1;  // not used
  std::string Ad_HtmlUrl2;  // not used
  std::string Nimb_antileechkey;
  std::string FqdnFtpAddress;        // IPv4 address or host name to bind; empty: any
  std::string FtpServerAddressIPV6;  // IPv6 address to bind; empty: any
  std::string NimbUpdateUrl;

  int32_t SessionSlotCount() const { return Maximum_session + Extension_session; }
};

// The command port's accounts. The administrator's password never takes a
// default: when it is missing or damaged administrator logins are refused
// and `admin_refusal` says why.
struct NimbAccounts {
  std::string admin_name;
  std::string admin_pass;
  std::string guest_name;
  std::string guest_pass;
  bool admin_enabled = false;
  std::string admin_refusal;
};

// The values the node takes from the client section of the core's file.
struct NimbClientOptions {
  int32_t Max_UploadSession = 0;  // Jfile send slots
  int32_t Jfile_SpeedLimit = 0;
  std::string Sys_DefaultUrl;   // the web address the overlay message thread hands out
  std::string Sys_LanguageStr;  // the language of its login answers
};

struct NimbConfig {
  NimbServerValues server;
  PrivateNetworkKeys keys;
  DerivedNetworkKeys derived;
  NimbAccounts accounts;
  // The node's copy of the core's settings, with the node's own clamps (the
  // core reads the file again itself when it starts).
  CoreConfig core;
  NimbClientOptions client;
};

inline constexpr uint16_t kDefaultCmdServicePort = 28;

// "Config/server.ini" (read-time clamps).
void LoadServerIni(const char* path, NimbServerValues& values, std::vector<std::string>* warnings = nullptr);
// The clamps the start applies after the file is read, in their order.
void ApplyStartClamps(NimbServerValues& values);
// The key file and the values derived from it.
void LoadKeyFile(const char* path, NimbConfig& config);
// "Config/rootuser.ini".
void LoadAccountFile(const char* path, NimbAccounts& accounts);
// The node's own reading of the core's sections of "Config/torvane.ini".
void LoadCoreIniValues(const char* path, CoreConfig& core, std::vector<std::string>* warnings = nullptr);
// The client section of the same file.
void LoadClientOptions(const char* path, NimbClientOptions& options);

// Writes a new account file: the default administrator name with a random
// password of kNewAdminPasswordLength letters and digits, the guest's
// defaults, all in the stored-password form, readable by its owner only.
// The password is returned in `admin_password`. False when the file could
// not be written or no random bytes were had.
inline constexpr size_t kNewAdminPasswordLength = 16;
bool CreateAccountFile(const char* path, std::string& admin_password);
