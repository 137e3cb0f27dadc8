// The UDP alive service: which file and sub-site probes are answered and
// with what, the wire form of its datagrams, and the thread answering real
// probes on 127.0.0.1 and ::1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Nimbsvr/AliveService.h"
#include "Nimbsvr/AliveThread.h"
#include "Nimbsvr/tests/served_list_lines.h"
#include "base/OwnedSocket.h"
#include "base/byte_order.h"
#include "base/socket_helpers.h"

namespace {

namespace fs = std::filesystem;
using ztp2p::ZtHash3;

constexpr uint64_t kStart0 = 0x1122334455667788ULL;
constexpr uint64_t kStart1 = 0x99AABBCCDDEEFF00ULL;
constexpr int64_t kSize = 123456789;
const ZtHash3 kQuick{{0x1001, 0x2002, 0x3003}};
const ZtHash3 kTotal{{0xA00A, 0xB00B, 0xC00C}};

class AliveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("alive_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    const std::string list = (folder_ / "nimb8.txt").string();
    {
      std::ofstream out(list, std::ios::binary);
      out << "\n" << ServedListLine("movie.mkv", kSize, kQuick, kTotal, "D:\\files\\movie.mkv");
    }
    ASSERT_TRUE(files_.Allocate(4, false));
    ASSERT_EQ(files_.LoadNimbList(list.c_str(), 1800000000), 1);
    const std::string subs = (folder_ / "nimbsub.txt").string();
    std::ofstream(subs) << "9:4:8080*10.1.2.3\n10:6:9090*fec0::9\n";
    ASSERT_TRUE(sites_.LoadSubSiteList(subs.c_str(), 4));
    environment_ = AliveEnvironment{&files_, &sites_, {kStart0, kStart1}, 4};
  }
  void TearDown() override { fs::remove_all(folder_); }

  alive::FileProbe GoodFileProbe() const {
    const ServedFile* file = files_.FileOf(*files_.View(), 0);
    alive::FileProbe probe;
    probe.index = 0;
    probe.name_hash = file->name_hash;
    probe.quick_check = alive::FileQuickCheck(kQuick, kStart0, kStart1);
    probe.total_check = alive::FileTotalCheck(kTotal);
    return probe;
  }

  fs::path folder_;
  NimbFileTable files_;
  KX_SubSite sites_;
  AliveEnvironment environment_;
};

TEST_F(AliveFixture, FileProbeIsAnsweredOnlyWhenEveryCheckHolds) {
  AliveService service(environment_);
  const Endpoint prober = Endpoint::V4(0x0A000005, 40000);
  alive::Answer answer;
  const auto good = GoodFileProbe().Encode();
  ASSERT_EQ(service.Handle(good, prober, &answer), AliveService::Outcome::kAnswer);
  const auto reply = alive::FileAnswer::Decode(answer, false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->index, 0);
  EXPECT_EQ(reply->size, kSize);
  EXPECT_EQ(reply->prober, prober);

  struct Case {
    const char* what;
    void (*spoil)(alive::FileProbe&);
  };
  const Case cases[] = {
      {"free entry", [](alive::FileProbe& p) { p.index = 1; }},
      {"index past the table", [](alive::FileProbe& p) { p.index = 4; }},
      {"negative index", [](alive::FileProbe& p) { p.index = -1; }},
      {"name hash", [](alive::FileProbe& p) { p.name_hash ^= 1; }},
      {"quick check", [](alive::FileProbe& p) { p.quick_check ^= 1ULL << 40; }},
      {"total check", [](alive::FileProbe& p) { p.total_check ^= 2; }},
  };
  for (const Case& c : cases) {
    alive::FileProbe probe = GoodFileProbe();
    c.spoil(probe);
    EXPECT_EQ(service.Handle(probe.Encode(), prober, &answer), AliveService::Outcome::kBad) << c.what;
  }
  auto wrong_kind = good;
  wrong_kind[0] = 2;
  EXPECT_EQ(service.Handle(wrong_kind, prober, &answer), AliveService::Outcome::kBad);
  EXPECT_EQ(service.Handle(std::span(good).first(31), prober, &answer), AliveService::Outcome::kBad);
  // Start-up values of another run do not open the file.
  EXPECT_NE(alive::FileQuickCheck(kQuick, kStart0 + 1, kStart1), GoodFileProbe().quick_check);
}

