// The client's start and stop: the private-mode login, the core made and
// started with the settings and lists, the message thread, the transfer
// part and the peers of the last run; the stop undoes it in reverse and
// tolerates whatever a failed start left behind. Window thread only, but
// for StartNetworkCore, the one long wait of a start, which the window runs
// on a thread of its own between BeginStart and FinishStart.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "local_address/zt_local_address.h"
#include "base/byte_order.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr char kProductTag[] = "Torvane";
constexpr char kDefaultUserName[] = "guest";
constexpr char kDefaultCountry[] = "China";
constexpr char kDefaultLanguage[] = "cn";
constexpr size_t kAdvertisementRoom = 256;
constexpr size_t kBroadcastPeerLimit160 = kBroadcastPeerLimit;
constexpr uint16_t kProbeRangeCount = 254;
constexpr uint32_t kExitPauseMs = 20;
// Mixed into the top bytes of the identity words.
constexpr uint64_t kIdentityByte1 = 0x5Aull << 56;
constexpr uint64_t kIdentityByte2 = 0xA5ull << 56;

// One word of a login tail: cut to its length, a blank or control byte
// (which would split the word for the reader) written as '_', and the
// default when nothing is left.
std::string LoginWord(const std::string& text, size_t max_bytes, const char* fallback) {
  std::string word = CutUtf8Bytes(text, max_bytes);
  for (char& c : word)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F || c == '*') c = '_';
  return word.empty() ? fallback : word;
}

}  // namespace

void TorvaneClientState::MakeNodeIdentity() {
  const uint64_t seconds = static_cast<uint64_t>(GetTimeOfDay());
  const uint64_t thread = GetCurrentThreadId();
  node_identity[0] = (seconds ^ (thread << 32)) ^ kIdentityByte1;
  const uint64_t tick = static_cast<uint32_t>(~GetTickCount());
  node_identity[1] = ((static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32) ^ kIdentityByte2) | tick;
  uint32_t local = 0;
  transfer_port_offset = ztp2p::FindLocalIpv4(&local) ? static_cast<uint16_t>((local & 0xFF) % 10 * 100) : 0;
}

void TorvaneClientState::AddBroadcastTargets() {
  uint32_t local = 0;
  if (!core || !ztp2p::FindLocalIpv4(&local) || local == 0 || client_settings.LocalNet_AutoBroadCast < 1) return;
  uint32_t network = local & 0xFFFFFF00u;
  for (int i = 0; i < client_settings.LocalNet_AutoBroadCast; ++i) {
    CorePeerAddr start{};
    StoreLe32(start.bytes, network);
    core->AppendBroadCastIp(start, true, kProbeRangeCount);
    const uint32_t third = (network >> 8) & 0xFF;
    const uint32_t next = (GetTickCount() + 3u * static_cast<uint32_t>(i) + third) % 254u;
    network = (network & 0xFFFF0000u) | (next << 8);
  }
}

const char* StartStepText(StartStep step) {
  switch (step) {
    case StartStep::kStopped: return "stopped";
    case StartStep::kPrepare: return "reading the settings";
    case StartStep::kPrivateLogin: return "logging in to the authentication server";
    case StartStep::kCreateCore: return "creating the core";
    case StartStep::kLoadSharesAndSettings: return "loading the shares and settings";
    case StartStep::kBuildSlots: return "building the transfer slots";
    case StartStep::kStartMsgThread: return "starting the message thread";
    case StartStep::kStartNetworkCore: return "opening the network port and asking the router to map it";
    case StartStep::kLoadTasks: return "adding the peers of the tasks and of the last run";
    case StartStep::kStarted: return "started";
  }
  return "";
}

void TorvaneClientState::EnterStartStep(StartStep step) { start_step.store(step, std::memory_order_release); }

bool TorvaneClientState::StartCore() {
  if (core && started) return true;
  if (!BeginStart()) return false;
  return FinishStart(StartNetworkCore());
}

bool TorvaneClientState::BeginStart() {
  if (core && started) return false;
  PrepareStart();
  const bool private_mode = client_settings.Auth_EnablePrivateMode != 0;
  if (private_mode && !LogInPrivateMode()) return StartFailed();
  if (!CreateCore()) {
    if (authentication != nullptr) authentication->Stop();
    return StartFailed();
  }
  const ShareTotals totals = LoadSharesAndSettings(private_mode);
  if (!BuildTransferSlots() || !StartMsgThread(totals, private_mode)) {
    StopCore();
    return StartFailed();
  }
  EnterStartStep(StartStep::kStartNetworkCore);
  return true;
}

bool TorvaneClientState::StartFailed() {
  EnterStartStep(StartStep::kStopped);
  return false;
}

