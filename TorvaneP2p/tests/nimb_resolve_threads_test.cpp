// The nimb workers over a stand-in command port: which host text the link
// resolution asks with, when it refuses a link, the Zt link it makes, what
// the serve request carries, and the stop word handed on while a
// conversation runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "TorvaneP2p/transfer/NimbResolveThreads.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_DnsCache.h"
#include "platform/threads.h"

namespace client_test {
namespace {

const ztp2p::ZtHash3 kQuick{{0x11, 0x22, 0x33}};
const ztp2p::ZtHash3 kTotal{{0x44, 0x55, 0x66}};

class StandInPort : public NimbCommandPort {
 public:
  int32_t Translate(const char* host, uint16_t port, bool ipv6, int64_t size, uint64_t word1, uint64_t word2,
                    const char* name, ztp2p::ZtHash3* quick, ztp2p::ZtHash3* total, int64_t* size_out,
                    const int32_t* stop, int seconds) override {
    asked_host = host;
    asked_port = port;
    asked_ipv6 = ipv6;
    asked_words = {word1, word2};
    asked_name = name;
    asked_seconds = seconds;
    in_conversation.store(true);
    if (hold_until_stopped)
      while (std::atomic_ref<const int32_t>(*stop).load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    *quick = kQuick;
    *total = kTotal;
    *size_out = size;
    return result;
  }
  int32_t StartDownload(const char* host, uint16_t port, bool, int64_t size, const char*, const ztp2p::ZtHash3* quick,
                        const ztp2p::ZtHash3*, const int32_t*, uint8_t* address16, uint16_t* transfer_port,
                        int) override {
    asked_host = host;
    asked_port = port;
    asked_size = size;
    asked_quick = *quick;
    address16[0] = 7;
    *transfer_port = 40000;
    return 1;
  }
  int32_t StartPrivateDownload(const char* host, uint16_t port, bool, int64_t, const char*, const ztp2p::ZtHash3*,
                               const ztp2p::ZtHash3*, const uint64_t login_words[4], const uint64_t transfer_key[4],
                               int64_t user_value, uint16_t* transfer_port, uint8_t*, const int32_t*, int) override {
    asked_host = host;
    asked_port = port;
    asked_private = {login_words[0], transfer_key[3], static_cast<uint64_t>(user_value)};
    *transfer_port = 40001;
    return 1;
  }

  int32_t result = 1;
  bool hold_until_stopped = false;
  std::atomic<bool> in_conversation{false};
  std::string asked_host, asked_name;
  uint16_t asked_port = 0;
  bool asked_ipv6 = false;
  int asked_seconds = 0;
  int64_t asked_size = 0;
  std::array<uint64_t, 2> asked_words{};
  std::array<uint64_t, 3> asked_private{};
  ztp2p::ZtHash3 asked_quick{};
};

// A cache whose resolver is never asked: only inserted names are known.
struct CacheWithoutResolver : KX_DnsCache {
  CacheWithoutResolver() : KX_DnsCache([](const char*, uint32_t*, Ipv6Address*) { return kResolveFailed; }) {}
};

NimbDnsParam& Resolved(NimbDnsParam& p, StandInPort& port, KX_DnsCache& cache, const std::string& link, bool ipv6) {
  p.link = link;
  p.ipv6 = ipv6 ? 1 : 0;
  NimbDnsThread(p, port, cache).Run();
  return p;
}

TEST(NimbDnsWorker, AsksWithTheCachedAddressOfTheClientsFamilyElseTheName) {
  CacheWithoutResolver cache;
  Ipv6Address v6{};
  v6[0] = 0x20;
  v6[1] = 0x01;
  v6[2] = 0x0d;
  v6[3] = 0xb8;
  v6[15] = 0x05;
  cache.Insert("both.example", 0x0A000203, v6, kResolvedBoth);
  cache.Insert("four.example", 0xC0A80101, Ipv6Address{}, kResolvedIpv4);
  struct Case {
    const char* link;
    bool client_ipv6;
    const char* asked;
  };
  const Case cases[] = {
      {"nimb:both.example|2828|a||8|1000|1A|2B*f.bin", false, "10.0.2.3\n"},
      {"nimb:both.example|2828P|a||8|1000|1A|2B*f.bin", true, "2001:db8:0:0:0:0:0:5"},
      {"nimb:four.example?x=1|2828|a||8|1000|1A|2B*f.bin", false, "192.168.1.1\n"},
      {"nimb:four.example|2828P|a||8|1000|1A|2B*f.bin", true, "four.example"},
      {"nimb:unknown.example?via=web|2828|a||8|1000|1A|2B*f.bin", false, "unknown.example"},
  };
  for (const Case& c : cases) {
    StandInPort port;
    NimbDnsParam p;
    Resolved(p, port, cache, c.link, c.client_ipv6);
    EXPECT_EQ(p.success, 1) << c.link;
    EXPECT_EQ(port.asked_host, c.asked) << c.link;
    EXPECT_EQ(p.host, c.asked);
    EXPECT_EQ(port.asked_port, 2828);
    EXPECT_EQ(port.asked_ipv6, c.client_ipv6);
    EXPECT_EQ(port.asked_seconds, kNimbTranslateSeconds);
    EXPECT_EQ(p.running.load(), 0);
  }
}

TEST(NimbDnsWorker, MakesTheZtLinkOfTheNodesHashes) {
  CacheWithoutResolver cache;
  StandInPort port;
  NimbDnsParam p;
  Resolved(p, port, cache, "nimb:node.example|3000|a||8|123456|ABC|DEF*notes one.pdf", false);
  ASSERT_EQ(p.success, 1);
  EXPECT_EQ(p.command_port, 3000);
  EXPECT_EQ(port.asked_words, (std::array<uint64_t, 2>{0xABC, 0xDEF}));
  EXPECT_EQ(port.asked_name, "notes one.pdf");
  ztp2p::ZtLinkPara para;
  ASSERT_TRUE(ztp2p::SplitZtlText(p.zt_link.c_str(), &para)) << p.zt_link;
  EXPECT_EQ(para.file_name, "notes one.pdf");
  EXPECT_EQ(para.file_size, 123456);
  EXPECT_EQ(para.quick_hash, kQuick);
  EXPECT_EQ(para.total_hash, kTotal);
}

TEST(NimbDnsWorker, RefusesLinksOfTheOtherFamilyBrokenLinksAndUnansweredNodes) {
  CacheWithoutResolver cache;
  struct Case {
    const char* link;
    bool client_ipv6;
    int32_t answer;
    bool link_ipv6;  // the family handed back, which tells a link of the other family
  };
  const Case cases[] = {
      {"nimb:node.example|2828P|a||8|1000|1A|2B*f.bin", false, 1, true},  // an IPv6 node for an IPv4 client
      {"nimb:node.example|2828T|a||8|1000|1A|2B*f.bin", true, 1, false},
      {"nimb:node.example|2828|a||8|1000|1A|2B*f.bin", true, 1, false},
      {"nimb:node.example|2828|a||8|1000|1A|2B", false, 1, false},  // no name
      {"zt:|node.example", false, 1, false},
      {"zt:|node.example", true, 1, true},
      {"nimb:node.example|2828|a||8|1000|1A|2B*f.bin", false, -3, false},  // no connection
      {"nimb:node.example|2828P|a||8|1000|1A|2B*f.bin", true, -3, true},
  };
  for (const Case& c : cases) {
    StandInPort port;
    port.result = c.answer;
    NimbDnsParam p;
    Resolved(p, port, cache, c.link, c.client_ipv6);
    EXPECT_EQ(p.success, 0) << c.link;
    EXPECT_TRUE(p.zt_link.empty()) << c.link;
    EXPECT_EQ(p.ipv6 != 0, c.link_ipv6) << c.link;
  }
}

TEST(NimbServeWorker, OpenAndPrivateRequestsCarryTheirValues) {
  StandInPort port;
  NimbDownloadParam p;
  p.host = "10.0.0.9";
  p.command_port = 2828;
  p.size = 777;
  p.quick = kQuick;
  NimbDownloadThread(p, port).Run();
  EXPECT_EQ(p.announced_port, 40000);
  EXPECT_EQ(p.address[0], 7);
  EXPECT_EQ(port.asked_size, 777);
  EXPECT_EQ(port.asked_quick, kQuick);
  EXPECT_EQ(p.started.load(), 1);
  EXPECT_EQ(p.running.load(), 0);

  NimbDownloadParam q;
  q.host = "10.0.0.9";
  q.private_mode = 1;
  q.login_words = {0xB0, 0xB1, 0xB2, 0xB3};
  q.transfer_key = {0xA0, 0xA1, 0xA2, 0xA3};
  q.private_user_value = 42;
  NimbDownloadThread(q, port).Run();
  EXPECT_EQ(q.announced_port, 40001);
  EXPECT_EQ(port.asked_private, (std::array<uint64_t, 3>{0xB0, 0xA3, 42}));
}

TEST(NimbWorkersConcurrent, StopWordEndsAConversationThatWaits) {
  CacheWithoutResolver cache;
  StandInPort port;
  port.hold_until_stopped = true;
  NimbDnsParam p;
  p.link = "nimb:node.example|2828|a||8|1000|1A|2B*f.bin";
  PlatformThread worker;
  ASSERT_TRUE(StartNimbDnsThread(worker, p, port, cache));
  EXPECT_EQ(p.running.load(), 1) << "a worker just started counts as running";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!port.in_conversation.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(port.in_conversation.load()) << "the worker never asked the node";
  SetStopWord(p.stop);
  while (p.running.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(p.running.load(std::memory_order_acquire), 0) << "the worker did not end when asked";
  worker.Join();
}

}  // namespace
}  // namespace client_test
