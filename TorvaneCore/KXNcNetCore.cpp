#include "TorvaneCore/KXNcNetCore.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/CoreJfileSubChannel.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreSubDataChannel.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_threads.h"
#include "TorvaneCore/core_local_address.h"
#include "base/address_helpers.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr int kServiceBroadcastLimit = 10;
constexpr int kServicePortChannelLimit = 8;

constexpr uint32_t kThreadStartPollMs = 10;
constexpr int kThreadStartPolls = 20;
constexpr uint32_t kBalancePollMs = 20;
constexpr int kBalancePolls = 1500;

constexpr uint32_t kStopFirstPauseMs = 60;
constexpr uint32_t kStopSecondPauseMs = 120;
constexpr uint32_t kStopThirdPauseMs = 50;
constexpr uint32_t kStopPollMs = 30;

constexpr const char* kErrorCoreRun = "Error: failed to malloc memory for core run";
constexpr const char* kErrorIpv4Socket = "Error: failed to create IPV4 udp socket";
constexpr const char* kErrorIpv4ServicePort = "Error: Failed to bind the service port";
constexpr const char* kErrorIpv6Socket = "Error: failed to create IPV6 udp socket";
constexpr const char* kErrorIpv6ServicePort = "Error: Failed to bind the service port [IPV6]";

struct ThreadSpec {
  const char* name;  // as in the start-failure texts
  size_t stack_bytes;
  uint32_t (*body)(CoreThreadContext&);
};

// In start order, matching CoreThreadIndex.
constexpr ThreadSpec kThreads[kCoreThreadCount] = {
    {"daemon", kStack1MB, CoreDaemonThread},
    {"core read of ipv4", kStack1_5MB, CoreReadIpv4Thread},
    {"core read of ipv6", kStack1_5MB, CoreReadIpv6Thread},
    {"core command", kStack1_5MB, CoreCommandThread},
    {"core sub data", kStack1_5MB, CoreSubDataThread},
    {"core broadcast", kStack1_5MB, CoreBroadcastThread},
    {"core jfile", kStack1_5MB, CoreJfileThread},
};

void WriteCallerError(char* buffer, const char* text) {
  if (buffer == nullptr) return;
  std::snprintf(buffer, kCoreStartErrorSize, "%s", text);
}

template <typename T>
std::unique_ptr<T[]> AllocateArray(int32_t count) {
  if (count <= 0) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<size_t>(count)]);
}

void CloseCoreSocket(SOCKET& socket) {
  if (socket != INVALID_SOCKET) ::close(socket);
  socket = INVALID_SOCKET;
}

// Binds `socket` to the configured port or, outside service mode, to the
// first free one of 65108..65127. The port bound, or 0.
template <typename Bind>
uint16_t BindCorePort(Bind bind, uint16_t configured, bool service_mode) {
  const uint16_t first = configured != 0 ? configured : kCoreDefaultPort;
  if (bind(first)) return first;
  if (service_mode) return 0;
  for (int i = 0; i < kCoreFallbackPortCount; ++i) {
    const uint16_t port = static_cast<uint16_t>(kCoreFallbackPortFirst + i);
    if (bind(port)) return port;
  }
  return 0;
}

constexpr int kUpnpRetries = 3;

void FillMapping(JQUpnp& upnp, const char* internal_client, uint16_t internal_port, uint16_t external_port) {
  upnp.internal_client = internal_client;
  upnp.internal_port = internal_port;
  upnp.external_port = external_port;
  upnp.description = kCoreUpnpDescription;
  upnp.protocol = "UDP";
}

// Maps the bound port: first to the default external port, then up to three
// times to the bound port + j. The external port of the mapping that took,
// or 0; `on_success` reads the mapping's external address.
template <typename OnSuccess>
uint16_t MapCorePort(JQUpnp& upnp, const char* internal_client, uint16_t bound_port, OnSuccess on_success) {
  FillMapping(upnp, internal_client, bound_port, kCoreUpnpExternalPort);
  if (upnp.MapPort()) {
    on_success(upnp);
    return kCoreUpnpExternalPort;
  }
  // A failed attempt resets the settings, so each retry fills them again.
  for (int j = 0; j < kUpnpRetries; ++j) {
    const uint16_t external = static_cast<uint16_t>(bound_port + j);
    FillMapping(upnp, internal_client, bound_port, external);
    if (upnp.MapPort()) {
      on_success(upnp);
      return external;
    }
  }
  return 0;
}

}  // namespace

KXNcNetCore::KXNcNetCore() {
  for (CoreThreadContext& context : contexts_) {
    context.start_flag = &start_flag_;
    context.config = &config_;
    context.run_state = &run_state_;
    context.pool = &pool_;
  }
}

