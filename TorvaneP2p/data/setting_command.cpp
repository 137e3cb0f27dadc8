#include "TorvaneP2p/data/setting_command.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <optional>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/client_settings.h"
#include "share/file_store.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "base/KX_IniRW.h"
#include "base/file_helpers.h"
#include "base/text_numbers.h"

namespace {

constexpr size_t kMaxTextBytes = 1800;
constexpr size_t kMaxTextUnits = 1800;
constexpr size_t kMaxLanguageBytes = 800;
constexpr size_t kMaxCoreAccountBytes = 31;
constexpr size_t kMaxCountryBytes = 5;
constexpr size_t kMinSiteUrlBytes = 6;
constexpr uint32_t kMinBasicPort = 2000;
constexpr uint32_t kMaxBasicPort = 60000;
constexpr uint32_t kMaxListenPort = 65535;
constexpr int32_t kNetTypeCount = 20;

// Peer files: the line buffer, the longest host and the entry limits.
constexpr size_t kMaxPeerLineBytes = 1999;
constexpr size_t kMaxPeerHostBytes = 1000;
constexpr int kMaxStaticPeers = 1000;
constexpr int kMaxBroadRanges = 10000;
constexpr size_t kMaxPeerPathBytes = 1279;
constexpr size_t kMaxPeerFileBytes = 64 * 1024 * 1024;

std::string Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

uint8_t AsFlag(int32_t value) { return value != 0 ? 1 : 0; }

std::string PageText(const std::string& value) { return CutToUtf16Units(value, kMaxTextUnits); }

// ---- filling the pages ----

CorePageValues FillCorePage(const CoreSettingsRecord& r, const ClientSettings& s) {
  CorePageValues p;
  p.MaxPortChannel = r.MaxPortChannel;
  p.ReservedServerPortChannelNum = r.ReservedServerPortChannelNum;
  p.MaxPasvChannel = r.MaxPasvChannel;
  p.MaxExtPasvChannel = r.MaxExtPasvChannel;
  p.MaxPeerNum = r.MaxPeerNum;
  p.DirectBroadCastNum = r.DirectBroadCastNum;
  p.NewSessionBroadCastNum = r.NewSessionBroadCastNum;
  p.MaxMsgPacketNum = r.MaxMsgPacketNum;
  p.ConnectTimeout = r.ConnectTimeout;
  p.LoginTimeout = r.LoginTimeout;
  p.SendTimeout = r.SendTimeout;
  p.ReceiveTimeout = r.ReceiveTimeout;
  p.NoopTimeOut = r.NoopTimeOut;
  p.MyUsername = PageText(r.MyUsername);
  p.MyPassword = PageText(r.MyPassword);
  p.MyCountry = PageText(r.MyCountry);
  p.ipv6_choice = r.NetProtocol != 4 ? 1 : 0;
  p.accept_type = static_cast<int32_t>(r.AcceptPeerType);
  // The list shows the types 1..20 at positions 0..19; any other stored
  // value shows position 1.
  const int64_t net_type = r.MyNetType;
  p.net_type_index = net_type >= 1 && net_type <= kNetTypeCount ? static_cast<int32_t>(net_type - 1) : 1;
  p.Auth_EnablePrivateMode = AsFlag(s.Auth_EnablePrivateMode);
  return p;
}

ClientPageValues FillClientPage(const ClientSettings& s, const std::string& data_folder) {
  ClientPageValues p;
  p.Max_DownloadSession = s.Max_DownloadSession;
  p.Max_UploadSession = s.Max_UploadSession;
  p.Zt_PasvChannelNum = s.Zt_PasvChannelNum;
  p.Zt_PortChannelNum = s.Zt_PortChannelNum;
  p.Zt_ExtPasvChannelNum = s.Zt_ExtPasvChannelNum;
  p.Zt_CacheMemoryMb = s.Zt_CacheMemoryMb;
  p.Sys_DefaultZtFileSize = s.Sys_DefaultZtFileSize;
  p.Search_MaxReturn = s.Search_MaxReturn;
  p.Task_RetryTimeGap = s.Task_RetryTimeGap;
  p.Nat_Timegap = s.Nat_Timegap;
  p.Zt_BasicPortNum = static_cast<uint32_t>(s.Zt_BasicPortNum);
  p.ZT_ConcurrentPacketNum = static_cast<uint32_t>(s.ZT_ConcurrentPacketNum);
  p.Sys_AutoConnect = AsFlag(s.Sys_AutoConnect);
  p.Sys_NodeSound = AsFlag(s.Sys_NodeSound);
  p.Sys_FinishSound = AsFlag(s.Sys_FinishSound);
  p.Sys_VerifyAfterDownload = AsFlag(s.Sys_VerifyAfterDownload);
  p.Sys_EnbaleBreakContinue = AsFlag(s.Sys_EnbaleBreakContinue);
  p.Sys_DefaultSaveTo = PageText(s.Sys_DefaultSaveTo.empty() ? data_folder : s.Sys_DefaultSaveTo);
  p.Sys_DefaultOpenSiteUrl = PageText(s.Sys_DefaultOpenSiteUrl);
  return p;
}

ExtPageValues FillExtPage(const CoreSettingsRecord& r, const ClientSettings& s, const HobbyTable& hobbies) {
  ExtPageValues p;
  p.TorvaneDefaultPortNum = r.TorvaneDefaultPortNum;
  p.MaxSubDataChannel = r.MaxSubDataChannel;
  p.MaxUploadChannel = r.MaxUploadChannel;
  p.hobby_index[0] = r.MyResourceType0;
  p.hobby_index[1] = r.MyResourceType1;
  p.hobby_index[2] = r.MyResourceType2;
  p.Sys_LanguageStr = PageText(s.Sys_LanguageStr);
  p.MyCountry = PageText(r.MyCountry);
  p.Sys_DefaultUrl = PageText(s.Sys_DefaultUrl);
  p.Sys_DefaultLanguageFile = PageText(s.Sys_DefaultLanguageFile);
  p.Auth_ServiceAddr = PageText(s.Auth_ServiceAddr);
  p.Auth_ServicePort = s.Auth_ServicePort;
  p.Auth_Username = PageText(s.Auth_Username);
  p.Auth_Password = PageText(s.Auth_Password);
  p.hobbies = hobbies;
  return p;
}

// ---- taking the values back ----

std::string AccountOr(const std::string& text, size_t max_bytes, const char* fallback) {
  return text.empty() || text.size() > max_bytes ? std::string(fallback) : text;
}

void TakeBackCorePage(const CorePageValues& p, CoreSettingsRecord& r, ClientSettings& s) {
  r.MaxPortChannel = p.MaxPortChannel;
  r.ReservedServerPortChannelNum = p.ReservedServerPortChannelNum;
  r.MaxPasvChannel = p.MaxPasvChannel;
  r.MaxExtPasvChannel = p.MaxExtPasvChannel;
  r.MaxPeerNum = p.MaxPeerNum;
  r.DirectBroadCastNum = p.DirectBroadCastNum;
  r.NewSessionBroadCastNum = p.NewSessionBroadCastNum;
  r.MaxMsgPacketNum = p.MaxMsgPacketNum;
  r.ConnectTimeout = p.ConnectTimeout;
  r.LoginTimeout = p.LoginTimeout;
  r.SendTimeout = p.SendTimeout;
  r.ReceiveTimeout = p.ReceiveTimeout;
  r.NoopTimeOut = p.NoopTimeOut;
  r.NetProtocol = p.ipv6_choice != 0 ? 6 : 4;
  r.AcceptPeerType = static_cast<uint32_t>(p.accept_type);
  r.MyNetType = static_cast<uint32_t>(p.net_type_index + 1);
  r.MyUsername = AccountOr(p.MyUsername, kMaxCoreAccountBytes, "Guest");
  r.MyPassword = AccountOr(p.MyPassword, kMaxCoreAccountBytes, kDefaultCorePassword);
  r.MyCountry = AccountOr(p.MyCountry, kMaxCountryBytes, "CN");
  s.Auth_EnablePrivateMode = AsFlag(p.Auth_EnablePrivateMode);
}

void TakeBackClientPage(const ClientPageValues& p, ClientSettings& s) {
  s.Max_DownloadSession = p.Max_DownloadSession;
  s.Max_UploadSession = p.Max_UploadSession;
  s.Zt_PasvChannelNum = p.Zt_PasvChannelNum;
  s.Zt_PortChannelNum = p.Zt_PortChannelNum;
  s.Zt_ExtPasvChannelNum = p.Zt_ExtPasvChannelNum;
  s.Zt_CacheMemoryMb = p.Zt_CacheMemoryMb;
  s.Sys_DefaultZtFileSize = p.Sys_DefaultZtFileSize;
  s.Search_MaxReturn = p.Search_MaxReturn;
  s.Task_RetryTimeGap = p.Task_RetryTimeGap;
  s.Nat_Timegap = p.Nat_Timegap;
  s.ZT_ConcurrentPacketNum = static_cast<int32_t>(std::min<uint32_t>(p.ZT_ConcurrentPacketNum, INT32_MAX));
  s.Zt_BasicPortNum =
      p.Zt_BasicPortNum >= kMinBasicPort && p.Zt_BasicPortNum <= kMaxBasicPort ? static_cast<int32_t>(p.Zt_BasicPortNum) : 0;
  s.Sys_AutoConnect = AsFlag(p.Sys_AutoConnect);
  s.Sys_NodeSound = AsFlag(p.Sys_NodeSound);
  s.Sys_FinishSound = AsFlag(p.Sys_FinishSound);
  s.Sys_VerifyAfterDownload = AsFlag(p.Sys_VerifyAfterDownload);
  s.Sys_EnbaleBreakContinue = AsFlag(p.Sys_EnbaleBreakContinue);
  s.Sys_DefaultSaveTo = CutUtf8Bytes(p.Sys_DefaultSaveTo, kMaxTextBytes);
  const std::string url = Trim(p.Sys_DefaultOpenSiteUrl);
  s.Sys_DefaultOpenSiteUrl = url.size() >= kMinSiteUrlBytes ? CutUtf8Bytes(url, kMaxTextBytes) : std::string();
}

void TakeBackExtPage(const ExtPageValues& p, CoreSettingsRecord& r, ClientSettings& s) {
  r.TorvaneDefaultPortNum = static_cast<uint16_t>(p.TorvaneDefaultPortNum);
  r.MaxSubDataChannel = p.MaxSubDataChannel;
  r.MaxUploadChannel = p.MaxUploadChannel;
  // No chosen item (-1) keeps its low byte: 255, the code of no hobby.
  r.MyResourceType0 = static_cast<uint8_t>(p.hobby_index[0]);
  r.MyResourceType1 = static_cast<uint8_t>(p.hobby_index[1]);
  r.MyResourceType2 = static_cast<uint8_t>(p.hobby_index[2]);
  // The Location text decides the country: an empty one is stored empty.
  r.MyCountry = p.MyCountry.size() <= kMaxCountryBytes ? p.MyCountry : std::string("cn");
  s.Sys_LanguageStr = CutUtf8Bytes(p.Sys_LanguageStr, kMaxLanguageBytes);
  s.Sys_DefaultUrl = CutUtf8Bytes(p.Sys_DefaultUrl, kMaxTextBytes);
  s.Sys_DefaultLanguageFile = CutUtf8Bytes(p.Sys_DefaultLanguageFile, kMaxTextBytes);
  s.Auth_ServiceAddr = CutUtf8Bytes(Trim(p.Auth_ServiceAddr), kMaxTextBytes);
  s.Auth_ServicePort = static_cast<uint16_t>(p.Auth_ServicePort);
  s.Auth_Username = CutUtf8Bytes(Trim(p.Auth_Username), kMaxTextBytes);
  s.Auth_Password = CutUtf8Bytes(Trim(p.Auth_Password), kMaxTextBytes);
}

// The values as the settings reader gives them back, so that the running
// client uses now what the next start reads.
void NormaliseAsReader(ClientSettings& client, CoreSettingsRecord& core, const std::string& data_folder) {
  KX_IniRW ini;
  ini.Open("");  // held in memory only
  StoreClientSettings(client, ini);
  StoreCoreSettings(core, ini);
  const int64_t user_id = core.user_id;
  const uint32_t private_mode = core.private_mode;
  LoadClientSettings(client, ini, data_folder);
  LoadCoreSettings(core, ini);
  core.user_id = user_id;
  core.private_mode = private_mode;
}

std::string Failure(const char* what, const std::string& path) {
  return std::string("Could not write ") + what + " \"" + path + "\".";
}

bool HoldsLineEnd(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

// A host the reader could not take back as one field.
bool HoldsBlank(std::string_view text) { return std::any_of(text.begin(), text.end(), IsScanBlank); }

void AddFailure(SettingResult& result, std::string line) {
  result.ok = false;
  if (!result.message.empty()) result.message += '\n';
  result.message += line;
}

// ---- the peer files' lines ----

bool TakeSeparator(std::string_view& text, char separator) {
  if (text.empty() || text.front() != separator) return false;
  text.remove_prefix(1);
  return true;
}

std::optional<int32_t> ScanInt32(std::string_view& text) {
  std::string_view probe = text;
  const std::optional<int64_t> value = ScanSigned(probe);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  text = probe;
  return static_cast<int32_t>(*value);
}

std::string_view CutAtLineEnd(std::string_view line) {
  const size_t end = line.find_first_of("\r\n");
  return end == std::string_view::npos ? line : line.substr(0, end);
}

// Calls `take` with each line (cut at its line end) of a file read whole;
// lines longer than the readers' buffer are cut to it.
template <typename Take>
void ForEachFileLine(const std::string& path, Take take) {
  std::string bytes;
  if (!ReadFileBytes(path, bytes, kMaxPeerFileBytes)) return;
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() > kMaxPeerLineBytes) line = line.substr(0, kMaxPeerLineBytes);
    if (!take(CutAtLineEnd(line))) return;
  }
}

