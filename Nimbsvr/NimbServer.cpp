#include "Nimbsvr/NimbServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/random.h>
#include <sys/socket.h>

#include "Nimbsvr/nimb_log.h"
#include "Nimbsvr/nimbsvr_samples.h"
#include "Nimbsvr/node_queries.h"
#include "local_address/core_local_address.h"
#include "base/account_defaults.h"
#include "base/address_helpers.h"
#include "base/file_helpers.h"
#include "base/network_kind.h"
#include "base/program_files.h"
#include "base/program_log.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/memory_status.h"
#include "platform/thread_messages.h"
#include "platform/threads.h"

namespace {

constexpr int kListenBacklog = 65535;
constexpr uint32_t kDaemonStartStepMs = 50;
constexpr uint32_t kMessageThreadStepMs = 20;
// The probe that finds the node's own IPv4 address binds to the thread id
// modulo this, plus the base.
constexpr uint32_t kProbePortModulus = 43000;
constexpr uint32_t kProbePortBase = 10000;

const ServiceProgramTexts kTexts = {
    "Success to start nimb service\n",
    "Failed to start nimb service\n",
    "Nimb service catch an exception",
    program_files::kNimbCrashReportStem,
};

struct FamilyTexts {
  const char* bind_failed;
  const char* listen_failed;
  const char* alive_bind_failed;
};
constexpr FamilyTexts kIpv4Texts = {"Error:failed to bind server address and port in IPV4\n",
                                    "Error:failed to listen in IPV4\n",
                                    "Error:failed to bind server address of udp keep alive service in IPV4\n"};
constexpr FamilyTexts kIpv6Texts = {"Error:failed to bind server address and port in IPV6\n",
                                    "Error:failed to enter listen in IPV6\n",
                                    "Error:failed to bind server address and port of keep alive service in IPV6\n"};

bool Fail(char* error, size_t error_size, const char* line) {
  if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", line);
  LockedWriteLogString(line);
  FlushLog();
  return false;
}

const char* BindAddress(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

std::string DottedIpv4(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                address & 0xff);
  return text;
}

// Appends formatted text to a fixed buffer without ever overrunning it.
class TextAppender {
 public:
  TextAppender(char* out, size_t size) : out_(out), size_(size) {
    if (size_ > 0) out_[0] = '\0';
  }
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (used_ + 1 >= size_) return;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out_ + used_, size_ - used_, format, args);
    va_end(args);
    if (n > 0) used_ = std::min(size_ - 1, used_ + static_cast<size_t>(n));
  }

 private:
  char* out_;
  size_t size_;
  size_t used_ = 0;
};

const char* ActiveText(bool running) { return running ? "Active" : "Unactive"; }

}  // namespace

NimbServer::NimbServer() : command_thread_(sessions_), listen_thread_(sessions_, command_thread_, ip_guard_) {}

NimbServer::~NimbServer() { NimbServiceStop(); }

const ServiceProgramTexts& NimbServer::Texts() const { return kTexts; }

std::span<const SampleFile> NimbServer::SampleFiles() const { return {kNimbsvrSamples, kNimbsvrSamplesCount}; }

void NimbServer::SamplesWritten(const std::string& home, const std::vector<std::string>& names) {
  if (std::find(names.begin(), names.end(), program_files::kCoreIni) == names.end()) return;
  network_kind_note_ = SetNetworkKindOfNewSettings(HomeFile(home, program_files::kCoreIni));
  if (network_kind_note_.empty()) return;
  std::printf("%s\n", network_kind_note_.c_str());
  std::fflush(stdout);
}

bool NimbServer::InitServerParameters() {
  CloseSockets();
  FreeTables();
  if (getrandom(start_values_, sizeof start_values_, 0) != static_cast<ssize_t>(sizeof start_values_)) {
    start_values_[0] = static_cast<uint64_t>(GetTimeOfDay()) ^ (static_cast<uint64_t>(GetTickCount()) << 32);
    start_values_[1] = start_values_[0] * 0x9E3779B97F4A7C15ULL ^ GetCurrentThreadId();
  }
  ReadConfiguration();
  OpenLog();
  ApplyStartClamps(config_.server);
  if (!OpenCommandSockets()) {
    NimbLog(kNimbLogAlways, "Error:failed to start network , both ipv4 and ipv6 socket failed\n");
    // The operator reads the console: it names the port and why.
    for (const std::string& problem : command_bind_problems_) {
      NimbLog(kNimbLogAlways, "%s\n", problem.c_str());
      std::fprintf(stderr, "%s\n", problem.c_str());
    }
    std::fflush(stderr);
    return false;
  }
  if (!OpenAliveSockets()) {
    NimbLog(kNimbLogAlways, "Error:failed to start network , both ipv4 and ipv6 socket of keep alive service failed\n");
    return false;
  }
  return AllocateTables();
}