KXNcNetCore::~KXNcNetCore() {
  // A host that frees a running core breaks the contract; end the threads
  // rather than leave them running on freed memory.
  if (AnyThreadHeld()) Stop();
}

void KXNcNetCore::SetErrorText(const char* text) { std::snprintf(error_text_, sizeof error_text_, "%s", text); }

bool KXNcNetCore::AnyThreadHeld() const {
  for (const PlatformThread& thread : threads_)
    if (thread.Joinable()) return true;
  return false;
}

void KXNcNetCore::SetPrivateModeAndKey(bool on, uint64_t key) {
  config_.network_key.store(on ? key : 0, std::memory_order_relaxed);
  config_.private_mode.store(on ? 1 : 0, std::memory_order_relaxed);
}

bool KXNcNetCore::IsNetPrivate() const { return config_.private_mode.load(std::memory_order_relaxed) == 0; }

bool KXNcNetCore::IsNetPublic() const { return config_.AcceptPeerType == 0; }

void KXNcNetCore::ResetRunState() {
  for (std::atomic<uint64_t>* counter :
       {&run_state_.total_upload, &run_state_.second_total, &run_state_.total_download, &run_state_.fourth_total,
        &run_state_.pool_overflows, &run_state_.control_received, &run_state_.control_sent,
        &run_state_.peer_already_connected})
    counter->store(0);
  run_state_.pasv_connections = 0;
  run_state_.port_connections = 0;
  run_state_.node_seed = MakeNodeSeed();
  run_state_.service_mode = ServiceMode() ? 1 : 0;
  run_state_.ipv4_socket = INVALID_SOCKET;
  run_state_.ipv6_socket = INVALID_SOCKET;
}

void KXNcNetCore::FreeChannels() {
  broadcast_.reset();
  if (pasv_) {
    for (int32_t i = 0; i < config_.PasvSlotCount(); ++i) {
      CorePasvChannel& slot = pasv_[i];
      if (slot.copy_owned && slot.packet_queued) slot.reliable_copy.reset();
    }
    pasv_.reset();
  }
  peers_.reset();
  if (port_) {
    for (int32_t i = 0; i < config_.MaxPortChannel; ++i) {
      CorePortChannel& slot = port_[i];
      if (slot.copy_owned && slot.packet_queued) slot.reliable_copy.reset();
    }
    port_.reset();
  }
  subdata_.reset();
  jfile_.reset();
}

bool KXNcNetCore::AllocChannels() {
  start_flag_ = 0;
  FreeChannels();
  // A first set-up with one byte more per slot proves the memory is there
  // before the arrays take theirs; the pool is set up for good at the end.
  if (!pool_.Init(static_cast<uint64_t>(config_.MaxMsgPacketNum), kCorePoolSlotSize + 1)) return false;

  const bool service = ServiceMode();
  if (service && config_.DirectBroadCastNum > kServiceBroadcastLimit) config_.DirectBroadCastNum = kServiceBroadcastLimit;
  broadcast_ = AllocateArray<CoreBroadcastEntry>(config_.DirectBroadCastNum);
  if (!broadcast_) return SetErrorText("Error: failed to malloc memory for broadcast"), false;
  std::memset(broadcast_.get(), 0, sizeof(CoreBroadcastEntry) * static_cast<size_t>(config_.DirectBroadCastNum));

  pasv_ = AllocateArray<CorePasvChannel>(config_.PasvSlotCount());
  if (!pasv_) return SetErrorText("Error: failed to malloc memory for pasv channel"), false;

  if (service && config_.MaxPortChannel > kServicePortChannelLimit) config_.MaxPortChannel = kServicePortChannelLimit;
  port_ = AllocateArray<CorePortChannel>(config_.MaxPortChannel);
  if (!port_) return SetErrorText("Error: failed to malloc memory for port channel"), false;

  subdata_ = AllocateArray<CoreSubDataChannel>(config_.MaxSubDataChannel);
  if (!subdata_) return SetErrorText("Error: failed to malloc memory for sub data channel"), false;
  for (int32_t i = 0; i < config_.MaxSubDataChannel; ++i) subdata_[i].own_index = i;

  jfile_ = AllocateArray<CoreJfileSubChannel>(config_.JfileSlotCount());
  if (!jfile_) return SetErrorText("Error: failed to malloc memory for jfile channel"), false;

  peers_ = AllocateArray<CorePeerEntry>(config_.MaxPeerNum);
  if (!peers_) return SetErrorText("Error: failed to malloc memory for peers"), false;
  for (int32_t i = 0; i < config_.MaxPeerNum; ++i) {
    peers_[i] = CorePeerEntry{};
    peers_[i].port_channel_index = -1;
  }

  if (!pool_.Init(static_cast<uint64_t>(config_.MaxMsgPacketNum), kCorePoolSlotSize))
    return SetErrorText("Error: failed to malloc memory for message pool"), false;
  return true;
}

