// The requester half of every channel: it asks the peer for its peer list,
// fetches the hash list when the task lacks it, then picks the blocks this
// side still wants from the peer's bitmaps (in stream order once the block
// manager's order mode has been seen, else in bitmap rounds over the file),
// reads them, verifies and writes them, and waits with noop when the peer
// has nothing to offer, until the waiting rule lets it try again. With all
// blocks here, or on an ext channel, or when seeding, it sends quit.
//
// The half moves on each time the net thread reports its job done; a pass
// over a channel whose job still runs leaves it alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Ztp2p/ZtTaskContext.h"

namespace ztp2p {

// Steps of the requester half (ZtChannelHalf::step).
enum ZtRequesterStep : int32_t {
  kZtRequesterIdle = 0,
  kZtRequesterStart = 1,
  kZtRequesterSwip = 2,         // swip sent
  kZtRequesterHashWait = 3,     // another channel holds the hash lock
  kZtRequesterHash = 4,         // hash sent
  kZtRequesterHashList = 5,     // the hash list arriving
  kZtRequesterGoob = 6,         // goob sent
  kZtRequesterCkbk = 7,         // ckbk sent
  kZtRequesterReadStream = 8,   // read sent, stream order
  kZtRequesterReadBitmap = 9,   // read sent, bitmap order
  kZtRequesterBlockStream = 10, // a block arriving, stream order
  kZtRequesterBlockBitmap = 11, // a block arriving, bitmap order
  kZtRequesterWaiting = 15,
  kZtRequesterChoose = 16,      // a block done: choose the next one
  kZtRequesterQuit = 17,        // quit sent
};

// Whether a waiting requester half may try again (elapsed seconds since
// the last block or the start of the wait).
bool ZtBlockTimeoutRule(int64_t elapsed, uint32_t round, int64_t base, int64_t file_size, uint32_t blocks,
                        uint32_t gain);

class ZtRequesterHalf {
 public:
  explicit ZtRequesterHalf(ZtTaskContext& context) : c_(context) {}
  ZtRequesterHalf(const ZtRequesterHalf&) = delete;
  ZtRequesterHalf& operator=(const ZtRequesterHalf&) = delete;

  // One pass over channel `i`: takes the channel's lock and, when the
  // session is established and the half's last job has ended, takes the
  // next step. When that step loaded the hash list, the channels waiting
  // for it get their pass too.
  void Pass(uint16_t i);

  // Checks and writes the block a pass took in, outside every channel lock,
  // after the channel's next read command has gone out. While blocks come
  // in on that one channel only, it waits until that command's reply has
  // been taken, so that the reply and the start of the next block's data
  // are not held up behind the write; with several channels bringing
  // blocks, the others' steps would be held up instead, and it goes at
  // once. Called after each pass; `now` writes it whatever the channel
  // awaits (at the thread's end).
  void WriteBehind(bool now = false);

 private:
  // The one block taken in and not yet checked and written; it stays
  // locked to its channel in the block manager until then.
  struct BehindBlock {
    std::unique_ptr<uint8_t[]> buffer;  // at least the half buffer's size
    uint32_t block = 0;
    uint32_t length = 0;
    uint16_t channel = 0;
    uint16_t session = 0;
    Endpoint peer;  // who sent it
    bool waiting = false;
    bool alone = false;  // the block before came in on the same channel
  };
  // Takes the half's buffer holding `block` for WriteBehind, giving the
  // half another; false when it cannot (one is already waiting, or memory
  // is short): the block is then checked and written at once.
  bool TakeBehind(ZtChannel& ch, uint16_t i, uint32_t block, uint32_t length);
  // Checks a block that is in against the hash list (a failure counts as a
  // bad block of `peer`), writes it and marks it finished; false when its
  // check or its write failed, the block then still claimed by `channel`.
  bool KeepBlock(const uint8_t* data, uint32_t block, uint32_t length, uint16_t channel, const Endpoint& peer);
  // Counts a block of `peer` that failed its hash check and says so in the
  // library's notices at the 1st, 2nd, 4th, 8th... of that peer.
  void CountBadBlock(uint32_t block, const Endpoint& peer);
  // Whether the block behind came in alone (see WriteBehind) and the
  // session that brought it still awaits the reply to its next read
  // command.
  bool BehindAwaitsReply();

  void PassChannel(uint16_t i);
  void Step(ZtChannel& ch, uint16_t i);
  void SendCommand(ZtChannel& ch, uint16_t i, const std::string& line);
  void AwaitReply(ZtChannel& ch, uint16_t i);
  void SendQuit(ZtChannel& ch, uint16_t i);
  void JudgeReply(ZtChannel& ch, uint16_t i, std::string_view text);

  // Replies
  void OnSwip(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnHashWaitReply(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnHashReply(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnGoob(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnCkbk(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnRead(ZtChannel& ch, uint16_t i, std::string_view text);
  void OnNoop(ZtChannel& ch, uint16_t i, std::string_view text);

  // Transfers
  void TryHashList(ZtChannel& ch, uint16_t i);
  void OnHashList(ZtChannel& ch, uint16_t i);
  void OnBlock(ZtChannel& ch, uint16_t i);

  // Choosing and waiting
  void Waiting(ZtChannel& ch, uint16_t i);
  void EnterWaiting(ZtChannel& ch);
  void StartNewRound(ZtChannel& ch);
  void BeginChoosing(ZtChannel& ch, uint16_t i);
  void Choose(ZtChannel& ch, uint16_t i);
  void StreamOrder(ZtChannel& ch, uint16_t i, uint32_t pos);
  void BitmapOrder(ZtChannel& ch, uint16_t i);
  void SendRead(ZtChannel& ch, uint16_t i, uint32_t index, ZtRequesterStep step);
  void SendCkbk(ZtChannel& ch, uint16_t i, uint32_t index);
  bool MayTryAgain(ZtChannel& ch, uint32_t gain);
  int64_t ElapsedSinceBlock(ZtChannel& ch);
  bool NothingToFetch(const ZtChannel& ch);

  // Set by the step that loaded the hash list, taken by its pass.
  bool hashListArrived_ = false;
  ZtTaskContext& c_;
  // Once the block manager's order mode has been seen, every channel keeps
  // stream order until the thread ends.
  bool streamSeen_ = false;
  BehindBlock behind_;
  uint16_t lastBlockChannel_ = UINT16_MAX;
  // Blocks that failed their hash check, by the peer ("address:port") that
  // sent them; at most kMaxBadPeers peers are told apart.
  std::unordered_map<std::string, uint32_t> badBlocksByPeer_;
  static constexpr size_t kMaxBadPeers = 4096;
};

}  // namespace ztp2p