// A running client keeps in memory the overlay core's record and the
// private mode it started with: its core, its threads and its private login
// were made from them, and a value changed under them (an IPv6 choice in an
// IPv4 run, private mode in an open one) would make its threads speak for a
// network the core is not in. The file takes the new values; the next start
// reads them.
bool ClientRuns(const TorvaneClientState& state) { return state.started != 0 || state.core != nullptr; }

void TakeClientValues(TorvaneClientState& state, const ClientSettings& client, bool running) {
  const uint8_t private_mode = state.client_settings.Auth_EnablePrivateMode;
  state.client_settings = client;
  if (running) state.client_settings.Auth_EnablePrivateMode = private_mode;
}

bool SaveLines(const std::string& path, const std::string& text) {
  if (path.empty() || path.size() > kMaxPeerPathBytes) return false;
  return ReplaceFileContents(path, text);
}

}  // namespace

// ---- the command ----

SettingPages PrepareSettingPages(TorvaneClientState& state) {
  state.LoadShareList();
  const bool running = ClientRuns(state);
  ClientSettings stored_client;
  CoreSettingsRecord stored_core = state.core_settings;
  {
    KX_LockGuard guard(state.settings_lock);
    ReadClientSettings(stored_client, state.settings_file, state.data_folder);
    ReadCoreSettings(stored_core, state.settings_file);
  }
  TakeClientValues(state, stored_client, running);
  if (!running) state.core_settings = stored_core;
  ClientSettings& s = state.client_settings;
  if (!s.Sys_DefaultSaveTo.empty() && !FileExistsUtf8(s.Sys_DefaultSaveTo.c_str())) s.Sys_DefaultSaveTo.clear();
  stored_client.Sys_DefaultSaveTo = s.Sys_DefaultSaveTo;
  SettingPages pages;
  pages.core = FillCorePage(stored_core, stored_client);
  pages.client = FillClientPage(s, state.data_folder);
  pages.ext = FillExtPage(stored_core, s, state.hobbies);
  pages.peer.user_peer_path = state.user_peer_file;
  pages.peer.broadcast_path = state.static_broadcast_file;
  return pages;
}

