#include "TorvaneP2p/tests/tool/headless_client.h"

#include <cerrno>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/data_folder.h"
#include "TorvaneP2p/engine/node_list.h"
#include "share/share_processing.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "Ztp2p/include/ztp2p.h"
#include "transfer_formats/zt_link.h"
#include "base/private_network_keys.h"
#include "platform/clock.h"

namespace headless {

namespace {

constexpr int32_t kProbeGapSeconds = 2;
constexpr int32_t kPeerCheckSeconds = 5;
constexpr uint64_t kTimerMs = 1000;
constexpr int32_t kAnswerWaitSeconds = 5;
constexpr int32_t kStartWaitSeconds = 40;
// The user number a key-file login gives (an authentication server gives
// each account its own).
constexpr int64_t kKeyFileUserValue = 1;

void SplitPath(const std::string& path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  *folder = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void HeadlessSink::PostWindowMessage(uint32_t message, WPARAM, LPARAM) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    posted_.push_back(message);
  }
  posted_signal_.notify_all();
}

void HeadlessSink::ShowMessage(const std::string& text) { std::fprintf(stderr, "message: %s\n", text.c_str()); }

std::deque<uint32_t> HeadlessSink::Take() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::deque<uint32_t> out;
  out.swap(posted_);
  return out;
}

void HeadlessSink::WaitFor(uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  posted_signal_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !posted_.empty(); });
}

ClientAuthentication::Result KeyFileLogin::Login(TorvaneClientState&, PrivateLoginOutcome* outcome,
                                                 std::string* message) {
  if (access(key_file_.c_str(), R_OK) != 0) {
    *message = "no key file " + key_file_;
    return Result::kRefused;
  }
  const DerivedNetworkKeys keys = DeriveNetworkKeys(ReadKeyFile(key_file_.c_str()));
  PrivateLoginValues& v = outcome->values;
  outcome->network_key = keys.network_key;
  v.network_key = keys.network_key;
  std::copy(std::begin(keys.login_block), std::end(keys.login_block), v.session_words.begin());
  std::copy(std::begin(keys.transfer_key), std::end(keys.transfer_key), v.record_a.begin());
  std::copy(std::begin(keys.session_block), std::end(keys.session_block), v.record_b.begin());
  v.user_value = kKeyFileUserValue;
  network_key_ = keys.network_key;
  logged_in_ = true;
  return Result::kOk;
}

int64_t KeyFileLogin::UserValue() const { return kKeyFileUserValue; }

HeadlessClient::HeadlessClient(std::string user_folder, std::string program_folder)
    : user_folder_(std::move(user_folder)),
      transfers_(TransferEnv{[this] { return GetTimeOfDay() + clock_shift_.load(); }, {}, {}, {}, nullptr}),
      state_(sink_, std::move(program_folder)) {
  state_.transfers = &transfers_;
  state_.authentication = &auth_;
}

HeadlessClient::~HeadlessClient() {
  if (state_.started || state_.core) state_.StopCore();
}

