// The overlay message thread: the thread whose id the overlay core posts its
// messages to. On each of them it drains the core's packet pool, so the pool
// never fills; the packets are counted in its record and dropped, since the
// node does not answer overlay peers yet. WM_USER wakes it to see its stop
// flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "Nimbsvr/NimbThread.h"

class KXNcNetCore;

class CoreMsgThread : public NimbThread {
 public:
  static constexpr size_t kPacketBytes = 2000;
  static constexpr size_t kSideBytes = 24;

  CoreMsgThread() = default;
  ~CoreMsgThread() override { Stop(20); }

  // The core whose pool the thread drains; null detaches it.
  void SetCore(KXNcNetCore* core) { core_.store(core, std::memory_order_release); }
  bool HasCore() const { return core_.load(std::memory_order_acquire) != nullptr; }
  uint32_t ThreadId() const { return thread_id_.load(std::memory_order_acquire); }
  // Passive connections it has counted, and those it counts as current.
  int64_t PasvConnections() const { return pasv_connections_.load(std::memory_order_relaxed); }
  int64_t CurrentPasvConnections() const { return current_pasv_.load(std::memory_order_relaxed); }

 protected:
  void Run() override;
  void Wake() override;

 private:
  void DrainPool();

  std::atomic<KXNcNetCore*> core_{nullptr};
  std::atomic<uint32_t> thread_id_{0};
  std::atomic<int64_t> pasv_connections_{0};
  std::atomic<int64_t> current_pasv_{0};
  uint8_t packet_[kPacketBytes] = {};  // this thread only
};
