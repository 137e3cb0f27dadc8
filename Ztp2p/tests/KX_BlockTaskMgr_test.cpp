#include "Ztp2p/KX_BlockTaskMgr.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using ztp2p::KX_BlockTaskMgr;

namespace {

constexpr int64_t kBlock = 524288;

uint64_t Bitmap(KX_BlockTaskMgr& mgr, uint32_t start) {
  uint32_t words[2] = {0, 0};
  EXPECT_TRUE(mgr.GetFinishedBitmap64(start, words));
  return uint64_t{words[1]} << 32 | words[0];
}

TEST(BlockTaskMgr, BlockCountsAndLengths) {
  KX_BlockTaskMgr mgr;
  EXPECT_FALSE(mgr.Init(0));
  EXPECT_FALSE(mgr.Init(-1));
  ASSERT_TRUE(mgr.Init(2 * kBlock));
  EXPECT_EQ(mgr.BlockCount(), 2u);
  EXPECT_EQ(mgr.GetBlockLength(1), kBlock);
  ASSERT_TRUE(mgr.Init(2 * kBlock + 1));
  EXPECT_EQ(mgr.BlockCount(), 3u);
  EXPECT_EQ(mgr.GetBlockLength(0), kBlock);
  EXPECT_EQ(mgr.GetBlockLength(2), 1u) << "the last block holds the remainder";
  EXPECT_EQ(mgr.GetBlockLength(3), 0u);
  EXPECT_TRUE(mgr.IsBlockFinished(3)) << "beyond the last block counts as finished";
  EXPECT_FALSE(mgr.IsBlockFinished(2));
  EXPECT_FALSE(mgr.IsAllFinished());
  mgr.Clear();
  EXPECT_EQ(mgr.BlockCount(), 0u);
  EXPECT_FALSE(mgr.IsAllFinished()) << "no table is not finished";
  EXPECT_EQ(Bitmap(mgr, 0), 0u) << "no table has no finished block";
}

TEST(BlockTaskMgr, InitialFlagsAndCompleteFlag) {
  KX_BlockTaskMgr mgr;
  const std::vector<int32_t> flags{1, 0, 7, 0, 0, 0, 0, 0, 0, -1};
  ASSERT_TRUE(mgr.Init(10 * kBlock, flags));
  EXPECT_EQ(mgr.FinishedCount(), 3u) << "every non-zero flag is finished";
  EXPECT_EQ(Bitmap(mgr, 0), 0b1000000101u);
  EXPECT_EQ(Bitmap(mgr, 2), 0b10000001u);
  mgr.SetComplete(true);
  EXPECT_TRUE(mgr.IsAllFinished()) << "seed mode counts every block finished";
  ASSERT_TRUE(mgr.Init(10 * kBlock));
  EXPECT_FALSE(mgr.IsComplete()) << "Init resets the complete flag";
  EXPECT_EQ(mgr.FinishedCount(), 0u);
}

TEST(BlockTaskMgr, LockAndReleaseRules) {
  KX_BlockTaskMgr mgr;
  ASSERT_TRUE(mgr.Init(3 * kBlock));
  EXPECT_TRUE(mgr.LockBlock(0, 5));
  EXPECT_FALSE(mgr.LockBlock(0, 6)) << "a locked block";
  EXPECT_FALSE(mgr.LockBlock(3, 6)) << "beyond the last block";
  EXPECT_TRUE(mgr.ReleaseBlock(0, 6, true)) << "another locker changes nothing";
  EXPECT_FALSE(mgr.IsBlockFinished(0));
  EXPECT_TRUE(mgr.ReleaseBlock(0, 5, true));
  EXPECT_TRUE(mgr.IsBlockFinished(0));
  EXPECT_TRUE(mgr.ReleaseBlock(0, 5, true)) << "releasing twice is harmless";
  EXPECT_EQ(mgr.FinishedCount(), 1u);
  EXPECT_FALSE(mgr.LockBlock(0, 5)) << "a finished block";
  EXPECT_FALSE(mgr.ReleaseBlock(3, 5, true)) << "bad index";
  EXPECT_TRUE(mgr.LockBlock(1, 5));
  EXPECT_TRUE(mgr.ReleaseBlock(1, 5, false));
  EXPECT_FALSE(mgr.IsBlockFinished(1)) << "released unfinished";
  EXPECT_TRUE(mgr.LockBlock(1, 9)) << "and free to lock again";
  EXPECT_TRUE(mgr.ReleaseBlock(1, 9, true));
  EXPECT_TRUE(mgr.LockBlock(2, 9));
  EXPECT_TRUE(mgr.ReleaseBlock(2, 9, true));
  EXPECT_TRUE(mgr.IsAllFinished());
  EXPECT_EQ(Bitmap(mgr, 0), ~0ull) << "all finished: every bit";
  EXPECT_FALSE(mgr.LockBlock(1, 9)) << "nothing is locked once all is finished";
}

TEST(BlockTaskMgr, PeerBitmapPicksStopAtTheLastBlock) {
  KX_BlockTaskMgr mgr;
  ASSERT_TRUE(mgr.Init(100 * kBlock));
  uint64_t peer = ~0ull;
  uint32_t index = 0;
  std::vector<uint32_t> picked;
  while (mgr.PickFromPeerBitmap(90, 1, &peer, &index)) picked.push_back(index);
  ASSERT_EQ(picked.size(), 10u) << "only the 10 blocks before the end can be picked";
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(picked[i], 90 + i);
  EXPECT_EQ(peer, 0u) << "a candidate past the end empties the bitmap";
  EXPECT_FALSE(mgr.PickFromPeerBitmap(90, 1, &peer, &index));

  // The picked bit and every bit before it leave the caller's bitmap.
  ASSERT_TRUE(mgr.LockBlock(1, 2));
  ASSERT_TRUE(mgr.LockBlock(2, 2));
  ASSERT_TRUE(mgr.ReleaseBlock(2, 2, true));
  peer = 0b110110;  // blocks 1, 2, 4, 5 offered
  ASSERT_TRUE(mgr.PickFromPeerBitmap(0, 3, &peer, &index));
  EXPECT_EQ(index, 4u) << "locked block 1 and finished block 2 are passed over";
  EXPECT_EQ(peer, 0b100000u);
  peer = 0b111111;
  ASSERT_TRUE(mgr.PickFromPeerBitmapAfter(0, 3, &peer, 5, &index));
  EXPECT_EQ(index, 5u) << "blocks below the floor are not looked at";
  peer = 0;
  EXPECT_FALSE(mgr.PickFromPeerBitmap(0, 3, &peer, &index));
}

TEST(BlockTaskMgr, FindNextWantedAndFinished) {
  KX_BlockTaskMgr mgr;
  ASSERT_TRUE(mgr.Init(20 * kBlock));
  uint32_t index = 99;
  // Blocks 2..7 locked: the start's own group passes over locked blocks...
  for (uint32_t i = 2; i < 8; ++i) ASSERT_TRUE(mgr.LockBlock(i, 1));
  // ...and from the next group on only the finished bits count: block 8,
  // locked, is an answer there.
  ASSERT_TRUE(mgr.LockBlock(8, 1));
  ASSERT_TRUE(mgr.FindNextWanted(2, &index));
  EXPECT_EQ(index, 8u) << "beyond the start's group a locked block may be answered";
  for (uint32_t i = 8; i < 16; ++i) {
    if (i > 8) {
      ASSERT_TRUE(mgr.LockBlock(i, 1));
    }
    ASSERT_TRUE(mgr.ReleaseBlock(i, 1, true));
  }
  ASSERT_TRUE(mgr.FindNextWanted(5, &index));
  EXPECT_EQ(index, 16u) << "whole finished bytes are skipped";
  ASSERT_TRUE(mgr.FindNextWanted(0, &index));
  EXPECT_EQ(index, 0u);
  EXPECT_FALSE(mgr.FindNextWanted(20, &index));

  ASSERT_TRUE(mgr.FindNextFinished(0, &index));
  EXPECT_EQ(index, 8u);
  ASSERT_TRUE(mgr.FindNextFinished(12, &index));
  EXPECT_EQ(index, 12u);
  EXPECT_FALSE(mgr.FindNextFinished(16, &index)) << "no finished block after 15";
  uint32_t words[2] = {0, 0};
  uint32_t base = 0;
  ASSERT_TRUE(mgr.GetBitmapFromNextFinished(1, words, &base));
  EXPECT_EQ(base, 8u);
  EXPECT_EQ(words[0], 0xFFu);
  EXPECT_EQ(words[1], 0u);
  EXPECT_FALSE(mgr.GetBitmapFromNextFinished(16, words, &base));

  // A bit past the last block in the last bitmap byte is never an answer.
  KX_BlockTaskMgr small;
  ASSERT_TRUE(small.Init(3 * kBlock));
  ASSERT_TRUE(small.LockBlock(1, 1));
  ASSERT_TRUE(small.LockBlock(2, 1));
  EXPECT_FALSE(small.FindNextWanted(1, &index));
  ASSERT_TRUE(small.LockBlock(0, 1));
  ASSERT_TRUE(small.ReleaseBlock(0, 1, true));
  ASSERT_TRUE(small.ReleaseBlock(1, 1, true));
  ASSERT_TRUE(small.ReleaseBlock(2, 1, true));
  ASSERT_TRUE(small.FindNextFinished(2, &index));
  EXPECT_EQ(index, 2u) << "all finished answers the start";
  EXPECT_FALSE(small.FindNextWanted(0, &index)) << "nothing is wanted once all is finished";
}

TEST(BlockTaskMgr, PositionAndOrderMode) {
  KX_BlockTaskMgr mgr;
  ASSERT_TRUE(mgr.Init(4 * kBlock));
  mgr.SetPosition(3);
  EXPECT_EQ(mgr.Position(), 3u);
  mgr.SetPosition(4);
  EXPECT_EQ(mgr.Position(), 3u) << "a position beyond the last block is ignored";
  EXPECT_EQ(mgr.SetOrderMode(1), 1);
  EXPECT_EQ(mgr.OrderMode(), 1);
}

// Several channels pick from the same peer bitmaps at once: every block is
// fetched by exactly one of them.
TEST(BlockTaskMgrConcurrent, EveryBlockIsPickedByOneChannel) {
  constexpr uint32_t kBlocks = 640;
  KX_BlockTaskMgr mgr;
  ASSERT_TRUE(mgr.Init(int64_t{kBlocks} * kBlock));
  std::vector<std::atomic<int>> picks(kBlocks);
  std::vector<std::thread> channels;
  for (uint16_t channel = 1; channel <= 4; ++channel) {
    channels.emplace_back([&, channel] {
      while (!mgr.IsAllFinished()) {
        for (uint32_t base = 0; base < kBlocks; base += 64) {
          uint64_t peer = ~0ull;
          uint32_t index = 0;
          while (mgr.PickFromPeerBitmap(base, channel, &peer, &index)) {
            picks[index].fetch_add(1);
            mgr.ReleaseBlock(index, channel, true);
          }
        }
      }
    });
  }
  for (auto& t : channels) t.join();
  EXPECT_EQ(mgr.FinishedCount(), kBlocks);
  for (uint32_t i = 0; i < kBlocks; ++i) EXPECT_EQ(picks[i].load(), 1) << "block " << i;
}

}  // namespace
