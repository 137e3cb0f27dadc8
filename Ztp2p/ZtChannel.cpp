#include "Ztp2p/ZtChannel.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ztp2p {

namespace {

constexpr uint16_t kMaxAdjustedWindow = 12;
constexpr uint16_t kMinAdjustedWindow = 5;
constexpr uint32_t kMaxResendTimeoutMs = 2000;
constexpr uint32_t kMinResendTimeoutMs = 60;
constexpr uint32_t kTimeoutDeadBandMs = 30;
constexpr uint32_t kHeldExtraDelayMs = 1500;
constexpr uint32_t kMinResendDelayMs = 100;
constexpr uint32_t kMaxResendDelayMs = 2800;

// Sequence distance b - a modulo 65536.
uint16_t SeqDistance(uint16_t a, uint16_t b) { return static_cast<uint16_t>(b - a); }

}  // namespace

bool ZtChannelHalf::AllocateBuffer(uint32_t bytes) {
  FreeOwnedBuffer();
  ownedBuffer.reset(new (std::nothrow) uint8_t[bytes]);
  if (!ownedBuffer) return false;
  buffer = ownedBuffer.get();
  capacity = bytes;
  return true;
}

void ZtChannelHalf::UseExternalBuffer(uint8_t* memory) {
  FreeOwnedBuffer();
  buffer = memory;
}

void ZtChannelHalf::FreeOwnedBuffer() {
  if (ownedBuffer && buffer == ownedBuffer.get()) buffer = nullptr;
  ownedBuffer.reset();
  capacity = 0;
}

void ZtChannelHalf::Clear() {
  closedMark = kZtHalfOpen;
  roundCount = 0;
  phase = 0;
  packetWindow = 0;
  ackSequence = expectedSequence = sendSequence = 0;
  resendTimeout = 0;
  length = capacity = transferred = 0;
  compressionMode = packedLength = 0;
  sendRate = rateStart = 0;
  endNearHinted = false;
  packedCheck = 0;
  payloadBytes = 0;
  lastProgress = 0;
  copyBuffer.reset();
  transferKind = kZtTransferNone;
  status = kZtHalfDone;
  step = 1;
  bitmap = ZtHalfBitmapState{};
  slots.reset();
  buffer = nullptr;
  ownedBuffer.reset();
}

void ZtChannel::Init(uint16_t index, uint16_t port_count, uint16_t pasv_count, uint8_t family,
                     uint32_t tick) {
  if (index < port_count)
    kind = kZtChannelPort;
  else if (index < port_count + pasv_count)
    kind = kZtChannelPasv;
  else
    kind = kZtChannelExt;
  established = 0;
  inUse = 0;
  state = kZtStateIdle;
  releaseMark = 0;
  peerSeedByte = blockClaim = hashLock = exclusion = 0;
  ownIndex = index;
  remoteIndex = 0;
  const uint16_t counter = static_cast<uint16_t>(index ^ (tick & 0xFFFF));
  sessionCounter = counter == 0 ? 1 : counter;
  remoteSessionCounter = handshakeSends = windowSlots = 0;
  claimedBlock = blocksReceived = peerFinishedCount = lastHandshakeSend = 0;
  sessionStart = lastBlockTime = 0;
  peerNodeId[0] = peerNodeId[1] = 0;
  peer = Endpoint{};
  peer.family = family;
  forgedCloses.Reset();
  probe = ZtLivenessProbe{};
  requester.Clear();
  server.Clear();
}

void ZtChannel::FreeBuffers() {
  for (ZtChannelHalf* h : {&requester, &server}) {
    h->slots.reset();
    h->copyBuffer.reset();
    h->FreeOwnedBuffer();
    h->buffer = nullptr;
  }
}

bool ZtChannel::OpenSession(uint16_t window_slots, uint32_t now_tick, int64_t now_seconds) {
  sessionCounter = static_cast<uint16_t>(sessionCounter + 1);
  inUse = 0;
  peerNodeId[0] = peerNodeId[1] = 0;
  FreeBuffers();
  handshakeSends = 0;
  lastHandshakeSend = now_tick;
  sessionStart = 0;
  remoteIndex = 0;
  remoteSessionCounter = 0;
  claimedBlock = blocksReceived = peerFinishedCount = 0;
  lastBlockTime = 0;
  state = kZtStateIdle;
  established = 0;
  releaseMark = 0;
  peerSeedByte = blockClaim = hashLock = exclusion = 0;
  forgedCloses.Reset();  // a new session is judged on its own
  probe = ZtLivenessProbe{};
  windowSlots = window_slots;
  bool ok = true;
  for (ZtChannelHalf* h : {&requester, &server}) {
    h->Clear();
    h->packetWindow = kZtInitialPacketWindow;
    h->resendTimeout = kZtInitialResendTimeoutMs;
    h->lastProgress = now_seconds;
    const size_t count = static_cast<size_t>(window_slots) + 1;
    h->slots.reset(new (std::nothrow) ZtPacketSlot[count]);
    if (!h->slots) {
      ok = false;
      continue;
    }
    std::memset(h->slots.get(), 0, count * sizeof(ZtPacketSlot));
  }
  return ok;
}