TEST_F(AliveFixture, SubSiteProbeNamesTheSiteOrIsCountedUnanswered) {
  AliveService service(environment_);
  const Endpoint prober = Endpoint::V4(0x0A000005, 40000);
  alive::Answer answer;
  ASSERT_EQ(service.Handle(alive::SubSiteProbe{7, 9, 0xDEADBEEF}.Encode(), prober, &answer),
            AliveService::Outcome::kAnswer);
  auto site = alive::SubSiteAnswer::Decode(answer);
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(site->id, 9);
  EXPECT_EQ(site->request, 0xDEADBEEFu);
  EXPECT_FALSE(site->ipv6);
  EXPECT_EQ(LoadLe32(site->address), 0x0A010203u);
  EXPECT_EQ(site->port, 8080);

  ASSERT_EQ(service.Handle(alive::SubSiteProbe{0, 10, 5}.Encode(), prober, &answer), AliveService::Outcome::kAnswer);
  site = alive::SubSiteAnswer::Decode(answer);
  ASSERT_TRUE(site.has_value());
  EXPECT_TRUE(site->ipv6);
  EXPECT_EQ(site->address[0], 0xfe);
  EXPECT_EQ(site->address[15], 9);
  EXPECT_EQ(site->port, 9090);

  EXPECT_EQ(service.Handle(alive::SubSiteProbe{0, 11, 5}.Encode(), prober, &answer),
            AliveService::Outcome::kNoAnswer);
  EXPECT_EQ(sites_.ValidProbes(), 3);

  for (size_t byte = 0; byte < alive::kSubSiteProbeBytes; ++byte) {
    auto spoilt = alive::SubSiteProbe{7, 9, 0xDEADBEEF}.Encode();
    spoilt[byte] ^= 0x40;
    EXPECT_EQ(service.Handle(spoilt, prober, &answer), AliveService::Outcome::kBad) << "byte " << byte;
  }
  EXPECT_EQ(service.Handle(alive::SubSiteProbe{7, 0, 1}.Encode(), prober, &answer), AliveService::Outcome::kBad);
  EXPECT_EQ(service.Handle(alive::SubSiteProbe{7, 9, 0}.Encode(), prober, &answer), AliveService::Outcome::kBad);
  EXPECT_EQ(sites_.ValidProbes(), 3);

  environment_.max_sub_servers = 0;
  AliveService without(environment_);
  EXPECT_EQ(without.Handle(alive::SubSiteProbe{7, 9, 1}.Encode(), prober, &answer), AliveService::Outcome::kBad);
}

TEST(AliveDatagramTest, WireFormsAreFixed) {
  const auto probe = alive::SubSiteProbe{0x01, 0x0203, 0x04050607}.Encode();
  const std::vector<uint8_t> head(probe.begin(), probe.begin() + 10);
  EXPECT_EQ(head, (std::vector<uint8_t>{0x5C, 0x01, 0x03, 0x02, 0x07, 0x06, 0x05, 0x04, 0x7E, 0xA1}));
  EXPECT_TRUE(CheckSubSiteProbe(probe));

  alive::FileAnswer file;
  file.prober = Endpoint::V4(0x0A000102, 0x1234);
  file.index = 0x0708090A;
  file.size = 0x0102030405060708LL;
  const auto bytes = file.Encode();
  const std::vector<uint8_t> expected = {1, 0, 0x34, 0x12, 0x0A, 0x09, 0x08, 0x07, 8, 7, 6, 5, 4, 3, 2, 1,
                                         0x02, 0x01, 0x00, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);

  alive::SubSiteAnswer site;
  site.id = 0x0102;
  site.request = 0x03040506;
  StoreLe32(site.address, 0x0A000001);
  site.port = 0x1F90;
  const auto answer = site.Encode();
  EXPECT_EQ(answer[0], 0x5C);
  EXPECT_EQ(answer[1], 1);
  EXPECT_EQ(LoadLe16(&answer[2]), 0x0102);
  EXPECT_EQ(LoadLe32(&answer[4]), 0x03040506u);
  EXPECT_EQ(LoadLe32(&answer[8]), 0x0A000001u);
  EXPECT_EQ(answer[24], 4);
  EXPECT_EQ(LoadLe16(&answer[26]), 0x1F90);
  auto spoilt = answer;
  spoilt[26] ^= 1;
  EXPECT_FALSE(alive::SubSiteAnswer::Decode(spoilt).has_value());
}