void LoadPeerPage(PeerPageValues& page) {
  LoadBroadRanges(page.broadcast_path, page.broad_ranges);
  LoadStaticPeers(page.user_peer_path, page.static_peers);
}

std::string CheckSettingPages(const SettingPages& pages) {
  std::string refusal;
  const auto refuse = [&](const std::string& line) {
    if (!refusal.empty()) refusal += '\n';
    refusal += line;
  };
  if (pages.ext.TorvaneDefaultPortNum > kMaxListenPort) {
    refuse("Listen port: enter an integer between 0 and 65535.");
  }
  const std::string limit = std::to_string(kMaxAuthAccountBytes);
  if (Trim(pages.ext.Auth_Username).size() > kMaxAuthAccountBytes) {
    refuse("Auth username: enter no more than " + limit + " bytes.");
  }
  if (Trim(pages.ext.Auth_Password).size() > kMaxAuthAccountBytes) {
    refuse("Auth password: enter no more than " + limit + " bytes.");
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"User name", &pages.core.MyUsername},         {"Password", &pages.core.MyPassword},
      {"Node country", &pages.core.MyCountry},       {"Default save folder", &pages.client.Sys_DefaultSaveTo},
      {"Default url", &pages.client.Sys_DefaultOpenSiteUrl}, {"Language", &pages.ext.Sys_LanguageStr},
      {"Location", &pages.ext.MyCountry},            {"Default url", &pages.ext.Sys_DefaultUrl},
      {"Language file", &pages.ext.Sys_DefaultLanguageFile}, {"Auth server address", &pages.ext.Auth_ServiceAddr},
      {"Auth username", &pages.ext.Auth_Username},   {"Auth password", &pages.ext.Auth_Password},
  };
  for (const auto& [label, text] : texts) {
    if (HoldsLineEnd(*text)) refuse(std::string(label) + ": the text may not hold a line end.");
  }
  return refusal;
}

