#include "TorvaneP2p/data/peer_cache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "TorvaneCore/core_peer_table.h"
#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "base/KX_DnsCache.h"
#include "base/byte_order.h"
#include "test_support.h"

namespace {

using client_test::QueueSink;
using client_test::ReadFile;
using client_test::SinkEvent;
using client_test::TempFolder;
using client_test::WriteFile;
namespace fs = client_test::fs;

constexpr char kGoldenIpv4Entry[] = "01006bf9659b3eaddb400a4924648a2a615f00677091bf6b40100e74ab0acabe";
constexpr char kGoldenIpv6Entry[] = "0101576aadf95b32da400a4924648a2aa60d94344c0283f87c8332e79798f62f";

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

CorePeerAddr Ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  CorePeerAddr out{};
  StoreLe32(out.bytes, ntohl(a.s_addr));
  return out;
}

CorePeerAddr Ipv6(const char* text) {
  CorePeerAddr out{};
  inet_pton(AF_INET6, text, out.bytes);
  return out;
}

PeerCacheEntry Entry(const CorePeerAddr& address, uint16_t port, int64_t seen, bool ipv6) {
  PeerCacheEntry e{};
  e.used = 1;
  e.ipv6 = ipv6;
  e.port = port;
  e.last_seen = seen;
  e.address[0] = LoadLe64(address.bytes);
  e.address[1] = ipv6 ? LoadLe64(address.bytes + 8) : 0;
  return e;
}

TEST(PeerCacheFile, GoldenBytesAndRoundTrip) {
  PeerCacheTable table{};
  table[0] = Entry(Ipv4("192.168.1.5"), 65108, 1700000000, false);
  table[3] = Entry(Ipv6("fec0::1:2"), 4000, 1700000001, true);
  int scrambled = 0;
  const auto bytes = EncodePeerCache(table, 0x12345678, &scrambled);
  EXPECT_EQ(scrambled, 2);
  EXPECT_EQ(Hex(bytes.data(), 32), kGoldenIpv4Entry);
  EXPECT_EQ(Hex(bytes.data() + 96, 32), kGoldenIpv6Entry);
  for (size_t i : {1, 2, 4, 15}) EXPECT_EQ(Hex(bytes.data() + 32 * i, 32), std::string(64, '0')) << "entry " << i;

  PeerCacheTable back{};
  int good = 0;
  ASSERT_TRUE(DecodePeerCache(bytes, back, 1800000000, &good));
  EXPECT_EQ(good, 2);
  EXPECT_EQ(std::memcmp(&back, &table, sizeof table), 0);
}

TEST(PeerCacheFile, DamageEmptiesTheWholeTable) {
  PeerCacheTable table{};
  table[0] = Entry(Ipv4("10.1.2.3"), 65108, 1700000000, false);
  table[1] = Entry(Ipv4("10.1.2.4"), 65108, 1700000000, false);
  const auto bytes = EncodePeerCache(table, 7, nullptr);
  for (size_t offset : {2, 4, 6, 8, 16, 24, 33, 60}) {
    auto damaged = bytes;
    damaged[offset] ^= 0x10;
    PeerCacheTable back{};
    int good = -1;
    EXPECT_FALSE(DecodePeerCache(damaged, back, 1800000000, &good)) << "byte " << offset << " flipped";
    EXPECT_EQ(good, 0);
    EXPECT_FALSE(back[0].used);
  }
  PeerCacheTable back{};
  EXPECT_FALSE(DecodePeerCache(std::span(bytes).first(511), back, 1800000000, nullptr)) << "511 bytes";
}

TEST(PeerCacheFile, FileRoundTripAndFutureTimes) {
  TempFolder dir;
  PeerCacheTable table{};
  table[5] = Entry(Ipv4("10.9.9.9"), 5000, int64_t{1} << 40, false);  // far in the future
  EXPECT_EQ(SaveMemData(table, dir / "memdata4.bin"), 1);
  EXPECT_EQ(fs::file_size(dir / "memdata4.bin"), kPeerCacheFileBytes);
  EXPECT_EQ(client_test::FileMode(dir / "memdata4.bin"), 0600u);
  PeerCacheTable back{};
  EXPECT_EQ(LoadMemData(back, dir / "memdata4.bin"), 1);
  EXPECT_EQ(back[5].port, 5000);
  EXPECT_LT(back[5].last_seen, int64_t{1} << 40) << "a time in the future becomes now";

  WriteFile(dir / "memdata4.bin", "");
  EXPECT_EQ(LoadMemData(back, dir / "memdata4.bin"), 0) << "an emptied file loads as an empty table";
  fs::remove(dir / "memdata4.bin");
  SaveMemData(table, dir / "other.bin");
  fs::rename(dir / "other.bin", dir / "memdata4.bin.bak");
  EXPECT_EQ(LoadMemData(back, dir / "memdata4.bin"), 1) << "the backup stands in for a missing file";
}

