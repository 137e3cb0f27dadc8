// The overlay network core object: one per host program. It owns the
// configuration, the UDP sockets, the slot arrays, the packet pool, the run
// state and the seven threads that do all network work, and runs the start
// and stop sequences.
//
// Start and Stop are called from one host thread and never at the same time;
// the setters may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "TorvaneCore/CoreConfig.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/KX_StrStack.h"
#include "base/JQUpnp.h"
#include "platform/threads.h"

struct CoreBroadcastEntry;
struct CoreJfileSubChannel;
struct CorePasvChannel;
struct CorePeerEntry;
struct CorePortChannel;
struct CoreSubDataChannel;

// The caller's error buffer receives a text of up to 45 characters.
inline constexpr size_t kCoreStartErrorSize = 46;
inline constexpr size_t kCoreErrorTextSize = 512;
// Ports tried, in order, when the configured one is taken.
inline constexpr uint16_t kCoreFallbackPortFirst = 65108;
inline constexpr int kCoreFallbackPortCount = 20;
inline constexpr int kCoreSocketBufferBytes = 0x180000;
inline constexpr uint32_t kCorePoolSlotSize = 1400;
// The external port asked of the gateway first, and the mapping's name.
inline constexpr uint16_t kCoreUpnpExternalPort = 65108;
inline constexpr const char* kCoreUpnpDescription = "Torvane_core";

class KXNcNetCore {
 public:
  KXNcNetCore();
  KXNcNetCore(const KXNcNetCore&) = delete;
  KXNcNetCore& operator=(const KXNcNetCore&) = delete;
  // Assumes Stop has run: the threads have ended and the arrays are freed.
  virtual ~KXNcNetCore();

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

  bool AllocChannels();
  void FreeChannels();
  void ResetRunState();

  void SetPrivateModeAndKey(bool on, uint64_t key);
  // True when private mode is off: the name says the opposite, and callers
  // have always relied on the answer as it is.
  bool IsNetPrivate() const;
  bool IsNetPublic() const;
  // Read by the next start.
  void SetServiceMode(bool on) { service_mode_.store(on ? 1 : 0, std::memory_order_relaxed); }
  bool ServiceMode() const { return service_mode_.load(std::memory_order_relaxed) != 0; }
  // The thread that receives the core's messages; reaches the threads at the
  // next start.
  void SetHostThreadId(uint32_t id) { host_thread_id_.store(id, std::memory_order_relaxed); }

  // The peer files and broadcast lists named at start. Each returns the
  // number of lines taken.
  int LoadPeerFile(const char* path, int selector);
  int LoadPeerFile2(const char* path, int selector);
  int LoadBroadCastList(const char* path, int selector);

  bool IsRunning() const { return running_.load(std::memory_order_acquire) != 0; }
  uint16_t BoundPort() const { return bound_port_; }
  const char* ErrorText() const { return error_text_; }
  const CoreConfig& Config() const { return config_; }
  CoreConfig& Config() { return config_; }
  CoreRunState& RunState() { return run_state_; }
  const CoreThreadContext& ThreadContext(int index) const { return contexts_[index]; }
  KX_StrStack& Pool() { return pool_; }
  uint32_t LocalIpv4() const { return local_ipv4_; }
  const uint8_t* LocalIpv6() const { return local_ipv6_; }
  uint32_t UpnpExternalIpv4() const { return upnp_external_ipv4_; }
  const uint8_t* UpnpExternalIpv6() const { return upnp_external_ipv6_; }
  uint16_t UpnpExternalPortIpv4() const { return upnp_port_ipv4_; }
  uint16_t UpnpExternalPortIpv6() const { return upnp_port_ipv6_; }

  CorePasvChannel* PasvChannels() { return pasv_.get(); }
  CorePortChannel* PortChannels() { return port_.get(); }
  CoreSubDataChannel* SubDataChannels() { return subdata_.get(); }
  CoreJfileSubChannel* JfileChannels() { return jfile_.get(); }
  CorePeerEntry* Peers() { return peers_.get(); }
  CoreBroadcastEntry* BroadcastList() { return broadcast_.get(); }

 private:
  bool OpenIpv4Socket(char* error_buffer);
  bool OpenIpv6Socket(char* error_buffer);
  void MapIpv4Port();
  void MapIpv6Port();
  bool StartThreads();
  bool BalanceThreads();
  void SetErrorText(const char* text);
  void PrepareContexts();
  bool AnyThreadHeld() const;

  std::atomic<uint8_t> running_{0};
  JQUpnp upnp_ipv4_;
  JQUpnp upnp_ipv6_;
  char error_text_[kCoreErrorTextSize] = {};
  std::atomic<uint8_t> start_flag_{0};
  std::atomic<uint8_t> service_mode_{0};
  std::atomic<uint32_t> host_thread_id_{0};
  uint32_t local_ipv4_ = 0;
  uint32_t upnp_external_ipv4_ = 0;
  uint8_t local_ipv6_[16] = {};
  uint8_t upnp_external_ipv6_[16] = {};
  CoreConfig config_;
  std::unique_ptr<CorePasvChannel[]> pasv_;
  std::unique_ptr<CorePortChannel[]> port_;
  CoreRunState run_state_;
  std::unique_ptr<CoreSubDataChannel[]> subdata_;
  std::unique_ptr<CoreJfileSubChannel[]> jfile_;
  std::unique_ptr<CorePeerEntry[]> peers_;
  std::unique_ptr<CoreBroadcastEntry[]> broadcast_;
  KX_StrStack pool_;
  std::array<CoreThreadContext, kCoreThreadCount> contexts_;
  std::array<PlatformThread, kCoreThreadCount> threads_;
  uint16_t bound_port_ = kCoreDefaultPort;
  uint16_t upnp_port_ipv4_ = 0;
  uint16_t upnp_port_ipv6_ = 0;
};