void NimbServer::ReadConfiguration() {
  settings_warnings_.clear();
  command_bind_problems_.clear();
  LoadServerIni(HomeFile(home_, program_files::kServerIni).c_str(), config_.server, &settings_warnings_);
  LoadKeyFile(HomeFile(home_, program_files::kKeyIni).c_str(), config_);
  PrepareAccounts();
  LoadAccountFile(HomeFile(home_, program_files::kAccountIni).c_str(), config_.accounts);
}

// A home without an account file gets one with a random administrator
// password, told once on the console here; the log, which outlives the
// moment, says only that the account was made.
void NimbServer::PrepareAccounts() {
  new_admin_password_.clear();
  const std::string path = HomeFile(home_, program_files::kAccountIni);
  if (FileExistsUtf8(path.c_str())) return;
  CreateDirectoryPath(HomeFile(home_, program_files::kConfigFolder).c_str());
  if (!CreateAccountFile(path.c_str(), new_admin_password_)) {
    new_admin_password_.clear();
    return;
  }
  std::printf("Admin info: a new administrator account was made: name %s , password %s (stored in %s)\n",
              account_defaults::kAdminName, new_admin_password_.c_str(), program_files::kAccountIni);
  std::fflush(stdout);
}

// Settings files that could not be read, or values that are no numbers:
// on the console and in the log.
void NimbServer::TellSettingsWarnings() {
  for (const std::string& warning : settings_warnings_) {
    std::printf("%s\n", warning.c_str());
    NimbLog(kNimbLogAlways, "%s\n", warning.c_str());
  }
  std::fflush(stdout);
  settings_warnings_.clear();
}

void NimbServer::OpenLog() {
  CreateDirectoryPath(HomeFile(home_, program_files::kLogFolder).c_str());
  SetLogSizeLimit();
  OpenNimbLog(HomeFile(home_, program_files::kNimbLog).c_str());
  if (!new_admin_password_.empty()) {
    NimbLog(kNimbLogAlways,
            "Admin info: a new administrator account was made: name %s (its password was shown once on the console; "
            "stored in %s)\n",
            account_defaults::kAdminName, program_files::kAccountIni);
    new_admin_password_.clear();
  }
  TellSettingsWarnings();
  if (!network_kind_note_.empty()) {
    NimbLog(kNimbLogAlways, "%s\n", network_kind_note_.c_str());
    network_kind_note_.clear();
  }
  if (!config_.accounts.admin_enabled)
    NimbLog(kNimbLogAlways, "Warning: administrator logins are refused: %s\n", config_.accounts.admin_refusal.c_str());
}

OwnedSocket NimbServer::OpenCommandSocket(bool ipv6) {
  const NimbServerValues& v = config_.server;
  const FamilyTexts& texts = ipv6 ? kIpv6Texts : kIpv4Texts;
  OwnedSocket s(ipv6 ? CreateSocketV6(true) : CreateSocketV4(true));
  if (!s.valid()) return s;
  // Lets a restarted node bind while connections of the last run linger; a
  // port another program listens on still refuses the bind.
  const int on = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound = ipv6 ? BindSocketV6(s.get(), BindAddress(v.FtpServerAddressIPV6), v.Zt_CmdServicePort)
                          : BindSocketV4(s.get(), BindAddress(v.FqdnFtpAddress), v.Zt_CmdServicePort);
  if (!bound) {
    const int error = errno;
    NimbLog(kNimbLogAlways, "%s", texts.bind_failed);
    command_bind_problems_.push_back("Error: the command port " + std::to_string(v.Zt_CmdServicePort) + " (" +
                                     (ipv6 ? "IPv6" : "IPv4") + ") cannot be bound: " + std::strerror(error));
    return OwnedSocket();
  }
  SetNonBlocking(s.get(), false);
  SetOobInline(s.get(), true);
  if (::listen(s.get(), kListenBacklog) != 0) {
    NimbLog(kNimbLogAlways, "%s", texts.listen_failed);
    return OwnedSocket();
  }
  return s;
}