SettingResult ApplySettingPages(TorvaneClientState& state, const SettingPages& pages) {
  SettingResult result;
  const std::string refusal = CheckSettingPages(pages);
  if (!refusal.empty()) {
    AddFailure(result, refusal);
    return result;
  }
  if (pages.peer.lists_changed) {
    if (!SaveBroadRanges(pages.peer.broadcast_path, pages.peer.broad_ranges)) {
      AddFailure(result, Failure("the broadcast ranges to", pages.peer.broadcast_path));
    }
    if (!SaveStaticPeers(pages.peer.user_peer_path, pages.peer.static_peers)) {
      AddFailure(result, Failure("the static peers to", pages.peer.user_peer_path));
    }
  }
  if (pages.client.share_list_changed) {
    if (!state.SaveShareList()) AddFailure(result, Failure("the share list to", state.DataPath(kShareFile)));
  }
  const bool running = ClientRuns(state);
  ClientSettings client = state.client_settings;
  CoreSettingsRecord core = state.core_settings;
  if (running) {
    // The pages were filled from the file, not from the running values.
    KX_LockGuard guard(state.settings_lock);
    ReadCoreSettings(core, state.settings_file);
  }
  TakeBackCorePage(pages.core, core, client);
  TakeBackClientPage(pages.client, client);
  TakeBackExtPage(pages.ext, core, client);
  NormaliseAsReader(client, core, state.data_folder);
  TakeClientValues(state, client, running);
  if (!running) state.core_settings = core;
  bool written = false;
  {
    KX_LockGuard guard(state.settings_lock);
    written = WriteAllSettings(client, core, state.settings_file);
  }
  if (!written) AddFailure(result, Failure("the settings to", state.settings_file));
  return result;
}