TEST(PeerCacheMerge, SeenNodesAreRefreshedAndNewOnesReplaceTheFirstStaleEntry) {
  PeerCacheTable table{};
  for (int i = 0; i < 16; ++i) {
    table[i] = Entry(Ipv4(("10.0.0." + std::to_string(i + 1)).c_str()), 65108, 100, false);
  }
  const CorePeerAddr seen[] = {Ipv4("10.0.0.1"), Ipv4("10.0.0.99")};
  const uint16_t ports[] = {65108, 65108};
  MergeServiceNodes(table, seen, ports, false, 200);
  EXPECT_EQ(table[0].last_seen, 200) << "a node seen again keeps its entry";
  EXPECT_EQ(static_cast<uint32_t>(table[1].address[0]), LoadLe32(Ipv4("10.0.0.99").bytes))
      << "the new node takes the first entry not refreshed by this save";
  EXPECT_EQ(table[1].last_seen, 200);

  const CorePeerAddr other_port[] = {Ipv4("10.0.0.3")};
  const uint16_t port[] = {1234};
  MergeServiceNodes(table, other_port, port, false, 200);
  EXPECT_EQ(table[2].port, 1234) << "another port is another node";
}

TEST(BroadcastFile, NetworksAreWrittenOnceAndTheCoreReadsThem) {
  const CorePeerAddr v4[] = {Ipv4("192.168.1.5"), Ipv4("192.168.1.77"), Ipv4("10.0.0.1")};
  const std::string text = EncodeBroadcastPeers(v4, false, true);
  EXPECT_EQ(text, "4:C0A80100:0:0:1\r\n4:A000000:0:0:1\r\n");
  const CorePeerAddr v6[] = {Ipv6("fec0::1:2"), Ipv6("fec0::1:3"), Ipv6("fec0::2:1")};
  EXPECT_EQ(EncodeBroadcastPeers(v6, true, false), "6:C0FE:10000000000:1:0\r\n6:C0FE:20000000000:1:0\r\n")
      << "an IPv6 network keeps all but the last 16 bits";

  BroadcastLine line;
  ASSERT_TRUE(ParseBroadcastLine(CutLine(text.c_str()), line));
  EXPECT_FALSE(line.ipv6);
  EXPECT_EQ(LoadLe32(line.start_address), LoadLe32(Ipv4("192.168.1.0").bytes));
}

class FakeCore : public CorePeerAccess {
 public:
  bool IsRunning() override { return running; }
  int ServiceNode(CorePeerAddr* addresses, uint16_t* ports, int count, bool ipv4) override {
    asked_ipv4 = ipv4;
    int n = 0;
    for (; n < count && n < static_cast<int>(service.size()); ++n) {
      addresses[n] = service[n].first;
      ports[n] = service[n].second;
    }
    return n;
  }
  int GetCurrentPeerListForBroad(CorePeerAddr* addresses, int count) override {
    int n = 0;
    for (; n < count && n < static_cast<int>(current.size()); ++n) addresses[n] = current[n];
    return n;
  }
  bool AppendIpv4PeerToList(uint32_t address, uint16_t port, bool server, uint8_t, int32_t) override {
    added.push_back(std::to_string(address) + ":" + std::to_string(port) + (server ? "s" : ""));
    return true;
  }
  bool AppendIpv6PeerToList(const uint8_t* address16, uint16_t port, bool, uint8_t, int32_t) override {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, address16, text, sizeof text);
    added.push_back(std::string(text) + ":" + std::to_string(port));
    return true;
  }

  bool running = true;
  bool asked_ipv4 = false;
  std::vector<std::pair<CorePeerAddr, uint16_t>> service;
  std::vector<CorePeerAddr> current;
  std::vector<std::string> added;
};