void KXNcNetCore::PrepareContexts() {
  for (CoreThreadContext& context : contexts_) {
    context.Clear();
    context.start_flag = &start_flag_;
    context.config = &config_;
    context.pasv = pasv_.get();
    context.port = port_.get();
    context.run_state = &run_state_;
    context.subdata = subdata_.get();
    context.jfile = jfile_.get();
    context.peers = peers_.get();
    context.broadcast = broadcast_.get();
    context.pool = &pool_;
  }
}

bool KXNcNetCore::OpenIpv4Socket(char* error_buffer) {
  SOCKET& socket = run_state_.ipv4_socket;
  socket = CreateSocketV4(false);
  if (socket == INVALID_SOCKET) return WriteCallerError(error_buffer, kErrorIpv4Socket), false;
  SetNonBlocking(socket, false);
  SetRecvBuffer(socket, kCoreSocketBufferBytes);
  SetSendBuffer(socket, kCoreSocketBufferBytes);
  const bool service = ServiceMode();
  const uint16_t port =
      BindCorePort([socket](uint16_t p) { return BindSocketV4(socket, p); }, config_.TorvaneDefaultPortNum, service);
  if (port == 0) return WriteCallerError(error_buffer, service ? kErrorIpv4ServicePort : kErrorIpv4Socket), false;
  bound_port_ = port;
  return true;
}

void KXNcNetCore::MapIpv4Port() {
  torvanecore::FindLocalIpv4(&local_ipv4_);
  upnp_external_ipv4_ = 0;
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", local_ipv4_ >> 24, (local_ipv4_ >> 16) & 0xff,
                (local_ipv4_ >> 8) & 0xff, local_ipv4_ & 0xff);
  upnp_port_ipv4_ = bound_port_;  // while it tries
  upnp_port_ipv4_ = MapCorePort(upnp_ipv4_, text, bound_port_,
                                [this](JQUpnp& upnp) { upnp_external_ipv4_ = upnp.GetExternalAddress(false); });
}

void KXNcNetCore::MapIpv6Port() {
  torvanecore::FindLocalIpv6(local_ipv6_);
  std::memset(upnp_external_ipv6_, 0, sizeof upnp_external_ipv6_);
  char text[kIpv6TextBytes];
  FormatIpv6(local_ipv6_, text, sizeof text);
  upnp_port_ipv6_ = bound_port_;  // while it tries
  upnp_port_ipv6_ = MapCorePort(upnp_ipv6_, text, bound_port_, [this](JQUpnp& upnp) {
    if (upnp.GetExternalAddress(true) != 0) std::memcpy(upnp_external_ipv6_, upnp.external_ipv6(), 16);
  });
}

bool KXNcNetCore::OpenIpv6Socket(char* error_buffer) {
  SOCKET& socket = run_state_.ipv6_socket;
  socket = CreateSocketV6(false);
  if (socket == INVALID_SOCKET) return WriteCallerError(error_buffer, kErrorIpv6Socket), false;
  SetNonBlocking(socket, false);
  SetRecvBuffer(socket, kCoreSocketBufferBytes);
  SetSendBuffer(socket, kCoreSocketBufferBytes);
  const bool service = ServiceMode();
  const uint16_t port =
      BindCorePort([socket](uint16_t p) { return BindSocketV6(socket, p); }, config_.TorvaneDefaultPortNum, service);
  if (port == 0) return WriteCallerError(error_buffer, service ? kErrorIpv6ServicePort : kErrorIpv6Socket), false;
  bound_port_ = port;
  return true;
}

bool KXNcNetCore::StartThreads() {
  const uint32_t family = config_.NetProtocol;
  for (int i = 0; i < kCoreThreadCount; ++i) {
    CoreThreadContext& context = contexts_[i];
    const bool unused_family = (i == kCoreReadIpv4Thread && family != 4) || (i == kCoreReadIpv6Thread && family != 6);
    if (unused_family) {
      context.running = 0;
      context.started = 1;
      continue;
    }
    const ThreadSpec& spec = kThreads[i];
    if (!threads_[i].Start(spec.stack_bytes, [&context, body = spec.body] { body(context); })) {
      char text[96];
      std::snprintf(text, sizeof text, "Error: failed to start %s thread", spec.name);
      SetErrorText(text);
      return false;
    }
    // A thread slower than this is no error.
    for (int poll = 0; poll < kThreadStartPolls && !context.running && !context.started; ++poll)
      SleepMs(kThreadStartPollMs);
  }
  return true;
}

