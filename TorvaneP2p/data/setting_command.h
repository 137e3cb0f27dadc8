// The setting command without its window: the values of the four option
// pages as plain records, filled from the stored settings, taken back into
// the client state after OK and written to "torvane.ini", and the peer
// page's two files ("userpeer.txt" and "staticbroad.txt").
//
// Every file is replaced whole by a synced temporary file renamed over it,
// so a crash or a reader in between sees the old file or the new one. A
// failed write is reported with a text the dialog shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneP2p/data/hobby_table.h"

class TorvaneClientState;

// The core page: the overlay core's values and the private-mode switch.
struct CorePageValues {
  int32_t MaxPortChannel = 0;
  int32_t ReservedServerPortChannelNum = 0;
  int32_t MaxPasvChannel = 0;
  int32_t MaxExtPasvChannel = 0;
  int32_t MaxPeerNum = 0;
  int32_t DirectBroadCastNum = 0;
  int32_t NewSessionBroadCastNum = 0;
  int32_t MaxMsgPacketNum = 0;
  int32_t ConnectTimeout = 0;
  int32_t LoginTimeout = 0;
  int32_t SendTimeout = 0;
  int32_t ReceiveTimeout = 0;
  int32_t NoopTimeOut = 0;
  std::string MyUsername;
  std::string MyPassword;
  std::string MyCountry;
  int32_t ipv6_choice = 0;      // combo position: 0 IPv4, otherwise IPv6
  int32_t accept_type = 0;      // combo position: 0 public, 1 local, -1 none
  int32_t net_type_index = 0;   // combo position of the network type
  int32_t Auth_EnablePrivateMode = 0;
};

// The client page: transfers, sounds, save folder, web address.
struct ClientPageValues {
  int32_t Max_DownloadSession = 0;
  int32_t Max_UploadSession = 0;
  int32_t Zt_PasvChannelNum = 0;
  int32_t Zt_PortChannelNum = 0;
  int32_t Zt_ExtPasvChannelNum = 0;
  int32_t Zt_CacheMemoryMb = 0;
  int64_t Sys_DefaultZtFileSize = 0;
  int32_t Search_MaxReturn = 0;
  int64_t Task_RetryTimeGap = 0;
  int32_t Nat_Timegap = 0;
  uint32_t Zt_BasicPortNum = 0;
  uint32_t ZT_ConcurrentPacketNum = 0;
  int32_t Sys_AutoConnect = 0;
  int32_t Sys_NodeSound = 0;
  int32_t Sys_FinishSound = 0;
  int32_t Sys_VerifyAfterDownload = 0;
  int32_t Sys_EnbaleBreakContinue = 0;
  std::string Sys_DefaultSaveTo;
  std::string Sys_DefaultOpenSiteUrl;
  // Set when the share editor opened from the page was closed with OK.
  bool share_list_changed = false;
};

// The extra page: listen port, Jfile channels, hobbies, language, location,
// web address and the authentication server.
struct ExtPageValues {
  uint32_t TorvaneDefaultPortNum = 0;
  int32_t MaxSubDataChannel = 0;
  int32_t MaxUploadChannel = 0;
  int32_t hobby_index[3] = {0, 0, 0};  // -1: no item chosen
  std::string Sys_LanguageStr;
  std::string MyCountry;  // the Location text; it decides the stored country
  std::string Sys_DefaultUrl;
  std::string Sys_DefaultLanguageFile;
  std::string Auth_ServiceAddr;
  uint32_t Auth_ServicePort = 0;
  std::string Auth_Username;
  std::string Auth_Password;
  HobbyTable hobbies;
};

struct StaticPeerEntry {
  std::string host;
  uint16_t port = 0;
  uint8_t ip_version = 4;  // 4 or 6
  int32_t private_flag = 0;  // 0: public network
  bool operator==(const StaticPeerEntry&) const = default;
};

struct BroadRangeEntry {
  uint64_t word1 = 0;  // IPv4: a.b.c.d as a·2^24+b·2^16+c·2^8+d; IPv6: bytes 0..7 little-endian
  uint64_t word2 = 0;  // IPv6: bytes 8..15 little-endian
  uint16_t range_flag = 0;  // 0: 254 addresses, 1: 64770
  uint8_t family = 4;       // 4 or 6
  int32_t private_flag = 0;
  bool operator==(const BroadRangeEntry&) const = default;
};

// The peer page: its two lists and whether the user changed them.
struct PeerPageValues {
  std::string user_peer_path;
  std::string broadcast_path;
  std::vector<StaticPeerEntry> static_peers;
  std::vector<BroadRangeEntry> broad_ranges;
  bool lists_changed = false;
};

struct SettingPages {
  CorePageValues core;
  ClientPageValues client;
  ExtPageValues ext;
  PeerPageValues peer;
};


// What the command did after OK. `ok` is false when a value was refused
// (nothing was taken back or written) or when a file could not be written;
// `message` then says which, one line per failure.
struct SettingResult {
  bool ok = true;
  std::string message;
};

// Reloads the share list and the settings from the data folder and gives
// the pages the stored values (a save folder that no longer exists is
// emptied in the state and the page shows the data folder). The peer lists
// stay empty until the page is shown (LoadPeerPage).
SettingPages PrepareSettingPages(TorvaneClientState& state);

// The peer page's first showing: both files read into its lists.
void LoadPeerPage(PeerPageValues& page);

// After OK: checks the values, writes the peer files when the page changed
// them and the share list when the share editor did, takes the values into
// the state (they are in use at once; what the core, the transfer cores and
// the slot arrays get counts from the next start) and rewrites
// "torvane.ini" under the state's settings lock, keeping keys and comments
// the pages do not know.
SettingResult ApplySettingPages(TorvaneClientState& state, const SettingPages& pages);

// The refusal text for a value no page may hand back; empty when every value
// is acceptable.
std::string CheckSettingPages(const SettingPages& pages);

// ---- the peer page's files ----
// Append the valid entries of a file to `out` (at most 1001 static peers,
// 10001 ranges); an unreadable file gives none. The number taken.
int LoadStaticPeers(const std::string& path, std::vector<StaticPeerEntry>& out);
int LoadBroadRanges(const std::string& path, std::vector<BroadRangeEntry>& out);
// Replace the file whole; false when it could not be written (the old file
// is then untouched). A static peer without a host, or with a blank in it
// (it would not read back as one field), is left out.
bool SaveStaticPeers(const std::string& path, const std::vector<StaticPeerEntry>& peers);
bool SaveBroadRanges(const std::string& path, const std::vector<BroadRangeEntry>& ranges);
// One line of each file, without its line end; false for a line the readers
// skip.
bool ParseStaticPeerLine(std::string_view line, StaticPeerEntry& out);
bool ParseBroadRangeLine(std::string_view line, BroadRangeEntry& out);
std::string FormatStaticPeerLine(const StaticPeerEntry& entry);
std::string FormatBroadRangeLine(const BroadRangeEntry& entry);
