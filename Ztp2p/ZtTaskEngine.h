// What the task thread does on each of its messages, apart from the thread:
// the one-second tick (closed channels marked and reset, the maintenance
// pass that lets idle sessions go and opens new ones to peers of the peer
// table, then a pass of both halves over every channel) and the pass of one
// half when the net thread reports its job done.
//
// Everything outside (clocks, the wake-up to the net thread) goes through
// ZtTaskEnv, so that tests can run the task side of two cores over a
// simulated link with a simulated clock.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "Ztp2p/ZtRequesterHalf.h"
#include "Ztp2p/ZtServerHalf.h"
#include "Ztp2p/ZtTaskContext.h"

namespace ztp2p {

class ZtTaskEngine {
 public:
  ZtTaskEngine(ZtTaskEnv& env, const ZtTaskSettings& settings, const ZtTaskShared& shared);
  ZtTaskEngine(const ZtTaskEngine&) = delete;
  ZtTaskEngine& operator=(const ZtTaskEngine&) = delete;

  // The tick (the caller samples its thread's CPU times first).
  void OnTick();
  // A job of channel `channel`'s requester or server half has ended.
  void OnChannelWork(uint16_t channel, bool requester);
  // The thread ends: what is still in memory goes to the file.
  void OnStop();
  // Whether a command or reply line went to the net thread since the last
  // call: the next message is then likely to come soon.
  bool TakeLineHandedOver() { return std::exchange(c_.lineHandedOver, false); }

 private:
  void MarkClosedChannels();
  void ResetReleasedChannels();
  void ReturnPeer(ZtChannel& ch, uint16_t i);
  void Maintenance();
  // Releases each established channel of `kind` for which `goes` holds
  // (asked under the channel's lock).
  void ReleaseEstablished(uint8_t kind, const std::function<bool(const ZtChannel&)>& goes);
  void MaintainPort();
  void MaintainPasv();
  bool TaskFinished();
  void OpenSessions();
  bool OpenOne(ZtChannel& ch, uint16_t i);
  bool PeerConnectedInbound(const Endpoint& a);
  bool PickPeer(int16_t port_channel, Endpoint* peer);
  void HandBackPeer(const Endpoint& peer, bool completed, int16_t port_channel, int16_t pasv_channel);

  ZtTaskContext c_;
  ZtServerHalf server_;
  ZtRequesterHalf requester_;
  int64_t lastMaintenance_;
};

}  // namespace ztp2p
