// The overlay network core object: one per host program. It runs a
// CoreEngine (all state and protocol logic, and every host call on sessions,
// peers and lists) on real UDP sockets and seven threads, and holds the
// start and stop sequences and the UPnP mappings.
//
// Start and Stop are called from one host thread and never at the same time;
// the setters may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/CoreSocketEnv.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "base/JQUpnp.h"
#include "platform/threads.h"

// The caller's error buffer receives a text of up to 45 characters.
inline constexpr size_t kCoreStartErrorSize = 46;
// The thread line's buffer, and the longest dump path plus one.
inline constexpr size_t kCoreThreadsLineSize = 1000;
inline constexpr size_t kCoreDumpPathLimit = 1280;
// Ports tried, in order, when the configured one is taken.
inline constexpr uint16_t kCoreFallbackPortFirst = 65108;
inline constexpr int kCoreFallbackPortCount = 20;
inline constexpr int kCoreSocketBufferBytes = 0x180000;
// The external port asked of the gateway first, and the mapping's name.
inline constexpr uint16_t kCoreUpnpExternalPort = 65108;
inline constexpr const char* kCoreUpnpDescription = "Torvane_core";

// Holds the socket environment so that it exists before the engine that
// uses it is built.
struct CoreSocketEnvHolder {
  CoreSocketEnv socket_env;
};

class KXNcNetCore : private CoreSocketEnvHolder, public CoreEngine {
 public:
  KXNcNetCore();
  // Assumes Stop has run: the threads have ended and the arrays are freed.
  ~KXNcNetCore() override;

  // Reads the configuration, builds the arrays and the pool, loads the lists,
  // binds the socket of the configured family, maps it through UPnP and
  // starts the seven threads. False with the core not running; the caller's
  // `error_buffer` (kCoreStartErrorSize bytes, may be null) then tells why.
  // Whatever was done before a failure stays until Stop.
  bool Start(const char* ini_path, const char* peer_file, const char* broadcast_file, const char* peer_file2,
             const char* broadcast_file2, char* error_buffer);
  // Ends the threads, closes the sockets, frees the arrays and removes the
  // UPnP mappings. Also after a failed start and on a core never started.
  bool Stop();

  // The thread that receives the core's messages; reaches the threads at the
  // next start.
  void SetHostThreadId(uint32_t id) { host_thread_id_.store(id, std::memory_order_relaxed); }

  // ---- diagnostics (read without locks while the threads run) ----
  // Appends the peer and session dump to the file at `path` (UTF-8); with
  // `full` clear the last part of every address is hidden. Nothing when not
  // running, for a path of 1280 bytes or more, or a file that will not open.
  void DumpSessions(const char* path, bool full);
  // The threads' last ticks and state codes in one line, or "x" when the
  // core is not running; `out` holds kCoreThreadsLineSize bytes.
  void GetThreadsDebugInfo(char* out) const;
  // The fourteen running parameters; every pointer may be null. False,
  // writing nothing, when the core is not running.
  bool TryGetRunningParameters(uint16_t* bound_port, int32_t* protocol, int32_t* active_nodes,
                               int32_t* max_port_channel, int32_t* accept_peer_type, int32_t* private_mode,
                               int32_t* pasv_sessions, int32_t* always_zero, uint64_t* total_download,
                               uint64_t* total_upload, uint64_t* fourth_total, uint64_t* second_total,
                               int64_t* port_connections, int64_t* pasv_connections);
  // Whether Start has ever been called: the address figures answer 0 before.
  bool StartedOnce() const { return started_once_; }

  uint16_t BoundPort() const { return bound_port_; }
  const CoreThreadContext& ThreadContext(int index) const { return contexts_[index]; }
  CoreSocketEnv& SocketEnv() { return socket_env; }
  // The socket of a family, INVALID_SOCKET while it is not open.
  SOCKET Socket(bool ipv6) const { return socket_env.Socket(ipv6); }
  uint32_t LocalIpv4() const { return local_ipv4_; }
  const uint8_t* LocalIpv6() const { return local_ipv6_; }
  uint32_t UpnpExternalIpv4() const { return upnp_external_ipv4_; }
  const uint8_t* UpnpExternalIpv6() const { return upnp_external_ipv6_; }
  uint16_t UpnpExternalPortIpv4() const { return upnp_port_ipv4_; }
  uint16_t UpnpExternalPortIpv6() const { return upnp_port_ipv6_; }

 private:
  bool OpenSocket(bool ipv6, char* error_buffer);
  void MapIpv4Port();
  void MapIpv6Port();
  bool StartThreads();
  bool BalanceThreads();
  void PrepareContexts();
  bool AnyThreadHeld() const;
  // Sets every thread's stop flag in the stop sequence's order and waits,
  // with a deadline, for their running flags to clear.
  void StopThreads();

  JQUpnp upnp_ipv4_;
  JQUpnp upnp_ipv6_;
  std::atomic<uint8_t> start_flag_{0};
  std::atomic<uint32_t> host_thread_id_{0};
  uint32_t local_ipv4_ = 0;
  uint32_t upnp_external_ipv4_ = 0;
  uint8_t local_ipv6_[16] = {};
  uint8_t upnp_external_ipv6_[16] = {};
  std::array<CoreThreadContext, kCoreThreadCount> contexts_;
  std::array<PlatformThread, kCoreThreadCount> threads_;
  uint16_t bound_port_ = kCoreDefaultPort;
  bool started_once_ = false;
  uint16_t upnp_port_ipv4_ = 0;
  uint16_t upnp_port_ipv6_ = 0;
};
