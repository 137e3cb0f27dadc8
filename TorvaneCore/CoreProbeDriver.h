// Probing and filling: every 800 ms the broadcast thread closes over-age
// extra incoming sessions, prunes the peer table, probes the broadcast list
// with hellos and gives free port slots to peers, whose sessions the session
// driver then opens. This is that logic; the thread is a timed loop over it.
#pragma once

#include <atomic>
#include <cstdint>

class CoreEngine;
struct CoreConfig;
struct CorePeerEntry;
struct CoreRunState;

class CoreProbeDriver {
 public:
  // `stop` (may be null) ends a fill early; `state_code` (may be null) gets
  // the driver's progress codes.
  CoreProbeDriver(CoreEngine& engine, const std::atomic<uint8_t>* stop, std::atomic<uint32_t>* state_code);

  // Before the first pass: pruning counts from now, probing starts at once.
  void Begin();
  // One pass; `pass_number` counts from 1.
  void Pass(uint32_t pass_number);

 private:
  void CheckExtraSlots(int64_t now);
  void Prune(int64_t now);
  void Probe();
  bool ProbeEntry(int32_t index, uint32_t& sent);
  void Fill();
  bool FillOne(int32_t channel, bool servers_only);
  bool AddressInPortSlots(const CorePeerEntry& peer);
  int32_t UsedPeers();
  void NoteState(uint32_t code);
  bool StopRequested() const { return stop_ != nullptr && stop_->load(std::memory_order_acquire) != 0; }

  CoreEngine& engine_;
  const CoreConfig& config_;
  CoreRunState& run_;
  const std::atomic<uint8_t>* stop_;
  std::atomic<uint32_t>* state_code_;
  int64_t last_prune_ = 0;
  int64_t last_probe_ = 0;
  bool probing_stopped_ = false;
  uint32_t budget_ = 0;
};