OwnedSocket NimbServer::OpenAliveSocket(bool ipv6) {
  const NimbServerValues& v = config_.server;
  OwnedSocket s(ipv6 ? CreateSocketV6(false) : CreateSocketV4(false));
  if (!s.valid()) return s;
  SetNonBlocking(s.get(), false);
  SetRecvBuffer(s.get(), kAliveReceiveBuffer);
  const bool bound = ipv6 ? BindSocketV6(s.get(), BindAddress(v.FtpServerAddressIPV6), v.Zt_CmdServicePort)
                          : BindSocketV4(s.get(), BindAddress(v.FqdnFtpAddress), v.Zt_CmdServicePort);
  if (!bound) {
    NimbLog(kNimbLogAlways, "%s", (ipv6 ? kIpv6Texts : kIpv4Texts).alive_bind_failed);
    return OwnedSocket();
  }
  return s;
}

bool NimbServer::OpenCommandSockets() { return OpenBothFamilies(command_ipv4_, command_ipv6_, false); }

bool NimbServer::OpenAliveSockets() { return OpenBothFamilies(alive_ipv4_, alive_ipv6_, true); }

// The family the settings ask for (Cmd_ip_protocol) must open; the other one
// is served as well when it can be.
bool NimbServer::OpenBothFamilies(OwnedSocket& ipv4, OwnedSocket& ipv6, bool alive) {
  const bool wants_ipv6 = config_.server.Cmd_ip_protocol == 6;
  auto open = [&](bool family_ipv6) { return alive ? OpenAliveSocket(family_ipv6) : OpenCommandSocket(family_ipv6); };
  OwnedSocket& wanted = wants_ipv6 ? ipv6 : ipv4;
  wanted = open(wants_ipv6);
  if (!wanted.valid()) return false;
  if (!wants_ipv6) MapGatewayPort(alive ? upnp_alive_ : upnp_command_, alive);
  (wants_ipv6 ? ipv4 : ipv6) = open(!wants_ipv6);
  return true;
}

// Maps the port on the local network's gateway when the node's own IPv4
// address is a private one; the outcome is only logged.
void NimbServer::MapGatewayPort(JQUpnp& upnp, bool alive) {
  uint32_t local = 0;
  const uint16_t probe_port = static_cast<uint16_t>(GetCurrentThreadId() % kProbePortModulus + kProbePortBase);
  if (!torvanecore::FindLocalIpv4(&local, probe_port) || ClassifyIpv4(local) >= 0) return;
  const std::string local_text = DottedIpv4(local);
  const uint16_t port = config_.server.Zt_CmdServicePort;
  upnp.internal_client = local_text;
  upnp.internal_port = port;
  upnp.external_port = port;
  upnp.protocol = alive ? "UDP" : "TCP";
  upnp.description = alive ? "Nimbsvr alive port" : "Nimbsvr command port";
  const char* kind = alive ? "[alive] " : "";
  std::string external;
  if (upnp.MapPort() && upnp.GetExternalIpText(external)) {
    NimbLog(kNimbLogAlways, "Upnp: success map %slocal ip:%s to out ip:%s ,port=%u\n", kind, local_text.c_str(), external.c_str(), port);
  } else {
    upnp.RemovePortMap();
    NimbLog(kNimbLogAlways, "Upnp: failed to map %slocal ip:%s to outside , port=%u\n", kind, local_text.c_str(), port);
  }
}

bool NimbServer::AllocateTables() {
  const NimbServerValues& v = config_.server;
  if (!sessions_.Allocate(v.SessionSlotCount())) {
    NimbLog(kNimbLogAlways, "Error:failed to malloc memory for session struct\n");
    return false;
  }
  work_slots_.reset(new (std::nothrow) ZtWorkSlot[v.Zt_MaxStartTask]);
  work_threads_.reset(new (std::nothrow) ZtWorkThread[v.Zt_MaxStartTask]);
  if (!work_slots_ || !work_threads_) {
    NimbLog(kNimbLogAlways, "Error:failed to malloc memory for zt thread struct\n");
    return false;
  }
  work_slot_count_ = v.Zt_MaxStartTask;
  for (int32_t i = 0; i < work_slot_count_; ++i) InitZtWorkSlot(work_slots_[i], i);
  if (!files_.Allocate(v.Zt_PrepareNimbFilesNum, v.Cmd_ip_protocol == 6)) {
    NimbLog(kNimbLogAlways, "Error:failed to malloc memory for nimb file task struct\n");
    return false;
  }
  PrepareWorkThreads();
  return true;
}

