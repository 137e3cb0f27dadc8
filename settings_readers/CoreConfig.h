// The overlay core's configuration: read from three INI sections at every
// start and clamped into range, then read without locks by the start
// sequence, the seven threads and the exports until the next start. The
// private-mode flag and the network key are set by the host at any time and
// read by the threads at every use, so they are atomics.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint16_t kCoreDefaultPort = 65108;

struct CoreConfig {
  uint8_t MyResourceType[4] = {};
  uint16_t TorvaneDefaultPortNum = 0;
  int32_t MaxPortChannel = 0;
  int32_t MaxPasvChannel = 0;
  int32_t MaxExtPasvChannel = 0;
  int32_t MaxPeerNum = 0;
  int32_t DirectBroadCastNum = 0;
  int32_t MaxDownloadChannel = 0;
  int32_t MaxUploadChannel = 0;
  int32_t MaxSubDataChannel = 0;
  int32_t MaxZTChannel = 0;  // stored, not used by the core
  int32_t MaxMsgPacketNum = 0;
  int32_t LoginTimeout = 0;
  int32_t NoopTimeOut = 0;
  int32_t SendTimeout = 0;
  int32_t ReceiveTimeout = 0;
  int32_t ConnectTimeout = 0;
  int32_t JfilePacketSize = 0;         // stored, not used by the core
  int32_t NewSessionBroadCastNum = 0;  // stored, not used by the core
  uint32_t BottomLayerEncrypt = 0;     // stored, not used by the core
  uint32_t AppLayerEncrypt = 0;        // stored, not used by the core
  uint32_t NetProtocol = 0;            // 4 IPv4 only, 6 IPv6 only
  uint32_t MyNetType = 0;
  uint32_t RunAsService = 0;  // stored; service mode is the host's setting
  uint32_t AcceptPeerType = 0;  // 0 public network, else local network
  int32_t ReservedServerPortChannelNum = 0;
  int32_t RecheckBroadCastTimeGap = 0;
  int32_t RecheckPeerStateTimeGap = 0;
  int32_t MaxPeerForCheck = 0;
  uint32_t AcceptGlobalMsg = 0;
  uint32_t WaitForSendTimeInMsec = 0;
  // Set only by the host; the key is 0 whenever the flag is 0.
  std::atomic<uint32_t> private_mode{0};
  std::atomic<uint64_t> network_key{0};
  char MyCountry[6] = {};
  char MyUsername[32] = {};
  char MyPassword[32] = {};

  // Pasv slots: the ordinary ones and the extra ones.
  int32_t PasvSlotCount() const { return MaxPasvChannel + MaxExtPasvChannel; }
  int32_t JfileSlotCount() const { return MaxUploadChannel + MaxDownloadChannel; }
};

// Reads and clamps every setting from the INI file at `ini_path` (UTF-8).
// False only for a missing path, and then nothing changes; a file that
// cannot be read counts as empty and gives the defaults. Never writes the
// file and leaves the private-mode flag and network key alone.
bool ReadCoreConfig(const char* ini_path, CoreConfig& config);
