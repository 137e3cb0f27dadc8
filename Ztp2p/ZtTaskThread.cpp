#include "Ztp2p/ZtTaskThread.h"

#include <bit>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "Ztp2p/KX_ZtCore2.h"
#include "Ztp2p/ZtNetThread.h"
#include "Ztp2p/ZtSessionCommands.h"
#include "Ztp2p/zt_hash.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace ztp2p {

namespace {

// The hash list travels as little-endian words straight from and into the
// file manager's list.
static_assert(std::endian::native == std::endian::little);

constexpr uint32_t kHalfBufferBytes = 524288;
constexpr int64_t kMaintenanceSeconds = 4;
constexpr int64_t kNoopSeconds = 8;
constexpr uint32_t kStartSpreadMs = 120;
constexpr uint8_t kRoundCap = 48;
constexpr uint8_t kRoundsBeforeWaiting = 2;
constexpr uint8_t kRoundLoweredFrom = 46, kRoundLoweredTo = 43;
constexpr uint32_t kBitmapBlocks = 64;
constexpr uint32_t kStreamNearBlocks = 32;
constexpr uint16_t kMaxPeerTries = 512;
constexpr int kSuccessMax = 299, kAcceptMax = 399;

// Requester steps.
enum : int32_t {
  kReqStart = 1,
  kReqSwip = 2,
  kReqHashWait = 3,
  kReqHash = 4,
  kReqHashList = 5,
  kReqGoob = 6,
  kReqCkbk = 7,
  kReqReadStream = 8,
  kReqReadBitmap = 9,
  kReqBlockStream = 10,
  kReqBlockBitmap = 11,
  kReqWaiting = 15,
  kReqChoose = 16,
  kReqQuit = 17,
};
// Server steps.
enum : int32_t {
  kSrvIdle = 0,
  kSrvReady = 1,
  kSrvCommand = 12,
  kSrvReply = 13,
  kSrvData = 14,
  kSrvReadyAgain = 16,
};
// Phases.
enum : uint8_t {
  kPhaseSent = 0,
  kPhaseReply = 1,
  kPhaseClose = 88,
  kPhaseWait = 100,
  kPhaseHashList = 101,
};

bool Closed(const ZtChannelHalf& h) { return h.closedMark >= kZtHalfClosedByRelease; }

class ZtTaskRunner {
 public:
  explicit ZtTaskRunner(ZtThreadState& st)
      : st_(st), core_(*st.core), files_(core_.files), mgr_(core_.files.BlockMgr()) {}

  void Run();

 private:
  // Tick and maintenance
  void OnTick();
  void MarkClosedChannels();
  void ResetReleasedChannels();
  void ReturnPeer(ZtChannel& ch, uint16_t i);
  void Maintenance();
  void MaintainPort();
  void MaintainPasv();
  void OpenSessions();
  bool OpenOne(ZtChannel& ch, uint16_t i);
  bool PeerConnectedInbound(const Endpoint& a);

  // Common
  void HandOver(ZtChannel& ch, uint16_t i, bool requester);
  void Release(ZtChannel& ch, uint16_t i);
  static void CloseHalf(ZtChannelHalf& h);
  void GiveBackClaim(ZtChannel& ch, uint16_t i);
  void GiveBackHashLock(ZtChannel& ch, uint16_t i);
  void SetProgress(uint32_t code) { st_.debugCode = code; }
  int64_t Now() const { return GetTimeOfDay(); }
  uint32_t BlockCount() const { return mgr_.BlockCount(); }
  bool OwnFinished(uint32_t index) { return mgr_.IsComplete() || mgr_.IsBlockFinished(index); }
  uint32_t OwnFinishedCount() { return mgr_.IsComplete() ? mgr_.BlockCount() : mgr_.FinishedCount(); }
  bool AllOwn() { return mgr_.IsComplete() || mgr_.IsAllFinished(); }

