// A program's copy of the overlay core's settings, the values of the
// sections Torvane_p2p_network, Torvane_p2p_program and Torvane_p2p_progstring
// of the core's settings file (program_files::kCoreIni). Each reader applies
// its own clamps; the core reads the file itself when it starts.
#pragma once

#include <cstdint>

inline constexpr const char* kCoreNetworkSection = "Torvane_p2p_network";
inline constexpr const char* kCoreProgramSection = "Torvane_p2p_program";
inline constexpr const char* kCoreProgStringSection = "Torvane_p2p_progstring";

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
  int32_t BottomLayerEncrypt = 0;
  int32_t AppLayerEncrypt = 0;
  int32_t NetProtocol = 0;
  int32_t MyNetType = 0;
  int32_t RunAsService = 0;
  int32_t AcceptPeerType = 0;
  int32_t ReservedServerPortChannelNum = 0;
  int32_t RecheckBroadCastTimeGap = 0;
  int32_t RecheckPeerStateTimeGap = 0;
  int32_t MaxPeerForCheck = 0;
  int32_t AcceptGlobalMsg = 0;
  int32_t WaitForSendTimeInMsec = 0;
  char MyCountry[6] = {};
  char MyUsername[32] = {};
  char MyPassword[32] = {};
};
