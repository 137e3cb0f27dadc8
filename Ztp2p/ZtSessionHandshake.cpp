// The session handshake (request, OK, confirmation and its answer, the
// refusals) and the peer announcements that follow an established session.
#include <cstring>
#include "base/byte_order.h"

#include "Ztp2p/ZtNetEngine.h"

namespace ztp2p {

namespace {

constexpr uint8_t kPeerSeedByte = 255;
constexpr int64_t kYoungSessionSeconds = 30;
constexpr uint32_t kHandshakeRepeatBaseMs = 1000;
constexpr uint32_t kHandshakeRepeatStepMs = 500;
constexpr uint16_t kMaxHandshakeSends = 12;
// A probed session whose peer sends nothing back for this long has ended;
// the probe goes out again at every interval meanwhile, as one may be lost.
constexpr uint32_t kProbeAnswerMs = 3000;
constexpr uint32_t kProbeRepeatMs = 500;
// The payload of a probe: never delivered, as its sequence number is one the
// peer has taken already.
constexpr uint8_t kProbePayload[] = {'Z', 'T', '?'};

uint8_t PeerSeedByteOf(uint32_t seed_word) {
  uint8_t b = seed_word >= kZtSeedWord ? kPeerSeedByte : 0;
  if (seed_word & 0xFF) b = static_cast<uint8_t>(seed_word & 0xFF);
  return b;
}

std::string_view AsText(std::span<const uint8_t> payload) {
  return std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size());
}

}  // namespace

void ZtNetEngine::SendHandshakeText(ZtChannel* store_in, const Endpoint& to, uint8_t marker,
                                    uint8_t half, uint16_t sequence, uint16_t channel_index,
                                    uint8_t flag, uint16_t session_counter,
                                    std::string_view text) {
  uint8_t d[kZtMaxDatagramBytes];
  const size_t size = std::min(text.size(), kZtMaxPayloadBytes);
  std::span<uint8_t> payload(d + kZtHeaderBytes, size);
  std::memcpy(payload.data(), text.data(), size);
  ZtPacketHeader h;
  h.type = kZtTypeHandshake;
  h.half = half;
  h.sequence = sequence;
  h.channelIndex = channel_index;
  h.payloadCheck = ZtPayloadChecksum(payload);
  h.flag = flag;
  h.sessionCounter = session_counter;
  h.Encode(d);
  ZtXorWithText(payload);
  std::span<uint8_t> datagram(d, kZtHeaderBytes + size);
  ZtSealDatagram(datagram, marker);
  if (store_in && store_in->requester.slots) {
    ZtPacketSlot& extra = store_in->requester.slots[store_in->windowSlots];
    std::memcpy(extra.datagram, d, datagram.size());
    extra.length = static_cast<uint16_t>(datagram.size());
  }
  Send(to, datagram);
}

void ZtNetEngine::SendRequest(ZtChannel& ch) {
  if (!ch.requester.slots) {
    ch.releaseMark = 1;
    return;
  }
  ch.sessionStart = env_.Seconds();
  uint16_t counter = static_cast<uint16_t>(ch.sessionCounter + 1);
  if (counter == 0) counter = 1;
  ch.sessionCounter = counter;
  const std::string text = ZtFormatSessionRequest(ZtMakeSessionRequest(
      settings_.identity, static_cast<uint64_t>(ch.sessionStart), ch.ownIndex, counter));
  if (text.size() > kZtMaxPayloadBytes) {
    ch.releaseMark = 1;
    return;
  }
  SendHandshakeText(&ch, ch.peer, kZtMarkerPort, 1, static_cast<uint16_t>(text.size()), 0,
                    kZtHandshakeRequest, 0, text);
  ch.lastHandshakeSend = env_.Tick();
  ch.handshakeSends = 1;
}

void ZtNetEngine::RepeatHandshake(ZtChannel& ch) {
  if (env_.Seconds() - ch.sessionStart > settings_.handshakeTimeout) {
    ch.releaseMark = 1;
    return;
  }
  const uint32_t now = env_.Tick();
  if (now - ch.lastHandshakeSend <
      kHandshakeRepeatStepMs * ch.handshakeSends + kHandshakeRepeatBaseMs)
    return;
  if (ch.requester.slots) {
    const ZtPacketSlot& stored = ch.requester.slots[ch.windowSlots];
    if (stored.length >= kZtHeaderBytes)
      Send(ch.peer, std::span<const uint8_t>(stored.datagram, stored.length));
  }
  ch.lastHandshakeSend = now;
  ++ch.handshakeSends;
  if (ch.handshakeSends > kMaxHandshakeSends) {
    ch.releaseMark = 1;
    peers_.ConnectFailed(ch.peer);
  }
}