  // Server half
  void ServerPass(uint16_t i);
  void ServerStep(ZtChannel& ch, uint16_t i);
  void ReceiveCommand(ZtChannel& ch, uint16_t i);
  void SendReply(ZtChannel& ch, uint16_t i, uint8_t phase, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void ServeCommand(ZtChannel& ch, uint16_t i);
  void ServeRead(ZtChannel& ch, uint16_t i, uint64_t index, uint64_t offset);
  void ServeHash(ZtChannel& ch, uint16_t i, uint64_t count);
  void ServeSwip(ZtChannel& ch, uint16_t i);
  void ServeBitmap(ZtChannel& ch, uint16_t i, int verb, uint64_t index);
  void SendServedData(ZtChannel& ch, uint16_t i);

  // Requester half
  void RequesterPass(uint16_t i);
  void RequesterStep(ZtChannel& ch, uint16_t i);
  void SendCommand(ZtChannel& ch, uint16_t i, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void AwaitReply(ZtChannel& ch, uint16_t i);
  void SendQuit(ZtChannel& ch, uint16_t i);
  void JudgeReply(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnSwip(ZtChannel& ch, uint16_t i, std::string_view text);
  void TryHashList(ZtChannel& ch, uint16_t i);
  void OnHashReply(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnHashList(ZtChannel& ch, uint16_t i);
  void OnGoob(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnCkbk(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnRead(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnNoop(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnBlock(ZtChannel& ch, uint16_t i);
  void Waiting(ZtChannel& ch, uint16_t i);
  void BeginChoosing(ZtChannel& ch, uint16_t i);
  void Choose(ZtChannel& ch, uint16_t i);
  void StreamOrder(ZtChannel& ch, uint16_t i, uint32_t pos);
  void BitmapOrder(ZtChannel& ch, uint16_t i);
  void SendRead(ZtChannel& ch, uint16_t i, uint32_t index, int32_t step);
  void EnterWaiting(ZtChannel& ch);
  int64_t ElapsedSinceBlock(ZtChannel& ch);

  ZtThreadState& st_;
  KX_ZtCore2& core_;
  KX_ZtDirFile& files_;
  KX_BlockTaskMgr& mgr_;
  ZtChannel* channels_ = nullptr;
  uint16_t count_ = 0;
  bool ipv6_ = false;
  bool streamSeen_ = false;
  Endpoint wake_;
  int64_t lastMaintenance_ = 0;
};

// ---------------------------------------------------------------- loop

void ZtTaskRunner::Run() {
  EnsureMessageQueue();
  st_.socket = core_.socket.get();
  st_.threadId = GetCurrentThreadId();
  st_.kernelTime = 0;
  st_.userTime = 0;
  ipv6_ = core_.family == 6;
  channels_ = core_.Channels();
  count_ = core_.ChannelCount();
  wake_ = ZtWakeTarget(ipv6_ ? 6 : 4, core_.boundPort);
  lastMaintenance_ = Now();
  st_.active = 1;
  st_.started = 1;
  while (!st_.stop) {
    SetProgress(kZtTaskIdle);
    st_.lastTick = GetTickCount();
    MSG m;
    const bool got = GetMessage(&m);
    if (st_.stop) break;
    if (!got) continue;
    if (m.message == kZtMsgStop) {
      SetProgress(kZtTaskStop);
      break;
    }
    if (m.message == kZtMsgTick) {
      OnTick();
    } else if (m.message == kZtMsgChannelWork && m.wParam < count_) {
      const uint16_t i = static_cast<uint16_t>(m.wParam);
      if (m.lParam != 0)
        RequesterPass(i);
      else
        ServerPass(i);
    }
  }
  st_.active = 0;
}

// ---------------------------------------------------------------- tick

void ZtTaskRunner::OnTick() {
  ZtSampleThreadTimes(st_);
  MarkClosedChannels();
  ResetReleasedChannels();
  const int64_t now = Now();
  if (lastMaintenance_ > now) lastMaintenance_ = now;
  const bool kicked = st_.kick.exchange(0) != 0;
  if (kicked || now - lastMaintenance_ >= kMaintenanceSeconds) {
    lastMaintenance_ = now;
    Maintenance();
  }
  SetProgress(kZtTaskTickPasses);
  for (uint16_t i = 0; i < count_; ++i) ServerPass(i);
  for (uint16_t i = 0; i < count_; ++i) RequesterPass(i);
}

void ZtTaskRunner::MarkClosedChannels() {
  SetProgress(kZtTaskTickMark);
  for (uint16_t i = 0; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    if (!ch.inUse || ch.releaseMark) continue;
    KX_LockGuard g(ch.lock);
    if (ch.inUse && !ch.releaseMark && Closed(ch.requester) && Closed(ch.server)) ch.releaseMark = 1;
  }
}

void ZtTaskRunner::ResetReleasedChannels() {
  for (uint16_t i = 0; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    if (!ch.inUse || !ch.releaseMark) continue;
    if (!ch.lock.TryLock()) continue;
    if (ch.inUse && ch.releaseMark && ch.requester.closedMark == kZtHalfClosedByRelease &&
        ch.server.closedMark == kZtHalfClosedByRelease) {
      GiveBackClaim(ch, i);
      ch.claimedBlock = 0;
      GiveBackHashLock(ch, i);
      ReturnPeer(ch, i);
      ch.Reset();
    }
    ch.lock.Unlock();
  }
}

void ZtTaskRunner::ReturnPeer(ZtChannel& ch, uint16_t i) {
  const bool port = ch.kind == kZtChannelPort;
  const int16_t idx = static_cast<int16_t>(i);
  const bool completed = ch.established != 0;
  if (ch.peer.family == 6)
    core_.peers.ReleasePeerIpv6(ch.peer.Ipv6(), ch.peer.port, completed, port ? idx : -1, port ? -1 : idx);
  else
    core_.peers.ReleasePeerIpv4(ch.peer.Ipv4(), ch.peer.port, completed, port ? idx : -1, port ? -1 : idx);
}

void ZtTaskRunner::Maintenance() {
  MaintainPort();
  MaintainPasv();
  OpenSessions();
}

void ZtTaskRunner::MaintainPort() {
  SetProgress(kZtTaskTickPort);
  const bool finished = files_.IsSeed() || mgr_.IsAllFinished();
  uint32_t established = 0;
  for (uint16_t i = 0; i < count_; ++i) {
    const ZtChannel& ch = channels_[i];
    established += ch.kind == kZtChannelPort && ch.inUse && ch.state >= kZtStateEstablished;
  }
  bool allPort = established >= core_.portCount;
  for (uint16_t i = 0; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    if (ch.kind != kZtChannelPort || !ch.inUse || ch.releaseMark) continue;
    KX_LockGuard g(ch.lock);
    if (!ch.inUse || ch.releaseMark || ch.state < kZtStateEstablished) continue;
    bool mark = false;
    if (ch.requester.step == kReqWaiting)
      mark = (allPort && !finished) || (ch.server.closedMark != kZtHalfOpen && finished) ||
             ch.requester.roundCount >= kRoundCap;
    if (ch.requester.closedMark != kZtHalfOpen && !finished) mark = true;
    if (mark) {
      Release(ch, i);
      allPort = false;
    }
  }
}

void ZtTaskRunner::MaintainPasv() {
  SetProgress(kZtTaskTickPasv);
  const bool finished = files_.IsSeed() || mgr_.IsAllFinished();
  bool allPasv = core_.net.pasvConnections.load() >= core_.pasvCount;
  if (!allPasv) return;
  for (uint16_t i = 0; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    if (ch.kind != kZtChannelPasv || !ch.inUse || ch.releaseMark) continue;
    KX_LockGuard g(ch.lock);
    if (!ch.inUse || ch.releaseMark || ch.state < kZtStateEstablished) continue;
    bool mark = false;
    if (ch.requester.step == kReqWaiting) mark = allPasv || ch.server.closedMark != kZtHalfOpen;
    if (ch.requester.closedMark != kZtHalfOpen && !finished) mark = true;
    if (mark) {
      Release(ch, i);
      allPasv = false;
    }
  }
}

bool ZtTaskRunner::PeerConnectedInbound(const Endpoint& a) {
  for (uint16_t i = 0; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    if (ch.kind == kZtChannelPort || !ch.inUse || ch.state == kZtStateIdle || ch.releaseMark) continue;
    // The net thread never waits for a second channel lock, so holding the
    // port channel's lock while taking this one cannot deadlock.
    KX_LockGuard g(ch.lock);
    if (ch.inUse && ch.state != kZtStateIdle && !ch.releaseMark && ch.peer.SameEndpoint(a)) return true;
  }
  return false;
}

void ZtTaskRunner::OpenSessions() {
  SetProgress(kZtTaskTickOpen);
  for (uint16_t i = 0; i < count_; ++i) {
    ZtChannel& ch = channels_[i];
    if (ch.kind != kZtChannelPort || ch.inUse) continue;
    if (!ch.lock.TryLock()) continue;
    const bool go_on = ch.inUse || OpenOne(ch, i);
    ch.lock.Unlock();
    if (!go_on) return;
  }
}

// False when no further session is to be opened in this pass.
bool ZtTaskRunner::OpenOne(ZtChannel& ch, uint16_t i) {
  const int16_t idx = static_cast<int16_t>(i);
  for (uint16_t tries = 0; tries < kMaxPeerTries; ++tries) {
    Endpoint peer;
    uint16_t entry = 0;
    if (ipv6_) {
      uint8_t address[16];
      if (!core_.peers.PickPeerIpv6(address, &peer.port, &entry, idx)) return false;
      peer = Endpoint::V6(address, peer.port);
    } else {
      uint32_t address = 0;
      if (!core_.peers.PickPeerIpv4(&address, &peer.port, &entry, idx)) return false;
      peer = Endpoint::V4(address, peer.port);
    }
    auto hand_back = [&](bool completed) {
      if (ipv6_)
        core_.peers.ReleasePeerIpv6(peer.Ipv6(), peer.port, completed, idx, -1);
      else
        core_.peers.ReleasePeerIpv4(peer.Ipv4(), peer.port, completed, idx, -1);
    };
    if (PeerConnectedInbound(peer)) {
      hand_back(true);
      continue;
    }
    if (!ch.OpenSession(core_.windowSlots, GetTickCount(), Now())) {
      st_.errorCode = kZtTaskOpenFailed;
      hand_back(false);
      return false;
    }
    if (core_.udpTransferMode) ch.requester.packetWindow = ch.server.packetWindow = core_.parallelNumber;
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
    ZtSendWakeUp(core_.socket.get(), wake_, core_.wakeKey, i, kZtWakeHandshakeHalf, ch.sessionCounter);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- common

void ZtTaskRunner::HandOver(ZtChannel& ch, uint16_t i, bool requester) {
  ZtChannelHalf& h = ch.Half(requester);
  h.transferred = 0;
  h.status = kZtHalfPosted;
  ZtSendWakeUp(core_.socket.get(), wake_, core_.wakeKey, i, requester ? 1 : 0, ch.sessionCounter);
}

void ZtTaskRunner::GiveBackClaim(ZtChannel& ch, uint16_t i) {
  if (!ch.blockClaim) return;
  mgr_.ReleaseBlock(ch.claimedBlock, i, false);
  ch.blockClaim = 0;
}

void ZtTaskRunner::GiveBackHashLock(ZtChannel& ch, uint16_t i) {
  if (!ch.hashLock) return;
  files_.ReleaseHashLock(i, false);
  ch.hashLock = 0;
}

// A half whose close was asked for: its buffers go, its job reads as ended
// with nothing moved, and it counts as closed from now on.
void ZtTaskRunner::CloseHalf(ZtChannelHalf& h) {
  h.FreeOwnedBuffer();
  h.buffer = nullptr;
  h.copyBuffer.reset();
  h.transferred = 0;
  h.status = kZtHalfDone;
  h.closedMark = kZtHalfClosedByRelease;
}

void ZtTaskRunner::Release(ZtChannel& ch, uint16_t i) {
  GiveBackClaim(ch, i);
  GiveBackHashLock(ch, i);
  ch.releaseMark = 1;
}

// ---------------------------------------------------------------- server half

void ZtTaskRunner::ServerPass(uint16_t i) {
  SetProgress(kZtTaskServerPass);
  ZtChannel& ch = channels_[i];
  if (!ch.inUse || ch.releaseMark) return;
  KX_LockGuard g(ch.lock);
  SetProgress(kZtTaskServerLocked);
  if (!ch.inUse || ch.releaseMark || ch.state < kZtStateEstablished) return;
  SetProgress(kZtTaskServerEstablished);
  ZtChannelHalf& h = ch.server;
  if (h.closedMark != kZtHalfOpen) {
    if (h.closedMark != kZtHalfClosedByRelease) CloseHalf(h);
    return;
  }
  if (h.status != kZtHalfDone) return;
  ServerStep(ch, i);
}

void ZtTaskRunner::ServerStep(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.server;
  switch (h.step) {
    case kSrvIdle:
      return;
    case kSrvReady:
    case kSrvReadyAgain:
      ReceiveCommand(ch, i);
      return;
    case kSrvCommand:
      ServeCommand(ch, i);
      return;
    case kSrvReply:
      if (h.phase == kPhaseClose) {
        h.FreeOwnedBuffer();
        h.buffer = nullptr;
        h.copyBuffer.reset();
        h.closedMark = kZtHalfClosing;
        return;
      }
      if (h.transferred != h.length) return Release(ch, i);
      if (h.phase == kPhaseReply) return ReceiveCommand(ch, i);
      if (h.phase == kPhaseWait || h.phase == kPhaseHashList) return SendServedData(ch, i);
      return Release(ch, i);
    case kSrvData:
      if (h.transferred == h.length) return ReceiveCommand(ch, i);
      return Release(ch, i);
    default:
      Release(ch, i);
  }
}

void ZtTaskRunner::ReceiveCommand(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.server;
  if (!h.ownedBuffer && !h.AllocateBuffer(kHalfBufferBytes)) return Release(ch, i);
  h.length = kZtMaxCommandBytes;
  h.transferKind = kZtTransferReceiveSingle;
  h.step = kSrvCommand;
  h.phase = kPhaseSent;
  h.lastProgress = Now();
  HandOver(ch, i, false);
}

namespace {

// Formats one command or reply line into the half's buffer as a single
// message to send. False when it cannot be formatted or there is no buffer.
bool PutLine(ZtChannelHalf& h, const char* format, va_list args) {
  char line[kZtLineLimit];
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  if (n < 0 || !h.buffer) return false;
  const uint32_t length = static_cast<uint32_t>(n < static_cast<int>(sizeof(line)) ? n : sizeof(line) - 1);
  std::memcpy(h.buffer, line, length);
  h.length = length;
  h.transferKind = kZtTransferSendSingle;
  return true;
}

}  // namespace

void ZtTaskRunner::SendReply(ZtChannel& ch, uint16_t i, uint8_t phase, const char* format, ...) {
  ZtChannelHalf& h = ch.server;
  va_list args;
  va_start(args, format);
  const bool put = PutLine(h, format, args);
  va_end(args);
  if (!put) return Release(ch, i);
  h.step = kSrvReply;
  h.phase = phase;
  h.lastProgress = Now();
  HandOver(ch, i, false);
}

void ZtTaskRunner::ServeCommand(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.server;
  if (h.transferred < 4 || !h.buffer) return Release(ch, i);
  const std::string line(ZtReceivedText(h.buffer, h.transferred));
  const int verb = ParseZtSessionVerb(&core_, line.c_str());
  SetProgress(kZtTaskServerVerb + 1 + static_cast<uint32_t>(verb));
  uint64_t v[2] = {0, 0};
  if (verb == kZtVerbRead || verb == kZtVerbHash || verb == kZtVerbCkbk || verb == kZtVerbGoob) {
    // The byte after the verb must be there; the numbers begin after it.
    if (line.size() < 5 || ScanZtFields(std::string_view(line).substr(5), "xx", v, 2) < 2) return Release(ch, i);
  }
  switch (verb) {
    case kZtVerbRead:
      return ServeRead(ch, i, v[0], v[1]);
    case kZtVerbHash:
      return ServeHash(ch, i, v[0]);
    case kZtVerbSwip:
      return ServeSwip(ch, i);
    case kZtVerbCkbk:
    case kZtVerbGoob:
      return ServeBitmap(ch, i, verb, v[0]);
    case kZtVerbNoop:
    case kZtVerbHoop:
      return SendReply(ch, i, kPhaseReply, "200 %x 0", OwnFinishedCount());
    case kZtVerbQuit:
      return SendReply(ch, i, kPhaseClose, "200 goodbye");
    default:
      return SendReply(ch, i, kPhaseReply, "550 0 unknown command");
  }
}

void ZtTaskRunner::ServeRead(ZtChannel& ch, uint16_t i, uint64_t index, uint64_t offset) {
  ZtChannelHalf& h = ch.server;
  if (index >= BlockCount()) return Release(ch, i);
  const uint32_t block = static_cast<uint32_t>(index);
  const uint32_t length = mgr_.GetBlockLength(block);
  if (!OwnFinished(block) || offset >= length) return SendReply(ch, i, kPhaseReply, "450 0");
  const uint64_t hash = files_.HashList()[block];
  uint32_t mode = 0, sent_length = 0;
  uint64_t check = 0;
  h.copyBuffer.reset();
  if (core_.compressionMode == KX_ZtDirFile::kCompressMode)
    h.copyBuffer.reset(new (std::nothrow) uint8_t[kHalfBufferBytes]);
  if (h.copyBuffer) {
    bool packed = false;
    uint32_t packed_length = 0;
    if (!files_.CompressBlock(h.copyBuffer.get(), block, length, KX_ZtDirFile::kCompressMode, &packed,
                              &packed_length, &check)) {
      h.copyBuffer.reset();
      return SendReply(ch, i, kPhaseReply, "450 0 0");
    }
    if (packed) {
      mode = KX_ZtDirFile::kCompressMode;
      sent_length = packed_length;
      core_.compressionSaving += static_cast<int64_t>(length) - packed_length;
    } else {
      check = 0;
      sent_length = length;
    }
    h.packedLength = packed ? packed_length : length;
  }
  h.bitmap.servedBlock = block;
  SendReply(ch, i, kPhaseWait, "200 %x 0 %" PRIx64 " %x %x %" PRIx64, block, hash, mode, sent_length, check);
}

void ZtTaskRunner::ServeHash(ZtChannel& ch, uint16_t i, uint64_t count) {
  if (count != BlockCount()) return Release(ch, i);
  if (!files_.IsHashListLoaded()) return SendReply(ch, i, kPhaseReply, "450 0");
  SendReply(ch, i, kPhaseHashList, "200 %x 0", BlockCount());
}

void ZtTaskRunner::ServeSwip(ZtChannel& ch, uint16_t i) {
  std::string list;
  const uint16_t entries = core_.peers.WriteSwipList(&list);
  list += '|';
  SendReply(ch, i, kPhaseReply, "200 %d %s", entries, list.c_str());
}

void ZtTaskRunner::ServeBitmap(ZtChannel& ch, uint16_t i, int verb, uint64_t index) {
  const uint32_t count = BlockCount();
  if (index >= count) return Release(ch, i);
  const uint32_t from = static_cast<uint32_t>(index);
  uint32_t base = from;
  uint64_t bitmap = 0;
  uint32_t words[2] = {0, 0};
  if (AllOwn()) {
    bitmap = ~uint64_t{0};
  } else if (verb == kZtVerbGoob) {
    if (mgr_.GetFinishedBitmap64(from, words)) bitmap = words[0] | uint64_t{words[1]} << 32;
  } else if (files_.IsHashListLoaded() && mgr_.GetBitmapFromNextFinished(from, words, &base)) {
    bitmap = words[0] | uint64_t{words[1]} << 32;
  } else {
    base = count - 1;
  }
  if (verb == kZtVerbCkbk && !files_.IsHashListLoaded()) {
    base = count - 1;
    bitmap = 0;
  }
  SendReply(ch, i, kPhaseReply, "200 %x %" PRIx64 " %x", base, bitmap, OwnFinishedCount());
}

void ZtTaskRunner::SendServedData(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.server;
  if (h.phase == kPhaseHashList) {
    h.FreeOwnedBuffer();
    h.UseExternalBuffer(reinterpret_cast<uint8_t*>(files_.HashList()));
    h.length = BlockCount() * 8u;
  } else if (h.copyBuffer) {
    // The packed copy becomes the half's buffer; the old one goes.
    h.ownedBuffer.swap(h.copyBuffer);
    h.buffer = h.ownedBuffer.get();
    h.capacity = kHalfBufferBytes;
    h.copyBuffer.reset();
    h.length = h.packedLength;
  } else {
    const uint32_t block = h.bitmap.servedBlock;
    const uint32_t length = mgr_.GetBlockLength(block);
    if (!h.ownedBuffer && !h.AllocateBuffer(kHalfBufferBytes)) return Release(ch, i);
    if (!files_.ReadBlock(h.buffer, block, length)) return Release(ch, i);
    h.length = length;
  }
  h.transferKind = kZtTransferSendMulti;
  h.step = kSrvData;
  h.lastProgress = Now();
  HandOver(ch, i, false);
}

// ---------------------------------------------------------------- requester half

void ZtTaskRunner::RequesterPass(uint16_t i) {
  SetProgress(kZtTaskRequesterPass);
  ZtChannel& ch = channels_[i];
  if (!ch.inUse || ch.releaseMark) return;
  KX_LockGuard g(ch.lock);
  if (!ch.inUse || ch.releaseMark || ch.state < kZtStateEstablished) return;
  SetProgress(kZtTaskRequesterLocked);
  ZtChannelHalf& h = ch.requester;
  if (h.closedMark != kZtHalfOpen) {
    if (h.closedMark != kZtHalfClosedByRelease) {
      GiveBackHashLock(ch, i);
      GiveBackClaim(ch, i);
      CloseHalf(h);
    }
    return;
  }
  if (h.status != kZtHalfDone) return;
  RequesterStep(ch, i);
}

void ZtTaskRunner::RequesterStep(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  SetProgress(kZtTaskRequesterPass + 100 + static_cast<uint32_t>(h.step));
  switch (h.step) {
    case kReqStart:
      if (!h.ownedBuffer && !h.AllocateBuffer(kHalfBufferBytes)) return Release(ch, i);
      SendCommand(ch, i, "swip 0|");
      h.step = kReqSwip;
      return;
    case kReqHashList:
      return OnHashList(ch, i);
    case kReqBlockStream:
    case kReqBlockBitmap:
      return OnBlock(ch, i);
    case kReqChoose:
      return Choose(ch, i);
    case kReqSwip:
    case kReqHashWait:
    case kReqHash:
    case kReqGoob:
    case kReqCkbk:
    case kReqReadStream:
    case kReqReadBitmap:
    case kReqWaiting:
    case kReqQuit:
      break;
    default:
      return;
  }
  if (h.phase == kPhaseWait) {
    if (h.step == kReqHashWait) return TryHashList(ch, i);
    if (h.step == kReqWaiting) return Waiting(ch, i);
    return;
  }
  if (h.phase == kPhaseSent) {
    if (h.transferred == h.length) return AwaitReply(ch, i);
    return Release(ch, i);
  }
  if (h.transferred < 4 || !h.buffer) return Release(ch, i);
  JudgeReply(ch, i, ZtReceivedText(h.buffer, h.transferred));
}

void ZtTaskRunner::SendCommand(ZtChannel& ch, uint16_t i, const char* format, ...) {
  ZtChannelHalf& h = ch.requester;
  va_list args;
  va_start(args, format);
  const bool put = PutLine(h, format, args);
  va_end(args);
  if (!put) return Release(ch, i);
  h.phase = kPhaseSent;
  h.lastProgress = Now();
  HandOver(ch, i, true);
}

void ZtTaskRunner::AwaitReply(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  h.length = kZtMaxCommandBytes;
  h.transferKind = kZtTransferReceiveSingle;
  h.phase = kPhaseReply;
  h.lastProgress = Now();
  HandOver(ch, i, true);
}

void ZtTaskRunner::SendQuit(ZtChannel& ch, uint16_t i) {
  GiveBackClaim(ch, i);
  SendCommand(ch, i, "quit 0");
  ch.requester.step = kReqQuit;
}

void ZtTaskRunner::JudgeReply(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtChannelHalf& h = ch.requester;
  switch (h.step) {
    case kReqSwip:
      return OnSwip(ch, i, text);
    case kReqHashWait: {
      uint64_t code = 0;
      if (ScanZtFields(text, "d", &code, 1) == 1 && code >= kZtReplyOk && code <= kAcceptMax) {
        h.phase = kPhaseWait;
        return;
      }
      return Release(ch, i);
    }
    case kReqHash:
      return OnHashReply(ch, i, text);
    case kReqGoob:
      return OnGoob(ch, i, text);
    case kReqCkbk:
      return OnCkbk(ch, i, text);
    case kReqReadStream:
    case kReqReadBitmap:
      return OnRead(ch, i, text);
    case kReqWaiting:
      return OnNoop(ch, i, text);
    case kReqQuit:
      h.closedMark = kZtHalfClosing;
      return;
    default:
      return;
  }
}

void ZtTaskRunner::OnSwip(ZtChannel& ch, uint16_t i, std::string_view text) {
  uint64_t code = 0;
  if (ScanZtFields(text, "d", &code, 1) != 1 || code < kZtReplyOk || code > kSuccessMax ||
      text.find('|') == std::string_view::npos)
    return Release(ch, i);
  if (files_.IsHashListLoaded()) return BeginChoosing(ch, i);
  ch.requester.step = kReqHashWait;
  ch.requester.phase = kPhaseWait;
  TryHashList(ch, i);
}

void ZtTaskRunner::TryHashList(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  if (files_.IsHashListLoaded()) return BeginChoosing(ch, i);
  if (files_.TryTakeHashLock(i)) {
    ch.hashLock = 1;
    h.step = kReqHash;
    SendCommand(ch, i, "hash %x 0", BlockCount());
    return;
  }
  const int64_t now = Now();
  if (h.lastProgress > now) h.lastProgress = now;
}

void ZtTaskRunner::OnHashReply(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtChannelHalf& h = ch.requester;
  uint64_t code = 0;
  if (ScanZtFields(text, "d", &code, 1) != 1 || code < kZtReplyOk || code > kAcceptMax) return Release(ch, i);
  h.FreeOwnedBuffer();
  h.UseExternalBuffer(reinterpret_cast<uint8_t*>(files_.HashList()));
  h.length = BlockCount() * 8u;
  h.step = kReqHashList;
  h.transferKind = kZtTransferReceiveMulti;
  h.phase = kPhaseReply;
  h.lastProgress = Now();
  HandOver(ch, i, true);
}

void ZtTaskRunner::OnHashList(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  h.buffer = nullptr;
  if (h.transferred < h.length) return Release(ch, i);
  ZtHash3 total{};
  uint64_t fold = 0;
  ZtTotalHashOfBlocks(files_.HashList(), BlockCount(), &total, &fold);
  if (!(total == core_.totalHash) || !files_.FinishHashFile()) return Release(ch, i);
  files_.ReleaseHashLock(i, true);
  ch.hashLock = 0;
  if (!h.AllocateBuffer(kHalfBufferBytes)) return Release(ch, i);
  BeginChoosing(ch, i);
}

void ZtTaskRunner::OnGoob(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtHalfBitmapState& b = ch.requester.bitmap;
  uint64_t v[4];
  if (ScanZtFields(text, "dxxx", v, 4) != 4 || v[0] != kZtReplyOk || v[1] >= BlockCount() || v[1] != b.windowBase)
    return Release(ch, i);
  b.windowBitmap = v[2];
  b.windowBitmapValid = 1;
  Choose(ch, i);
}

void ZtTaskRunner::OnCkbk(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtHalfBitmapState& b = ch.requester.bitmap;
  uint64_t v[4];
  const int n = ScanZtFields(text, "dxxx", v, 4);
  if (n == 4 && v[0] == kZtReplyOk && v[1] < BlockCount() && v[1] >= b.bitmapBase) {
    b.bitmapBase = static_cast<uint32_t>(v[1]);
    b.peerBitmap = v[2];
    b.peerBitmapValid = 1;
    if (ch.peerFinishedCount == 0) ch.peerFinishedCount = static_cast<uint32_t>(v[3]);
    return Choose(ch, i);
  }
  if (n >= 1 && v[0] == kZtReplyFatal) return SendQuit(ch, i);
  Release(ch, i);
}

void ZtTaskRunner::OnRead(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtChannelHalf& h = ch.requester;
  uint64_t v[7];
  if (ScanZtFields(text, "dxxxxxx", v, 7) != 7) return Release(ch, i);
  const uint64_t code = v[0], index = v[1], offset = v[2], mode = v[4], length = v[5], check = v[6];
  if (code != kZtReplyOk) {
    GiveBackClaim(ch, i);
    if (code >= kZtReplyFatal) return SendQuit(ch, i);
    return Choose(ch, i);
  }
  if (!ch.blockClaim || index != ch.claimedBlock || offset != 0) return Release(ch, i);
  if (mode != 0 && (length > kHalfBufferBytes || length == 0)) return Release(ch, i);
  if (!h.ownedBuffer || h.capacity < kHalfBufferBytes) return Release(ch, i);
  h.compressionMode = static_cast<uint32_t>(mode);
  h.packedCheck = check;
  h.packedLength = static_cast<uint32_t>(mode != 0 ? length : 0);
  h.length = mode != 0 ? static_cast<uint32_t>(length) : mgr_.GetBlockLength(ch.claimedBlock);
  h.step = h.step == kReqReadStream ? kReqBlockStream : kReqBlockBitmap;
  h.transferKind = kZtTransferReceiveMulti;
  h.phase = kPhaseSent;
  h.lastProgress = Now();
  HandOver(ch, i, true);
}

void ZtTaskRunner::OnBlock(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  if (!ch.blockClaim || h.transferred < h.length || !h.buffer) return Release(ch, i);
  const uint32_t block = ch.claimedBlock;
  const uint32_t length = mgr_.GetBlockLength(block);
  if (h.compressionMode != 0 &&
      !files_.DecompressBlock(h.buffer, length, h.packedLength, h.packedCheck, h.compressionMode))
    return Release(ch, i);
  if (ZtBlockHash(h.buffer, length) != files_.HashList()[block]) {
    core_.badBlocks.fetch_add(1);
    return Release(ch, i);
  }
  if (!files_.WriteBlock(h.buffer, block, length, i)) return Release(ch, i);
  mgr_.ReleaseBlock(block, i, true);
  ch.blockClaim = 0;
  ++ch.blocksReceived;
  const int64_t now = Now();
  ch.lastBlockTime = now;
  h.lastProgress = now;
  h.step = kReqChoose;
  Choose(ch, i);
}

void ZtTaskRunner::OnNoop(ZtChannel& ch, uint16_t i, std::string_view text) {
  ZtChannelHalf& h = ch.requester;
  uint64_t v[2] = {0, 0};
  const int n = ScanZtFields(text, "dx", v, 2);
  if (n == 0) return Release(ch, i);
  if (v[0] >= kZtReplyFatal) return SendQuit(ch, i);
  h.lastProgress = Now();
  const uint32_t peer_count = static_cast<uint32_t>(v[1]);
  if (n == 2 && peer_count > ch.peerFinishedCount) {
    const uint32_t gain = peer_count - ch.peerFinishedCount;
    const int64_t elapsed = ElapsedSinceBlock(ch);
    if (ZtBlockTimeoutRule(elapsed, h.roundCount, core_.dataRestartTime, core_.fileSize, ch.blocksReceived, gain)) {
      h.bitmap.roundStarted = 0;
      ch.peerFinishedCount = 0;
      if (h.roundCount >= kRoundLoweredFrom) h.roundCount = kRoundLoweredTo;
      ch.lastBlockTime = Now();
      return Choose(ch, i);
    }
  }
  h.phase = kPhaseWait;
}

int64_t ZtTaskRunner::ElapsedSinceBlock(ZtChannel& ch) {
  const int64_t now = Now();
  const int64_t elapsed = now - ch.lastBlockTime;
  if (elapsed < 0) ch.lastBlockTime = now;
  return elapsed;
}

void ZtTaskRunner::Waiting(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  if (mgr_.IsAllFinished() || ch.kind == kZtChannelExt || files_.IsSeed()) return SendQuit(ch, i);
  const int64_t elapsed = ElapsedSinceBlock(ch);
  if (ZtBlockTimeoutRule(elapsed, h.roundCount, core_.dataRestartTime, core_.fileSize, ch.blocksReceived, 0)) {
    h.bitmap.roundStarted = 0;
    ch.peerFinishedCount = 0;
    ch.lastBlockTime = Now();
    return Choose(ch, i);
  }
  const int64_t now = Now();
  if (now - h.lastProgress >= kNoopSeconds || h.lastProgress > now) SendCommand(ch, i, "noop 0");
}

void ZtTaskRunner::EnterWaiting(ZtChannel& ch) {
  ZtChannelHalf& h = ch.requester;
  const int64_t now = Now();
  h.lastProgress = now;
  h.step = kReqWaiting;
  h.phase = kPhaseWait;
  ch.lastBlockTime = now;
}

void ZtTaskRunner::BeginChoosing(ZtChannel& ch, uint16_t i) {
  ZtHalfBitmapState& b = ch.requester.bitmap;
  b.peerBitmapValid = 0;
  b.roundStarted = 1;
  const uint32_t count = BlockCount();
  const uint32_t start = count ? static_cast<uint32_t>((GetTickCount() + uint64_t{i} * kStartSpreadMs) % count) : 0;
  uint32_t found = 0;
  b.bitmapBase = mgr_.FindNextWanted(start, &found) ? found : 0;
  Choose(ch, i);
}

void ZtTaskRunner::Choose(ZtChannel& ch, uint16_t i) {
  GiveBackClaim(ch, i);
  if (mgr_.IsAllFinished() || ch.kind == kZtChannelExt || files_.IsSeed()) return SendQuit(ch, i);
  const uint32_t pos = mgr_.Position();
  if (mgr_.OrderMode()) streamSeen_ = true;
  if (streamSeen_) return StreamOrder(ch, i, pos);
  BitmapOrder(ch, i);
}

void ZtTaskRunner::SendRead(ZtChannel& ch, uint16_t i, uint32_t index, int32_t step) {
  ch.blockClaim = 1;
  ch.claimedBlock = index;
  ch.requester.step = step;
  SendCommand(ch, i, "read %x 0 %x", index, mgr_.GetBlockLength(index));
}

void ZtTaskRunner::StreamOrder(ZtChannel& ch, uint16_t i, uint32_t pos) {
  ZtHalfBitmapState& b = ch.requester.bitmap;
  if (!b.windowSet) {
    b.windowBase = pos;
    b.windowBitmapValid = 0;
    b.windowBitmap = 0;
    b.windowSet = 1;
  }
  if (b.windowBitmapValid && (pos < b.windowBase || pos >= uint64_t{b.windowBase} + kBitmapBlocks)) {
    b.windowBase = pos;
    b.windowBitmapValid = 0;
    b.windowBitmap = 0;
  }
  if (mgr_.IsAllFinished()) return SendQuit(ch, i);
  const uint32_t count = BlockCount();
  for (;;) {
    if (!b.windowBitmapValid) {
      ch.requester.step = kReqGoob;
      SendCommand(ch, i, "goob %x 0", b.windowBase);
      return;
    }
    uint32_t index = 0;
    if (mgr_.PickFromPeerBitmapAfter(b.windowBase, i, &b.windowBitmap, pos, &index))
      return SendRead(ch, i, index, kReqReadStream);
    if (uint64_t{b.windowBase} + kBitmapBlocks >= count || uint64_t{pos} <= uint64_t{b.windowBase} + kStreamNearBlocks)
      return BitmapOrder(ch, i);
    b.windowBitmapValid = 0;
    b.windowBase += kBitmapBlocks;
    if (mgr_.IsAllFinished()) return SendQuit(ch, i);
  }
}

void ZtTaskRunner::BitmapOrder(ZtChannel& ch, uint16_t i) {
  ZtChannelHalf& h = ch.requester;
  ZtHalfBitmapState& b = h.bitmap;
  const uint32_t count = BlockCount();
  for (;;) {
    GiveBackClaim(ch, i);
    if (mgr_.IsAllFinished()) return SendQuit(ch, i);
    if (!b.roundStarted) {
      ch.blocksReceived = 0;
      ch.peerFinishedCount = 0;
      b.peerBitmapValid = 0;
      b.peerBitmap = 0;
      b.bitmapBase = 0;
      if (h.roundCount < UINT8_MAX) ++h.roundCount;
      b.roundStarted = 1;
      uint32_t found = 0;
      if (!files_.HasWantedBlock()) {
        if (h.roundCount > kRoundCap) h.roundCount = kRoundCap;
        return EnterWaiting(ch);
      }
      if (!mgr_.FindNextWanted(0, &found)) return EnterWaiting(ch);
      b.bitmapBase = found;
    }
    if (!b.peerBitmapValid) {
      h.step = kReqCkbk;
      SendCommand(ch, i, "ckbk %x 0", b.bitmapBase);
      return;
    }
    uint32_t index = 0;
    if (mgr_.PickFromPeerBitmap(b.bitmapBase, i, &b.peerBitmap, &index))
      return SendRead(ch, i, index, kReqReadBitmap);
    const uint64_t next = uint64_t{b.bitmapBase} + kBitmapBlocks;
    uint32_t found = 0;
    if (next >= count || !mgr_.FindNextWanted(static_cast<uint32_t>(next), &found)) {
      if (h.roundCount < kRoundsBeforeWaiting) {
        b.roundStarted = 0;
        continue;
      }
      if (h.roundCount > kRoundCap) h.roundCount = kRoundCap;
      return EnterWaiting(ch);
    }
    b.bitmapBase = found;
    h.step = kReqCkbk;
    SendCommand(ch, i, "ckbk %x 0", found);
    return;
  }
}

}  // namespace

int ZtTaskThread(ZtThreadState* state) {
  if (!state || !state->core) return 0;
  ZtTaskRunner runner(*state);
  runner.Run();
  return 0;
}

}  // namespace ztp2p