void TorvaneClientState::PrepareStart() {
  EnterStartStep(StartStep::kPrepare);
  // The start reads the share list again: a processing run over it ends
  // first.
  StopShareProcessing();
  AddLogLine("TorvaneP2p now to start...");
  MakeNodeIdentity();
  download_permitted = 1;
  upload_permitted = 1;
  last_keep_alive_time = GetTimeOfDay();
  active_node_count = 0;
  last_asked_node = -1;
  last_node_request_time = 0;
  {
    KX_LockGuard guard(advertisement_queue.lock);
    advertisement_queue.items.clear();
    advertisement_queue.items.reserve(kAdvertisementRoom);
  }
  current_advertisement.clear();
  advertisement_ticks = 0;
  log.Clear();
  nodes.clear();
  ReadSettings();
  uploaded_bytes = 0;
  downloaded_bytes = 0;
  reported_upload = 0;
  reported_download = 0;
}

bool TorvaneClientState::LogInPrivateMode() {
  EnterStartStep(StartStep::kPrivateLogin);
  AddLogLine("Now will start private mode torvane");
  PrivateLoginOutcome outcome;
  std::string message;
  const ClientAuthentication::Result result = authentication != nullptr
                                                  ? authentication->Login(*this, &outcome, &message)
                                                  : ClientAuthentication::Result::kCannotStart;
  if (result == ClientAuthentication::Result::kCannotStart) {
    if (authentication != nullptr) authentication->Stop();
    AddLogLine("Failed to start private torvane core");
    return false;
  }
  if (result != ClientAuthentication::Result::kOk) {
    authentication->Stop();
    AddLogLine("Failed to get private torvane authorization");
    if (!message.empty()) AddLogLine(message);
    return false;
  }
  network_key_in_use = outcome.network_key;
  download_permitted = (outcome.attribute_a % 100) / 10 == 0 ? 1 : 0;
  upload_permitted = (outcome.attribute_a % 1000) / 100 == 0 ? 1 : 0;
  private_values = outcome.values;
  AddLogLine("Success get private torvane authorization");
  return true;
}

bool TorvaneClientState::CreateCore() {
  EnterStartStep(StartStep::kCreateCore);
  AddLogLine("TorvaneP2p now to create torvane core");
  core = core_factory ? core_factory() : nullptr;
  return core != nullptr;
}

TorvaneClientState::ShareTotals TorvaneClientState::LoadSharesAndSettings(bool private_mode) {
  EnterStartStep(StartStep::kLoadSharesAndSettings);
  AddLogLine("TorvaneP2p now to load share files and config files");
  if (!data_folder.empty()) LoadShareList();
  ReadSettings(false);  // told a moment ago
  client_settings.Auth_EnablePrivateMode = private_mode ? 1 : 0;
  core_settings.private_mode = private_mode ? 1 : 0;

  ShareTotals totals;
  {
    KX_LockGuard guard(shares.lock);
    for (const KX_UResourceClass& share : shares.items) {
      (share.type == kShareTypeZt ? totals.zt_shares : totals.jfile_shares) += 1;
      totals.size += static_cast<uint64_t>(share.size);
    }
  }
  log.ClearQueue();

  ClientSettings& s = client_settings;
  s.Max_DownloadSession = std::clamp(s.Max_DownloadSession <= 1 ? 2 : s.Max_DownloadSession, 2, 16);
  s.Max_UploadSession = std::clamp(s.Max_UploadSession, 3, 16);
  if (s.Max_MaxPeerPerTask > 1200) s.Max_MaxPeerPerTask = 1000;
  if (s.Max_MaxPeerPerTask < 100) s.Max_MaxPeerPerTask = 512;
  if (s.Search_MaxReturn < 8) s.Search_MaxReturn = 8;
  return totals;
}

bool TorvaneClientState::BuildTransferSlots() {
  EnterStartStep(StartStep::kBuildSlots);
  return transfers == nullptr || transfers->BuildSlots(*this);
}

bool TorvaneClientState::StartMsgThread(const ShareTotals& totals, bool private_mode) {
  EnterStartStep(StartStep::kStartMsgThread);
  MsgThreadContext& b = msg_block;
  b.running = 0;
  b.stop = 0;
  b.core_started = 0;
  b.core = nullptr;
  b.window = &Sink();
  b.sent_logins = 0;
  b.answered_logins = 0;
  b.serving_node = 0;
  b.net_type = static_cast<uint8_t>(core_settings.MyNetType);
  b.client = 1;
  b.reserved_attribute = 0;
  b.hobby = {core_settings.MyResourceType0, core_settings.MyResourceType1, core_settings.MyResourceType2};
  b.private_mode = private_mode ? 1 : 0;
  b.port_channels = static_cast<uint32_t>(std::max(core_settings.MaxPortChannel, 0));
  b.zt_shares = totals.zt_shares;
  b.jfile_shares = totals.jfile_shares;
  b.share_size = totals.size;
  b.user_id = -1;
  b.product_tag = kProductTag;
  b.country = LoginWord(core_settings.MyCountry, kLoginCountryChars, kDefaultCountry);
  b.language = LoginWord(client_settings.Sys_LanguageStr, kLoginLanguageChars, kDefaultLanguage);
  b.user_name = LoginWord(core_settings.MyUsername, kLoginUserNameChars, kDefaultUserName);
  b.shares = &shares;
  b.results = &results;
  b.log = &log;

  AddLogLine("TorvaneP2p now to start msg thread");
  if (!msg_thread.Start(*this, b)) return false;
  core->SetMsgThreadId(b.thread_id.load(std::memory_order_acquire));
  if (private_mode) core->SetPrivateModeAndKey(true, network_key_in_use);
  auto_broadcast_file = DataPath(private_mode ? kAutoBroadcastPrivateFile : kAutoBroadcastFile);
  // With broadcasting off the core gets no broadcast list at all (no name
  // of a file that could exist).
  const bool no_broadcast = client_settings.Broadcast_Disable != 0;
  core_start_files_ = {program_folder,
                       settings_file,
                       static_peer_file,
                       no_broadcast ? std::string() : static_broadcast_file,
                       user_peer_file,
                       no_broadcast ? std::string() : auto_broadcast_file,
                       no_broadcast};
  core_error_text.fill('\0');
  return true;
}