// ---- the peer page's files ----

bool ParseStaticPeerLine(std::string_view line, StaticPeerEntry& out) {
  std::string_view rest = line;
  while (!rest.empty() && IsScanBlank(rest.front())) rest.remove_prefix(1);
  size_t host_end = 0;
  while (host_end < rest.size() && !IsScanBlank(rest[host_end])) ++host_end;
  if (host_end == 0 || host_end > kMaxPeerHostBytes) return false;
  StaticPeerEntry entry;
  entry.host = std::string(rest.substr(0, host_end));
  rest.remove_prefix(host_end);
  const std::optional<uint64_t> port = ScanUnsigned(rest, 10);
  const std::optional<int32_t> version = port ? ScanInt32(rest) : std::nullopt;
  const std::optional<int32_t> private_flag = version ? ScanInt32(rest) : std::nullopt;
  if (!private_flag || (*version != 4 && *version != 6)) return false;
  entry.port = static_cast<uint16_t>(*port);
  entry.ip_version = static_cast<uint8_t>(*version);
  entry.private_flag = *private_flag;
  out = std::move(entry);
  return true;
}

bool ParseBroadRangeLine(std::string_view line, BroadRangeEntry& out) {
  if (line.empty() || line.front() == ';') return false;
  std::string_view rest = line;
  const std::optional<int32_t> family = ScanInt32(rest);
  if (!family || !TakeSeparator(rest, ':')) return false;
  const std::optional<uint64_t> word1 = ScanUnsigned(rest, 16);
  if (!word1 || !TakeSeparator(rest, ':')) return false;
  const std::optional<uint64_t> word2 = ScanUnsigned(rest, 16);
  if (!word2 || !TakeSeparator(rest, ':')) return false;
  const std::optional<int32_t> range_flag = ScanInt32(rest);
  if (!range_flag) return false;
  int32_t private_flag = 0;
  if (TakeSeparator(rest, ':')) private_flag = ScanInt32(rest).value_or(0);
  if (*range_flag != 0 && *range_flag != 1) return false;
  if (*family != 4 && *family != 6) return false;
  if (*word1 == 0 && *word2 == 0) return false;
  out.family = static_cast<uint8_t>(*family);
  out.word1 = *word1;
  out.word2 = *word2;
  out.range_flag = static_cast<uint16_t>(*range_flag);
  out.private_flag = private_flag;
  return true;
}