bool HeadlessClient::Prepare(const ClientOptions& o) {
  if (!PrepareDataFolderAt(state_, user_folder_)) return false;
  state_.ReadSettings();
  CoreSettingsRecord& core = state_.core_settings;
  core.MyUsername = o.user_name;
  core.MyResourceType0 = o.hobby[0];
  core.MyResourceType1 = o.hobby[1];
  core.MyResourceType2 = o.hobby[2];
  core.MyNetType = o.net_type;
  core.MaxPortChannel = o.max_port_channels;
  core.MaxPasvChannel = o.max_pasv_channels;
  core.MaxMsgPacketNum = o.max_packets;
  if (o.accept_peer_type != ClientOptions::kFirstRunChoice)
    core.AcceptPeerType = static_cast<uint32_t>(o.accept_peer_type);
  if (o.net_protocol != ClientOptions::kFirstRunChoice) core.NetProtocol = static_cast<uint32_t>(o.net_protocol);
  core.RecheckBroadCastTimeGap = kProbeGapSeconds;
  core.RecheckPeerStateTimeGap = kPeerCheckSeconds;
  ClientSettings& client = state_.client_settings;
  client.Search_MaxReturn = o.search_max_return;
  if (!o.shipped_probe_settings) {
    client.LocalNet_AutoBroadCast = o.probe_local_network ? 1 : 0;
    client.Broadcast_Disable = o.probe_local_network ? 0 : 1;
  }
  if (o.download_slots > 0) client.Max_DownloadSession = o.download_slots;
  const bool private_mode = o.private_mode || !o.private_key_file.empty();
  if (!o.private_key_file.empty()) {
    key_login_ = std::make_unique<KeyFileLogin>(o.private_key_file);
    state_.authentication = key_login_.get();
  }
  // The shortest waits for the first answers of a download.
  client.Task_WaitZtResponseTime = kAnswerWaitSeconds;
  client.Task_TotalWaitZtStartTimeOut = kStartWaitSeconds;
  client.Auth_EnablePrivateMode = private_mode ? 1 : 0;
  if (o.private_mode) {
    client.Auth_ServiceAddr = o.auth_host;
    client.Auth_ServicePort = o.auth_port;
    client.Auth_Username = o.auth_user;
    client.Auth_Password = o.auth_password;
  }
  auth_.SetReportInterval(o.auth_report_interval);
  if (!state_.WriteSettings()) {
    const int error = errno;
    state_.AddLogLine("Error: the settings cannot be written to " + state_.settings_file + ": " + std::strerror(error));
    return false;
  }
  // The tasks of an earlier run, as the window loads them at its start.
  state_.LoadTaskList();
  std::ofstream peers(state_.user_peer_file, std::ios::trunc);
  // A private-mode core takes only the lines flagged private.
  for (const std::string& peer : o.peers) peers << peer << " x " << (private_mode ? 1 : 0) << "\n";
  return static_cast<bool>(peers);
}

std::string HeadlessClient::ShareFile(const std::string& path) {
  char link[ztp2p::kZtLinkBufferBytes] = {};
  uint32_t blocks = 0;
  int32_t progress = 0;
  uint8_t abort = 0;
  if (!TZT2_MakeLocalFileForZtWithZtlAndProcess(path.c_str(), link, 1, &blocks, &progress, &abort)) return {};
  int64_t size = 0;
  if (!ztp2p::SplitZtlText(link, nullptr, &size, nullptr, nullptr, nullptr, nullptr)) return {};
  KX_UResourceClass share;
  SplitPath(path, &share.folder, &share.name);
  share.size = size;
  share.link = link;
  {
    KX_LockGuard guard(state_.shares.lock);
    state_.shares.items.push_back(share);
  }
  return state_.SaveShareList() ? share.link : std::string();
}

std::string HeadlessClient::ShareJfile(const std::string& path) {
  KX_UResourceClass share;
  SplitPath(path, &share.folder, &share.name);
  share.type = kShareTypeJfile;
  share.pending = 1;
  ShareProcessBlock block;
  ProcessShareRecord(block, share);
  if (share.pending != 0 || share.result_code != 0) return {};
  {
    KX_LockGuard guard(state_.shares.lock);
    state_.shares.items.push_back(share);
  }
  return state_.SaveShareList() ? share.link : std::string();
}

void HeadlessClient::GenerateShares(size_t count, const std::string& prefix) {
  std::vector<KX_UResourceClass> made;
  made.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    KX_UResourceClass share;
    share.name = prefix + std::to_string(i) + ".dat";
    share.folder = state_.data_folder;
    share.size = 1000 + static_cast<int64_t>(i);
    const uint64_t seed = std::hash<std::string>()(share.name);
    const ztp2p::ZtHash3 quick{{seed, seed ^ 1, seed ^ 2}};
    const ztp2p::ZtHash3 total{{seed ^ 3, seed ^ 4, seed ^ 5}};
    char link[ztp2p::kZtLinkBufferBytes];
    ztp2p::MakeZtlText(share.name.c_str(), share.size, 0, quick, total, 0, false, link, sizeof link, true, true);
    share.link = link;
    made.push_back(std::move(share));
  }
  KX_LockGuard guard(state_.shares.lock);
  for (KX_UResourceClass& share : made) state_.shares.items.push_back(std::move(share));
}