// The thread over real sockets: a bad probe sent first gets no answer, so
// the first datagram to come back answers the good probe sent after it.
class AliveThreadConcurrent : public AliveFixture {
 protected:
  static OwnedSocket BoundUdp(bool ipv6, uint16_t* port) {
    OwnedSocket s(ipv6 ? CreateSocketV6(false) : CreateSocketV4(false));
    EXPECT_TRUE(ipv6 ? BindSocketV6(s.get(), "::1", 0) : BindSocketV4(s.get(), "127.0.0.1", 0));
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    getsockname(s.get(), reinterpret_cast<sockaddr*>(&name), &length);
    Endpoint local;
    Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&name), length, &local);
    *port = local.port;
    return s;
  }
  static void SendTo(SOCKET s, std::span<const uint8_t> bytes, const Endpoint& to) {
    sockaddr_storage address{};
    socklen_t length = 0;
    ASSERT_TRUE(to.ToSockaddr(&address, &length));
    ASSERT_EQ(sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length),
              static_cast<ssize_t>(bytes.size()));
  }
  static std::vector<uint8_t> Receive(SOCKET s) {
    pollfd wait = {s, POLLIN, 0};
    if (poll(&wait, 1, 10000) != 1) return {};
    std::vector<uint8_t> buffer(256);
    const ssize_t got = recv(s, buffer.data(), buffer.size(), 0);
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buffer;
  }
};

TEST_F(AliveThreadConcurrent, AnswersProbesOnBothFamiliesAndIgnoresBadOnes) {
  uint16_t port4 = 0, port6 = 0;
  OwnedSocket node4 = BoundUdp(false, &port4);
  OwnedSocket node6 = BoundUdp(true, &port6);
  AliveThread thread;
  thread.SetEnvironment(environment_);
  ASSERT_TRUE(thread.Prepare(node4.get(), node6.get()));
  ASSERT_TRUE(thread.Start(256 * 1024, false));

  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
    uint16_t client_port = 0;
    OwnedSocket client = BoundUdp(ipv6, &client_port);
    uint8_t loopback6[16] = {};
    loopback6[15] = 1;
    const Endpoint node = ipv6 ? Endpoint::V6(loopback6, port6) : Endpoint::V4(0x7F000001, port4);
    const Endpoint me = ipv6 ? Endpoint::V6(loopback6, client_port) : Endpoint::V4(0x7F000001, client_port);

    alive::FileProbe wrong = GoodFileProbe();
    wrong.quick_check ^= 1;
    SendTo(client.get(), wrong.Encode(), node);
    const auto short_probe = alive::SubSiteProbe{1, 9, 77}.Encode();
    SendTo(client.get(), std::span<const uint8_t>(short_probe).first(15), node);
    SendTo(client.get(), GoodFileProbe().Encode(), node);
    std::vector<uint8_t> reply = Receive(client.get());
    const auto file = alive::FileAnswer::Decode(reply, ipv6);
    ASSERT_TRUE(file.has_value()) << "no file answer";
    EXPECT_EQ(file->size, kSize);
    EXPECT_EQ(file->prober, me);

    auto spoilt = alive::SubSiteProbe{1, 9, 77}.Encode();
    spoilt[12] ^= 1;
    SendTo(client.get(), spoilt, node);
    SendTo(client.get(), alive::SubSiteProbe{1, 9, 78}.Encode(), node);
    reply = Receive(client.get());
    const auto site = alive::SubSiteAnswer::Decode(reply);
    ASSERT_TRUE(site.has_value()) << "no sub-site answer";
    EXPECT_EQ(site->request, 78u);
    EXPECT_EQ(site->port, 8080);
  }
  thread.Stop(20);
  EXPECT_EQ(thread.AnswersSent(), 4);
  EXPECT_EQ(thread.BadDatagrams(), 6);
  EXPECT_EQ(thread.Ipv4Datagrams(), 5);
  EXPECT_EQ(thread.Ipv6Datagrams(), 5);
}

}  // namespace
