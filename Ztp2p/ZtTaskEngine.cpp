#include "Ztp2p/ZtTaskEngine.h"

#include <functional>

namespace ztp2p {

namespace {

constexpr int64_t kMaintenanceSeconds = 4;
constexpr uint8_t kRoundCap = 48;
constexpr uint16_t kMaxPeerTries = 512;

bool Closed(const ZtChannelHalf& h) { return h.closedMark >= kZtHalfClosedByRelease; }

}  // namespace

ZtTaskEngine::ZtTaskEngine(ZtTaskEnv& env, const ZtTaskSettings& settings, const ZtTaskShared& shared)
    : c_(env, settings, shared), server_(c_), requester_(c_), lastMaintenance_(env.Seconds()) {}

void ZtTaskEngine::OnChannelWork(uint16_t channel, bool requester) {
  if (channel >= c_.ChannelCount()) return;
  if (requester) {
    requester_.Pass(channel);
    requester_.WriteBehind();
  } else {
    server_.Pass(channel);
    server_.ReadAhead();
  }
}

void ZtTaskEngine::OnStop() { requester_.WriteBehind(true); }

void ZtTaskEngine::OnTick() {
  MarkClosedChannels();
  ResetReleasedChannels();
  const int64_t now = c_.Now();
  if (lastMaintenance_ > now) lastMaintenance_ = now;
  const bool kicked = c_.shared.state->kick.exchange(0) != 0;
  if (kicked || now - lastMaintenance_ >= kMaintenanceSeconds) {
    lastMaintenance_ = now;
    Maintenance();
  }
  c_.SetProgress(kZtTaskTickPasses);
  for (uint16_t i = 0; i < c_.ChannelCount(); ++i) server_.Pass(i);
  server_.ReadAhead();
  for (uint16_t i = 0; i < c_.ChannelCount(); ++i) {
    requester_.Pass(i);
    requester_.WriteBehind();
  }
}

void ZtTaskEngine::MarkClosedChannels() {
  c_.SetProgress(kZtTaskTickMark);
  for (uint16_t i = 0; i < c_.ChannelCount(); ++i) {
    ZtChannel& ch = c_.Channel(i);
    if (!ch.inUse || ch.releaseMark) continue;
    KX_LockGuard g(ch.lock);
    if (ch.inUse && !ch.releaseMark && Closed(ch.requester) && Closed(ch.server)) ch.releaseMark = 1;
  }
}

// A busy channel is left for the next tick.
void ZtTaskEngine::ResetReleasedChannels() {
  for (uint16_t i = 0; i < c_.ChannelCount(); ++i) {
    ZtChannel& ch = c_.Channel(i);
    if (!ch.inUse || !ch.releaseMark) continue;
    if (!ch.lock.TryLock()) continue;
    if (ch.inUse && ch.releaseMark && ch.requester.closedMark == kZtHalfClosedByRelease &&
        ch.server.closedMark == kZtHalfClosedByRelease) {
      c_.GiveBackClaim(ch, i);
      ch.claimedBlock = 0;
      c_.GiveBackHashLock(ch, i);
      ReturnPeer(ch, i);
      ch.Reset();
    }
    ch.lock.Unlock();
  }
}

void ZtTaskEngine::ReturnPeer(ZtChannel& ch, uint16_t i) {
  const bool port = ch.kind == kZtChannelPort;
  const int16_t idx = static_cast<int16_t>(i);
  HandBackPeer(ch.peer, ch.established != 0, port ? idx : -1, port ? -1 : idx);
}

void ZtTaskEngine::HandBackPeer(const Endpoint& peer, bool completed, int16_t port_channel, int16_t pasv_channel) {
  KX_ZtIpAddr& peers = *c_.shared.peers;
  if (peer.family == 6)
    peers.ReleasePeerIpv6(peer.Ipv6(), peer.port, completed, port_channel, pasv_channel);
  else
    peers.ReleasePeerIpv4(peer.Ipv4(), peer.port, completed, port_channel, pasv_channel);
}

void ZtTaskEngine::Maintenance() {
  MaintainPort();
  MaintainPasv();
  OpenSessions();
}

bool ZtTaskEngine::TaskFinished() { return c_.files.IsSeed() || c_.blocks.IsAllFinished(); }

void ZtTaskEngine::ReleaseEstablished(uint8_t kind, const std::function<bool(const ZtChannel&)>& goes) {
  for (uint16_t i = 0; i < c_.ChannelCount(); ++i) {
    ZtChannel& ch = c_.Channel(i);
    if (ch.kind != kind || !ch.inUse || ch.releaseMark) continue;
    KX_LockGuard g(ch.lock);
    if (!ch.inUse || ch.releaseMark || ch.state < kZtStateEstablished) continue;
    if (goes(ch)) c_.Release(ch, i);
  }
}

// With every port channel busy, one waiting port channel a pass is let go so
// that another peer can be tried; a channel whose requester has closed goes
// while the task is not finished.
void ZtTaskEngine::MaintainPort() {
  c_.SetProgress(kZtTaskTickPort);
  const bool finished = TaskFinished();
  uint32_t established = 0;
  for (uint16_t i = 0; i < c_.ChannelCount(); ++i) {
    const ZtChannel& ch = c_.Channel(i);
    established += ch.kind == kZtChannelPort && ch.inUse && ch.state >= kZtStateEstablished;
  }
  bool all_busy = established >= c_.settings.portCount;
  ReleaseEstablished(kZtChannelPort, [&](const ZtChannel& ch) {
    bool goes = false;
    if (ch.requester.step == kZtRequesterWaiting)
      goes = (all_busy && !finished) || (ch.server.closedMark != kZtHalfOpen && finished) ||
             ch.requester.roundCount >= kRoundCap;
    if (ch.requester.closedMark != kZtHalfOpen && !finished) goes = true;
    if (goes) all_busy = false;
    return goes;
  });
}

void ZtTaskEngine::MaintainPasv() {
  c_.SetProgress(kZtTaskTickPasv);
  const bool finished = TaskFinished();
  bool all_busy = c_.shared.net->pasvConnections.load() >= c_.settings.pasvCount;
  if (!all_busy) return;
  ReleaseEstablished(kZtChannelPasv, [&](const ZtChannel& ch) {
    bool goes = false;
    if (ch.requester.step == kZtRequesterWaiting) goes = all_busy || ch.server.closedMark != kZtHalfOpen;
    if (ch.requester.closedMark != kZtHalfOpen && !finished) goes = true;
    if (goes) all_busy = false;
    return goes;
  });
}

bool ZtTaskEngine::PeerConnectedInbound(const Endpoint& a) {
  for (uint16_t i = 0; i < c_.ChannelCount(); ++i) {
    ZtChannel& ch = c_.Channel(i);
    if (ch.kind == kZtChannelPort || !ch.inUse || ch.state == kZtStateIdle || ch.releaseMark) continue;
    // The net thread never waits for a second channel lock, so holding the
    // port channel's lock while taking this one cannot deadlock.
    KX_LockGuard g(ch.lock);
    if (ch.inUse && ch.state != kZtStateIdle && !ch.releaseMark && ch.peer.SameEndpoint(a)) return true;
  }
  return false;
}

void ZtTaskEngine::OpenSessions() {
  c_.SetProgress(kZtTaskTickOpen);
  for (uint16_t i = 0; i < c_.ChannelCount(); ++i) {
    ZtChannel& ch = c_.Channel(i);
    if (ch.kind != kZtChannelPort || ch.inUse) continue;
    if (!ch.lock.TryLock()) continue;
    const bool go_on = ch.inUse || OpenOne(ch, i);
    ch.lock.Unlock();
    if (!go_on) return;
  }
}

bool ZtTaskEngine::PickPeer(int16_t port_channel, Endpoint* peer) {
  KX_ZtIpAddr& peers = *c_.shared.peers;
  uint16_t port = 0, entry = 0;
  if (c_.settings.ipv6) {
    uint8_t address[16];
    if (!peers.PickPeerIpv6(address, &port, &entry, port_channel)) return false;
    *peer = Endpoint::V6(address, port);
    return true;
  }
  uint32_t address = 0;
  if (!peers.PickPeerIpv4(&address, &port, &entry, port_channel)) return false;
  *peer = Endpoint::V4(address, port);
  return true;
}

// False when no further session is to be opened in this pass.
bool ZtTaskEngine::OpenOne(ZtChannel& ch, uint16_t i) {
  const int16_t idx = static_cast<int16_t>(i);
  for (uint16_t tries = 0; tries < kMaxPeerTries; ++tries) {
    Endpoint peer;
    if (!PickPeer(idx, &peer)) return false;
    if (PeerConnectedInbound(peer)) {
      HandBackPeer(peer, true, idx, -1);
      continue;
    }
    if (!ch.OpenSession(c_.settings.windowSlots, c_.env.Tick(), c_.Now())) {
      c_.shared.state->errorCode = kZtTaskOpenFailed;
      HandBackPeer(peer, false, idx, -1);
      return false;
    }
    if (c_.settings.udpTransferMode)
      ch.requester.packetWindow = ch.server.packetWindow = c_.settings.parallelNumber;
    ch.peer = peer;
    ch.state = kZtStateRequestPending;
    ch.established = 0;
    ch.claimedBlock = 0;
    ch.handshakeSends = 0;
    ch.blocksReceived = 0;
    ch.peerFinishedCount = 0;
    ch.blockClaim = ch.hashLock = 0;
    ch.releaseMark = 0;
    ch.sessionCounter = static_cast<uint16_t>(ch.sessionCounter + 1);
    ch.inUse = 1;
    c_.env.WakeNetThread(i, kZtWakeHandshakeHalf, ch.sessionCounter);
    return true;
  }
  return false;
}

}  // namespace ztp2p