void ZtNetEngine::HandleHandshake(const ZtPacketHeader& h, std::span<uint8_t> d,
                                  const Endpoint& from) {
  std::span<uint8_t> payload = d.subspan(kZtHeaderBytes);
  ZtXorWithText(payload);
  if (ZtPayloadChecksum(payload) != h.payloadCheck) return;
  if (from.family != settings_.family || !ZtAddressAdmitted(from, settings_.localNetMode)) return;
  const std::string_view text = AsText(payload);
  if (h.flag == kZtHandshakeRequest) {
    OnRequest(h, text, from);
    return;
  }
  ZtChannel& ch = channels_[h.channelIndex];
  KX_LockGuard g(ch.lock);
  switch (h.flag) {
    case kZtHandshakeOk:
      OnOk(ch, h, text, from);
      break;
    case kZtHandshakeSucc:
      OnSucc(ch, h, from);
      break;
    case kZtHandshakeRefusal:
      OnRefusal(ch, h, from);
      break;
    default:
      break;
  }
}

void ZtNetEngine::SendRefusal(const ZtPacketHeader& h, const ZtSessionRequest& r,
                              std::string_view text, const Endpoint& to) {
  SendHandshakeText(nullptr, to, kZtMarkerAccept, 0, h.sequence,
                    static_cast<uint16_t>(r.channelIndex), kZtHandshakeRefusal,
                    static_cast<uint16_t>(r.sessionCounter), text);
}

void ZtNetEngine::OnRequest(const ZtPacketHeader& h, std::string_view text,
                            const Endpoint& from) {
  ZtSessionRequest r;
  if (!ZtParseSessionRequest(text, &r)) return;
  if (IsOwnNode(r.nodeId)) {
    SendRefusal(h, r, kZtRefuseSelf, from);
    return;
  }
  const ZtIdentity& id = settings_.identity;
  uint64_t proof[4];
  ZtRequestProof(id, proof);
  const bool same_file = r.version == kZtProtocolVersion && r.fileSize >= 1 &&
                         r.fileSize == id.fileSize && r.quickHash0 == id.quickHash[0] &&
                         r.quickHash1 == id.quickHash[1] &&
                         std::memcmp(r.proof, proof, sizeof(proof)) == 0 &&
                         r.nameProof == ZtNameProof(id, r.attribute2, r.attribute1) &&
                         r.fileName == id.fileName;
  if (!same_file) return;
  AdmitRequest(h, r, from);
}

void ZtNetEngine::AdmitRequest(const ZtPacketHeader& h, const ZtSessionRequest& r,
                               const Endpoint& from) {
  if (ExistingSessionAbsorbs(h, r, from)) return;
  std::string_view refusal;
  if (!AcceptOnFreeChannel(h, r, from, &refusal) && !refusal.empty())
    SendRefusal(h, r, refusal, from);
}

bool ZtNetEngine::ExistingSessionAbsorbs(const ZtPacketHeader& h, const ZtSessionRequest& r,
                                         const Endpoint& from) {
  const int64_t now = env_.Seconds();
  for (uint16_t i = settings_.portCount; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    KX_LockGuard g(ch.lock);
    if (!ch.inUse || ch.releaseMark || ch.state == kZtStateIdle || !ch.peer.SameEndpoint(from))
      continue;
    if (ch.state == kZtStateRequestPending) return true;
    const bool same_attempt = ch.remoteSessionCounter == static_cast<uint16_t>(r.sessionCounter);
    if (same_attempt &&
        (ch.state < kZtStateEstablished || now - ch.sessionStart < kYoungSessionSeconds))
      return true;  // a repetition: the stored OK goes out again on the periodic pass
    if (ch.state < kZtStateEstablished) {
      // A handshake of this peer's that it has given up: let it go, so the
      // next repetition finds a free channel.
      ch.releaseMark = 1;
      return true;
    }
    // The session looks stale, but the request carries nothing a replay
    // lacks: the session ends only if its peer no longer answers, and the
    // latest such request is taken then.
    WaitingRequest& w = waiting_[i];
    w.set = true;
    w.header = h;
    w.request = r;
    w.from = from;
    if (!ch.probe.active) {
      ch.probe.active = 1;
      ch.probe.startTick = env_.Tick();
      SendProbe(ch);
    }
    return true;
  }
  return false;
}

