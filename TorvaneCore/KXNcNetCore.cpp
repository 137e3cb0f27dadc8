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
#include "local_address/core_local_address.h"
#include "base/address_helpers.h"
#include "platform/library_log.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr uint32_t kThreadStartPollMs = 10;
constexpr int kThreadStartPolls = 20;
constexpr uint32_t kBalancePollMs = 20;
constexpr int kBalancePolls = 1500;

constexpr uint32_t kStopFirstPauseMs = 60;
constexpr uint32_t kStopSecondPauseMs = 120;
constexpr uint32_t kStopThirdPauseMs = 50;
constexpr uint32_t kStopPollMs = 30;
// How long the stop sequence waits for the threads' running flags to clear.
constexpr uint32_t kStopDeadlineMs = 10000;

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

KXNcNetCore::KXNcNetCore() : CoreEngine(socket_env) {
  for (CoreThreadContext& context : contexts_) {
    context.start_flag = &start_flag_;
    context.core = this;
  }
}

KXNcNetCore::~KXNcNetCore() {
  // A host that frees a running core breaks the contract; end the threads
  // rather than leave them running on freed memory.
  if (AnyThreadHeld()) Stop();
}

bool KXNcNetCore::AnyThreadHeld() const {
  for (const PlatformThread& thread : threads_)
    if (thread.Joinable()) return true;
  return false;
}

void KXNcNetCore::PrepareContexts() {
  for (CoreThreadContext& context : contexts_) {
    context.Clear();
    context.start_flag = &start_flag_;
    context.core = this;
  }
}

bool KXNcNetCore::OpenSocket(bool ipv6, char* error_buffer) {
  OwnedSocket socket(ipv6 ? CreateSocketV6(false) : CreateSocketV4(false));
  const char* create_error = ipv6 ? kErrorIpv6Socket : kErrorIpv4Socket;
  if (!socket.valid()) return WriteCallerError(error_buffer, create_error), false;
  const SOCKET s = socket.get();
  SetNonBlocking(s, false);
  SetRecvBuffer(s, kCoreSocketBufferBytes);
  SetSendBuffer(s, kCoreSocketBufferBytes);
  const bool service = ServiceMode();
  const uint16_t port = BindCorePort(
      [s, ipv6](uint16_t p) { return ipv6 ? BindSocketV6(s, p) : BindSocketV4(s, p); },
      Config().TorvaneDefaultPortNum, service);
  if (port == 0) {
    const char* bind_error = ipv6 ? kErrorIpv6ServicePort : kErrorIpv4ServicePort;
    return WriteCallerError(error_buffer, service ? bind_error : create_error), false;
  }
  bound_port_ = port;
  socket_env.SetSocket(ipv6, std::move(socket));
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
  if (upnp_external_ipv4_ != 0 && upnp_port_ipv4_ != 0)
    socket_env.SetForwarded(false, Endpoint::V4(upnp_external_ipv4_, upnp_port_ipv4_));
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
  static const uint8_t kNone[16] = {};
  if (std::memcmp(upnp_external_ipv6_, kNone, sizeof kNone) != 0 && upnp_port_ipv6_ != 0)
    socket_env.SetForwarded(true, Endpoint::V6(upnp_external_ipv6_, upnp_port_ipv6_));
}

bool KXNcNetCore::StartThreads() {
  const uint32_t family = Config().NetProtocol;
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
  const int receive_thread = Config().NetProtocol == 6 ? kCoreReadIpv6Thread : kCoreReadIpv4Thread;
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
      socket_env.SetThreadId(CoreThreadRole::kCommand, ids[0]);
      socket_env.SetThreadId(CoreThreadRole::kSubData, ids[1]);
      socket_env.SetThreadId(CoreThreadRole::kJfile, ids[2]);
      socket_env.SetThreadId(CoreThreadRole::kHost, ids[5]);
      start_flag_.store(1, std::memory_order_release);
      SetRunning(true);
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
  SetRunning(false);
  started_once_ = true;
  start_flag_ = 0;
  upnp_port_ipv4_ = 0;
  upnp_port_ipv6_ = 0;
  if (!PrepareRun(ini_path)) return WriteCallerError(error_buffer, kErrorCoreRun), false;
  PrepareContexts();
  LoadStartLists(peer_file, broadcast_file, peer_file2, broadcast_file2);

  socket_env.CloseSockets();
  if (Config().NetProtocol == 4) {
    if (!OpenSocket(false, error_buffer)) return false;
    MapIpv4Port();
  }
  if (Config().NetProtocol == 6) {
    if (!OpenSocket(true, error_buffer)) return false;
    MapIpv6Port();
  }

  if (!StartThreads()) return false;
  return BalanceThreads();
}

void KXNcNetCore::StopThreads() {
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
  auto any_running = [this] {
    for (const CoreThreadContext& context : contexts_)
      if (context.running.load() != 0) return true;
    return false;
  };
  const uint64_t deadline = GetTickCount64() + kStopDeadlineMs;
  while (any_running() && GetTickCount64() < deadline) SleepMs(kStopPollMs);
  if (any_running()) {
    // Every thread sees its stop flag within a second; one that has not is
    // stuck. Its memory cannot be freed under it, so the stop waits on in
    // the joins below, and the log says which thread holds it.
    for (int i = 0; i < kCoreThreadCount; ++i)
      if (contexts_[i].running.load() != 0)
        LibraryLog("Error: the core's %s thread did not stop within %u ms (state %u); waiting for it", kThreads[i].name,
                   kStopDeadlineMs, contexts_[i].state_code.load());
  }
  // A thread made but slower to begin than the polls above has not set its
  // running flag yet; joining waits for it too (its stop flag is set).
  for (PlatformThread& thread : threads_) thread.Join();
}

bool KXNcNetCore::Stop() {
  StopThreads();
  for (int role = 0; role < kCoreThreadRoleCount; ++role) socket_env.SetThreadId(static_cast<CoreThreadRole>(role), 0);
  socket_env.CloseSockets();
  FreeChannels();
  upnp_ipv4_.RemovePortMap();
  upnp_ipv6_.RemovePortMap();
  SetRunning(false);
  return true;
}
