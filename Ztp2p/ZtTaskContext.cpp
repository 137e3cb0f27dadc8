#include "Ztp2p/ZtTaskContext.h"

#include <cstring>

#include "Ztp2p/ZtSessionCommands.h"

namespace ztp2p {

ZtTaskContext::ZtTaskContext(ZtTaskEnv& e, const ZtTaskSettings& s, const ZtTaskShared& sh)
    : env(e), settings(s), shared(sh), files(*sh.files), blocks(sh.files->BlockMgr()) {}

bool ZtTaskContext::OwnFinished(uint32_t index) { return blocks.IsComplete() || blocks.IsBlockFinished(index); }

uint32_t ZtTaskContext::OwnFinishedCount() {
  return blocks.IsComplete() ? blocks.BlockCount() : blocks.FinishedCount();
}

bool ZtTaskContext::AllOwn() { return blocks.IsComplete() || blocks.IsAllFinished(); }

void ZtTaskContext::HandOver(ZtChannel& ch, uint16_t i, bool requester) {
  ZtChannelHalf& h = ch.Half(requester);
  if (h.transferKind == kZtTransferSendSingle || h.transferKind == kZtTransferReceiveSingle) lineHandedOver = true;
  h.transferred = 0;
  h.status = kZtHalfPosted;
  env.WakeNetThread(i, requester ? 1 : 0, ch.sessionCounter);
}

bool ZtTaskContext::PutLine(ZtChannelHalf& h, const std::string& line) {
  if (!h.buffer) return false;
  const size_t length = line.size() < kZtLineLimit ? line.size() : kZtLineLimit - 1;
  std::memcpy(h.buffer, line.data(), length);
  h.length = static_cast<uint32_t>(length);
  h.transferKind = kZtTransferSendSingle;
  return true;
}

void ZtTaskContext::GiveBackClaim(ZtChannel& ch, uint16_t i) {
  if (!ch.blockClaim) return;
  blocks.ReleaseBlock(ch.claimedBlock, i, false);
  ch.blockClaim = 0;
}

void ZtTaskContext::GiveBackHashLock(ZtChannel& ch, uint16_t i) {
  if (!ch.hashLock) return;
  files.ReleaseHashLock(i, false);
  ch.hashLock = 0;
}

void ZtTaskContext::Release(ZtChannel& ch, uint16_t i) {
  GiveBackClaim(ch, i);
  GiveBackHashLock(ch, i);
  ch.releaseMark = 1;
}

void ZtTaskContext::CloseHalf(ZtChannelHalf& h) {
  h.FreeOwnedBuffer();
  h.buffer = nullptr;
  h.copyBuffer.reset();
  h.transferred = 0;
  h.status = kZtHalfDone;
  h.closedMark = kZtHalfClosedByRelease;
}

bool ZtTaskContext::EnsureMessageBuffer(ZtChannelHalf& h) {
  if (h.ownedBuffer && h.buffer == h.ownedBuffer.get() && h.capacity == kZtHalfBufferBytes) return true;
  return h.AllocateBuffer(kZtHalfBufferBytes);
}

}  // namespace ztp2p
