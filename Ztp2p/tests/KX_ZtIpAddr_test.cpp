#include "Ztp2p/KX_ZtIpAddr.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

using namespace ztp2p;

constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t(a) << 24) | (uint32_t(b) << 16) | (uint32_t(c) << 8) | d;
}

class PeerTable : public ::testing::Test {
 protected:
  void SetUp() override { TestClock::Reset(); }
  void TearDown() override { TestClock::Reset(); }
  KX_ZtIpAddr table;
};

TEST_F(PeerTable, AdmitsOnlyTheAddressClassesOfItsMode) {
  const uint8_t fe80[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t fec0[16] = {0xFE, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const uint8_t global[16] = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    Endpoint a;
    bool local, publicMode;
  } cases[] = {
      {Endpoint::V4(Ip(10, 1, 2, 3), 5000), true, false},
      {Endpoint::V4(Ip(172, 31, 0, 1), 5000), true, false},
      {Endpoint::V4(Ip(172, 32, 0, 1), 5000), false, true},
      {Endpoint::V4(Ip(192, 168, 1, 1), 5000), true, false},
      {Endpoint::V4(Ip(8, 8, 8, 8), 5000), false, true},
      {Endpoint::V4(Ip(127, 0, 0, 1), 5000), false, false},
      {Endpoint::V4(Ip(127, 9, 9, 9), 5000), false, false},
      {Endpoint::V4(Ip(10, 1, 2, 3), 1023), false, false},
      {Endpoint::V6(fe80, 5000), true, false},
      {Endpoint::V6(fec0, 5000), true, false},
      {Endpoint::V6(global, 5000), false, true},
      {Endpoint::V6(loop6, 5000), false, false},
  };
  for (bool local : {true, false}) {
    ASSERT_TRUE(table.CreateTable(local));
    for (const auto& c : cases) {
      const bool expected = local ? c.local : c.publicMode;
      EXPECT_EQ(table.AddSeed(c.a, -1), expected)
          << (local ? "local-net" : "public") << " mode, address " << c.a.Ipv4() << " family "
          << int(c.a.family) << " port " << c.a.port;
    }
  }
}

TEST_F(PeerTable, ExistingEntryIsNotAddedTwiceButIsBoundToAChannel) {
  ASSERT_TRUE(table.CreateTable(false));
  EXPECT_TRUE(table.AddIpv4Seed(Ip(8, 8, 8, 8), 4000, -1));
  EXPECT_FALSE(table.AddIpv4Seed(Ip(8, 8, 8, 8), 4000, -1));
  EXPECT_TRUE(table.AddIpv4Seed(Ip(8, 8, 8, 8), 4001, -1)) << "another port is another peer";
  EXPECT_FALSE(table.AddIpv4Seed(Ip(8, 8, 8, 8), 4000, 14));
  ZtPeerEntry e;
  ASSERT_TRUE(table.EntryAt(0, &e));
  EXPECT_EQ(e.pasvChannel, 14);
  EXPECT_NE(e.lastUse, 0);
  EXPECT_EQ(table.CountActive(), 2);
  uint32_t a;
  uint16_t port, entry;
  ASSERT_TRUE(table.PickPeerIpv4(&a, &port, &entry, 0));
  EXPECT_EQ(port, 4001) << "a bound entry was picked";
}

// Picks, releases with the given outcome, waits `seconds` and picks again.
bool PickedAgainAfter(bool completed, int64_t seconds) {
  TestClock::Reset();
  KX_ZtIpAddr t;
  t.CreateTable(false);
  t.AddIpv4Seed(Ip(1, 2, 3, 4), 5000, -1);
  uint32_t a = 0;
  uint16_t port = 0, entry = 99;
  if (!t.PickPeerIpv4(&a, &port, &entry, 3) || a != Ip(1, 2, 3, 4) || entry != 0) {
    ADD_FAILURE() << "a new seed was not picked at once";
    return false;
  }
  if (t.PickPeerIpv4(&a, &port, &entry, 4)) ADD_FAILURE() << "a bound entry was picked again";
  t.ReleasePeerIpv4(Ip(1, 2, 3, 4), 5000, completed, 3, -1);
  TestClock::Advance(seconds * 1000);
  return t.PickPeerIpv4(&a, &port, &entry, 3);
}

TEST_F(PeerTable, RetryWaitsGrowWithHistory) {
  EXPECT_FALSE(PickedAgainAfter(false, 329)) << "retried before 330 s after a failure";
  EXPECT_TRUE(PickedAgainAfter(false, 330)) << "not retried 330 s after a failure";
  EXPECT_FALSE(PickedAgainAfter(true, 189)) << "retried before 190 s after a session";
  EXPECT_TRUE(PickedAgainAfter(true, 190)) << "not retried 190 s after a session";
}

TEST_F(PeerTable, FruitlessScanIsRepeatedOnlyAfterTenSecondsOrANewEntry) {
  ASSERT_TRUE(table.CreateTable(false));
  ASSERT_TRUE(table.AddIpv4Seed(Ip(1, 2, 3, 4), 5000, -1));
  uint32_t a;
  uint16_t port, entry;
  ASSERT_TRUE(table.PickPeerIpv4(&a, &port, &entry, 0));
  ASSERT_TRUE(table.ReleasePeerIpv4(a, port, true, 0, -1));  // due again at 190 s
  TestClock::Advance(185'000);
  EXPECT_FALSE(table.PickPeerIpv4(&a, &port, &entry, 0));  // fruitless scan at 185 s
  TestClock::Advance(5'000);
  EXPECT_FALSE(table.PickPeerIpv4(&a, &port, &entry, 0)) << "scanned again within ten seconds";
  TestClock::Advance(5'000);
  EXPECT_TRUE(table.PickPeerIpv4(&a, &port, &entry, 0)) << "no scan ten seconds later";
  ASSERT_TRUE(table.ReleasePeerIpv4(a, port, true, 0, -1));
  EXPECT_FALSE(table.PickPeerIpv4(&a, &port, &entry, 0));
  ASSERT_TRUE(table.AddIpv4Seed(Ip(1, 2, 3, 9), 5000, -1));
  EXPECT_TRUE(table.PickPeerIpv4(&a, &port, &entry, 0)) << "a new entry did not trigger a scan";
  EXPECT_EQ(a, Ip(1, 2, 3, 9));
}

TEST_F(PeerTable, ThirdFailureRemovesAnUnboundPeer) {
  ASSERT_TRUE(table.CreateTable(false));
  ASSERT_TRUE(table.AddIpv4Seed(Ip(1, 2, 3, 4), 5000, -1));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(table.ReleasePeerIpv4(Ip(1, 2, 3, 4), 5000, false, 0, -1)) << "release " << i;
  }
  EXPECT_EQ(table.CountActive(), 0) << "the peer stayed after three failed attempts";
  // A bound peer stays: it is only released from its port side.
  ASSERT_TRUE(table.AddIpv4Seed(Ip(1, 2, 3, 5), 5000, 20));
  for (int i = 0; i < 3; ++i) table.ReleasePeerIpv4(Ip(1, 2, 3, 5), 5000, false, 0, -1);
  EXPECT_EQ(table.CountActive(), 1);
}

TEST_F(PeerTable, ConnectFailureAndLeaveForgetThePeer) {
  ASSERT_TRUE(table.CreateTable(true));
  ASSERT_TRUE(table.AddIpv4Seed(Ip(10, 0, 0, 2), 5000, -1));
  ASSERT_TRUE(table.AddIpv4Seed(Ip(10, 0, 0, 3), 5000, 13));
  EXPECT_TRUE(table.ConnectFailedIpv4(Ip(10, 0, 0, 2), 5000));
  EXPECT_TRUE(table.ConnectFailedIpv4(Ip(10, 0, 0, 3), 5000));
  EXPECT_EQ(table.CountActive(), 1) << "a peer bound to a pasv channel must survive a failed connect";
  EXPECT_TRUE(table.RemovePeerIpv4(Ip(10, 0, 0, 3), 5000));
  EXPECT_EQ(table.CountActive(), 0);
  EXPECT_FALSE(table.RemovePeerIpv4(Ip(10, 0, 0, 3), 5000));
}

TEST_F(PeerTable, PruneFreesEntriesWithHistoryOnlyFromTwoThirdsFull) {
  ASSERT_TRUE(table.CreateTable(false));
  for (uint32_t i = 0; i < 341; ++i) ASSERT_TRUE(table.AddIpv4Seed(Ip(20, 0, 1, 0) + i, 5000, -1));
  // No history anywhere: the 342nd add prunes nothing and still finds room.
  ASSERT_TRUE(table.AddIpv4Seed(Ip(30, 0, 0, 1), 5000, -1));
  EXPECT_EQ(table.CountActive(), 342);
  // Give entries 5 and 6 a history; the next add frees u - 341 + 1 = 2 of them.
  table.ReleasePeerIpv4(Ip(20, 0, 1, 5), 5000, true, -1, -1);
  table.ReleasePeerIpv4(Ip(20, 0, 1, 6), 5000, true, -1, -1);
  ASSERT_TRUE(table.AddIpv4Seed(Ip(30, 0, 0, 2), 5000, -1));
  EXPECT_EQ(table.CountActive(), 341);
  ZtPeerEntry e;
  EXPECT_TRUE(table.EntryAt(5, &e)) << "the new entry takes the first freed slot";
  EXPECT_EQ(e.completedSessions, 0);
  EXPECT_FALSE(table.EntryAt(6, &e)) << "entry 6 with history was not pruned";
}

TEST_F(PeerTable, AddFailsOnAFullTableWithoutHistory) {
  ASSERT_TRUE(table.CreateTable(false));
  for (uint32_t i = 0; i < 512; ++i) ASSERT_TRUE(table.AddIpv4Seed(Ip(20, 0, 4, 0) + i, 5000, -1));
  EXPECT_FALSE(table.AddIpv4Seed(Ip(30, 0, 0, 1), 5000, -1));
}

TEST_F(PeerTable, SwipListShowsBoundEntriesFirstAndAtMostSixteen) {
  ASSERT_TRUE(table.CreateTable(false));
  for (uint32_t i = 0; i < 20; ++i) ASSERT_TRUE(table.AddIpv4Seed(Ip(20, 0, 0, 1) + i, 5000, int16_t(i)));
  ASSERT_TRUE(table.AddIpv4Seed(Ip(30, 0, 0, 1), 6000, -1));
  table.ReleasePeerIpv4(Ip(30, 0, 0, 1), 6000, true, -1, -1);
  std::string list;
  EXPECT_EQ(table.WriteSwipList(&list), 16);
  EXPECT_EQ(list.find("1770"), std::string::npos) << "an idle entry was listed: " << list;
  EXPECT_EQ(list.substr(0, 20), "|14000001 0 1388 1|1") << list;

  KX_ZtIpAddr small;
  ASSERT_TRUE(small.CreateTable(false));
  ASSERT_TRUE(small.AddIpv4Seed(Ip(30, 0, 0, 1), 6000, -1));
  ASSERT_TRUE(small.AddIpv4Seed(Ip(30, 0, 0, 2), 6000, -1));
  small.ReleasePeerIpv4(Ip(30, 0, 0, 1), 6000, true, -1, -1);
  EXPECT_EQ(small.WriteSwipList(&list), 1);
  EXPECT_EQ(list, "|1e000001 0 1770 0");
  KX_ZtIpAddr none;
  EXPECT_EQ(none.WriteSwipList(&list), 0);
}

TEST_F(PeerTable, ActiveSeedsAreCountedUntilReleased) {
  ASSERT_TRUE(table.CreateTable(false));
  ASSERT_TRUE(table.AddIpv4Seed(Ip(1, 2, 3, 4), 5000, 12));
  EXPECT_EQ(table.CountActiveSeeds(), 0);
  EXPECT_TRUE(table.SetActiveSeedIpv4(Ip(1, 2, 3, 4), 5000, true));
  EXPECT_EQ(table.CountActiveSeeds(), 1);
  table.ReleasePeerIpv4(Ip(1, 2, 3, 4), 5000, true, -1, 12);
  EXPECT_EQ(table.CountActiveSeeds(), 0);
}

}  // namespace
