// One session with a peer: a channel with its two halves (requester and
// server), each with a window of packet slots through which one message at a
// time moves reliably. Also the sequence-number rules and the three adaptive
// rules (packet window, resend time-out, resend due time).
//
// The net thread and the task thread share these records; every change is
// made under the channel's lock. The fields that a thread reads without the
// lock for a quick test (and tests again under it) are relaxed atomics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Ztp2p/ZtPacket.h"
#include "base/endpoint.h"
#include "Ztp2p/ZtRelaxed.h"
#include "base/ForgeryWatch.h"
#include "base/KX_Lock.h"

namespace ztp2p {

// Slot finders answer this when nothing matches; callers take any index
// above kZtNoSlotLimit as none.
inline constexpr uint16_t kZtNoSlot = 0xFFFF;
inline constexpr uint16_t kZtNoSlotLimit = 60000;

enum ZtChannelKind : uint8_t { kZtChannelPasv = 0, kZtChannelPort = 1, kZtChannelExt = 255 };

enum ZtSessionState : uint8_t {
  kZtStateIdle = 0,
  kZtStateRequestPending = 1,  // port channel: request stored and repeated
  kZtStateOkSent = 2,          // pasv/ext channel: OK stored and repeated
  kZtStateSuccSent = 3,        // port channel: OK checked, confirmation repeated
  kZtStateEstablished = 4,
};

enum ZtSlotState : uint8_t { kZtSlotFree = 0, kZtSlotSent = 1, kZtSlotHeld = 2 };

enum ZtTransferKind : uint32_t {
  kZtTransferNone0 = 0,
  kZtTransferNone = 1,
  kZtTransferReceiveMulti = 2,
  kZtTransferReceiveSingle = 3,
  kZtTransferSendMulti = 4,
  kZtTransferSendSingle = 5,
};

enum ZtHalfStatus : int32_t { kZtHalfPosted = 0, kZtHalfRunning = 1, kZtHalfDone = 2 };

// Closed marks of a half.
inline constexpr uint8_t kZtHalfOpen = 0;
inline constexpr uint8_t kZtHalfClosing = 1;
inline constexpr uint8_t kZtHalfClosedByRelease = 100;

inline constexpr uint16_t kZtInitialPacketWindow = 6;
inline constexpr uint32_t kZtInitialResendTimeoutMs = 700;

// One datagram of a half's window, with its bookkeeping. Our own record,
// never read from or written to the wire as a whole.
struct ZtPacketSlot {
  uint8_t state;      // ZtSlotState
  uint8_t sendCount;
  uint8_t heldFlag;   // the peer reported the datagram held
  uint8_t reserved;
  uint16_t length;    // of the datagram image
  uint16_t reserved2;
  uint32_t sendTick;  // milliseconds
  uint8_t datagram[kZtMaxDatagramBytes];

  uint16_t Sequence() const { return static_cast<uint16_t>(datagram[4] | (datagram[5] << 8)); }
  uint8_t PayloadCheck() const { return datagram[8]; }
  void Free() {
    state = kZtSlotFree;
    length = 0;
    heldFlag = 0;
  }
};
static_assert(sizeof(ZtPacketSlot) == 1424);
static_assert(offsetof(ZtPacketSlot, state) == 0);
static_assert(offsetof(ZtPacketSlot, sendCount) == 1);
static_assert(offsetof(ZtPacketSlot, heldFlag) == 2);
static_assert(offsetof(ZtPacketSlot, length) == 4);
static_assert(offsetof(ZtPacketSlot, sendTick) == 8);
static_assert(offsetof(ZtPacketSlot, datagram) == 12);

// What the task thread keeps per half about the peer's and its own block
// bitmaps; the net thread never reads it.
struct ZtHalfBitmapState {
  uint8_t roundStarted = 0;
  uint8_t peerBitmapValid = 0;
  uint8_t windowSet = 0;
  uint8_t windowBitmapValid = 0;
  uint32_t bitmapBase = 0;
  uint64_t peerBitmap = 0;
  uint32_t windowBase = 0;
  uint32_t servedBlock = 0;
  uint64_t windowBitmap = 0;
};

struct ZtChannelHalf {
  ZtRelaxed<uint8_t> closedMark{kZtHalfOpen};
  uint8_t roundCount = 0;  // task thread
  uint8_t phase = 0;       // task thread
  uint16_t packetWindow = 0;
  uint16_t ackSequence = 0;       // sending: oldest sequence waiting for its ack
  uint16_t expectedSequence = 0;  // receiving: next sequence to deliver
  uint16_t sendSequence = 0;      // sending: sequence of the next data datagram
  uint32_t resendTimeout = 0;     // milliseconds
  uint32_t length = 0;            // sending: bytes to send; receiving: capacity offered
  uint32_t capacity = 0;          // of the owned buffer; 0 when the buffer lives elsewhere
  uint32_t transferred = 0;
  uint32_t compressionMode = 0;   // task thread
  uint32_t packedLength = 0;      // task thread
  uint32_t sendRate = 0;          // bytes per second of the current send
  uint32_t rateStart = 0;         // tick at which the current send began
  bool endNearHinted = false;     // the task thread was told this job's end is near
  uint64_t packedCheck = 0;       // task thread
  uint64_t payloadBytes = 0;      // moved since the session opened
  int64_t lastProgress = 0;       // seconds
  std::unique_ptr<uint8_t[]> copyBuffer;  // task thread's packed copy
  uint32_t transferKind = kZtTransferNone;
  ZtRelaxed<int32_t> status{kZtHalfDone};
  int32_t step = 1;  // task thread
  ZtHalfBitmapState bitmap;
  std::unique_ptr<ZtPacketSlot[]> slots;  // windowSlots + 1; the last is the extra slot
  uint8_t* buffer = nullptr;              // the message buffer (owned or not)
  std::unique_ptr<uint8_t[]> ownedBuffer;

