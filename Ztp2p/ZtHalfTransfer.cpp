// Half transfers: one job at a time per half (send or receive a single
// message, send or receive a multi-packet message), carried over the half's
// window of packet slots with acknowledgements, held reports, resends and
// time-outs. Every function runs under the channel's lock.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "Ztp2p/ZtNetEngine.h"
#include "Ztp2p/ZtWaitSpin.h"

namespace ztp2p {

namespace {

constexpr int32_t kMinEffectiveSendLimit = 65536;
constexpr int64_t kMultiReceiveGraceSeconds = 12;
constexpr int64_t kSingleReceiveGraceSeconds = 8;
constexpr uint8_t kMaxSendCount = 255;

bool IsRequesterHalf(const ZtChannel& ch, const ZtChannelHalf& half) {
  return &half == &ch.requester;
}

void AddToCaller(std::atomic<int64_t*>& counter, uint32_t bytes) {
  if (int64_t* p = counter.load(std::memory_order_relaxed))
    std::atomic_ref<int64_t>(*p).fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

void ZtNetEngine::CountSent(ZtChannel& ch, ZtChannelHalf& half, uint32_t bytes) {
  half.payloadBytes += bytes;
  shared_.sentBytes.fetch_add(bytes, std::memory_order_relaxed);
  if (!(shared_.sameAddressExclusion && ch.exclusion)) AddToCaller(shared_.callerSent, bytes);
}

void ZtNetEngine::CountReceived(ZtChannel& ch, ZtChannelHalf& half, uint32_t bytes) {
  half.payloadBytes += bytes;
  shared_.receivedBytes.fetch_add(bytes, std::memory_order_relaxed);
  if (!(shared_.sameAddressExclusion && ch.exclusion)) AddToCaller(shared_.callerReceived, bytes);
}

void ZtNetEngine::SendAck(ZtChannel& ch, bool requester, uint16_t seq) {
  uint8_t ack[kZtHeaderBytes];
  FillHeader(ch, ack, kZtTypeAck, requester, seq, 0, 0);
  ZtSealDatagram(std::span<uint8_t>(ack, kZtAckBytes), MarkerOf(ch));
  Send(ch.peer, std::span<const uint8_t>(ack, kZtAckBytes));
}

void ZtNetEngine::SendHeld(ZtChannel& ch, bool requester, uint16_t seq, uint8_t check) {
  uint8_t held[kZtHeaderBytes];
  FillHeader(ch, held, kZtTypeHeld, requester, seq, check, 0);
  ZtSealDatagram(held, MarkerOf(ch));
  Send(ch.peer, held);
}

// A thread that sleeps while a block's bytes move would otherwise pay a whole
// wake-up after the job ends, on the way to the next block; told a little
// before, it wakes in time and looks for the end without sleeping again.
void ZtNetEngine::HintEndNear(const ZtChannel& ch, ZtChannelHalf& half) {
  if (half.endNearHinted || half.length - half.transferred > kZtEndNearBytes) return;
  half.endNearHinted = true;
  if (!ZtWaitSpin::WakeUpsSlow(shared_.wakeNs)) return;
  env_.PostTask(kZtMsgEndNear, ch.ownIndex, IsRequesterHalf(ch, half) ? 1 : 0);
}

void ZtNetEngine::FinishJob(ZtChannel& ch, ZtChannelHalf& half) {
  half.status = kZtHalfDone;
  PostWork(ch, IsRequesterHalf(ch, half));
}

void ZtNetEngine::PrepareReceiveSlots(ZtChannelHalf& half, uint16_t n) {
  for (uint16_t i = 0; i < n; ++i) {
    ZtPacketSlot& s = half.slots[i];
    if (s.state != kZtSlotHeld) s.Free();
    s.heldFlag = 0;
  }
}

void ZtNetEngine::StartJob(ZtChannel& ch, bool requester) {
  ZtChannelHalf& half = ch.Half(requester);
  const uint16_t n = ch.windowSlots;
  if (!half.slots) return;
  half.status = kZtHalfRunning;
  half.lastProgress = env_.Seconds();
  half.endNearHinted = false;
  const uint32_t kind = half.transferKind;
  const bool moves_bytes = kind >= kZtTransferReceiveMulti && kind <= kZtTransferSendSingle;
  if (moves_bytes && half.length > 0 && !half.buffer) {
    // A job without a buffer cannot move anything: it fails at once.
    half.transferred = 0;
    FinishJob(ch, half);
    return;
  }
  ZtPacketSlot& extra = half.slots[n];
  switch (kind) {
    case kZtTransferReceiveSingle:
      PrepareReceiveSlots(half, n);
      half.transferred = 0;
      if (extra.state == kZtSlotHeld && extra.Sequence() == half.expectedSequence &&
          extra.length > kZtHeaderBytes)
        DeliverSingle(ch, half, extra.datagram, extra.length);
      extra.Free();
      break;
    case kZtTransferReceiveMulti:
      PrepareReceiveSlots(half, n);
      extra.Free();
      half.transferred = 0;
      DeliverHeld(ch, half);
      if (half.transferred >= half.length) FinishJob(ch, half);
      else HintEndNear(ch, half);
      break;
    case kZtTransferSendSingle: {
      for (uint16_t i = 0; i <= n; ++i) half.slots[i].Free();
      half.transferred = 0;
      const uint32_t size = std::min<uint32_t>(half.length, kZtMaxPayloadBytes);
      if (size == 0) {
        FinishJob(ch, half);
        break;
      }
      std::span<const uint8_t> plain(half.buffer, size);
      FillHeader(ch, extra.datagram, kZtTypeMessage, requester, half.ackSequence,
                 ZtPayloadChecksum(plain), 0);
      std::memcpy(extra.datagram + kZtHeaderBytes, half.buffer, size);
      ZtScrambleWithWord(std::span<uint8_t>(extra.datagram + kZtHeaderBytes, size),
                         ch.sessionCounter);
      extra.length = static_cast<uint16_t>(kZtHeaderBytes + size);
      ZtSealDatagram(std::span<uint8_t>(extra.datagram, extra.length), MarkerOf(ch));
      extra.state = kZtSlotSent;
      extra.sendCount = 1;
      extra.heldFlag = 0;
      extra.sendTick = env_.Tick();
      half.transferred = size;
      Send(ch.peer, std::span<const uint8_t>(extra.datagram, extra.length));
      break;
    }
    case kZtTransferSendMulti: {
      for (uint16_t i = 0; i <= n; ++i) half.slots[i].Free();
      half.transferred = 0;
      half.sendSequence = half.ackSequence;
      half.rateStart = env_.Tick();
      half.sendRate = 0;
      if (half.length == 0) {
        FinishJob(ch, half);
        break;
      }
      for (uint16_t i = 0; i < half.packetWindow && i < n && half.transferred < half.length; ++i)
        BuildDataIntoSlot(ch, half, half.slots[i]);
      break;
    }
    default:
      break;
  }
}

bool ZtNetEngine::DeliverSingle(ZtChannel& ch, ZtChannelHalf& half, const uint8_t* datagram,
                                size_t length) {
  const uint32_t size = static_cast<uint32_t>(length - kZtHeaderBytes);
  if (!half.buffer || size > half.length) return false;
  std::memcpy(half.buffer, datagram + kZtHeaderBytes, size);
  half.transferred = size;
  // The reply is read as text: a zero byte follows it when the offered
  // length leaves room for one.
  if (size < half.length) half.buffer[size] = 0;
  half.status = kZtHalfDone;
  const uint16_t seq = static_cast<uint16_t>(datagram[4] | (datagram[5] << 8));
  SendAck(ch, IsRequesterHalf(ch, half), seq);
  ++half.expectedSequence;
  half.slots[ch.windowSlots].Free();
  PostWork(ch, IsRequesterHalf(ch, half));
  return true;
}

void ZtNetEngine::DeliverHeld(ZtChannel& ch, ZtChannelHalf& half) {
  const uint16_t n = ch.windowSlots;
  for (;;) {
    const uint16_t i = ZtFindHeldSlot(half.slots.get(), n, half.expectedSequence);
    if (i > kZtNoSlotLimit) return;
    ZtPacketSlot& s = half.slots[i];
    const uint32_t size = s.length - kZtHeaderBytes;
    if (size == 0 || size > half.length - half.transferred) {
      s.Free();
      return;
    }
    std::memcpy(half.buffer + half.transferred, s.datagram + kZtHeaderBytes, size);
    half.transferred += size;
    SendAck(ch, IsRequesterHalf(ch, half), half.expectedSequence);
    CountReceived(ch, half, size);
    ++half.expectedSequence;
    half.lastProgress = env_.Seconds();
    s.Free();
  }
}

void ZtNetEngine::HoldDatagram(ZtChannelHalf& half, uint16_t n, std::span<const uint8_t> d) {
  const uint16_t seq = static_cast<uint16_t>(d[4] | (d[5] << 8));
  if (ZtFindHeldSlot(half.slots.get(), n, seq) <= kZtNoSlotLimit) return;  // a duplicate
  for (uint16_t i = 0; i < n; ++i) {
    ZtPacketSlot& s = half.slots[i];
    if (s.state != kZtSlotFree) continue;
    std::memcpy(s.datagram, d.data(), d.size());
    s.length = static_cast<uint16_t>(d.size());
    s.state = kZtSlotHeld;
    s.heldFlag = 0;
    return;
  }
}

void ZtNetEngine::OnMessage(ZtChannel& ch, ZtChannelHalf& half, const ZtPacketHeader& h,
                            std::span<const uint8_t> d) {
  const uint16_t n = ch.windowSlots;
  const bool requester = IsRequesterHalf(ch, half);
  bool old = false;
  if (!ZtSeqCompare(h.sequence, half.expectedSequence, n, true, &old)) {
    if (old) SendAck(ch, requester, h.sequence);
    return;
  }
  const uint32_t kind = half.transferKind;
  const int32_t status = half.status;
  ZtPacketSlot& extra = half.slots[n];
  auto store = [&] {
    std::memcpy(extra.datagram, d.data(), d.size());
    extra.length = static_cast<uint16_t>(d.size());
    extra.state = kZtSlotHeld;
    extra.sendCount = 0;
    extra.heldFlag = 0;
  };
  if (kind == kZtTransferReceiveSingle && status == kZtHalfRunning) {
    DeliverSingle(ch, half, d.data(), d.size());
  } else if (kind == kZtTransferReceiveSingle && status == kZtHalfPosted) {
    store();
  } else if (((kind == kZtTransferReceiveMulti || kind == kZtTransferSendSingle) &&
              status == kZtHalfDone) ||
             kind == kZtTransferNone0 || kind == kZtTransferNone || kind == kZtTransferSendMulti) {
    store();
    SendHeld(ch, requester, h.sequence, h.payloadCheck);
  }
}

// A datagram whose payload fails its check is dropped, unanswered. The one a
// running job expects next is checked while it is copied into the job's
// buffer, in one pass; a failed one leaves bytes only past what the job
// counts as taken, where the one sent again lands.
void ZtNetEngine::OnData(ZtChannel& ch, ZtChannelHalf& half, const ZtPacketHeader& h,
                         std::span<const uint8_t> d) {
  const std::span<const uint8_t> payload = d.subspan(std::min(d.size(), kZtHeaderBytes));
  const bool expected = half.transferKind == kZtTransferReceiveMulti && half.status == kZtHalfRunning &&
                        h.sequence == half.expectedSequence;
  if (!expected && ZtPayloadChecksum(payload) != h.payloadCheck) return;
  const uint16_t n = ch.windowSlots;
  const bool requester = IsRequesterHalf(ch, half);
  bool old = false;
  if (!ZtSeqCompare(h.sequence, half.expectedSequence, n, false, &old)) {
    if (old) SendAck(ch, requester, h.sequence);
    return;
  }
  const uint32_t kind = half.transferKind;
  const int32_t status = half.status;
  if (kind == kZtTransferReceiveMulti) {
    if (status == kZtHalfRunning && h.sequence == half.expectedSequence) {
      const uint32_t size = static_cast<uint32_t>(payload.size());
      if (size > half.length - half.transferred) return;  // does not fit: no ack
      if (ZtCopyWithPayloadChecksum(half.buffer + half.transferred, payload) != h.payloadCheck) return;
      half.transferred += size;
      SendAck(ch, requester, h.sequence);
      CountReceived(ch, half, size);
      half.lastProgress = env_.Seconds();
      ++half.expectedSequence;
      DeliverHeld(ch, half);
      if (half.transferred >= half.length) {
        for (uint16_t i = 0; i <= n; ++i) half.slots[i].Free();
        FinishJob(ch, half);
      } else {
        HintEndNear(ch, half);
      }
    } else if (status == kZtHalfPosted || status == kZtHalfRunning) {
      HoldDatagram(half, n, d);
    }
    return;
  }
  if (kind == kZtTransferSendSingle) return;
  HoldDatagram(half, n, d);
  if (h.sequence == half.expectedSequence) SendHeld(ch, requester, h.sequence, h.payloadCheck);
}

void ZtNetEngine::OnHeld(ZtChannel& ch, ZtChannelHalf& half, const ZtPacketHeader& h) {
  if (half.status != kZtHalfRunning) return;
  const uint16_t n = ch.windowSlots;
  if (half.transferKind == kZtTransferSendMulti) {
    const uint16_t i = ZtFindSentSlotByCheck(half.slots.get(), n, h.sequence, h.payloadCheck);
    if (i <= kZtNoSlotLimit) half.slots[i].heldFlag = 1;
  } else if (half.transferKind == kZtTransferSendSingle) {
    ZtPacketSlot& extra = half.slots[n];
    if (extra.state == kZtSlotSent && extra.Sequence() == h.sequence &&
        extra.PayloadCheck() == h.payloadCheck)
      extra.heldFlag = 1;
  }
}

void ZtNetEngine::FreeAckedSlot(ZtChannelHalf& half, ZtPacketSlot& slot) {
  if (!slot.heldFlag) {
    if (slot.sendCount <= 1) {
      const uint32_t now = env_.Tick();
      if (now >= slot.sendTick)
        half.resendTimeout = ZtAdjustResendTimeout(now - slot.sendTick, half.resendTimeout,
                                                   slot.sendCount);
    } else {
      half.resendTimeout = ZtAdjustResendTimeout(0, half.resendTimeout, slot.sendCount);
    }
  }
  slot.Free();
}

void ZtNetEngine::OnAck(ZtChannel& ch, ZtChannelHalf& half, const ZtPacketHeader& h) {
  if (half.status != kZtHalfRunning) return;
  const uint16_t n = ch.windowSlots;
  if (half.transferKind == kZtTransferSendSingle) {
    if (h.sequence == half.ackSequence) {
      ++half.ackSequence;
      half.slots[n].Free();
      FinishJob(ch, half);
    }
    return;
  }
  if (half.transferKind != kZtTransferSendMulti) return;
  const uint16_t i = ZtFindSentSlot(half.slots.get(), n, h.sequence);
  if (i > kZtNoSlotLimit) return;
  FreeAckedSlot(half, half.slots[i]);
  half.ackSequence = static_cast<uint16_t>(h.sequence + 1);
  for (uint16_t j = 0; j < n; ++j) {
    ZtPacketSlot& s = half.slots[j];
    if (s.state == kZtSlotSent && ZtSeqInWindow(s.Sequence(), h.sequence, n))
      FreeAckedSlot(half, s);
  }
  if (!settings_.udpTransferMode)
    half.packetWindow =
        ZtAdjustWindow(half.resendTimeout, half.packetWindow, settings_.windowLow,
                       settings_.windowHigh);
  const uint16_t outstanding = ZtCountSentSlots(half.slots.get(), n);
  if (outstanding == 0 && half.transferred == half.length) {
    // Everything acknowledged; a gap between the numbers sent and the
    // numbers acknowledged means the peer did not take it all.
    if (half.sendSequence != half.ackSequence) half.transferred = 0;
    FinishJob(ch, half);
    return;
  }
  RefillWindow(ch, half);
}

bool ZtNetEngine::SendRateAllows(ZtChannelHalf& half) {
  const int32_t limit = shared_.sendLimit;
  if (limit < kMinEffectiveSendLimit) return true;
  const uint32_t now = env_.Tick();
  if (now < half.rateStart) return true;  // the tick wrapped
  const uint32_t elapsed = std::max<uint32_t>(now - half.rateStart, 1);
  const uint64_t rate = static_cast<uint64_t>(half.transferred) * 1000 / elapsed;
  half.sendRate = static_cast<uint32_t>(std::min<uint64_t>(rate, UINT32_MAX));
  return rate <= static_cast<uint64_t>(limit);
}

void ZtNetEngine::RefillWindow(ZtChannel& ch, ZtChannelHalf& half) {
  if (half.transferred >= half.length || !SendRateAllows(half)) return;
  const uint16_t n = ch.windowSlots;
  const uint16_t outstanding = ZtCountSentSlots(half.slots.get(), n);
  if (outstanding >= half.packetWindow) return;
  uint16_t from = 0;
  for (uint16_t k = outstanding; k < half.packetWindow && half.transferred < half.length; ++k) {
    const uint16_t i = ZtFindFreeSlot(half.slots.get(), n, from);
    if (i > kZtNoSlotLimit) return;
    BuildDataIntoSlot(ch, half, half.slots[i]);
    from = static_cast<uint16_t>(i + 1);
  }
}

void ZtNetEngine::BuildDataIntoSlot(ZtChannel& ch, ZtChannelHalf& half, ZtPacketSlot& slot) {
  const uint32_t size = std::min<uint32_t>(kZtMaxPayloadBytes, half.length - half.transferred);
  const uint8_t* src = half.buffer + half.transferred;
  const uint8_t check =
      ZtCopyWithPayloadChecksum(slot.datagram + kZtHeaderBytes, std::span<const uint8_t>(src, size));
  FillHeader(ch, slot.datagram, kZtTypeData, IsRequesterHalf(ch, half), half.sendSequence, check, 0);
  slot.length = static_cast<uint16_t>(kZtHeaderBytes + size);
  ZtSealDatagram(std::span<uint8_t>(slot.datagram, slot.length), MarkerOf(ch));
  slot.state = kZtSlotSent;
  slot.sendCount = 1;
  slot.heldFlag = 0;
  slot.sendTick = env_.Tick();
  ++half.sendSequence;
  half.transferred += size;
  CountSent(ch, half, size);
  Send(ch.peer, std::span<const uint8_t>(slot.datagram, slot.length));
  HintEndNear(ch, half);
}

void ZtNetEngine::ResendSlot(ZtChannel& ch, ZtPacketSlot& slot) {
  Send(ch.peer, std::span<const uint8_t>(slot.datagram, slot.length));
  if (slot.sendCount < kMaxSendCount) ++slot.sendCount;
  slot.sendTick = env_.Tick();
  shared_.lostPackets.fetch_add(1, std::memory_order_relaxed);
}

void ZtNetEngine::CheckHalf(ZtChannel& ch, bool requester) {
  ZtChannelHalf& half = ch.Half(requester);
  const uint32_t base = requester ? kZtNetDebugPassRequester : kZtNetDebugPassServer;
  SetDebug(base);
  if (!half.slots) return;
  if (half.status == kZtHalfPosted) {
    if (half.closedMark == kZtHalfOpen) StartJob(ch, requester);
    return;
  }
  if (half.status != kZtHalfRunning) return;
  SetDebug(base + 1 + (half.transferKind <= kZtTransferSendSingle ? half.transferKind : 0));
  const int64_t now = env_.Seconds();
  if (half.lastProgress > now) half.lastProgress = now;
  const int64_t quiet = now - half.lastProgress;
  const uint16_t n = ch.windowSlots;
  switch (half.transferKind) {
    case kZtTransferReceiveMulti:
      if (quiet > settings_.idleTimeout + kMultiReceiveGraceSeconds) ch.releaseMark = 1;
      break;
    case kZtTransferReceiveSingle:
      if (quiet > settings_.idleTimeout + kSingleReceiveGraceSeconds) {
        half.transferred = 0;
        FinishJob(ch, half);
      }
      break;
    case kZtTransferSendMulti: {
      const uint16_t i = ZtFindSentSlot(half.slots.get(), n, half.ackSequence);
      if (i <= kZtNoSlotLimit) {
        ZtPacketSlot& s = half.slots[i];
        if (s.sendCount > resendLimit_) {
          ch.releaseMark = 1;
          return;
        }
        if (ZtIsResendDue(env_.Tick() - s.sendTick, half.resendTimeout, s.sendCount, s.heldFlag))
          ResendSlot(ch, s);
      } else if (shared_.sendLimit < kMinEffectiveSendLimit || half.transferred == half.length) {
        ch.releaseMark = 1;
        return;
      }
      RefillWindow(ch, half);
      break;
    }
    case kZtTransferSendSingle: {
      ZtPacketSlot& extra = half.slots[n];
      if (extra.state != kZtSlotSent) break;
      if (extra.sendCount > resendLimit_) {
        half.transferred = 0;
        FinishJob(ch, half);
      } else if (ZtIsResendDue(env_.Tick() - extra.sendTick, half.resendTimeout, extra.sendCount,
                               extra.heldFlag)) {
        ResendSlot(ch, extra);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace ztp2p
