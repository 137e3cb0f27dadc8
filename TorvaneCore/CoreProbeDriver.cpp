#include "TorvaneCore/CoreProbeDriver.h"

#include <cstring>
#include <vector>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/core_discovery.h"
#include "TorvaneCore/core_peer_table.h"
#include "TorvaneCore/core_session.h"
#include "base/byte_order.h"
#include "base/endpoint.h"

namespace {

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

}  // namespace

void CoreProbeDriver::CheckExtraSlots(int64_t now) {
  NoteState(kStateExtraSlots);
  for (int32_t i = config_.MaxPasvChannel; i < config_.PasvSlotCount(); ++i) {
    CorePasvChannel& slot = engine_.PasvChannels()[i];
    if (!slot.used.load(std::memory_order_relaxed)) continue;
    KX_LockGuard guard(slot.lock);
    if (slot.used && AppLoginOk(slot.app_basic) && now - slot.accept_time.load() >= kExtraSessionMaxAge)
      slot.abort.store(1, std::memory_order_relaxed);
  }
}

void CoreProbeDriver::Prune(int64_t now) {
  NoteState(kStatePrune);
  // Which peer each port slot serves, read slot by slot before the peer lock
  // is taken, so that no slot lock is ever held inside it.
  std::vector<int32_t> serves(static_cast<size_t>(config_.MaxPortChannel), -1);
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i) {
    CorePortChannel& slot = engine_.PortChannels()[i];
    if (!slot.used.load(std::memory_order_relaxed)) continue;
    KX_LockGuard guard(slot.lock);
    if (slot.used) serves[static_cast<size_t>(i)] = slot.peer_index.load(std::memory_order_relaxed);
  }
  last_prune_ = now;
  KX_LockGuard guard(run_.peer_lock);
  int32_t free_entries = 0;
  for (int32_t i = 0; i < config_.MaxPeerNum; ++i) free_entries += engine_.Peers()[i].used ? 0 : 1;
  const bool crowded = free_entries < config_.MaxPeerForCheck;
  for (int32_t i = 0; i < config_.MaxPeerNum; ++i) {
    CorePeerEntry& entry = engine_.Peers()[i];
    if (!entry.used) continue;
    const int32_t channel = entry.port_channel_index;
    if (channel >= 0 && (channel >= config_.MaxPortChannel || serves[static_cast<size_t>(channel)] != i)) {
      entry.port_channel_index = -1;
      if (entry.server) entry.last_try_time = now;
    }
    if (entry.tries == 0 || entry.port_channel_index >= 0) continue;
    const bool stale = entry.last_try_time > now || now - entry.last_try_time > kStaleTryAge;
    if (!crowded && !stale) continue;
    if (entry.given) continue;
    if (entry.server && entry.tries < kServerPruneTries) continue;
    // A member that kept us out is tried again while the table has room;
    // one crowded with such entries (anyone can answer a connect and then
    // refuse it) lets them go.
    if (entry.refused && !crowded) continue;
    entry.used = 0;
  }
}

int32_t CoreProbeDriver::UsedPeers() {
  KX_LockGuard guard(run_.peer_lock);
  int32_t used = 0;
  for (int32_t i = 0; i < config_.MaxPeerNum; ++i) used += engine_.Peers()[i].used ? 1 : 0;
  return used;
}

// Probes one range (or drops it when its family cannot be probed) and frees
// it. False when the entry was not waiting.
bool CoreProbeDriver::ProbeEntry(int32_t index, uint32_t& sent) {
  CoreBroadcastEntry entry;
  {
    KX_LockGuard guard(run_.broadcast_lock);
    entry = engine_.BroadcastList()[index];
  }
  if (!entry.used) return false;
  const uint64_t key = config_.network_key.load(std::memory_order_relaxed);
  CoreEnv& env = engine_.Env();
  if (entry.ipv6 && config_.NetProtocol == 6 && env.CanSend(true)) {
    sent += SendHelloIpv6(env, entry.start_address, entry.address_count, run_.node_seed, config_.MyResourceType,
                          entry.port, key);
  } else if (!entry.ipv6 && config_.NetProtocol == 4 && env.CanSend(false)) {
    sent += SendHelloIpv4(env, LoadLe32(entry.start_address), entry.address_count, run_.node_seed,
                          config_.MyResourceType, entry.port, key);
  }
  KX_LockGuard guard(run_.broadcast_lock);
  engine_.BroadcastList()[index].used = 0;
  return true;
}

