// The broadcast thread: every 800 ms it closes over-age extra incoming
// sessions, prunes the peer table, probes the broadcast list with hellos and
// gives free port slots to peers, whose sessions the command thread then
// opens. It waits on its queue, so that the stop sequence's message ends the
// wait at once.
#include <cstring>
#include <vector>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/CoreConfig.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_discovery.h"
#include "TorvaneCore/core_peer_table.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_threads.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr uint32_t kPassPeriodMs = 800;
constexpr uint32_t kExtraSlotCheckEvery = 36;
constexpr int64_t kExtraSessionMaxAge = 100;
constexpr int64_t kStaleTryAge = 120;
constexpr uint8_t kServerPruneTries = 4;
constexpr int32_t kProbeStopPeers = 200;
constexpr uint32_t kStateExtraSlots = 2036;
constexpr uint32_t kStatePrune = 2037;
constexpr uint32_t kStateProbe = 2038;
constexpr uint32_t kStateFill = 2039;

uint32_t ProbeBudget(uint32_t net_type) {
  if (net_type <= 1) return 150000;
  if (net_type == 2) return 200000;
  return 280000;
}

struct PassState {
  int64_t last_prune = 0;
  int64_t last_probe = 0;
  bool probing_stopped = false;
  uint32_t budget = 0;
};

class BroadcastThread {
 public:
  explicit BroadcastThread(CoreThreadContext& context)
      : context_(context), config_(*context.config), run_(*context.run_state) {}

  uint32_t Run();

 private:
  void Pass(uint32_t pass_number);
  void CheckExtraSlots(int64_t now);
  void Prune(int64_t now);
  void Probe();
  bool ProbeEntry(int32_t index, uint32_t& sent);
  void Fill();
  bool FillOne(int32_t channel, bool servers_only);
  bool AddressInPortSlots(const CorePeerEntry& peer) const;
  int32_t UsedPeers();

  CoreThreadContext& context_;
  const CoreConfig& config_;
  CoreRunState& run_;
  PassState state_;
};

void BroadcastThread::CheckExtraSlots(int64_t now) {
  context_.state_code.store(kStateExtraSlots, std::memory_order_relaxed);
  for (int32_t i = config_.MaxPasvChannel; i < config_.PasvSlotCount(); ++i) {
    CorePasvChannel& slot = context_.pasv[i];
    if (!slot.used.load(std::memory_order_relaxed)) continue;
    KX_LockGuard guard(slot.lock);
    if (slot.used && AppLoginOk(slot.app_basic) && now - slot.accept_time.load() >= kExtraSessionMaxAge)
      slot.abort.store(1, std::memory_order_relaxed);
  }
}

void BroadcastThread::Prune(int64_t now) {
  context_.state_code.store(kStatePrune, std::memory_order_relaxed);
  // Which peer each port slot serves, read slot by slot before the peer lock
  // is taken, so that no slot lock is ever held inside it.
  std::vector<int32_t> serves(static_cast<size_t>(config_.MaxPortChannel), -1);
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i) {
    CorePortChannel& slot = context_.port[i];
    if (!slot.used.load(std::memory_order_relaxed)) continue;
    KX_LockGuard guard(slot.lock);
    if (slot.used) serves[static_cast<size_t>(i)] = slot.peer_index.load(std::memory_order_relaxed);
  }
  state_.last_prune = now;
  KX_LockGuard guard(run_.peer_lock);
  int32_t free_entries = 0;
  for (int32_t i = 0; i < config_.MaxPeerNum; ++i) free_entries += context_.peers[i].used ? 0 : 1;
  const bool crowded = free_entries < config_.MaxPeerForCheck;
  for (int32_t i = 0; i < config_.MaxPeerNum; ++i) {
    CorePeerEntry& entry = context_.peers[i];
    if (!entry.used) continue;
    const int32_t channel = entry.port_channel_index;
    if (channel >= 0 && (channel >= config_.MaxPortChannel || serves[static_cast<size_t>(channel)] != i)) {
      entry.port_channel_index = -1;
      if (entry.server) entry.last_try_time = now;
    }
    if (entry.tries == 0 || entry.port_channel_index >= 0) continue;
    const bool stale = entry.last_try_time > now || now - entry.last_try_time > kStaleTryAge;
    if (!crowded && !stale) continue;
    if (entry.server && entry.tries < kServerPruneTries) continue;
    entry.used = 0;
  }
}

int32_t BroadcastThread::UsedPeers() {
  KX_LockGuard guard(run_.peer_lock);
  int32_t used = 0;
  for (int32_t i = 0; i < config_.MaxPeerNum; ++i) used += context_.peers[i].used ? 1 : 0;
  return used;
}