// A data datagram of each open half with the sequence number just before
// the half's oldest unacknowledged one: the peer has delivered that number,
// so it only acknowledges it again, whatever job its half runs.
void ZtNetEngine::SendProbe(ZtChannel& ch) {
  ch.probe.lastSendTick = env_.Tick();
  for (const bool requester : {true, false}) {
    ZtChannelHalf& half = ch.Half(requester);
    if (half.closedMark != kZtHalfOpen) continue;
    const uint16_t seq = static_cast<uint16_t>(half.ackSequence - 1);
    ch.probe.sequence[requester ? 0 : 1] = seq;
    uint8_t d[kZtHeaderBytes + sizeof(kProbePayload)];
    std::memcpy(d + kZtHeaderBytes, kProbePayload, sizeof(kProbePayload));
    FillHeader(ch, d, kZtTypeData, requester, seq, ZtPayloadChecksum(kProbePayload), 0);
    ZtSealDatagram(d, MarkerOf(ch));
    Send(ch.peer, d);
  }
}

// Called for every datagram that fits the probed session (kind, sender and,
// but for an ack, our session counter): a datagram quoting the counter, or
// the acknowledgement of a probe, is the peer's answer.
void ZtNetEngine::NoteProbeAnswer(ZtChannel& ch, const ZtPacketHeader& h) {
  if (h.type == kZtTypeAck) {
    // The peer's server half (0) acknowledges what our requester half sent.
    if (h.half > 1 || h.sequence != ch.probe.sequence[h.half == 0 ? 0 : 1]) return;
  }
  ch.probe.active = 0;
  ++ch.probe.answered;
  waiting_[ch.ownIndex].set = false;
}

bool ZtNetEngine::CheckProbe(ZtChannel& ch) {
  const uint32_t now = env_.Tick();
  if (now - ch.probe.startTick >= kProbeAnswerMs) {
    ch.releaseMark = 1;
    Release(ch);
    return true;
  }
  if (now - ch.probe.lastSendTick >= kProbeRepeatMs) SendProbe(ch);
  return false;
}

void ZtNetEngine::TakeWaitingRequest(uint16_t index) {
  WaitingRequest w = std::move(waiting_[index]);
  waiting_[index].set = false;
  AdmitRequest(w.header, w.request, w.from);
}

bool ZtNetEngine::AcceptOnFreeChannel(const ZtPacketHeader& h, const ZtSessionRequest& r,
                                      const Endpoint& from, std::string_view* refusal) {
  // A channel that carried a session and was reset by the task thread is
  // free again: a long-running core must not run out of channels.
  for (uint16_t i = settings_.portCount; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    if (ch.releaseMark || ch.inUse || ch.state != kZtStateIdle) continue;
    KX_LockGuard g(ch.lock);
    if (ch.releaseMark || ch.inUse || ch.state != kZtStateIdle) continue;
    if (!ch.OpenSession(settings_.windowSlots, env_.Tick(), env_.Seconds())) {
      *refusal = kZtRefuseMemory;
      return false;
    }
    if (settings_.udpTransferMode)
      ch.requester.packetWindow = ch.server.packetWindow = settings_.parallelNumber;
    ch.peer = from;
    ch.remoteIndex = static_cast<uint16_t>(r.channelIndex);
    ch.remoteSessionCounter = static_cast<uint16_t>(r.sessionCounter);
    ch.peerNodeId[0] = r.nodeId[0];
    ch.peerNodeId[1] = r.nodeId[1];
    ch.peerSeedByte = PeerSeedByteOf(r.seedWord);
    for (ZtChannelHalf* half : {&ch.requester, &ch.server}) {
      half->ackSequence = ch.ownIndex;
      half->expectedSequence = ch.remoteIndex;
    }
    ch.sessionStart = env_.Seconds();
    ch.state = kZtStateOkSent;
    ch.inUse = 1;
    const std::string ok =
        ZtFormatSessionOk(ZtMakeSessionOk(settings_.identity, ch.ownIndex, ch.sessionCounter));
    SendHandshakeText(&ch, from, kZtMarkerAccept, 0, h.sequence, ch.remoteIndex, kZtHandshakeOk,
                      ch.remoteSessionCounter, ok);
    ch.lastHandshakeSend = env_.Tick();
    ch.handshakeSends = 1;
    return true;
  }
  *refusal = kZtRefuseFull;
  return false;
}