std::string FormatStaticPeerLine(const StaticPeerEntry& entry) {
  return entry.host + " " + std::to_string(entry.port) + " " + std::to_string(entry.ip_version) + " " +
         std::to_string(entry.private_flag);
}

std::string FormatBroadRangeLine(const BroadRangeEntry& entry) {
  char line[96];
  std::snprintf(line, sizeof line, "%u:%" PRIX64 ":%" PRIX64 ":%u:%d", static_cast<unsigned>(entry.family), entry.word1,
                entry.word2, entry.range_flag != 0 ? 1u : 0u, entry.private_flag);
  return line;
}

int LoadStaticPeers(const std::string& path, std::vector<StaticPeerEntry>& out) {
  int taken = 0;
  ForEachFileLine(path, [&](std::string_view line) {
    StaticPeerEntry entry;
    if (!line.empty() && ParseStaticPeerLine(line, entry)) {
      out.push_back(std::move(entry));
      ++taken;
    }
    return taken <= kMaxStaticPeers;
  });
  return taken;
}

int LoadBroadRanges(const std::string& path, std::vector<BroadRangeEntry>& out) {
  int taken = 0;
  ForEachFileLine(path, [&](std::string_view line) {
    BroadRangeEntry entry;
    if (ParseBroadRangeLine(line, entry)) {
      out.push_back(entry);
      ++taken;
    }
    return taken <= kMaxBroadRanges;
  });
  return taken;
}

bool SaveStaticPeers(const std::string& path, const std::vector<StaticPeerEntry>& peers) {
  std::string text;
  for (const StaticPeerEntry& entry : peers) {
    if (entry.host.empty() || HoldsBlank(entry.host)) continue;
    text += FormatStaticPeerLine(entry) + kTextLineEnd;
  }
  return SaveLines(path, text);
}

bool SaveBroadRanges(const std::string& path, const std::vector<BroadRangeEntry>& ranges) {
  std::string text;
  for (const BroadRangeEntry& entry : ranges) text += FormatBroadRangeLine(entry) + kTextLineEnd;
  return SaveLines(path, text);
}
