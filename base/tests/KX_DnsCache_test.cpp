#include "base/KX_DnsCache.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/host_resolution.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

Ipv6Address Ipv6Loopback() {
  Ipv6Address a{};
  a[15] = 1;
  return a;
}

TEST(ResolveHost, NumericTextsAndLocalhost) {
  uint32_t ipv4 = 1;
  Ipv6Address ipv6{};
  EXPECT_EQ(ResolveHost("127.0.0.2", &ipv4, &ipv6), kResolvedIpv4);
  EXPECT_EQ(ipv4, 0x7F000002u) << "the IPv4 address is not in host order";
  EXPECT_EQ(ipv6, Ipv6Address{}) << "the IPv6 output was not cleared";

  EXPECT_EQ(ResolveHost("::1", &ipv4, &ipv6), kResolvedIpv6);
  EXPECT_EQ(ipv4, 0u);
  EXPECT_EQ(ipv6, Ipv6Loopback());

  const int local = ResolveHost("localhost", &ipv4, nullptr);
  ASSERT_TRUE(local == kResolvedIpv4 || local == kResolvedBoth) << "localhost gave " << local;
  EXPECT_EQ(ipv4, kLoopback);

  EXPECT_EQ(ResolveHost(nullptr, &ipv4, &ipv6), kResolveNoName);
  EXPECT_EQ(ResolveHost("", nullptr, nullptr), kResolveNoName);
}

// A resolver that answers from a table and counts the calls per name.
class CountingResolver {
 public:
  KX_DnsCache::Resolver Function() {
    return [this](const char* host, uint32_t* ipv4, Ipv6Address* ipv6) {
      calls_[host].fetch_add(1);
      return ResolveHost(host, ipv4, ipv6);
    };
  }
  int Calls(const std::string& host) { return calls_[host].load(); }

 private:
  std::map<std::string, std::atomic<int>> calls_;
};

TEST(KXDnsCache, ResolvesOncePerNameWhateverItsCase) {
  CountingResolver counter;
  KX_DnsCache cache(counter.Function());
  EXPECT_EQ(cache.Lookup("localhost", nullptr, nullptr), -1) << "an unknown name was found";
  ASSERT_TRUE(cache.Resolve("localhost"));
  ASSERT_TRUE(cache.Resolve("LocalHost"));
  ASSERT_TRUE(cache.Resolve("localhost"));
  EXPECT_EQ(counter.Calls("localhost"), 1);
  EXPECT_EQ(counter.Calls("LocalHost"), 0) << "the other case was resolved again";
  uint32_t ipv4 = 0;
  const int result = cache.Lookup("LOCALHOST", &ipv4, nullptr);
  EXPECT_TRUE(result == kResolvedIpv4 || result == kResolvedBoth) << result;
  EXPECT_EQ(ipv4, kLoopback);

  ASSERT_TRUE(cache.Resolve("10.1.2.3"));
  Ipv6Address ipv6 = Ipv6Loopback();
  EXPECT_EQ(cache.Lookup("10.1.2.3", &ipv4, &ipv6), kResolvedIpv4);
  EXPECT_EQ(ipv4, 0x0A010203u);
  EXPECT_EQ(ipv6, Ipv6Address{});
}

TEST(KXDnsCache, FailuresAreCachedAndNotAskedAgain) {
  int calls = 0;
  KX_DnsCache cache([&calls](const char*, uint32_t*, Ipv6Address*) {
    ++calls;
    return kResolveFailed;
  });
  ASSERT_TRUE(cache.Resolve("no-such-host.invalid"));
  ASSERT_TRUE(cache.Resolve("no-such-host.invalid"));
  EXPECT_EQ(calls, 1) << "a failed name was asked for again";
  uint32_t ipv4 = 99;
  EXPECT_EQ(cache.Lookup("No-Such-Host.invalid", &ipv4, nullptr), kResolveFailed);
  EXPECT_EQ(ipv4, 0u);
}

TEST(KXDnsCache, EmptyNamesAreNeitherResolvedNorStored) {
  int calls = 0;
  KX_DnsCache cache([&calls](const char*, uint32_t*, Ipv6Address*) {
    ++calls;
    return kResolvedIpv4;
  });
  EXPECT_FALSE(cache.Resolve(""));
  EXPECT_FALSE(cache.Resolve(nullptr));
  cache.Insert("", 1, Ipv6Address{}, kResolvedIpv4);
  EXPECT_EQ(cache.Lookup("", nullptr, nullptr), -1);
  EXPECT_EQ(calls, 0);
}

TEST(KXDnsCache, InsertKeepsTheFirstEntryOfAName) {
  KX_DnsCache cache([](const char*, uint32_t*, Ipv6Address*) { return kResolveFailed; });
  cache.Insert("server.example", 0x01020304, Ipv6Loopback(), kResolvedBoth);
  cache.Insert("SERVER.example", 0x05060708, Ipv6Address{}, kResolvedIpv4);
  ASSERT_TRUE(cache.Resolve("server.example"));
  uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
  EXPECT_EQ(cache.Lookup("server.example", &ipv4, &ipv6), kResolvedBoth);
  EXPECT_EQ(ipv4, 0x01020304u);
  EXPECT_EQ(ipv6, Ipv6Loopback());
  // Only ASCII letters fold: a name that differs in another byte is another.
  EXPECT_EQ(cache.Lookup("server.exampl\xC3\xA9", nullptr, nullptr), -1);
}

TEST(KXDnsCacheConcurrent, ThreadsAskingAtOnceResolveANameOnce) {
  CountingResolver counter;
  KX_DnsCache cache(counter.Function());
  const char* names[] = {"localhost", "127.0.0.1", "::1", "10.9.8.7"};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        const char* name = names[(t + round) % 4];
        if (!cache.Resolve(name) || cache.Lookup(name, nullptr, nullptr) <= 0) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0) << "a resolved name was missing from the cache";
  for (const char* name : names) EXPECT_EQ(counter.Calls(name), 1) << name << " was resolved more than once";
}

}  // namespace