void ZtNetEngine::OnOk(ZtChannel& ch, const ZtPacketHeader& h, std::string_view text,
                       const Endpoint& from) {
  if (!ch.inUse || ch.releaseMark || ch.kind != kZtChannelPort ||
      ch.state != kZtStateRequestPending || ch.sessionCounter != h.sessionCounter ||
      !ch.peer.SameEndpoint(from))
    return;
  ZtSessionOk ok;
  if (!ZtParseSessionOk(text, &ok) || ok.version != kZtProtocolVersion) return;
  const ZtIdentity& id = settings_.identity;
  uint64_t proof[4];
  ZtOkProof(id, proof);
  if (ok.quickHash2 != id.quickHash[2] || ok.totalHash0 != id.totalHash[0] ||
      ok.totalHash1 != id.totalHash[1] || std::memcmp(ok.proof, proof, sizeof(proof)) != 0)
    return;
  ch.remoteIndex = static_cast<uint16_t>(ok.channelIndex);
  ch.remoteSessionCounter = static_cast<uint16_t>(ok.sessionCounter);
  for (ZtChannelHalf* half : {&ch.requester, &ch.server}) {
    half->expectedSequence = ch.remoteIndex;
    half->ackSequence = ch.ownIndex;
  }
  ch.state = kZtStateSuccSent;
  ch.peerSeedByte = PeerSeedByteOf(ok.seedWord);
  ch.peerNodeId[0] = ok.nodeId[0];
  ch.peerNodeId[1] = ok.nodeId[1];
  const std::string succ = ZtFormatSucc(shared_.receiveLimit, shared_.sendLimit, false);
  SendHandshakeText(&ch, ch.peer, kZtMarkerPort, h.half, h.sequence, ch.remoteIndex,
                    kZtHandshakeSucc, ch.remoteSessionCounter, succ);
  ch.handshakeSends = 1;
  ch.sessionStart = env_.Seconds();
  ch.lastHandshakeSend = env_.Tick();
}