std::vector<std::string> HeadlessClient::Pump() {
  for (uint32_t message : sink_.Take()) {
    if (message == WM_LOG_QUEUED) state_.log.OnLogQueued();
    if (message == WM_SCHEDULE_TASKS) state_.ScheduleTasks(kScheduleFromTimer);
    if (message == WM_STOP_CORE) state_.OnStopCoreMsg();
  }
  const uint64_t now = GetTickCount64();
  if (now - last_timer_ms_ >= kTimerMs) {
    last_timer_ms_ = now;
    state_.ScheduleTasks(kScheduleFromTimer);
    // The window timer's private-mode part: traffic every second tick, the
    // watch once a minute.
    timer_seconds_ = (timer_seconds_ + 1) % 60;
    if (state_.started && timer_seconds_ % 2 == 0) state_.ReportTrafficToAuth();
    if (state_.started && timer_seconds_ == 30) state_.WatchPrivateMode();
  }
  const std::vector<std::string>& lines = state_.log.Lines();
  if (state_.log.Generation() != log_generation_ || log_seen_ > lines.size()) {
    log_generation_ = state_.log.Generation();
    log_seen_ = 0;
  }
  std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(log_seen_), lines.end());
  log_seen_ = lines.size();
  return fresh;
}

std::vector<std::string> HeadlessClient::NodeNames() {
  state_.FillNodeList();
  std::vector<std::string> names;
  for (const TorvaneNodeDataClass& node : state_.nodes)
    names.emplace_back(node.advance.user_name, strnlen(node.advance.user_name, sizeof node.advance.user_name));
  return names;
}

int HeadlessClient::NodeIndex(const std::string& name) {
  const std::vector<std::string> names = NodeNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

bool HeadlessClient::QueueDownload(const std::string& link, std::string* why) {
  DownloadOptions options;
  options.folder = state_.DataPath(kDownloadFolderName);
  const size_t lines_before = state_.log.Lines().size();
  if (AddTasksFromLinks(state_, {link}, options) == 1) {
    *why = state_.task_list_saved ? std::string() : state_.log.Lines().back();
    return true;
  }
  const std::vector<std::string>& lines = state_.log.Lines();
  *why = lines.size() > lines_before ? lines.back() : std::string("not a Zt link");
  if (why->find("already exist") != std::string::npos) *why = "already a task";
  return false;
}

std::string HeadlessClient::ChooseAutoShare(const std::string& path, int64_t seconds) {
  char link[ztp2p::kZtLinkBufferBytes] = {};
  uint32_t blocks = 0;
  int32_t progress = 0;
  uint8_t abort = 0;
  if (!TZT2_MakeLocalFileForZtWithZtlAndProcess(path.c_str(), link, 1, &blocks, &progress, &abort)) return {};
  int64_t size = 0;
  if (!ztp2p::SplitZtlText(link, nullptr, &size, nullptr, nullptr, nullptr, nullptr)) return {};
  {
    KX_LockGuard guard(state_.auto_share_lock);
    AutoShareState& a = state_.auto_share;
    a = AutoShareState{};
    SplitPath(path, &a.file.folder, &a.file.name);
    a.file.size = size;
    a.file.link = link;
    a.enabled = 1;
    a.start_time = GetTimeOfDay();
    a.seed_seconds = seconds;
    if (!state_.SaveAutoShare()) return {};
  }
  if (state_.started) {
    transfers_.StopAutoShareThread();
    transfers_.StartAutoShareThread();
  }
  return link;
}

uint64_t ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace headless
