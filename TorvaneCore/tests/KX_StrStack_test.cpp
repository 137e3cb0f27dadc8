#include "TorvaneCore/KX_StrStack.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "TorvaneCore/include/CorePacketInfo.h"
#include "TorvaneCore/core_messages.h"

namespace {

using Side = std::array<uint8_t, KX_StrStack::kSideSize>;

// A packet whose bytes and side record all say which packet it is.
std::vector<uint8_t> PacketBytes(uint32_t number, uint16_t length) {
  std::vector<uint8_t> bytes(length);
  for (uint16_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(number * 31 + i);
  return bytes;
}

Side SideFor(uint32_t number) {
  Side side{};
  std::memcpy(side.data() + 20, &number, sizeof number);
  side[3] = kCorePacketData;
  return side;
}

bool Put(KX_StrStack& pool, uint32_t number, uint16_t length) {
  std::vector<uint8_t> bytes = PacketBytes(number, length);
  Side side = SideFor(number);
  return pool.PutPacket(bytes.data(), length, side.data());
}

// Takes one packet and checks that it is packet `number` of `length` bytes.
::testing::AssertionResult TakesPacket(KX_StrStack& pool, uint32_t number, uint16_t length) {
  std::vector<uint8_t> buffer(2000);
  uint16_t got = 2000;
  Side side{};
  if (!pool.GetPacket(buffer.data(), &got, side.data()))
    return ::testing::AssertionFailure() << "no packet where packet " << number << " was due";
  buffer.resize(got);
  if (buffer != PacketBytes(number, length) || side != SideFor(number))
    return ::testing::AssertionFailure() << "packet " << number << " came out with other bytes or length " << got;
  return ::testing::AssertionSuccess();
}

TEST(KXStrStack, TakesExactlyItsSlotCountThenRefusesUntilOneIsTaken) {
  KX_StrStack pool;
  ASSERT_TRUE(pool.Init(1024, 1400));
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(Put(pool, i, 100)) << "put " << i << " refused below capacity";
  EXPECT_FALSE(Put(pool, 1024, 100)) << "a full pool took a 1025th packet";
  EXPECT_TRUE(TakesPacket(pool, 0, 100));
  EXPECT_TRUE(Put(pool, 1024, 100)) << "a freed slot was not reused";
  EXPECT_FALSE(Put(pool, 1025, 100));
}

TEST(KXStrStack, KeepsOrderAcrossWrapAround) {
  KX_StrStack pool;
  ASSERT_TRUE(pool.Init(5, 1400));
  uint32_t next_put = 0, next_get = 0;
  // Interleave puts and gets so that both positions wrap several times.
  for (int round = 0; round < 7; ++round) {
    for (int k = 0; k < 3; ++k, ++next_put) ASSERT_TRUE(Put(pool, next_put, 1 + next_put % 1400));
    for (int k = 0; k < 3; ++k, ++next_get) ASSERT_TRUE(TakesPacket(pool, next_get, 1 + next_get % 1400));
  }
  for (int k = 0; k < 5; ++k, ++next_put) ASSERT_TRUE(Put(pool, next_put, 1400));
  for (int k = 0; k < 5; ++k, ++next_get) ASSERT_TRUE(TakesPacket(pool, next_get, 1400));
}

TEST(KXStrStack, TooSmallBufferKeepsPacketForALargerOne) {
  KX_StrStack pool;
  ASSERT_TRUE(pool.Init(8, 1400));
  ASSERT_TRUE(Put(pool, 7, 1400));
  std::vector<uint8_t> buffer(2000);
  Side side{};
  uint16_t length = 100;
  EXPECT_FALSE(pool.GetPacket(buffer.data(), &length, side.data()));
  EXPECT_EQ(length, 100) << "a refused get changed the caller's length";
  EXPECT_TRUE(TakesPacket(pool, 7, 1400)) << "the packet was lost by the refused get";
}

TEST(KXStrStack, EmptyPoolAndBadLengthsChangeNothing) {
  KX_StrStack pool;
  ASSERT_TRUE(pool.Init(4, 1400));
  std::vector<uint8_t> buffer(2000);
  Side side{};
  uint16_t length = 2000;
  EXPECT_FALSE(pool.GetPacket(buffer.data(), &length, side.data()));
  EXPECT_EQ(length, 2000);

  std::vector<uint8_t> big(1401, 1);
  EXPECT_FALSE(pool.PutPacket(big.data(), 1401, side.data())) << "a packet above the slot size was taken";
  // An empty packet would read as a free slot and leave a hole in the ring.
  EXPECT_FALSE(pool.PutPacket(big.data(), 0, side.data())) << "an empty packet was taken";
  ASSERT_TRUE(Put(pool, 1, 10));
  EXPECT_TRUE(TakesPacket(pool, 1, 10)) << "a refused put disturbed the ring";
  EXPECT_FALSE(pool.GetPacket(buffer.data(), &length, side.data()));
}

TEST(KXStrStack, ClearedOrUnsetPoolRefusesAndInitDropsOldPackets) {
  KX_StrStack pool;
  std::vector<uint8_t> buffer(2000);
  Side side{};
  uint16_t length = 2000;
  EXPECT_FALSE(Put(pool, 1, 10)) << "a pool without buffers took a packet";
  EXPECT_FALSE(pool.GetPacket(buffer.data(), &length, side.data()));
  EXPECT_FALSE(pool.Init(0, 1400)) << "a pool of no slots was set up";
  EXPECT_FALSE(pool.IsReady());

  ASSERT_TRUE(pool.Init(4, 1400));
  ASSERT_TRUE(Put(pool, 1, 10));
  ASSERT_TRUE(pool.Init(4, 1400));
  EXPECT_FALSE(pool.GetPacket(buffer.data(), &length, side.data())) << "a packet survived a new Init";
  pool.Clear();
  EXPECT_FALSE(Put(pool, 2, 10)) << "a cleared pool took a packet";
}

TEST(CoreMessages, CodesAreZeroForZeroAndTheFixedNumberOtherwise) {
  EXPECT_EQ(CoreSingleMsgCode(0), 0u);
  EXPECT_EQ(CoreAllChangeMsgCode(0), 0u);
  EXPECT_EQ(CoreBroadMsgCode(0), 0u);
  for (uintptr_t any : {uintptr_t{1}, uintptr_t{0xdeadbeef}, ~uintptr_t{0}}) {
    EXPECT_EQ(CoreSingleMsgCode(any), 1125u);
    EXPECT_EQ(CoreAllChangeMsgCode(any), 1131u);
    EXPECT_EQ(CoreBroadMsgCode(any), 1135u);
  }
}

// Two putters and one getter: every packet arrives once, whole, and each
// putter's packets keep their order.
TEST(KXStrStackConcurrent, PutterAndGetterThreadsLoseAndReorderNothing) {
  KX_StrStack pool;
  ASSERT_TRUE(pool.Init(64, 1400));
  constexpr uint32_t kPerPutter = 20000;
  std::atomic<uint64_t> refused{0};
  auto putter = [&](uint32_t base) {
    for (uint32_t i = 0; i < kPerPutter;) {
      if (Put(pool, base + i, 1 + (base + i) % 1400)) {
        ++i;
      } else {
        refused.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
      }
    }
  };
  std::thread a(putter, 0), b(putter, 1u << 24);
  uint32_t next[2] = {0, 0};
  std::vector<uint8_t> buffer(2000);
  bool ok = true;
  for (uint32_t taken = 0; taken < 2 * kPerPutter;) {
    uint16_t length = 2000;
    Side side{};
    if (!pool.GetPacket(buffer.data(), &length, side.data())) {
      std::this_thread::yield();
      continue;
    }
    uint32_t number;
    std::memcpy(&number, side.data() + 20, sizeof number);
    int who = number >> 24;
    uint32_t seq = number & 0xffffff;
    std::vector<uint8_t> got(buffer.begin(), buffer.begin() + length);
    if (ok && (who > 1 || seq != next[who] || got != PacketBytes(number, 1 + number % 1400))) {
      // Keep draining after a fault so that the putters can finish.
      ADD_FAILURE() << "packet " << number << " arrived out of order or damaged (putter " << who
                    << " expected " << next[who] << ")";
      ok = false;
    }
    ++next[who & 1];
    ++taken;
  }
  a.join();
  b.join();
  EXPECT_TRUE(ok);
}

}  // namespace
