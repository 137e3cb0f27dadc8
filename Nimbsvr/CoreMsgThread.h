// The overlay message thread: the thread whose id the overlay core posts its
// messages to. On each of them it drains the core's packet pool and hands
// every packet to the node's overlay protocol (CoreMsgProtocol), which
// answers through the core. WM_USER wakes it to see its stop flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Nimbsvr/CoreMsgProtocol.h"
#include "Nimbsvr/NimbThread.h"
#include "TorvaneCore/include/torvane_core.h"

// The protocol's session calls on a running overlay core, made through the
// core library's exports.
class CoreSessionLink : public PeerCoreLink {
 public:
  explicit CoreSessionLink(KXNcNetCore* core) : core_(core) {}
  AppNodeBasicStruct* BasicStruct(const CorePacketInfo& s) override;
  bool Lock(const CorePacketInfo& s) override;
  void Unlock(const CorePacketInfo& s) override;
  bool SendWithAck(const CorePacketInfo& s, std::string_view line) override;
  bool SendPlain(const CorePacketInfo& s, std::string_view line) override;
  void Abort(const CorePacketInfo& s) override;
  void Introduce(const CorePacketInfo& s, int sessions, int start) override;
  int32_t OpenJfileSend(const CorePacketInfo& s, const JfileSend& send) override;
  int32_t JfileStatus(int32_t slot) override;
  void FreeJfile(int32_t slot) override;
  int SwapPeers(bool ipv6, int count, int start, std::array<uint8_t, 16>* addresses, uint16_t* ports) override;
  bool PeerAt(const CorePacketInfo& s, std::array<uint8_t, 16>* address, uint16_t* port) override;
  uint16_t DefaultPort() override;
  bool SendMessage(const CorePacketInfo& s, std::string_view line) override;

 private:
  KXNcNetCore* core_;
};

class CoreMsgThread : public NimbThread {
 public:
  static constexpr size_t kPacketBytes = 2000;
  // The Jfile transfers are looked at on every this many change notices.
  static constexpr uint32_t kJfilePollNotices = 20;

  CoreMsgThread() = default;
  ~CoreMsgThread() override { Stop(20); }

  // The core whose pool the thread drains; null detaches it.
  void SetCore(KXNcNetCore* core) { core_.store(core, std::memory_order_release); }
  // The tables the protocol answers from (the session calls are the
  // core's); set before Start.
  void SetEnvironment(const CoreMsgEnvironment& environment) { environment_ = environment; }
  bool HasCore() const { return core_.load(std::memory_order_acquire) != nullptr; }
  uint32_t ThreadId() const { return thread_id_.load(std::memory_order_acquire); }
  // The core's logged-in pasv sessions as the thread last saw them (on
  // every tick of the core); 0 without a running core.
  int64_t CurrentPasvConnections() const { return current_pasv_.load(std::memory_order_relaxed); }
  // The core it drains (null when detached); for the crash report.
  KXNcNetCore* Core() const { return core_.load(std::memory_order_acquire); }
  // Application logins answered (peers that logged in on the pasv side) and
  // overlay transfer requests (read by the status figures).
  int64_t Logins() const { return logins_.load(std::memory_order_relaxed); }
  int64_t TransferRequests() const { return transfer_requests_.load(std::memory_order_relaxed); }

 protected:
  void Run() override;
  void Wake() override;

 private:
  void DrainPool();
  // Reads the core's logged-in pasv sessions into current_pasv_.
  void CountPasvSessions();
  // The protocol, made on the first packet of a running core.
  CoreMsgProtocol* Protocol(KXNcNetCore* core);

  std::atomic<KXNcNetCore*> core_{nullptr};
  std::atomic<uint32_t> thread_id_{0};
  std::atomic<int64_t> current_pasv_{0};
  std::atomic<int64_t> logins_{0};
  std::atomic<int64_t> transfer_requests_{0};
  CoreMsgEnvironment environment_;            // set before the thread starts
  std::unique_ptr<CoreSessionLink> link_;     // this thread only
  std::unique_ptr<CoreMsgProtocol> protocol_;  // this thread only
  uint8_t packet_[kPacketBytes] = {};          // this thread only
  uint32_t change_notices_ = 0;                // this thread only
};