bool ZtNetEngine::OnSucc(ZtChannel& ch, const ZtPacketHeader& h, const Endpoint& from) {
  if (!ch.inUse || ch.releaseMark || ch.sessionCounter != h.sessionCounter ||
      !ch.peer.SameEndpoint(from))
    return false;
  if (h.marker == kZtMarkerPort) {
    // The requester's confirmation reaches the accepting channel.
    if (ch.kind == kZtChannelPort || ch.state < kZtStateOkSent) return false;
    bool established_now = false;
    if (ch.state < kZtStateEstablished) {
      BecomeEstablished(ch);
      peers_.AddSeed(ch.peer, static_cast<int16_t>(ch.ownIndex));
      if (ch.peerSeedByte == kPeerSeedByte) peers_.SetActiveSeed(ch.peer, true);
      shared_.pasvConnections.fetch_add(1, std::memory_order_relaxed);
      established_now = true;
    }
    const std::string succ = ZtFormatSucc(shared_.receiveLimit, shared_.sendLimit, true);
    SendHandshakeText(nullptr, ch.peer, kZtMarkerAccept, h.half, h.sequence, ch.remoteIndex,
                      kZtHandshakeSucc, ch.remoteSessionCounter, succ);
    return established_now;
  }
  if (ch.kind != kZtChannelPort || ch.state != kZtStateSuccSent) return false;
  BecomeEstablished(ch);
  if (ch.peerSeedByte == kPeerSeedByte) peers_.SetActiveSeed(ch.peer, true);
  shared_.portConnections.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void ZtNetEngine::OnRefusal(ZtChannel& ch, const ZtPacketHeader& h, const Endpoint& from) {
  if (!ch.inUse || ch.sessionCounter != h.sessionCounter || ch.state >= kZtStateEstablished)
    return;
  if (ch.state != kZtStateIdle && !ch.peer.SameEndpoint(from)) return;
  const bool marker_fits = h.marker == kZtMarkerAccept ? ch.kind == kZtChannelPort
                                                       : ch.kind != kZtChannelPort;
  if (!marker_fits) return;
  ch.releaseMark = 1;
  ch.state = kZtStateIdle;
  ch.requester.closedMark = kZtHalfClosing;
  ch.server.closedMark = kZtHalfClosing;
}

void ZtNetEngine::BecomeEstablished(ZtChannel& ch) {
  ch.state = kZtStateEstablished;
  bool outside = false;
  if (ch.peer.family == 6) {
    outside = std::memcmp(ch.peer.Ipv6(), settings_.outsideAddress, 16) == 0;
  } else {
    const uint32_t o = static_cast<uint32_t>(settings_.outsideAddress[0]) |
                       (static_cast<uint32_t>(settings_.outsideAddress[1]) << 8) |
                       (static_cast<uint32_t>(settings_.outsideAddress[2]) << 16) |
                       (static_cast<uint32_t>(settings_.outsideAddress[3]) << 24);
    outside = o != 0 && o == ch.peer.Ipv4();
  }
  ch.exclusion = (outside || env_.IsLocalAddress(ch.peer)) ? 1 : 0;
  ch.established = 1;
  PostWork(ch, false);
  PostWork(ch, true);
  pendingAnnounce_ = ch.ownIndex;
}

void ZtNetEngine::AnnounceToOthers(uint16_t source) {
  ZtAnnouncement a;
  {
    ZtChannel& src = channels_[source];
    KX_LockGuard g(src.lock);
    if (!src.inUse || src.state < kZtStateEstablished) return;
    a.family = src.peer.family;
    if (src.peer.family == 6) {
      a.address[0] = LoadLe64(src.peer.Ipv6());
      a.address[1] = LoadLe64(src.peer.Ipv6() + 8);
    } else {
      a.address[0] = src.peer.Ipv4();
    }
    a.port = src.peer.port;
    a.nodeId[0] = src.peerNodeId[0];
    a.nodeId[1] = src.peerNodeId[1];
  }
  const std::string text = ZtFormatAnnouncement(a);
  for (uint16_t i = 0; i < count_; ++i) {
    if (i == source) continue;
    ZtChannel& ch = channels_[i];
    if (!ch.inUse) continue;
    KX_LockGuard g(ch.lock);
    if (!ch.inUse || !ch.established || ch.state < kZtStateEstablished || ch.releaseMark) continue;
    uint8_t d[kZtMaxDatagramBytes];
    std::span<uint8_t> payload(d + kZtHeaderBytes, text.size());
    std::memcpy(payload.data(), text.data(), text.size());
    FillHeader(ch, d, kZtTypeAnnounce, true, 0, ZtPayloadChecksum(payload), kZtAnnounceFlag);
    ZtScrambleWithWord(payload, ch.sessionCounter);
    std::span<uint8_t> datagram(d, kZtHeaderBytes + text.size());
    ZtSealDatagram(datagram, MarkerOf(ch));
    Send(ch.peer, datagram);
  }
}

void ZtNetEngine::HandleAnnounce(ZtChannel& ch, const ZtPacketHeader& h, std::span<uint8_t> d,
                                 const Endpoint& from, Endpoint* offered) {
  if (!ch.IsReady() || h.sessionCounter != ch.sessionCounter || !from.SameEndpoint(ch.peer))
    return;
  std::span<uint8_t> payload = d.subspan(kZtHeaderBytes);
  ZtScrambleWithWord(payload, ch.remoteSessionCounter);
  if (ZtPayloadChecksum(payload) != h.payloadCheck) return;
  ZtAnnouncement a;
  if (!ZtParseAnnouncement(AsText(payload), &a)) return;
  if (IsOwnNode(a.nodeId) || a.family != settings_.family || a.port > 0xFFFF) return;
  if (a.family == 6) {
    uint8_t bytes[16];
    StoreLe64(bytes, a.address[0]);
    StoreLe64(bytes + 8, a.address[1]);
    *offered = Endpoint::V6(bytes, static_cast<uint16_t>(a.port));
  } else {
    if (a.address[0] > 0xFFFFFFFFull) return;
    *offered = Endpoint::V4(static_cast<uint32_t>(a.address[0]), static_cast<uint16_t>(a.port));
  }
}

}  // namespace ztp2p