void NimbServer::PrepareWorkThreads() {
  work_environment_.files = &files_;
  work_environment_.config = &config_;
  // The transfer cores serve every family the command port serves.
  work_environment_.serve_other_family =
      (config_.server.Cmd_ip_protocol == 6 ? command_ipv4_ : command_ipv6_).valid();
  work_environment_.memory_ok = [this] {
    MemoryStatus memory;
    return !GetMemoryStatus(&memory) || CheckMemoryForWorkThread(config_.server, memory);
  };
  work_environment_.changed = [this] { command_thread_.WakeUp(); };
  work_environment_.answer_peer = [this](const PeerTransferRequest& request, const ServedFile& file, uint16_t port) {
    AnswerPeer(request, PeerOfferLine(request, file, port));
  };
  for (int32_t i = 0; i < work_slot_count_; ++i) work_threads_[i].Bind(&work_slots_[i], &work_environment_);
}

int32_t NimbServer::ReloadNimbList() {
  return files_.LoadNimbList(HomeFile(home_, program_files::kNimbList).c_str(), GetTimeOfDay());
}

NimbCmdEnvironment NimbServer::CommandEnvironment() {
  NimbCmdEnvironment env;
  env.now = [] { return GetTimeOfDay(); };
  env.tick = [] { return GetTickCount(); };
  env.send = [](CmdSession& session, std::string_view text) {
    return SendSocketData(session.socket.get(), text.data(), static_cast<int>(text.size()), 0) ==
           static_cast<int>(text.size());
  };
  env.post = [](uint32_t thread_id, uint32_t message) { return PostThreadMessage(thread_id, message, 0, 0); };
  env.memory_for_task = [this] {
    MemoryStatus memory;
    return !GetMemoryStatus(&memory) || CheckMemoryForTask(config_.server, memory);
  };
  env.low_memory_guard = [this] {
    MemoryStatus memory;
    GetMemoryStatus(&memory);
    return LowMemoryGuard(config_.server, memory, work_slot_count_,
                          CountWaitingWorkThreads(work_slots_.get(), work_slot_count_));
  };
  env.step = [this](std::string_view step) { command_thread_.Record().SetStep(step); };
  env.admin = AdminEnvironment();
  env.peer_busy = [this](const PeerTransferRequest& request) { AnswerPeer(request, PeerBusyLine(request)); };
  return env;
}

bool NimbServer::NimbServiceStart(const std::string& home, char* error, size_t error_size) {
  home_ = home;
  if (home_.empty() || home_.back() != '/') home_ += '/';
  // Nothing of the home or of the block is touched while another node holds
  // the block.
  std::string refusal;
  if (!status_block_name_.empty() && !instance_lock_.Acquire(status_block_name_, home_, &refusal)) {
    std::snprintf(error, error_size, "%s", refusal.c_str());
    return false;
  }
  if (!InitServerParameters()) return Fail(error, error_size, "Error: failed to init para before service start\n");
  NimbLogLevel() = config_.server.LogNimb;
  ReloadNimbList();
  if (config_.server.SubServer_MaxSubServer > 0)
    sub_sites_.LoadSubSiteList(HomeFile(home_, program_files::kSubSiteList).c_str(), config_.server.SubServer_MaxSubServer);
  adverts_.LoadFile(HomeFile(home_, program_files::kAdvertList).c_str());
  const std::string core_ini = HomeFile(home_, program_files::kCoreIni);
  LoadClientOptions(core_ini.c_str(), config_.client);
  LoadCoreIniValues(core_ini.c_str(), config_.core, &settings_warnings_);
  TellSettingsWarnings();
  ip_guard_.LoadWalls(home_);
  ip_guard_.SetDynamicBlocking(config_.server.EnableIpProtect);
  sessions_.current_sessions = 0;
  if (!StartThreads(error, error_size) || !StartCore(error, error_size)) return false;
  FlushLog();
  return true;
}

