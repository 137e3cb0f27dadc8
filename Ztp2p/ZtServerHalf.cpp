#include "Ztp2p/ZtServerHalf.h"

#include <new>
#include <variant>

namespace ztp2p {

namespace {

// The farthest apart two blocks served in turn to one reader may lie for
// its next one to be guessed at the same distance (a reader that shares a
// file out among several seeds asks each for about every n-th block).
constexpr uint32_t kMaxGuessStride = 16;

// Progress codes of the server pass.
enum : uint32_t {
  kProgressPass = 60000,
  kProgressChosen = 60001,
  kProgressLocked = 60002,
  kProgressEstablished = 61110,
  kProgressIdle = 60100,
  kProgressReady = 60200,
  kProgressReadyAgain = 60300,
  kProgressCommand = 60400,
  kProgressVerbParsed = 60401,
  kProgressReply = 60500,
  kProgressData = 60600,
  kProgressOtherStep = 60700,
  kProgressClosing = 60770,
};

// The progress code of a parsed verb: read, hash, swip, ckbk, goob, noop,
// hoop, quit and unknown verbs in turn from 60402, writ last.
uint32_t VerbProgress(int verb) {
  constexpr uint32_t kByVerb[] = {60402, 60411, 60403, 60404, 60405, 60406, 60407, 60408, 60409, 60410};
  return verb >= 0 && verb < static_cast<int>(std::size(kByVerb)) ? kByVerb[verb] : kByVerb[kZtVerbUnknown];
}

}  // namespace

void ZtServerHalf::Pass(uint16_t i) {
  c_.SetProgress(kProgressPass);
  ZtChannel& ch = c_.Channel(i);
  if (!ch.inUse || ch.releaseMark) return;
  c_.SetProgress(kProgressChosen);
  KX_LockGuard g(ch.lock);
  c_.SetProgress(kProgressLocked);
  if (!ch.inUse || ch.releaseMark || ch.state < kZtStateEstablished) return;
  c_.SetProgress(kProgressEstablished);
  ZtChannelHalf& h = ch.server;
  if (h.closedMark != kZtHalfOpen) {
    if (h.closedMark != kZtHalfClosedByRelease) ZtTaskContext::CloseHalf(h);
    return;
  }
  if (h.status != kZtHalfDone) return;
  Step(ch, i);
}

void ZtServerHalf::Step(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.server;
  switch (h.step) {
    case kZtServerIdle:
      c_.SetProgress(kProgressIdle);
      return;
    case kZtServerReady:
      c_.SetProgress(kProgressReady);
      return ReceiveCommand(ch, i);
    case kZtServerReadyAgain:
      c_.SetProgress(kProgressReadyAgain);
      return ReceiveCommand(ch, i);
    case kZtServerCommand:
      c_.SetProgress(kProgressCommand);
      return ServeCommand(ch, i);
    case kZtServerReply:
      c_.SetProgress(kProgressReply);
      return AfterReply(ch, i);
    case kZtServerData:
      c_.SetProgress(kProgressData);
      if (h.transferred == h.length) return ReceiveCommand(ch, i);
      return c_.Release(ch, i);
    default:
      c_.SetProgress(kProgressOtherStep);
      return c_.Release(ch, i);
  }
}

void ZtServerHalf::AfterReply(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.server;
  if (h.phase == kZtPhaseClose) {
    // "200 goodbye" has gone: the half closes on the next pass.
    c_.SetProgress(kProgressClosing);
    h.FreeOwnedBuffer();
    h.buffer = nullptr;
    h.copyBuffer.reset();
    h.closedMark = kZtHalfClosing;
    return;
  }
  if (h.transferred != h.length) return c_.Release(ch, i);
  if (h.phase == kZtPhaseReply) return ReceiveCommand(ch, i);
  if (h.phase == kZtPhaseWait || h.phase == kZtPhaseHashList) return SendServedData(ch, i);
  c_.Release(ch, i);
}

void ZtServerHalf::ReceiveCommand(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.server;
  if (!ZtTaskContext::EnsureMessageBuffer(h)) return c_.Release(ch, i);
  h.length = kZtMaxCommandBytes;
  h.transferKind = kZtTransferReceiveSingle;
  h.step = kZtServerCommand;
  h.phase = kZtPhaseSent;
  h.lastProgress = c_.Now();
  c_.HandOver(ch, i, false);
}

void ZtServerHalf::ServeCommand(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.server;
  if (h.transferred < 4 || !h.buffer) return c_.Release(ch, i);
  // The record owns what it needs: the reply may then reuse the buffer.
  const std::string_view line = ZtReceivedText(h.buffer, h.transferred);
  c_.SetProgress(kProgressVerbParsed);
  c_.SetProgress(VerbProgress(ZtSessionVerbOf(line)));
  const std::optional<ZtCommand> command = DecodeZtCommand(line);
  if (!command) return c_.Release(ch, i);
  std::visit([&](const auto& record) { Serve(ch, i, record); }, *command);
}

void ZtServerHalf::SendReply(ZtChannel& ch, uint16_t i, ZtHalfPhase then, const std::string& line) {
  ZtChannelHalf& h = ch.server;
  if (!ZtTaskContext::PutLine(h, line)) return c_.Release(ch, i);
  h.step = kZtServerReply;
  h.phase = then;
  h.lastProgress = c_.Now();
  c_.HandOver(ch, i, false);
}

void ZtServerHalf::Serve(ZtChannel& ch, uint16_t i, const ZtReadCommand& command) {
  ZtChannelHalf& h = ch.server;
  if (command.index >= c_.BlockCount()) return c_.Release(ch, i);
  const uint32_t block = static_cast<uint32_t>(command.index);
  const uint32_t length = c_.blocks.GetBlockLength(block);
  if (!c_.OwnFinished(block) || command.offset >= length)
    return SendReply(ch, i, kZtPhaseReply, ZtRefusalReply{}.Encode());
  ZtReadReply reply;
  reply.index = block;
  reply.hash = c_.files.HashList()[block];
  h.copyBuffer.reset();
  if (c_.settings.compressionMode == KX_ZtDirFile::kCompressMode)
    h.copyBuffer.reset(new (std::nothrow) uint8_t[kZtHalfBufferBytes]);
  if (h.copyBuffer) {
    bool packed = false;
    uint32_t packed_length = 0;
    if (!c_.files.CompressBlock(h.copyBuffer.get(), block, length, KX_ZtDirFile::kCompressMode, &packed,
                                &packed_length, &reply.check)) {
      h.copyBuffer.reset();
      return SendReply(ch, i, kZtPhaseReply, ZtRefusalReply{true}.Encode());
    }
    if (packed) {
      reply.mode = KX_ZtDirFile::kCompressMode;
      reply.length = packed_length;
      c_.shared.compressionSaving->fetch_add(static_cast<int64_t>(length) - packed_length);
    } else {
      reply.check = 0;
      reply.length = length;
    }
    h.packedLength = packed ? packed_length : length;
  }
  h.bitmap.servedBlock = block;
  if (!h.copyBuffer) WantAhead(block, true);
  SendReply(ch, i, kZtPhaseWait, reply.Encode());
}

void ZtServerHalf::Serve(ZtChannel& ch, uint16_t i, const ZtHashCommand& command) {
  if (command.blockCount != c_.BlockCount()) return c_.Release(ch, i);
  if (!c_.files.IsHashListLoaded()) return SendReply(ch, i, kZtPhaseReply, ZtRefusalReply{}.Encode());
  SendReply(ch, i, kZtPhaseHashList, ZtCountReply{kZtReplyOk, c_.BlockCount()}.Encode());
}

void ZtServerHalf::Serve(ZtChannel& ch, uint16_t i, const ZtSwipCommand&) {
  ZtSwipReply reply;
  reply.entries = c_.shared.peers->WriteSwipList(&reply.list);
  reply.list += '|';
  SendReply(ch, i, kZtPhaseReply, reply.Encode());
}

// The bitmap from the first block at or after the index that is finished
// here, when the hash list is loaded; else one that says "nothing".
void ZtServerHalf::Serve(ZtChannel& ch, uint16_t i, const ZtCkbkCommand& command) {
  const uint32_t count = c_.BlockCount();
  if (command.index >= count) return c_.Release(ch, i);
  ZtBitmapReply reply;
  reply.base = count - 1;
  uint32_t words[2] = {0, 0};
  uint32_t base = 0;
  if (!c_.files.IsHashListLoaded()) {
    // Nothing to offer before the list that verifies it.
  } else if (c_.AllOwn()) {
    reply.base = command.index;
    reply.bitmap = ~uint64_t{0};
  } else if (c_.blocks.GetBitmapFromNextFinished(static_cast<uint32_t>(command.index), words, &base)) {
    reply.base = base;
    reply.bitmap = words[0] | uint64_t{words[1]} << 32;
  }
  reply.finishedCount = c_.OwnFinishedCount();
  SendReply(ch, i, kZtPhaseReply, reply.Encode());
}

// The bitmap of exactly the 64 blocks from the window base.
void ZtServerHalf::Serve(ZtChannel& ch, uint16_t i, const ZtGoobCommand& command) {
  if (command.windowBase >= c_.BlockCount()) return c_.Release(ch, i);
  ZtBitmapReply reply;
  reply.base = command.windowBase;
  uint32_t words[2] = {0, 0};
  if (c_.AllOwn())
    reply.bitmap = ~uint64_t{0};
  else if (c_.blocks.GetFinishedBitmap64(static_cast<uint32_t>(command.windowBase), words))
    reply.bitmap = words[0] | uint64_t{words[1]} << 32;
  reply.finishedCount = c_.OwnFinishedCount();
  SendReply(ch, i, kZtPhaseReply, reply.Encode());
}

void ZtServerHalf::Serve(ZtChannel& ch, uint16_t i, const ZtNoopCommand&) {
  SendReply(ch, i, kZtPhaseReply, ZtCountReply{kZtReplyOk, c_.OwnFinishedCount()}.Encode());
}

void ZtServerHalf::Serve(ZtChannel& ch, uint16_t i, const ZtQuitCommand&) {
  SendReply(ch, i, kZtPhaseClose, ZtQuitReply{}.Encode());
}

void ZtServerHalf::Serve(ZtChannel& ch, uint16_t i, const ZtUnknownCommand&) {
  SendReply(ch, i, kZtPhaseReply, ZtUnknownReply{}.Encode());
}

// The hash list in its wire form, in a buffer of the half's own.
bool ZtServerHalf::PutHashList(ZtChannelHalf& h) {
  const uint32_t count = c_.BlockCount();
  const uint64_t bytes = uint64_t{count} * kZtHashListEntryBytes;
  if (bytes > UINT32_MAX || !h.AllocateBuffer(static_cast<uint32_t>(bytes))) return false;
  EncodeZtHashList(std::span<const uint64_t>(c_.files.HashList(), count), std::span<uint8_t>(h.buffer, bytes));
  h.length = static_cast<uint32_t>(bytes);
  return true;
}

void ZtServerHalf::SendServedData(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.server;
  if (h.phase == kZtPhaseHashList) {
    if (!PutHashList(h)) return c_.Release(ch, i);
  } else if (h.copyBuffer) {
    // The packed copy becomes the half's buffer; the old one goes.
    h.ownedBuffer.swap(h.copyBuffer);
    h.buffer = h.ownedBuffer.get();
    h.capacity = kZtHalfBufferBytes;
    h.copyBuffer.reset();
    h.length = h.packedLength;
  } else {
    const uint32_t block = h.bitmap.servedBlock;
    const uint32_t length = c_.blocks.GetBlockLength(block);
    if (!ZtTaskContext::EnsureMessageBuffer(h)) return c_.Release(ch, i);
    if (ahead_.ready && ahead_.block == block && ahead_.length == length) {
      // The block read ahead becomes the half's buffer; the half's old one
      // takes the next read.
      h.ownedBuffer.swap(ahead_.buffer);
      h.buffer = h.ownedBuffer.get();
      ahead_.ready = false;
      ahead_.asked = false;
    } else if (!c_.files.ReadBlock(h.buffer, block, length)) {
      return c_.Release(ch, i);
    }
    h.length = length;
    GuessNext(i, block);
  }
  h.transferKind = kZtTransferSendMulti;
  h.step = kZtServerData;
  h.lastProgress = c_.Now();
  c_.HandOver(ch, i, false);
}

// A block already read ahead stays when it is the one wanted; a guess
// never takes the place of a block a read command asked for.
void ZtServerHalf::WantAhead(uint32_t block, bool asked) {
  const uint32_t length = c_.blocks.GetBlockLength(block);
  if (ahead_.block == block && ahead_.length == length && (ahead_.ready || ahead_.wanted)) {
    ahead_.asked = ahead_.asked || asked;
    return;
  }
  if (!asked && ahead_.asked && (ahead_.ready || ahead_.wanted)) return;
  ahead_.block = block;
  ahead_.length = length;
  ahead_.asked = asked;
  ahead_.wanted = true;
  ahead_.ready = false;
}

// While one reader has this side to itself (its data went out twice in a
// row), the block at the same distance after the one going out now is read
// while that one's data is on its way. Where several readers take turns, a
// guess would mostly be read for nothing, and their reads already overlap
// each other's data.
void ZtServerHalf::GuessNext(uint16_t channel, uint32_t block) {
  const bool in_a_row = channel == lastChannel_ && block > lastServed_ && block - lastServed_ <= kMaxGuessStride;
  const uint64_t next = in_a_row ? uint64_t{block} + (block - lastServed_) : UINT64_MAX;
  lastChannel_ = channel;
  lastServed_ = block;
  if (next < c_.BlockCount() && c_.OwnFinished(static_cast<uint32_t>(next))) WantAhead(static_cast<uint32_t>(next), false);
}

void ZtServerHalf::ReadAhead() {
  if (!ahead_.wanted || ahead_.ready) return;
  ahead_.wanted = false;
  if (!ahead_.buffer) ahead_.buffer.reset(new (std::nothrow) uint8_t[kZtHalfBufferBytes]);
  // A failed read leaves the block to the data step, which reads it again.
  ahead_.ready = ahead_.buffer && ahead_.length <= kZtHalfBufferBytes &&
                 c_.files.ReadBlock(ahead_.buffer.get(), ahead_.block, ahead_.length);
}

}  // namespace ztp2p
