#include "Ztp2p/ZtRequesterHalf.h"

#include <new>

#include <span>

#include "Ztp2p/ZtSessionCommands.h"
#include "Ztp2p/zt_hash.h"
#include "platform/library_log.h"

namespace ztp2p {

namespace {

constexpr int64_t kNoopSeconds = 8;
constexpr uint32_t kStartSpreadMs = 120;
constexpr uint8_t kRoundCap = 48;
constexpr uint8_t kRoundsBeforeWaiting = 2;
constexpr uint8_t kRoundLoweredFrom = 46, kRoundLoweredTo = 43;
constexpr uint32_t kBitmapBlocks = 64;
constexpr uint32_t kStreamNearBlocks = 32;
// Reply codes the requester takes: success, and success or "wait".
constexpr uint64_t kSuccessMax = 299, kAcceptMax = 399;

// Progress codes of the requester pass.
enum : uint32_t {
  kProgressPass = 70000,
  kProgressChosen = 71110,
  kProgressLocked = 70002,
  kProgressHashWaitTrying = 70104,
  kProgressHashWaitJudging = 70105,
};

uint32_t StepProgress(int32_t step) {
  switch (step) {
    case kZtRequesterIdle:
    case kZtRequesterStart:
    case kZtRequesterSwip:
    case kZtRequesterHashWait:
      return 70100 + static_cast<uint32_t>(step);
    case kZtRequesterHash:
      return 70106;
    case kZtRequesterHashList:
      return 70107;
    case kZtRequesterChoose:
      return 70108;
    case kZtRequesterGoob:
      return 70109;
    case kZtRequesterCkbk:
      return 70110;
    case kZtRequesterReadStream:
    case kZtRequesterReadBitmap:
      return 70111;
    case kZtRequesterBlockStream:
    case kZtRequesterBlockBitmap:
      return 70112;
    case kZtRequesterWaiting:
      return 70113;
    case kZtRequesterQuit:
      return 70114;
    default:
      return 70115;
  }
}

bool CodeWithin(std::optional<uint64_t> code, uint64_t high) {
  return code && *code >= static_cast<uint64_t>(kZtReplyOk) && *code <= high;
}

}  // namespace

bool ZtBlockTimeoutRule(int64_t elapsed, uint32_t round, int64_t base, int64_t file_size, uint32_t blocks,
                        uint32_t gain) {
  constexpr uint32_t kEarlyRounds = 3;
  constexpr int64_t kLateRoundBase = 10;
  constexpr int64_t kNoGainAllowance = 50;
  constexpr int64_t kBigFile = int64_t{1} << 30;
  constexpr int64_t kGainCapSmall = 60, kGainCapBig = 100;
  const int64_t r = round;
  int64_t allowance = base + (round <= kEarlyRounds ? r * (blocks > 0 ? 3 : 4)
                                                    : kLateRoundBase + r * (blocks > 0 ? 3 : 5));
  if (gain == 0) allowance += kNoGainAllowance;
  if (file_size > 0 && gain == 0) allowance += file_size >= kBigFile ? (blocks > 0 ? 15 : 30) : 3;
  allowance -= 3 * static_cast<int64_t>(gain);
  if (allowance <= 0) allowance = 0;
  if (gain > 0 && file_size < kBigFile && allowance > kGainCapSmall) allowance = kGainCapSmall;
  if (gain > 0 && file_size >= kBigFile && allowance > kGainCapBig) allowance = kGainCapBig;
  return elapsed >= allowance;
}

void ZtRequesterHalf::Pass(uint16_t i) {
  PassChannel(i);
  if (!hashListArrived_) return;
  hashListArrived_ = false;
  // The channels that found another one fetching the hash list begin
  // choosing blocks now rather than at the next tick.
  for (uint16_t j = 0; j < c_.ChannelCount(); ++j)
    if (j != i && c_.Channel(j).requester.step == kZtRequesterHashWait) PassChannel(j);
}

void ZtRequesterHalf::PassChannel(uint16_t i) {
  c_.SetProgress(kProgressPass);
  ZtChannel& ch = c_.Channel(i);
  if (!ch.inUse || ch.releaseMark) return;
  c_.SetProgress(kProgressChosen);
  KX_LockGuard g(ch.lock);
  if (!ch.inUse || ch.releaseMark || ch.state < kZtStateEstablished) return;
  c_.SetProgress(kProgressLocked);
  ZtChannelHalf& h = ch.requester;
  if (h.closedMark != kZtHalfOpen) {
    if (h.closedMark != kZtHalfClosedByRelease) {
      c_.GiveBackHashLock(ch, i);
      c_.GiveBackClaim(ch, i);
      ZtTaskContext::CloseHalf(h);
    }
    return;
  }
  if (h.status != kZtHalfDone) return;
  Step(ch, i);
}

void ZtRequesterHalf::Step(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  c_.SetProgress(StepProgress(h.step));
  switch (h.step) {
    case kZtRequesterStart:
      if (!ZtTaskContext::EnsureMessageBuffer(h)) return c_.Release(ch, i);
      SendCommand(ch, i, ZtSwipCommand{}.Encode());
      h.step = kZtRequesterSwip;
      return;
    case kZtRequesterHashList:
      return OnHashList(ch, i);
    case kZtRequesterBlockStream:
    case kZtRequesterBlockBitmap:
      return OnBlock(ch, i);
    case kZtRequesterChoose:
      return Choose(ch, i);
    case kZtRequesterSwip:
    case kZtRequesterHashWait:
    case kZtRequesterHash:
    case kZtRequesterGoob:
    case kZtRequesterCkbk:
    case kZtRequesterReadStream:
    case kZtRequesterReadBitmap:
    case kZtRequesterWaiting:
    case kZtRequesterQuit:
      break;  // a command went out: its reply decides
    default:
      return;
  }
  if (h.phase == kZtPhaseWait) {
    if (h.step == kZtRequesterHashWait) {
      c_.SetProgress(kProgressHashWaitTrying);
      return TryHashList(ch, i);
    }
    if (h.step == kZtRequesterWaiting) return Waiting(ch, i);
    return;
  }
  if (h.phase == kZtPhaseSent) {
    if (h.transferred == h.length) return AwaitReply(ch, i);
    return c_.Release(ch, i);
  }
  if (h.transferred < 4 || !h.buffer) return c_.Release(ch, i);
  JudgeReply(ch, i, ZtReceivedText(h.buffer, h.transferred));
}

void ZtRequesterHalf::SendCommand(ZtChannel& ch, uint16_t i, const std::string& line) {
  ZtChannelHalf& h = ch.requester;
  if (!ZtTaskContext::PutLine(h, line)) return c_.Release(ch, i);
  h.phase = kZtPhaseSent;
  h.lastProgress = c_.Now();
  c_.HandOver(ch, i, true);
}

void ZtRequesterHalf::AwaitReply(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  h.length = kZtMaxCommandBytes;
  h.transferKind = kZtTransferReceiveSingle;
  h.phase = kZtPhaseReply;
  h.lastProgress = c_.Now();
  c_.HandOver(ch, i, true);
}

void ZtRequesterHalf::SendQuit(ZtChannel& ch, uint16_t i) {
  c_.GiveBackClaim(ch, i);
  SendCommand(ch, i, ZtQuitCommand{}.Encode());
  ch.requester.step = kZtRequesterQuit;
}

void ZtRequesterHalf::JudgeReply(ZtChannel& ch, uint16_t i, std::string_view text) {
  switch (ch.requester.step) {
    case kZtRequesterSwip:
      return OnSwip(ch, i, text);
    case kZtRequesterHashWait:
      c_.SetProgress(kProgressHashWaitJudging);
      return OnHashWaitReply(ch, i, text);
    case kZtRequesterHash:
      return OnHashReply(ch, i, text);
    case kZtRequesterGoob:
      return OnGoob(ch, i, text);
    case kZtRequesterCkbk:
      return OnCkbk(ch, i, text);
    case kZtRequesterReadStream:
    case kZtRequesterReadBitmap:
      return OnRead(ch, i, text);
    case kZtRequesterWaiting:
      return OnNoop(ch, i, text);
    case kZtRequesterQuit:
      ch.requester.closedMark = kZtHalfClosing;
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------- replies

void ZtRequesterHalf::OnSwip(ZtChannel& ch, uint16_t i, std::string_view text) {
  const std::optional<ZtSwipReply> reply = ZtSwipReply::Decode(text);
  if (!reply || !CodeWithin(reply->code, kSuccessMax)) return c_.Release(ch, i);
  if (c_.files.IsHashListLoaded()) return BeginChoosing(ch, i);
  ch.requester.step = kZtRequesterHashWait;
  ch.requester.phase = kZtPhaseWait;
  TryHashList(ch, i);
}

void ZtRequesterHalf::OnHashWaitReply(ZtChannel& ch, uint16_t i, std::string_view text) {
  if (!CodeWithin(DecodeZtReplyCode(text), kAcceptMax)) return c_.Release(ch, i);
  ch.requester.phase = kZtPhaseWait;
}

// The list is received into a buffer of the half's own and read from its
// wire form once it is complete.
void ZtRequesterHalf::OnHashReply(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtChannelHalf& h = ch.requester;
  if (!CodeWithin(DecodeZtReplyCode(text), kAcceptMax)) return c_.Release(ch, i);
  const uint64_t bytes = uint64_t{c_.BlockCount()} * kZtHashListEntryBytes;
  if (bytes > UINT32_MAX || !h.AllocateBuffer(static_cast<uint32_t>(bytes))) return c_.Release(ch, i);
  h.length = static_cast<uint32_t>(bytes);
  h.step = kZtRequesterHashList;
  h.transferKind = kZtTransferReceiveMulti;
  h.phase = kZtPhaseReply;
  h.lastProgress = c_.Now();
  c_.HandOver(ch, i, true);
}

void ZtRequesterHalf::OnGoob(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtHalfBitmapState& b = ch.requester.bitmap;
  const std::optional<ZtBitmapReply> reply = ZtBitmapReply::Decode(text);
  if (!reply || reply->code != kZtReplyOk || reply->base >= c_.BlockCount() || reply->base != b.windowBase)
    return c_.Release(ch, i);
  b.windowBitmap = reply->bitmap;
  b.windowBitmapValid = 1;
  Choose(ch, i);
}

void ZtRequesterHalf::OnCkbk(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtHalfBitmapState& b = ch.requester.bitmap;
  const std::optional<ZtBitmapReply> reply = ZtBitmapReply::Decode(text);
  if (reply && reply->code == kZtReplyOk && reply->base < c_.BlockCount() && reply->base >= b.bitmapBase) {
    b.bitmapBase = static_cast<uint32_t>(reply->base);
    b.peerBitmap = reply->bitmap;
    b.peerBitmapValid = 1;
    if (ch.peerFinishedCount == 0) ch.peerFinishedCount = static_cast<uint32_t>(reply->finishedCount);
    return Choose(ch, i);
  }
  if (DecodeZtReplyCode(text) == static_cast<uint64_t>(kZtReplyFatal)) return SendQuit(ch, i);
  c_.Release(ch, i);
}

void ZtRequesterHalf::OnRead(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtChannelHalf& h = ch.requester;
  const std::optional<ZtReadReply> reply = ZtReadReply::Decode(text);
  if (!reply) return c_.Release(ch, i);
  if (reply->code != kZtReplyOk) {
    c_.GiveBackClaim(ch, i);
    if (reply->code >= kZtReplyFatal) return SendQuit(ch, i);
    return Choose(ch, i);
  }
  if (!ch.blockClaim || reply->index != ch.claimedBlock || reply->offset != 0) return c_.Release(ch, i);
  const bool packed = reply->mode != 0;
  if (packed && (reply->length > kZtHalfBufferBytes || reply->length == 0)) return c_.Release(ch, i);
  if (!h.ownedBuffer || h.capacity < kZtHalfBufferBytes) return c_.Release(ch, i);
  h.compressionMode = static_cast<uint32_t>(reply->mode);
  h.packedCheck = reply->check;
  h.packedLength = packed ? static_cast<uint32_t>(reply->length) : 0;
  h.length = packed ? static_cast<uint32_t>(reply->length) : c_.blocks.GetBlockLength(ch.claimedBlock);
  h.step = h.step == kZtRequesterReadStream ? kZtRequesterBlockStream : kZtRequesterBlockBitmap;
  h.transferKind = kZtTransferReceiveMulti;
  h.phase = kZtPhaseSent;
  h.lastProgress = c_.Now();
  c_.HandOver(ch, i, true);
}

void ZtRequesterHalf::OnNoop(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtChannelHalf& h = ch.requester;
  const std::optional<ZtCountReply> reply = ZtCountReply::Decode(text);
  const std::optional<uint64_t> code = reply ? reply->code : DecodeZtReplyCode(text);
  if (!code) return c_.Release(ch, i);
  if (*code >= static_cast<uint64_t>(kZtReplyFatal)) return SendQuit(ch, i);
  h.lastProgress = c_.Now();
  if (reply) {
    const uint32_t peer_count = static_cast<uint32_t>(reply->count);
    if (peer_count > ch.peerFinishedCount && MayTryAgain(ch, peer_count - ch.peerFinishedCount)) {
      if (h.roundCount >= kRoundLoweredFrom) h.roundCount = kRoundLoweredTo;
      StartNewRound(ch);
      return Choose(ch, i);
    }
  }
  h.phase = kZtPhaseWait;
}

// ---------------------------------------------------------------- transfers

void ZtRequesterHalf::TryHashList(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  if (c_.files.IsHashListLoaded()) return BeginChoosing(ch, i);
  if (c_.files.TryTakeHashLock(i)) {
    ch.hashLock = 1;
    h.step = kZtRequesterHash;
    SendCommand(ch, i, ZtHashCommand{c_.BlockCount()}.Encode());
    return;
  }
  const int64_t now = c_.Now();
  if (h.lastProgress > now) h.lastProgress = now;
}

void ZtRequesterHalf::OnHashList(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  if (h.transferred < h.length || !h.buffer) return c_.Release(ch, i);
  const uint32_t count = c_.BlockCount();
  uint64_t* list = c_.files.HashList();
  if (!DecodeZtHashList(std::span<const uint8_t>(h.buffer, h.length), std::span<uint64_t>(list, count)))
    return c_.Release(ch, i);
  ZtHash3 total{};
  uint64_t fold = 0;
  ZtTotalHashOfBlocks(list, count, &total, &fold);
  if (!(total == c_.settings.totalHash) || !c_.files.FinishHashFile()) return c_.Release(ch, i);
  c_.files.ReleaseHashLock(i, true);
  ch.hashLock = 0;
  hashListArrived_ = true;
  if (!h.AllocateBuffer(kZtHalfBufferBytes)) return c_.Release(ch, i);
  BeginChoosing(ch, i);
}

void ZtRequesterHalf::OnBlock(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  if (!ch.blockClaim || h.transferred < h.length || !h.buffer) return c_.Release(ch, i);
  const uint32_t block = ch.claimedBlock;
  const uint32_t length = c_.blocks.GetBlockLength(block);
  if (h.compressionMode == 0 && TakeBehind(ch, i, block, length)) {
    // Checked and written once the next read has gone out.
    ch.blockClaim = 0;
  } else {
    if (h.compressionMode != 0 &&
        !c_.files.DecompressBlock(h.buffer, length, h.packedLength, h.packedCheck, h.compressionMode))
      return c_.Release(ch, i);
    if (!KeepBlock(h.buffer, block, length, i, ch.peer)) return c_.Release(ch, i);
    ch.blockClaim = 0;
  }
  lastBlockChannel_ = i;
  ++ch.blocksReceived;
  const int64_t now = c_.Now();
  ch.lastBlockTime = now;
  h.lastProgress = now;
  h.step = kZtRequesterChoose;
  Choose(ch, i);
}

bool ZtRequesterHalf::KeepBlock(const uint8_t* data, uint32_t block, uint32_t length, uint16_t channel,
                                const Endpoint& peer) {
  if (ZtBlockHash(data, length) != c_.files.HashList()[block]) {
    c_.shared.badBlocks->fetch_add(1);
    CountBadBlock(block, peer);
    return false;
  }
  if (!c_.files.WriteBlock(data, block, length, channel)) return false;
  c_.blocks.ReleaseBlock(block, channel, true);
  return true;
}

// A peer whose file changed, or that sends damaged blocks, would otherwise
// be seen only as a download that never ends; the count doubles between
// two notices, so a peer that keeps sending them fills no log.
void ZtRequesterHalf::CountBadBlock(uint32_t block, const Endpoint& peer) {
  const std::string who = peer.Text();
  auto it = badBlocksByPeer_.find(who);
  if (it == badBlocksByPeer_.end()) {
    if (badBlocksByPeer_.size() >= kMaxBadPeers) badBlocksByPeer_.clear();
    it = badBlocksByPeer_.emplace(who, 0).first;
  }
  const uint32_t count = ++it->second;
  if ((count & (count - 1)) != 0) return;
  LibraryLog("Warning: %u block%s of %s from %s failed the hash check (the last: block %u); each is fetched again and "
             "the session that brought it is dropped",
             count, count == 1 ? "" : "s", c_.files.BasePath().c_str(), who.c_str(), block);
}

bool ZtRequesterHalf::TakeBehind(ZtChannel& ch, uint16_t i, uint32_t block, uint32_t length) {
  ZtChannelHalf& h = ch.requester;
  if (behind_.waiting || !h.ownedBuffer || h.buffer != h.ownedBuffer.get() || length > kZtHalfBufferBytes) return false;
  if (!behind_.buffer) behind_.buffer.reset(new (std::nothrow) uint8_t[kZtHalfBufferBytes]);
  if (!behind_.buffer) return false;
  h.ownedBuffer.swap(behind_.buffer);
  h.buffer = h.ownedBuffer.get();
  h.capacity = kZtHalfBufferBytes;
  behind_.block = block;
  behind_.length = length;
  behind_.channel = i;
  behind_.session = ch.sessionCounter;
  behind_.peer = ch.peer;
  behind_.waiting = true;
  behind_.alone = i == lastBlockChannel_;
  return true;
}

bool ZtRequesterHalf::BehindAwaitsReply() {
  if (!behind_.alone) return false;
  ZtChannel& ch = c_.Channel(behind_.channel);
  KX_LockGuard g(ch.lock);
  const int32_t step = ch.requester.step;
  return ch.inUse && !ch.releaseMark && ch.sessionCounter == behind_.session &&
         (step == kZtRequesterReadStream || step == kZtRequesterReadBitmap);
}

void ZtRequesterHalf::WriteBehind(bool now) {
  if (!behind_.waiting || (!now && BehindAwaitsReply())) return;
  behind_.waiting = false;
  const BehindBlock& b = behind_;
  if (KeepBlock(b.buffer.get(), b.block, b.length, b.channel, b.peer)) return;
  // A block that fails its check or its write goes back unfinished, and
  // the session that brought it ends, as when it is checked at once.
  c_.blocks.ReleaseBlock(b.block, b.channel, false);
  ZtChannel& ch = c_.Channel(b.channel);
  KX_LockGuard g(ch.lock);
  if (ch.inUse && !ch.releaseMark && ch.sessionCounter == b.session) c_.Release(ch, b.channel);
}

// ---------------------------------------------------------------- choosing and waiting

int64_t ZtRequesterHalf::ElapsedSinceBlock(ZtChannel& ch) {
  const int64_t now = c_.Now();
  const int64_t elapsed = now - ch.lastBlockTime;
  if (elapsed < 0) ch.lastBlockTime = now;
  return elapsed;
}

bool ZtRequesterHalf::MayTryAgain(ZtChannel& ch, uint32_t gain) {
  const int64_t elapsed = ElapsedSinceBlock(ch);
  return ZtBlockTimeoutRule(elapsed, ch.requester.roundCount, *c_.shared.dataRestartTime, c_.settings.fileSize,
                            ch.blocksReceived, gain);
}

void ZtRequesterHalf::StartNewRound(ZtChannel& ch) {
  ch.requester.bitmap.roundStarted = 0;
  ch.peerFinishedCount = 0;
  ch.lastBlockTime = c_.Now();
}

bool ZtRequesterHalf::NothingToFetch(const ZtChannel& ch) {
  return c_.blocks.IsAllFinished() || ch.kind == kZtChannelExt || c_.files.IsSeed();
}

void ZtRequesterHalf::Waiting(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  if (NothingToFetch(ch)) return SendQuit(ch, i);
  if (MayTryAgain(ch, 0)) {
    StartNewRound(ch);
    return Choose(ch, i);
  }
  const int64_t now = c_.Now();
  if (now - h.lastProgress >= kNoopSeconds || h.lastProgress > now) SendCommand(ch, i, ZtNoopCommand{}.Encode());
}

void ZtRequesterHalf::EnterWaiting(ZtChannel& ch) {
  ZtChannelHalf& h = ch.requester;
  const int64_t now = c_.Now();
  h.lastProgress = now;
  h.step = kZtRequesterWaiting;
  h.phase = kZtPhaseWait;
  ch.lastBlockTime = now;
}

// Channels begin at spread-out places in the file, so that they do not all
// ask for the same blocks.
void ZtRequesterHalf::BeginChoosing(ZtChannel& ch, uint16_t i) {
  ZtHalfBitmapState& b = ch.requester.bitmap;
  b.peerBitmapValid = 0;
  b.roundStarted = 1;
  const uint32_t count = c_.BlockCount();
  const uint32_t start =
      count ? static_cast<uint32_t>((c_.env.Tick() + uint64_t{i} * kStartSpreadMs) % count) : 0;
  uint32_t found = 0;
  b.bitmapBase = c_.blocks.FindNextWanted(start, &found) ? found : 0;
  Choose(ch, i);
}

void ZtRequesterHalf::Choose(ZtChannel& ch, uint16_t i) {
  c_.GiveBackClaim(ch, i);
  if (NothingToFetch(ch)) return SendQuit(ch, i);
  const uint32_t pos = c_.blocks.Position();
  if (c_.blocks.OrderMode()) streamSeen_ = true;
  if (streamSeen_) return StreamOrder(ch, i, pos);
  BitmapOrder(ch, i);
}

void ZtRequesterHalf::SendRead(ZtChannel& ch, uint16_t i, uint32_t index, ZtRequesterStep step) {
  ch.blockClaim = 1;
  ch.claimedBlock = index;
  ch.requester.step = step;
  SendCommand(ch, i, ZtReadCommand{index, 0, c_.blocks.GetBlockLength(index)}.Encode());
}

void ZtRequesterHalf::SendCkbk(ZtChannel& ch, uint16_t i, uint32_t index) {
  ch.requester.step = kZtRequesterCkbk;
  SendCommand(ch, i, ZtCkbkCommand{index}.Encode());
}

// Blocks from the playing position on, window by window of 64.
void ZtRequesterHalf::StreamOrder(ZtChannel& ch, uint16_t i, uint32_t pos) {
  ZtHalfBitmapState& b = ch.requester.bitmap;
  auto move_window = [&b](uint32_t base) {
    b.windowBase = base;
    b.windowBitmapValid = 0;
    b.windowBitmap = 0;
  };
  if (!b.windowSet) {
    move_window(pos);
    b.windowSet = 1;
  }
  if (b.windowBitmapValid && (pos < b.windowBase || pos >= uint64_t{b.windowBase} + kBitmapBlocks)) move_window(pos);
  if (c_.blocks.IsAllFinished()) return SendQuit(ch, i);
  const uint32_t count = c_.BlockCount();
  for (;;) {
    if (!b.windowBitmapValid) {
      ch.requester.step = kZtRequesterGoob;
      SendCommand(ch, i, ZtGoobCommand{b.windowBase}.Encode());
      return;
    }
    uint32_t index = 0;
    if (c_.blocks.PickFromPeerBitmapAfter(b.windowBase, i, &b.windowBitmap, pos, &index))
      return SendRead(ch, i, index, kZtRequesterReadStream);
    if (uint64_t{b.windowBase} + kBitmapBlocks >= count || uint64_t{pos} <= uint64_t{b.windowBase} + kStreamNearBlocks)
      return BitmapOrder(ch, i);
    b.windowBitmapValid = 0;
    b.windowBase += kBitmapBlocks;
    if (c_.blocks.IsAllFinished()) return SendQuit(ch, i);
  }
}

// Rounds over the file from the first wanted block, bitmap by bitmap; after
// two rounds without a block to pick, the half waits.
void ZtRequesterHalf::BitmapOrder(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  ZtHalfBitmapState& b = h.bitmap;
  const uint32_t count = c_.BlockCount();
  for (;;) {
    c_.GiveBackClaim(ch, i);
    if (c_.blocks.IsAllFinished()) return SendQuit(ch, i);
    if (!b.roundStarted) {
      ch.blocksReceived = 0;
      ch.peerFinishedCount = 0;
      b.peerBitmapValid = 0;
      b.peerBitmap = 0;
      b.bitmapBase = 0;
      if (h.roundCount < UINT8_MAX) ++h.roundCount;
      b.roundStarted = 1;
      uint32_t found = 0;
      if (!c_.files.HasWantedBlock()) {
        if (h.roundCount > kRoundCap) h.roundCount = kRoundCap;
        return EnterWaiting(ch);
      }
      if (!c_.blocks.FindNextWanted(0, &found)) return EnterWaiting(ch);
      b.bitmapBase = found;
    }
    if (!b.peerBitmapValid) return SendCkbk(ch, i, b.bitmapBase);
    uint32_t index = 0;
    if (c_.blocks.PickFromPeerBitmap(b.bitmapBase, i, &b.peerBitmap, &index))
      return SendRead(ch, i, index, kZtRequesterReadBitmap);
    const uint64_t next = uint64_t{b.bitmapBase} + kBitmapBlocks;
    uint32_t found = 0;
    if (next >= count || !c_.blocks.FindNextWanted(static_cast<uint32_t>(next), &found)) {
      if (h.roundCount < kRoundsBeforeWaiting) {
        b.roundStarted = 0;
        continue;
      }
      if (h.roundCount > kRoundCap) h.roundCount = kRoundCap;
      return EnterWaiting(ch);
    }
    b.bitmapBase = found;
    return SendCkbk(ch, i, found);
  }
}

}  // namespace ztp2p