bool TorvaneClientState::StartNetworkCore() {
  if (before_network_core_start) before_network_core_start();
  const CoreStartFiles& f = core_start_files_;
  const char* static_broadcast = f.no_broadcast ? nullptr : f.static_broadcast.c_str();
  const char* auto_broadcast = f.no_broadcast ? nullptr : f.auto_broadcast.c_str();
  return core->Start(f.program_folder.c_str(), f.settings.c_str(), f.static_peers.c_str(), static_broadcast,
                     f.user_peers.c_str(), auto_broadcast, core_error_text.data(), core_error_text.size());
}

bool TorvaneClientState::FinishStart(bool core_started) {
  if (!core_started) {
    AddLogLine("Failed to start torvane core, please check your setting");
    StopCore();
    return false;
  }
  MsgThreadContext& b = msg_block;
  b.core = core.get();
  b.core_started.store(1, std::memory_order_release);
  if (transfers != nullptr) transfers->StartAutoShare(*this);
  started = 1;
  LoadTaskPeers();
  EnterStartStep(StartStep::kStarted);
  AddLogLine("TorvaneP2p success start");
  return true;
}

void TorvaneClientState::LoadTaskPeers() {
  EnterStartStep(StartStep::kLoadTasks);
  AddLogLine("TorvaneP2p now to load tasks");
  const bool ipv6 = core_settings.NetProtocol == 6;
  AddTaskServersAsPeers(*core, tasks.lock, tasks.items, dns_cache, ipv6);
  if (core_settings.AcceptPeerType != 0 && !ipv6 && client_settings.Broadcast_Disable == 0 &&
      client_settings.LocalNet_AutoBroadCast > 0)
    AddBroadcastTargets();
  if (!data_folder.empty()) LoadPeerCache(*core, peer_cache, PeerCachePath(), ipv6);
}

void TorvaneClientState::StopCore() {
  AddLogLine("TorvaneP2p now to stop");
  if (transfers != nullptr) transfers->StopAutoShareThread();
  const bool ipv6 = core_settings.NetProtocol == 6;
  if (core && !data_folder.empty()) SavePeerCache(*core, peer_cache, PeerCachePath(), ipv6);
  msg_block.stop.store(1, std::memory_order_release);
  AddLogLine("TorvaneP2p now to stop msg thread");
  msg_thread.Stop();
  msg_block.core_started.store(0, std::memory_order_release);
  msg_block.core = nullptr;
  AddLogLine("TorvaneP2p now to stop work thread");
  if (transfers != nullptr) transfers->StopAllTransferSlots();
  AddLogLine("TorvaneP2p now to free core");
  if (core) {
    const bool private_mode = client_settings.Auth_EnablePrivateMode != 0;
    auto_broadcast_file = DataPath(private_mode ? kAutoBroadcastPrivateFile : kAutoBroadcastFile);
    if (!data_folder.empty())
      SaveBroadcastPeers(*core, auto_broadcast_file, kBroadcastPeerLimit160, ipv6, private_mode);
    core->Stop();
    core.reset();
  }
  started = 0;
  log.ClearQueue();
  if (transfers != nullptr) transfers->FreeSlots();
  uploaded_bytes = 0;
  downloaded_bytes = 0;
  if (!data_folder.empty()) SaveShareList();
  if (authentication != nullptr) authentication->Stop();
  EnterStartStep(StartStep::kStopped);
  AddLogLine("TorvaneP2p success stopped");
}

void TorvaneClientState::OnStartCoreMsg() {
  if (!started) StartCore();
}

void TorvaneClientState::OnStopCoreMsg() {
  if (started) StopCore();
}

void TorvaneClientState::OnExit() {
  command_pause(kExitPauseMs);
  if (started) StopCore();
  if (data_folder.empty()) return;
  SaveListColumnWidths();
  SaveTaskList();
}