bool NimbServer::StartThreads(char* error, size_t error_size) {
  const bool raise = config_.server.Zt_HighPropertyThread == 0;
  DaemonEnvironment daemon;
  daemon.listen = &listen_thread_;
  daemon.alive = &alive_thread_;
  daemon.command = &command_thread_;
  daemon.work_slots = work_slots_.get();
  daemon.work_threads = work_threads_.get();
  daemon.work_slot_count = work_slot_count_;
  daemon.values = &config_.server;
  daemon.core_exists = [this] { return core_exists_.load(); };
  daemon.files = &files_;
  daemon.status_block_name = status_block_name_;
  daemon.figures = [this] { return StatusFigures(); };
  daemon.reload_list = [this] { ReloadNimbList(); };
  daemon_thread_.SetEnvironment(daemon);
  // A block name another user holds stops the start; a block that cannot be
  // made for any other reason leaves the node without one (logged).
  if (!daemon_thread_.OpenStatusBlock() && !daemon_thread_.StatusBlockRefusal().empty())
    return Fail(error, error_size, daemon_thread_.StatusBlockRefusal().c_str());
  if (!daemon_thread_.Start(kStack1MB, true)) return Fail(error, error_size, "Error: Failed to start daemon thread\n");
  while (!daemon_thread_.RunningOrEnded()) SleepMs(kDaemonStartStepMs);
  protocol_ = std::make_unique<NimbCmdProtocol>(config_, sessions_, files_, work_slots_.get(), work_slot_count_,
                                               CommandEnvironment());
  protocol_->SetPeerRequests(&peer_requests_);
  if (!command_thread_.Prepare(protocol_.get()) || !command_thread_.Start(kStack1MB, raise))
    return Fail(error, error_size, "Error: Failed to start main command thread\n");
  alive_thread_.SetEnvironment(AliveEnvironment{&files_, &sub_sites_, {start_values_[0], start_values_[1]},
                                                config_.server.SubServer_MaxSubServer});
  if (!alive_thread_.Prepare(alive_ipv4_.get(), alive_ipv6_.get()) || !alive_thread_.Start(kStack1MB, raise))
    return Fail(error, error_size, "Error: Failed to start keep alive thread\n");
  if (!listen_thread_.Prepare(command_ipv4_.get(), command_ipv6_.get()) || !listen_thread_.Start(kStack1MB, raise))
    return Fail(error, error_size, "Error: Failed to start main listen thread\n");
  return true;
}

bool NimbServer::StartCore(char* error, size_t error_size) {
  core_.reset(TorvaneCore_NewCore());
  if (!core_) return Fail(error, error_size, "Error: Failed to malloc torvane core\n");
  core_exists_ = true;
  const bool private_mode = config_.server.Torvane_PrivateMode;
  TorvaneCore_SetPrivateModeAndKey(core_.get(), private_mode ? 1 : 0, private_mode ? config_.derived.network_key : 0);
  core_msg_thread_.SetCore(core_.get());
  CoreMsgEnvironment overlay;
  overlay.config = &config_;
  overlay.files = &files_;
  overlay.slots = work_slots_.get();
  overlay.slot_count = work_slot_count_;
  overlay.queue = &peer_requests_;
  overlay.adverts = &adverts_;
  overlay.jfile_list_path = HomeFile(home_, program_files::kNimbListCompanion);
  overlay.jfile_send_slots = config_.client.Max_UploadSession;
  core_msg_thread_.SetEnvironment(overlay);
  if (core_msg_thread_.Start(kStack1MB, false)) {
    while (!core_msg_thread_.RunningOrEnded()) SleepMs(kMessageThreadStepMs);
  }
  if (!core_msg_thread_.Running()) return Fail(error, error_size, "Error: Failed to start torvane core thread\n");
  TorvaneCore_ExtSetMsgThreadId(core_.get(), core_msg_thread_.ThreadId(), 0, 1);
  // The node keeps no peer or broadcast lists: the core gets none.
  char core_error[kCoreErrorBytes] = {};
  if (!TorvaneCore_Start(core_.get(), nullptr, HomeFile(home_, program_files::kCoreIni).c_str(), nullptr, nullptr,
                         nullptr, nullptr, core_error, 0)) {
    NimbLog(kNimbLogAlways, "Error: the torvane core did not start: %s\n", core_error);
    return Fail(error, error_size, "Error: Failed to run torvane core\n");
  }
  core_running_ = true;
  return true;
}