void ZtChannel::Reset() {
  inUse = 0;
  peerNodeId[0] = peerNodeId[1] = 0;
  FreeBuffers();
  established = 0;
  blockClaim = hashLock = exclusion = 0;
  releaseMark = 0;
  state = kZtStateIdle;
  lastBlockTime = 0;
}

bool ZtChannel::IsReady() const {
  const uint16_t before = sessionCounter;
  const bool ready = inUse && !releaseMark && state >= kZtStateEstablished &&
                     !(requester.closedMark && server.closedMark);
  return ready && sessionCounter == before;
}

bool ZtSeqInWindow(uint16_t a, uint16_t b, uint16_t n) {
  const uint16_t d = SeqDistance(a, b);
  return d != 0 && d <= n;
}

bool ZtSeqCompare(uint16_t seq, uint16_t expected, uint16_t n, bool single, bool* old) {
  if (old) *old = ZtSeqInWindow(seq, expected, n);
  if (single) return seq == expected;
  return SeqDistance(expected, seq) < n;
}

uint16_t ZtFindFreeSlot(const ZtPacketSlot* slots, uint16_t n, uint16_t from) {
  for (uint16_t i = from; i < n; ++i)
    if (slots[i].state != kZtSlotSent) return i;
  return kZtNoSlot;
}

namespace {
uint16_t FindSlot(const ZtPacketSlot* slots, uint16_t n, uint8_t state, uint16_t seq) {
  for (uint16_t i = 0; i < n; ++i)
    if (slots[i].state == state && slots[i].Sequence() == seq) return i;
  return kZtNoSlot;
}
}  // namespace

uint16_t ZtFindSentSlot(const ZtPacketSlot* slots, uint16_t n, uint16_t seq) {
  return FindSlot(slots, n, kZtSlotSent, seq);
}

uint16_t ZtFindHeldSlot(const ZtPacketSlot* slots, uint16_t n, uint16_t seq) {
  return FindSlot(slots, n, kZtSlotHeld, seq);
}

uint16_t ZtFindSentSlotByCheck(const ZtPacketSlot* slots, uint16_t n, uint16_t seq, uint8_t check) {
  for (uint16_t i = 0; i < n; ++i)
    if (slots[i].state == kZtSlotSent && slots[i].Sequence() == seq &&
        slots[i].PayloadCheck() == check)
      return i;
  return kZtNoSlot;
}

uint16_t ZtCountSentSlots(const ZtPacketSlot* slots, uint16_t n) {
  uint16_t c = 0;
  for (uint16_t i = 0; i < n; ++i)
    if (slots[i].state == kZtSlotSent) ++c;
  return c;
}

uint16_t ZtAdjustWindow(uint32_t resend_timeout, uint16_t window, uint32_t low, uint32_t high) {
  if (resend_timeout <= low) return window < kMaxAdjustedWindow ? window + 1 : window;
  if (resend_timeout >= high && window > kMinAdjustedWindow) return window - 1;
  return window;
}

uint32_t ZtAdjustResendTimeout(uint32_t r, uint32_t t, uint32_t send_count) {
  if (send_count <= 1) {
    if (r <= t) {
      if (t - r < kTimeoutDeadBandMs) return t;
      const uint32_t d = (t - r) / 3;
      return t <= d ? kMinResendTimeoutMs : std::max(t - d, kMinResendTimeoutMs);
    }
    if (r - t < kTimeoutDeadBandMs) return t;
    return std::min(t + std::min((r - t) / 4, t / 2 + 80), kMaxResendTimeoutMs);
  }
  const uint32_t extra = send_count == 2 ? 18 : send_count == 3 ? 98 : 178;
  return std::min(t + t / 3 + extra, kMaxResendTimeoutMs);
}

bool ZtIsResendDue(uint32_t elapsed, uint32_t t, uint32_t c, bool held) {
  uint64_t d = c < 3 ? 2ull * t : 4ull * t;
  if (held) d += kHeldExtraDelayMs;
  d += 70;
  if (c > 3) d += 800;
  if (c > 2) d += 220ull * (c - 1);
  d = std::clamp<uint64_t>(d, kMinResendDelayMs, kMaxResendDelayMs);
  return elapsed > d;
}

}  // namespace ztp2p
