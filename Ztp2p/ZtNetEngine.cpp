// Dispatch of received datagrams, wake-ups, close and leave, channel
// release and the periodic pass. The half transfers are in
// ZtHalfTransfer.cpp, the handshake and announcements in
// ZtSessionHandshake.cpp.
#include "Ztp2p/ZtNetEngine.h"

#include <cstring>

#include "platform/library_log.h"

namespace ztp2p {

namespace {

constexpr uint32_t kDebugTypeBase = 10100;

uint32_t DebugCodeOfType(uint8_t type) {
  switch (type) {
    case kZtTypeMessage: return kDebugTypeBase + 1;
    case kZtTypeData: return kDebugTypeBase + 2;
    case kZtTypeHandshake: return kDebugTypeBase + 3;
    case kZtTypeAck: return kDebugTypeBase + 4;
    case kZtTypeIgnored5: return kDebugTypeBase + 5;
    case kZtTypeAnnounce: return kDebugTypeBase + 6;
    case kZtTypeHeld: return kDebugTypeBase + 7;
    case kZtTypeWake: return kDebugTypeBase + 8;
    case kZtTypeClose:
    case kZtTypeLeave: return kDebugTypeBase + 9;
    default: return kZtNetDebugDatagram;
  }
}

}  // namespace

uint32_t ZtResendLimit(int32_t setting) {
  constexpr int32_t kFloor = 12, kCeiling = 18, kModulus = 200;
  const int32_t q = (2 * setting / 3) % kModulus;
  if (q < kFloor) return kFloor;
  return static_cast<uint32_t>(q < kCeiling ? q : kCeiling);
}

void ZtBuildWakeDatagram(uint8_t out[kZtHeaderBytes], uint16_t wake_key, uint16_t channel,
                         uint8_t half, uint16_t session_counter) {
  ZtPacketHeader h;
  h.type = kZtTypeWake;
  h.half = half;
  h.sequence = wake_key;
  h.channelIndex = channel;
  h.flag = kZtWakeFlag;
  h.sessionCounter = session_counter;
  h.Encode(out);
  ZtSealDatagram(std::span<uint8_t>(out, kZtHeaderBytes), kZtMarkerWake);
}

ZtNetEngine::ZtNetEngine(ZtNetEnv& env, const ZtNetSettings& settings, ZtNetShared& shared,
                         ZtChannel* channels, uint16_t channel_count, KX_ZtIpAddr& peers)
    : env_(env),
      settings_(settings),
      shared_(shared),
      channels_(channels),
      count_(channel_count),
      peers_(peers),
      resendLimit_(ZtResendLimit(settings.resendLimitSetting)),
      waiting_(new WaitingRequest[channel_count]) {}

void ZtNetEngine::SetDebug(uint32_t code) {
  if (debugCode_) *debugCode_ = code;
}

void ZtNetEngine::Send(const Endpoint& to, std::span<const uint8_t> datagram) {
  if (env_.SendTo(to, datagram) == static_cast<int>(datagram.size())) return;
  env_.Yield();
  env_.SendTo(to, datagram);
}

uint8_t ZtNetEngine::MarkerOf(const ZtChannel& ch) const {
  return ch.kind == kZtChannelPort ? kZtMarkerPort : kZtMarkerAccept;
}

void ZtNetEngine::FillHeader(const ZtChannel& ch, uint8_t* out, uint8_t type, bool requester,
                             uint16_t seq, uint8_t payload_check, uint8_t flag) const {
  ZtPacketHeader h;
  h.marker = MarkerOf(ch);
  h.type = type;
  h.half = requester ? 1 : 0;
  h.sequence = seq;
  h.channelIndex = ch.remoteIndex;
  h.payloadCheck = payload_check;
  h.flag = flag;
  h.sessionCounter = ch.remoteSessionCounter;
  h.Encode(out);
}

void ZtNetEngine::PostWork(const ZtChannel& ch, bool requester) {
  env_.PostTask(kZtMsgChannelWork, ch.ownIndex, requester ? 1 : 0);
}

bool ZtNetEngine::IsOwnNode(const uint64_t id[2]) const {
  return id[0] == settings_.identity.nodeId[0] && id[1] == settings_.identity.nodeId[1];
}

bool ZtNetEngine::IsOwnWakeSender(const Endpoint& from) const {
  // The task thread sends wake-ups from the core's own socket to its own
  // port on the loopback address; nobody else may steer the net thread.
  return from.IsLoopback() && from.port == settings_.boundPort;
}

void ZtNetEngine::HandleDatagram(std::span<uint8_t> d, const Endpoint& from) {
  if (d.size() < kZtAckBytes || d.size() > kZtMaxDatagramBytes) return;
  SetDebug(kZtNetDebugDatagram);
  if (!ZtPacketHeader::Check(d)) return;
  ZtPacketHeader h;
  ZtPacketHeader::Decode(d, &h);
  if (h.channelIndex >= count_) return;
  if (!ZtTypeLengthAccepted(h.marker, h.type, d.size())) return;
  if (h.marker == kZtMarkerWake) {
    if (h.type == kZtTypeWake && h.sequence == settings_.wakeKey && IsOwnWakeSender(from))
      HandleWake(h);
    return;
  }
  SetDebug(DebugCodeOfType(h.type));
  if (h.type == kZtTypeHandshake)
    HandleHandshake(h, d, from);
  else
    HandleSessionDatagram(h, d, from);
  if (pendingAnnounce_ >= 0) {
    const uint16_t source = static_cast<uint16_t>(pendingAnnounce_);
    pendingAnnounce_ = -1;
    AnnounceToOthers(source);
  }
}

void ZtNetEngine::HandleWake(const ZtPacketHeader& h) {
  ZtChannel& ch = channels_[h.channelIndex];
  KX_LockGuard g(ch.lock);
  if (ch.releaseMark) {
    if (ch.requester.closedMark || ch.server.closedMark) Release(ch);
    return;
  }
  if (h.half == 0 || h.half == 1) {
    const bool requester = h.half == 1;
    SetDebug(requester ? kZtNetDebugWakeRequester : kZtNetDebugWakeServer);
    ZtChannelHalf& half = ch.Half(requester);
    if (ch.inUse && ch.state >= kZtStateEstablished && half.closedMark == kZtHalfOpen &&
        half.status == kZtHalfPosted) {
      SetDebug((requester ? kZtNetDebugWakeRequester : kZtNetDebugWakeServer) + 1 +
               (half.transferKind <= kZtTransferSendSingle ? half.transferKind : 0));
      StartJob(ch, requester);
    }
  } else if (h.half == kZtWakeHandshakeHalf) {
    if (ch.kind == kZtChannelPort && ch.state == kZtStateRequestPending && ch.handshakeSends == 0)
      SendRequest(ch);
  }
}

void ZtNetEngine::HandleSessionDatagram(const ZtPacketHeader& h, std::span<uint8_t> d,
                                        const Endpoint& from) {
  ZtChannel& ch = channels_[h.channelIndex];
  Endpoint offered;
  offered.port = 0;
  {
    KX_LockGuard g(ch.lock);
    const bool marker_fits =
        h.marker == kZtMarkerPort ? ch.kind != kZtChannelPort : ch.kind == kZtChannelPort;
    if (!marker_fits || !ch.inUse || ch.state < kZtStateEstablished || ch.releaseMark) return;
    if (!from.SameEndpoint(ch.peer)) return;
    // Every full header quotes our own session counter of this session.
    if (h.type != kZtTypeAck && h.sessionCounter != ch.sessionCounter) return NoteForgedClose(ch, h);
    if (ch.probe.active) NoteProbeAnswer(ch, h);
    ZtChannelHalf* half = nullptr;
    if (h.type >= kZtTypeMessage && h.type <= kZtTypeHeld) {
      // The peer's requester half (1) talks to our server half and back.
      if (h.half > 1) return;
      half = &ch.Half(h.half == 0);
      if (half->closedMark != kZtHalfOpen || !half->slots) return;
    }
    std::span<uint8_t> payload = d.subspan(std::min(d.size(), kZtHeaderBytes));
    switch (h.type) {
      case kZtTypeMessage:
        ZtScrambleWithWord(payload, ch.remoteSessionCounter);
        if (ZtPayloadChecksum(payload) == h.payloadCheck) OnMessage(ch, *half, h, d);
        break;
      case kZtTypeData:
        OnData(ch, *half, h, d);  // checks the payload itself
        break;
      case kZtTypeAck:
        OnAck(ch, *half, h);
        break;
      case kZtTypeHeld:
        OnHeld(ch, *half, h);
        break;
      case kZtTypeAnnounce:
        HandleAnnounce(ch, h, d, from, &offered);
        break;
      case kZtTypeClose:
      case kZtTypeLeave:
        HandleCloseOrLeave(ch, h);
        break;
      default:
        break;
    }
  }
  if (offered.port != 0) peers_.AddSeed(offered, -1);
}

// A close or leave that fits the session in all but its counter: a sender
// that names the peer's address and guesses the counter.
void ZtNetEngine::NoteForgedClose(ZtChannel& ch, const ZtPacketHeader& h) {
  if (h.type != kZtTypeClose && h.type != kZtTypeLeave) return;
  if (ch.forgedCloses.Count(env_.Seconds()))
    LibraryLog("Warning: %d closes or leaves with a wrong session counter for transfer channel %u with %s: its "
               "closes by datagram are refused for %lld s",
               ForgeryWatch::kAllowed, static_cast<unsigned>(ch.ownIndex), ch.peer.Text().c_str(),
               static_cast<long long>(ForgeryWatch::kRefuseSeconds));
}

void ZtNetEngine::HandleCloseOrLeave(ZtChannel& ch, const ZtPacketHeader& h) {
  // While closes are refused, a guessed counter may have just come right:
  // the session's own time-outs end it instead.
  if (ch.forgedCloses.ClosesRefused(env_.Seconds())) return;
  if (h.type == kZtTypeLeave) peers_.RemovePeer(ch.peer);
  if (ch.inUse) ch.releaseMark = 1;
  if (ch.state > kZtStateSuccSent && h.type == kZtTypeClose) {
    uint8_t close[kZtHeaderBytes];
    FillHeader(ch, close, kZtTypeClose, false, ch.server.expectedSequence, 0, 0);
    ZtSealDatagram(close, MarkerOf(ch));
    Send(ch.peer, close);
  }
  ch.state = kZtStateIdle;  // so that the release below sends no second close
  Release(ch);
}

void ZtNetEngine::Release(ZtChannel& ch) {
  if (ch.state > kZtStateSuccSent) {
    uint8_t close[kZtHeaderBytes];
    FillHeader(ch, close, kZtTypeClose, false, ch.server.expectedSequence, 0, 0);
    ZtSealDatagram(close, MarkerOf(ch));
    Send(ch.peer, close);
  }
  ch.state = kZtStateIdle;
  ch.releaseMark = 1;
  ch.probe.active = 0;
  ch.requester.copyBuffer.reset();
  ch.server.copyBuffer.reset();
  if (ch.blockClaim) {
    env_.ReleaseBlockClaim(ch.ownIndex, ch.claimedBlock);
    ch.blockClaim = 0;
  }
  if (ch.hashLock) {
    env_.ReleaseHashLock(ch.ownIndex);
    ch.hashLock = 0;
  }
  for (ZtChannelHalf* half : {&ch.requester, &ch.server}) {
    half->FreeOwnedBuffer();
    half->status = kZtHalfDone;
    half->transferred = 0;
    if (half->closedMark < kZtHalfClosedByRelease) half->closedMark = kZtHalfClosedByRelease;
  }
  PostWork(ch, false);
}

void ZtNetEngine::PeriodicPass() {
  for (uint16_t i = 0; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    if (ch.inUse) {
      KX_LockGuard g(ch.lock);
      if (ch.inUse) PeriodicChannel(ch);
    }
    // Outside the channel's lock: taking a request locks other channels.
    if (waiting_[i].set && !ch.probe.active) TakeWaitingRequest(i);
  }
}

void ZtNetEngine::PeriodicChannel(ZtChannel& ch) {
  if (ch.releaseMark) {
    if (ch.requester.closedMark < kZtHalfClosedByRelease ||
        ch.server.closedMark < kZtHalfClosedByRelease)
      Release(ch);
    return;
  }
  const uint8_t state = ch.state;
  if (state >= kZtStateRequestPending && state <= kZtStateSuccSent) {
    // A request that no wake-up has sent yet goes out on this pass.
    if (ch.kind == kZtChannelPort && state == kZtStateRequestPending && ch.handshakeSends == 0)
      SendRequest(ch);
    else
      RepeatHandshake(ch);
  } else if (state >= kZtStateEstablished) {
    if (ch.probe.active && CheckProbe(ch)) return;
    CheckHalf(ch, true);
    if (!ch.releaseMark) CheckHalf(ch, false);
  }
}

void ZtNetEngine::SendLeaves() {
  for (uint16_t i = 0; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    KX_LockGuard g(ch.lock);
    if (!ch.inUse || ch.state < kZtStateEstablished) continue;
    for (bool requester : {true, false}) {
      uint8_t leave[kZtHeaderBytes];
      FillHeader(ch, leave, kZtTypeLeave, requester, 0, 0, 0);
      ZtSealDatagram(leave, MarkerOf(ch));
      Send(ch.peer, leave);
    }
  }
}

}  // namespace ztp2p