TEST(PeerCacheWithCore, SavedServiceNodesAreGivenToTheNextCore) {
  TempFolder dir;
  FakeCore core;
  core.service = {{Ipv6("fec0::5"), 65108}};
  PeerCacheTable table{};
  EXPECT_EQ(SavePeerCache(core, table, dir / "memdata6.bin", true), 1);
  EXPECT_FALSE(core.asked_ipv4);
  FakeCore next;
  PeerCacheTable loaded{};
  EXPECT_EQ(LoadPeerCache(next, loaded, dir / "memdata6.bin", true), 1);
  EXPECT_EQ(next.added, std::vector<std::string>{"fec0::5:65108"});

  FakeCore stopped;
  stopped.running = false;
  EXPECT_EQ(SavePeerCache(stopped, table, dir / "x.bin", true), 0);
  EXPECT_FALSE(SaveBroadcastPeers(stopped, dir / "autobroad.txt", kBroadcastPeerLimit, false, false));
  EXPECT_FALSE(fs::exists(dir / "x.bin")) << "nothing is written without a running core";

  core.current = {Ipv4("192.168.1.5"), Ipv4("192.168.1.77")};
  EXPECT_TRUE(SaveBroadcastPeers(core, dir / "autobroad.txt", kBroadcastPeerLimit, false, false));
  EXPECT_EQ(ReadFile(dir / "autobroad.txt"), "4:C0A80100:0:0:0\r\n");
}

TEST(PeerCacheWithCore, ServersOfNimbTasksBecomePeers) {
  KX_DnsCache dns([](const char* host, uint32_t* ipv4, Ipv6Address* ipv6) {
    if (std::string(host) != "server.example") return kResolveFailed;
    *ipv4 = 0x0A000005;
    inet_pton(AF_INET6, "fec0::5", ipv6->data());
    return kResolvedBoth;
  });
  std::vector<KX_TorvaneUnionTaskClass> tasks(4);
  tasks[0].type = kTaskTypeNimb;
  tasks[0].link = "NIMB:server.example?x|28|a|b";
  tasks[1].type = kTaskTypeNimb;
  tasks[1].link = "nimb:short|28";  // host under 7 bytes
  tasks[2].type = kTaskTypeZt;
  tasks[2].link = "nimb:server.example|28";
  tasks[3].type = kTaskTypeNimb;
  tasks[3].link = "nimb:unknown.example|28";
  KX_Lock lock;
  FakeCore v4, v6;
  EXPECT_EQ(AddTaskServersAsPeers(v4, lock, tasks, dns, false), 1);
  EXPECT_EQ(v4.added, std::vector<std::string>{std::to_string(0x0A000005) + ":65108s"});
  EXPECT_EQ(AddTaskServersAsPeers(v6, lock, tasks, dns, true), 1);
  EXPECT_EQ(v6.added, std::vector<std::string>{"fec0::5:65108"});
  EXPECT_EQ(NimbLinkHost("nimb:abcdef|1"), "") << "a host shorter than 7 bytes";
}

TEST(PeerCacheWithCore, ClearingPeerRecordsAsksFirstAndOnlyWhileStopped) {
  TempFolder dir;
  QueueSink sink;
  TorvaneClientState state(sink, dir.Path());
  state.data_folder = dir.Path();
  fs::create_directory(dir / "torvaneset");
  for (const char* name : {kPeerCacheFile4, kUserPeerFile, kStaticBroadcastFile}) WriteFile(state.DataPath(name), "x");

  state.started = 1;
  EXPECT_FALSE(OnClearPeerRecords(state));
  EXPECT_TRUE(sink.TakeAll().empty()) << "no question while the core runs";
  state.started = 0;
  sink.answer = false;
  EXPECT_FALSE(OnClearPeerRecords(state));
  EXPECT_EQ(ReadFile(state.DataPath(kUserPeerFile)), "x");
  sink.answer = true;
  EXPECT_TRUE(OnClearPeerRecords(state));
  for (const char* name : {kPeerCacheFile4, kPeerCacheFile6, kPeerCachePrivateFile4, kPeerCachePrivateFile6,
                           kAutoBroadcastFile, kStaticBroadcastFile, kStaticPeerFile, kUserPeerFile}) {
    EXPECT_TRUE(fs::exists(state.DataPath(name)) && fs::file_size(state.DataPath(name)) == 0) << name;
  }
  EXPECT_EQ(state.log.Lines().back(), "Inof: clear peer and broadcast record funciton is called");
}

}  // namespace