bool KXNcNetCore::BalanceThreads() {
  const int receive_thread = config_.NetProtocol == 6 ? kCoreReadIpv6Thread : kCoreReadIpv4Thread;
  const int awaited[] = {kCoreBroadcastThread, kCoreCommandThread, kCoreDaemonThread, kCoreSubDataThread,
                         kCoreJfileThread, receive_thread};
  for (int poll = 0; poll < kBalancePolls; ++poll) {
    bool all = true;
    for (int index : awaited) all = all && contexts_[index].own_thread_id.load(std::memory_order_acquire) != 0;
    if (all) {
      const uint32_t ids[] = {contexts_[kCoreCommandThread].own_thread_id, contexts_[kCoreSubDataThread].own_thread_id,
                              contexts_[kCoreJfileThread].own_thread_id, contexts_[kCoreReadIpv4Thread].own_thread_id,
                              contexts_[kCoreReadIpv6Thread].own_thread_id, host_thread_id_.load()};
      for (CoreThreadContext& context : contexts_) {
        context.command_thread_id = ids[0];
        context.subdata_thread_id = ids[1];
        context.jfile_thread_id = ids[2];
        context.ipv4_thread_id = ids[3];
        context.ipv6_thread_id = ids[4];
        context.host_thread_id = ids[5];
      }
      start_flag_.store(1, std::memory_order_release);
      running_.store(1, std::memory_order_release);
      return true;
    }
    SleepMs(kBalancePollMs);
  }
  SetErrorText("Error: failed to balance the multi thread status");
  return false;
}

bool KXNcNetCore::Start(const char* ini_path, const char* peer_file, const char* broadcast_file,
                        const char* peer_file2, const char* broadcast_file2, char* error_buffer) {
  // Arrays are never rebuilt under running threads: a core that still has
  // threads (running, or left by a failed start) is stopped first.
  if (IsRunning() || AnyThreadHeld()) Stop();
  running_ = 0;
  start_flag_ = 0;
  ReadCoreConfig(ini_path, config_);
  upnp_port_ipv4_ = 0;
  upnp_port_ipv6_ = 0;
  ResetRunState();
  if (!AllocChannels()) return WriteCallerError(error_buffer, kErrorCoreRun), false;
  PrepareContexts();
  error_text_[0] = '\0';
  start_flag_ = 0;

  const int selector = config_.private_mode.load() != 0 ? 0 : 1;
  LoadPeerFile(peer_file, selector);
  LoadPeerFile2(peer_file2, selector);
  LoadBroadCastList(broadcast_file, static_cast<int>(config_.private_mode.load()));
  LoadBroadCastList(broadcast_file2, -1);

  CloseCoreSocket(run_state_.ipv4_socket);
  CloseCoreSocket(run_state_.ipv6_socket);
  if (config_.NetProtocol == 4) {
    if (!OpenIpv4Socket(error_buffer)) return false;
    MapIpv4Port();
  }
  if (config_.NetProtocol == 6) {
    if (!OpenIpv6Socket(error_buffer)) return false;
    MapIpv6Port();
  }

  if (!StartThreads()) return false;
  return BalanceThreads();
}

bool KXNcNetCore::Stop() {
  // Threads still waiting for the start flag (after a failed start) must run
  // on to see their stop flags.
  start_flag_.store(1, std::memory_order_release);
  SleepMs(kStopFirstPauseMs);
  for (int index : {kCoreBroadcastThread, kCoreCommandThread, kCoreSubDataThread, kCoreJfileThread}) {
    CoreThreadContext& context = contexts_[index];
    context.stop.store(1, std::memory_order_release);
    PostThreadMessage(context.own_thread_id.load(), CoreWakeMsg, 0, 0);
  }
  SleepMs(kStopSecondPauseMs);
  for (int index : {kCoreDaemonThread, kCoreReadIpv4Thread, kCoreReadIpv6Thread})
    contexts_[index].stop.store(1, std::memory_order_release);
  SleepMs(kStopThirdPauseMs);
  for (;;) {
    bool any_running = false;
    for (const CoreThreadContext& context : contexts_) any_running = any_running || context.running.load() != 0;
    if (!any_running) break;
    SleepMs(kStopPollMs);
  }
  // A thread made but slower to begin than the polls above has not set its
  // running flag yet; joining waits for it too (its stop flag is set).
  for (PlatformThread& thread : threads_) thread.Join();

  CloseCoreSocket(run_state_.ipv4_socket);
  CloseCoreSocket(run_state_.ipv6_socket);
  FreeChannels();
  upnp_ipv4_.RemovePortMap();
  upnp_ipv6_.RemovePortMap();
  running_.store(0, std::memory_order_release);
  return true;
}