void NimbServer::StopCore() {
  core_msg_thread_.Stop(kMessageThreadStepMs);
  {
    KX_LockGuard hold(core_use_lock_);
    core_running_ = false;
  }
  if (core_) {
    TorvaneCore_Stop(core_.get());
    core_msg_thread_.SetCore(nullptr);
    std::lock_guard<std::mutex> hold(peer_answer_lock_);
    core_.reset();
  }
  core_exists_ = false;
  core_running_ = false;
}

void NimbServer::AnswerPeer(const PeerTransferRequest& request, std::string_view line) {
  std::lock_guard<std::mutex> hold(peer_answer_lock_);
  if (!core_ || !core_running_.load(std::memory_order_acquire)) return;
  const CorePacketInfo& s = request.session;
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  const auto length = static_cast<int32_t>(line.size());
  if (!TorvaneCore_ExtTrySendDataWithAck(core_.get(), s.local_index, 0, s.session_id, s.check_word, bytes, length))
    TorvaneCore_ExtSendDataByDetail2(core_.get(), bytes, length, s.local_index, 0, s.check_word, s.session_id, 0);
}

void NimbServer::NimbServiceStop() {
  StopCore();
  daemon_thread_.Stop(kDaemonStartStepMs);
  // The daemon stops these; a start that failed before the daemon ran left
  // them to stop here.
  listen_thread_.Stop(kMessageThreadStepMs);
  alive_thread_.Stop(kMessageThreadStepMs);
  command_thread_.Stop(kMessageThreadStepMs);
  for (int32_t i = 0; i < work_slot_count_; ++i) work_threads_[i].Join();
  CloseSockets();
  FreeTables();
  FlushLog();
  instance_lock_.Release();
}

void NimbServer::CloseSockets() {
  alive_ipv4_.Reset();
  alive_ipv6_.Reset();
  command_ipv4_.Reset();
  command_ipv6_.Reset();
  upnp_command_.RemovePortMap();
  upnp_alive_.RemovePortMap();
}

void NimbServer::FreeTables() {
  sessions_.Free();
  protocol_.reset();
  work_threads_.reset();
  work_slots_.reset();
  work_slot_count_ = 0;
  files_.Free();
}

void NimbServer::DumpThreadStates(char* out, size_t size) const {
  TextAppender text(out, size);
  const uint32_t now = GetTickCount();
  for (int32_t i = 0; i < work_slot_count_ && work_slots_; ++i) {
    const ZtWorkSlot& slot = work_slots_[i];
    if (slot.alive.load(std::memory_order_relaxed) == 0) continue;
    text.Add("Nimb work thread:%d active , nimb file=%d , status=%s\n", i, slot.file_task.load(),
             slot.busy.load(std::memory_order_relaxed) != 0 ? "Busy" : "Free");
  }
  const NimbThreadRecord& listen = listen_thread_.Record();
  text.Add("Listen thread: state=%s , total=%lld , current session=%d\n", ActiveText(listen.running != 0),
           static_cast<long long>(listen.total.load()), sessions_.current_sessions.load());
  const NimbThreadRecord& command = command_thread_.Record();
  char step[NimbThreadRecord::kStepChars + 1];
  command.ReadStep(step);
  text.Add("Command thread: state=%s , total=%lld, last tick=%u , current tick=%u , last cmd=%s \n",
           ActiveText(command.running != 0), static_cast<long long>(command.total.load()), command.loop_tick.load(),
           now, step);
  const NimbThreadRecord& alive = alive_thread_.Record();
  text.Add("Alive thread: state=%s , total=%lld\n", ActiveText(alive.running != 0),
           static_cast<long long>(alive.total.load()));
  const NimbThreadRecord& messages = core_msg_thread_.Record();
  text.Add("Torvane cmd thread,state=%s, total pasv connect=%lld , current=%lld , pcore=%s\n",
           ActiveText(messages.running != 0), static_cast<long long>(core_msg_thread_.Logins()),
           static_cast<long long>(core_msg_thread_.CurrentPasvConnections()),
           core_msg_thread_.HasCore() ? "Normal" : "NULL");
  messages.ReadStep(step);
  text.Add("Torvane cmd thread , last command=%s , last tick=%u , current tick=%u\n", step,
           messages.loop_tick.load(), now);
  if (KXNcNetCore* core = core_msg_thread_.Core()) {
    char core_threads[kCoreThreadsTextBytes] = {};
    TorvaneCore_GetThreadsDebugInfo(core, core_threads);
    text.Add("%s", core_threads);
  }
}