// Probes one range (or drops it when its family cannot be probed) and frees
// it. False when the entry was not waiting.
bool BroadcastThread::ProbeEntry(int32_t index, uint32_t& sent) {
  CoreBroadcastEntry entry;
  {
    KX_LockGuard guard(run_.broadcast_lock);
    entry = context_.broadcast[index];
  }
  if (!entry.used) return false;
  const uint64_t key = config_.network_key.load(std::memory_order_relaxed);
  if (entry.ipv6 && config_.NetProtocol == 6 && run_.ipv6_socket != INVALID_SOCKET) {
    sent += SendHelloIpv6(entry.start_address, entry.address_count, run_.ipv6_socket, run_.node_seed,
                          config_.MyResourceType, entry.port, key);
  } else if (!entry.ipv6 && config_.NetProtocol == 4 && run_.ipv4_socket != INVALID_SOCKET) {
    sent += SendHelloIpv4(LoadLe32(entry.start_address), entry.address_count, run_.ipv4_socket, run_.node_seed,
                          config_.MyResourceType, entry.port, key);
  }
  KX_LockGuard guard(run_.broadcast_lock);
  context_.broadcast[index].used = 0;
  return true;
}

void BroadcastThread::Probe() {
  if (state_.probing_stopped) return;
  if (UsedPeers() >= kProbeStopPeers) {
    state_.probing_stopped = true;
    return;
  }
  uint32_t sent = 0;
  for (int32_t i = 0; i < config_.DirectBroadCastNum && sent < state_.budget; ++i) ProbeEntry(i, sent);
}

bool BroadcastThread::AddressInPortSlots(const CorePeerEntry& peer) const {
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i) {
    CorePortChannel& slot = context_.port[i];
    if (!slot.used.load(std::memory_order_relaxed) || slot.abort.load(std::memory_order_relaxed)) continue;
    KX_LockGuard guard(slot.lock);
    if (slot.used && !slot.abort && slot.remote_port == peer.port && (slot.ipv6 != 0) == (peer.ipv6 != 0) &&
        slot.address.EqualsIpv6(peer.address))
      return true;
  }
  return false;
}

// Gives port slot `channel` to the next peer that may be connected. False
// when no peer qualifies.
bool BroadcastThread::FillOne(int32_t channel, bool servers_only) {
  CorePeerEntry peer;
  int32_t index;
  {
    KX_LockGuard guard(run_.peer_lock);
    index = PickPeerToConnect(context_.peers, config_.MaxPeerNum, servers_only, config_.NetProtocol);
    if (index < 0) return false;
    peer = context_.peers[index];
  }
  const int64_t now = GetTimeOfDay();
  if (AddressInPortSlots(peer)) {
    run_.peer_already_connected.fetch_add(1, std::memory_order_relaxed);
    KX_LockGuard guard(run_.peer_lock);
    ++context_.peers[index].tries;
    context_.peers[index].last_try_time = now;
    return true;
  }
  // A slot whose lock is busy, or that was taken meanwhile, is left alone.
  if (!FillPortChannel(context_.port[channel], index, peer.ipv6 != 0, peer.address, peer.port, peer.server, now))
    return true;
  KX_LockGuard guard(run_.peer_lock);
  CorePeerEntry& entry = context_.peers[index];
  entry.port_channel_index = channel;
  ++entry.tries;
  entry.last_try_time = now;
  return true;
}

void BroadcastThread::Fill() {
  context_.state_code.store(kStateFill, std::memory_order_relaxed);
  int32_t free_channels = 0;
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i)
    free_channels += context_.port[i].used.load(std::memory_order_relaxed) ? 0 : 1;
  const bool servers_only = free_channels <= config_.ReservedServerPortChannelNum;
  for (int32_t i = 0; i < config_.MaxPortChannel && !context_.StopRequested(); ++i) {
    if (context_.port[i].used.load(std::memory_order_relaxed)) continue;
    if (!FillOne(i, servers_only)) return;
  }
}

void BroadcastThread::Pass(uint32_t pass_number) {
  const int64_t now = GetTimeOfDay();
  if (state_.last_prune > now) state_.last_prune = now;
  if (state_.last_probe > now) state_.last_probe = now;
  if (pass_number % kExtraSlotCheckEvery == 0) CheckExtraSlots(now);
  if (run_.service_mode != 0) return;
  if (now - state_.last_prune >= config_.RecheckPeerStateTimeGap) Prune(now);
  if (now - state_.last_probe >= config_.RecheckBroadCastTimeGap) {
    context_.state_code.store(kStateProbe, std::memory_order_relaxed);
    state_.last_probe = now;
    Probe();
    Fill();
  }
}

uint32_t BroadcastThread::Run() {
  EnsureMessageQueue();
  context_.Enter();
  context_.WaitForStart();
  state_.last_prune = GetTimeOfDay();
  state_.last_probe = 0;
  state_.budget = ProbeBudget(config_.MyNetType);
  MSG message;
  uint32_t pass_number = 0;
  while (!context_.StopRequested()) {
    context_.NotePass();
    Pass(++pass_number);
    if (WaitMessageFor(kPassPeriodMs)) {
      while (PeekMessage(&message, true)) {
      }
    }
  }
  context_.running.store(0, std::memory_order_release);
  return 0;
}

}  // namespace

uint32_t CoreBroadcastThread(CoreThreadContext& context) { return BroadcastThread(context).Run(); }