  // Gives the half a buffer of its own of `bytes`; false when memory is short.
  bool AllocateBuffer(uint32_t bytes);
  // Points the half at memory owned elsewhere (capacity 0).
  void UseExternalBuffer(uint8_t* memory);
  void FreeOwnedBuffer();
  // Everything of a half back to zero, status done, step 1, kind none.
  void Clear();
};

// Whether the peer of an established session still answers, asked when a
// session request from the peer's address and port would end the session:
// such a request may be a replay by anyone on the path, so the session ends
// only when the peer stays silent. The net thread's alone.
struct ZtLivenessProbe {
  uint8_t active = 0;
  uint32_t startTick = 0;
  uint32_t lastSendTick = 0;
  // Per half (requester, server): the sequence number the last probe of it
  // went out with, which the peer's acknowledgement names.
  uint16_t sequence[2] = {0, 0};
  uint32_t answered = 0;  // probes of this session that the peer answered
};

struct ZtChannel {
  uint8_t kind = kZtChannelPort;  // ZtChannelKind, fixed at core start
  ZtRelaxed<uint8_t> established{0};
  ZtRelaxed<uint8_t> inUse{0};
  ZtRelaxed<uint8_t> state{kZtStateIdle};
  ZtRelaxed<uint8_t> releaseMark{0};
  uint8_t peerSeedByte = 0;
  uint8_t blockClaim = 0;
  uint8_t hashLock = 0;
  uint8_t exclusion = 0;
  uint16_t ownIndex = 0;
  uint16_t remoteIndex = 0;
  ZtRelaxed<uint16_t> sessionCounter{0};
  uint16_t remoteSessionCounter = 0;
  uint16_t handshakeSends = 0;
  uint16_t windowSlots = 0;  // n of the slot arrays of this session
  uint32_t claimedBlock = 0;
  uint32_t blocksReceived = 0;
  uint32_t peerFinishedCount = 0;
  uint32_t lastHandshakeSend = 0;  // tick
  int64_t sessionStart = 0;        // seconds
  int64_t lastBlockTime = 0;       // seconds
  uint64_t peerNodeId[2] = {0, 0};
  Endpoint peer;
  ZtChannelHalf requester;  // wire half byte 1, thread message lParam 1
  ZtChannelHalf server;     // wire half byte 0, thread message lParam 0
  ForgeryWatch forgedCloses;  // closes and leaves with a wrong session counter
  ZtLivenessProbe probe;
  KX_Lock lock;

  ZtChannelHalf& Half(bool requester_half) { return requester_half ? requester : server; }

  // At core start: kind from the index, session counter from the tick.
  void Init(uint16_t index, uint16_t port_count, uint16_t pasv_count, uint8_t family, uint32_t tick);
  // Prepares the channel for a new session with `window_slots` slots per
  // half (plus the extra slot). False when an allocation failed; what was
  // allocated stays until the next open or reset.
  bool OpenSession(uint16_t window_slots, uint32_t now_tick, int64_t now_seconds);
  // Frees a released channel's memory; the closed marks and the session
  // counter are kept.
  void Reset();
  // In use, no release mark, established, and not both halves closed; false
  // too when the session counter changed while testing.
  bool IsReady() const;
  // Frees both halves' copy buffers, owned buffers and slot arrays.
  void FreeBuffers();
};

// a is one of the n sequence numbers just before b (modulo 65536).
bool ZtSeqInWindow(uint16_t a, uint16_t b, uint16_t n);
// old: seq is among the n before expected. Result: with single, seq equals
// expected; otherwise seq lies in [expected, expected + n - 1].
bool ZtSeqCompare(uint16_t seq, uint16_t expected, uint16_t n, bool single, bool* old);

uint16_t ZtFindFreeSlot(const ZtPacketSlot* slots, uint16_t n, uint16_t from);
uint16_t ZtFindSentSlot(const ZtPacketSlot* slots, uint16_t n, uint16_t seq);
uint16_t ZtFindHeldSlot(const ZtPacketSlot* slots, uint16_t n, uint16_t seq);
uint16_t ZtFindSentSlotByCheck(const ZtPacketSlot* slots, uint16_t n, uint16_t seq, uint8_t check);
uint16_t ZtCountSentSlots(const ZtPacketSlot* slots, uint16_t n);

uint16_t ZtAdjustWindow(uint32_t resend_timeout, uint16_t window, uint32_t low, uint32_t high);
uint32_t ZtAdjustResendTimeout(uint32_t round_trip, uint32_t resend_timeout, uint32_t send_count);
bool ZtIsResendDue(uint32_t elapsed, uint32_t resend_timeout, uint32_t send_count, bool held);

}  // namespace ztp2p