void CoreProbeDriver::Probe() {
  if (probing_stopped_) return;
  if (UsedPeers() >= kProbeStopPeers) {
    probing_stopped_ = true;
    return;
  }
  uint32_t sent = 0;
  for (int32_t i = 0; i < config_.DirectBroadCastNum && sent < budget_; ++i) ProbeEntry(i, sent);
}

bool CoreProbeDriver::AddressInPortSlots(const CorePeerEntry& peer) {
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i) {
    CorePortChannel& slot = engine_.PortChannels()[i];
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
namespace {

// A refused entry is tried without end: its count stops short of wrapping.
void CountTry(CorePeerEntry& entry, int64_t now) {
  if (entry.tries < UINT8_MAX) ++entry.tries;
  entry.last_try_time = now;
}

}  // namespace

bool CoreProbeDriver::FillOne(int32_t channel, bool servers_only) {
  CorePeerEntry peer;
  int32_t index;
  {
    KX_LockGuard guard(run_.peer_lock);
    index = PickPeerToConnect(engine_.Peers(), config_.MaxPeerNum, servers_only, config_.NetProtocol,
                              engine_.Env().Seconds());
    if (index < 0) return false;
    peer = engine_.Peers()[index];
  }
  const int64_t now = engine_.Env().Seconds();
  if (engine_.Env().IsOwnEndpoint(Endpoint::Of(peer.ipv6 != 0, peer.address, peer.port))) {
    // This node itself, as a peer named it: a session would log in with
    // itself. The entry goes; the next peer is tried.
    KX_LockGuard guard(run_.peer_lock);
    CorePeerEntry& entry = engine_.Peers()[index];
    if (entry.port == peer.port && std::memcmp(entry.address, peer.address, sizeof peer.address) == 0) entry.used = 0;
    return true;
  }
  if (AddressInPortSlots(peer)) {
    run_.peer_already_connected.fetch_add(1, std::memory_order_relaxed);
    KX_LockGuard guard(run_.peer_lock);
    CountTry(engine_.Peers()[index], now);
    return true;
  }
  // A slot whose lock is busy, or that was taken meanwhile, is left alone.
  if (!FillPortChannel(engine_.PortChannels()[channel], index, peer.ipv6 != 0, peer.address, peer.port, peer.server, now))
    return true;
  KX_LockGuard guard(run_.peer_lock);
  CorePeerEntry& entry = engine_.Peers()[index];
  entry.port_channel_index = channel;
  CountTry(entry, now);
  return true;
}

void CoreProbeDriver::Fill() {
  NoteState(kStateFill);
  int32_t free_channels = 0;
  for (int32_t i = 0; i < config_.MaxPortChannel; ++i)
    free_channels += engine_.PortChannels()[i].used.load(std::memory_order_relaxed) ? 0 : 1;
  const bool servers_only = free_channels <= config_.ReservedServerPortChannelNum;
  for (int32_t i = 0; i < config_.MaxPortChannel && !StopRequested(); ++i) {
    if (engine_.PortChannels()[i].used.load(std::memory_order_relaxed)) continue;
    if (!FillOne(i, servers_only)) return;
  }
}

void CoreProbeDriver::Pass(uint32_t pass_number) {
  const int64_t now = engine_.Env().Seconds();
  if (last_prune_ > now) last_prune_ = now;
  if (last_probe_ > now) last_probe_ = now;
  if (pass_number % kExtraSlotCheckEvery == 0) CheckExtraSlots(now);
  if (run_.service_mode != 0) return;
  if (now - last_prune_ >= config_.RecheckPeerStateTimeGap) Prune(now);
  if (now - last_probe_ >= config_.RecheckBroadCastTimeGap) {
    NoteState(kStateProbe);
    last_probe_ = now;
    Probe();
    Fill();
  }
}

CoreProbeDriver::CoreProbeDriver(CoreEngine& engine, const std::atomic<uint8_t>* stop,
                                 std::atomic<uint32_t>* state_code)
    : engine_(engine), config_(engine.Config()), run_(engine.RunState()), stop_(stop), state_code_(state_code) {}

void CoreProbeDriver::NoteState(uint32_t code) {
  if (state_code_ != nullptr) state_code_->store(code, std::memory_order_relaxed);
}

void CoreProbeDriver::Begin() {
  last_prune_ = engine_.Env().Seconds();
  last_probe_ = 0;
  budget_ = ProbeBudget(config_.MyNetType);
}
