// The message thread's logic against a fake core: login on both sides with
// the hobby filter and the private-mode checks, the peer exchange, the
// search readers and their limits, answers becoming results, texts, pings,
// advertisements and the drain loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TorvaneCore/core_messages.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "TorvaneP2p/tests/engine_test_support.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_JfileUrlClass.h"

namespace client_test {
namespace {

constexpr uint8_t kPort = 1;
constexpr uint8_t kPasv = 0;

std::string HeloFrom(const std::string& hobbies, const std::string& tail = "* bob Japan jp Torvane",
                     int active_nodes = 3, int serving = 0) {
  return "HELO 150 0 0 0 " + hobbies + " 0 1 " + std::to_string(serving) + " 4 256 " +
         std::to_string(active_nodes) + " 7 123456 42" + tail;
}

bool Aborted(const FakeClientCore& core, int32_t index, uint8_t is_port) {
  for (const FakeClientCore::Abort& a : core.aborts)
    if (a.index == index && a.is_port == is_port) return true;
  return false;
}

std::vector<std::string> Texts(const std::vector<FakeSend>& sends) {
  std::vector<std::string> out;
  for (const FakeSend& s : sends) out.push_back(s.text);
  return out;
}

TEST(PeerLogin, NewPortSessionGetsTheOpenLoginLine) {
  EngineWorld w;
  w.core.Open(3, kPort, 77, 0x0A000003, false);
  w.handler->OnMessage(CoreSingleMsg, 1, 3);
  w.handler->OnMessage(CoreSingleMsg, 1, FakeClientCore::kPortSlots);
  const std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u) << "index equal to the port-channel count is ignored";
  EXPECT_EQ(sent[0].kind, FakeSend::kLogin);
  EXPECT_EQ(sent[0].text, "HLOK 150 0 0 0 0 2 1 12 35 47 4096 -1");
}

TEST(PeerLogin, HlokOnAnAcceptedSessionIsAnsweredOnceWithHelo) {
  EngineWorld w;
  FakeSession& s = w.core.Open(2, kPasv, 9, 0x0A000005, false);
  w.Feed("HLOK 150 0 65535 0 1 4 1 20 21 22 777 -1", 2, kPasv, kCorePacketReliable);
  EXPECT_EQ(s.basic.app_login_ok, 1);
  EXPECT_EQ(s.basic.login_sent, 1);
  EXPECT_EQ(s.basic.attribute[0], 1) << "attribute 1: the serving-node flag";
  EXPECT_EQ(s.basic.attribute[2], 4) << "attribute 3: the network type";
  EXPECT_EQ(s.basic.attribute[4], 20);
  EXPECT_EQ(s.basic.attribute9, 1);
  EXPECT_EQ(s.basic.load, 65000) << "node count 65535 is kept as 65000";
  std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, FakeSend::kAcked);
  EXPECT_EQ(sent[0].text, "HELO 150 0 0 0 12 35 47 0 1 0 2 16 0 2 4096 -1* guest China cn Torvane");
  ASSERT_EQ(w.core.pasv_connects.size(), 1u);
  EXPECT_EQ(w.core.pasv_connects[0].first, 0x0A000005u);
  EXPECT_TRUE(w.core.relays.empty()) << "a peer with 65535 nodes is not relayed";

  w.Feed("HLOK 150 0 1 0 1 4 1 20 21 22 777 -1", 2, kPasv);
  EXPECT_TRUE(w.TakeSends().empty()) << "a second HLOK on a logged-in session was answered";

  FakeSession& fresh = w.core.Open(4, kPasv, 10, 0x0A000006, false);
  w.Feed("HLOK 150 0 1 0 0 4 1 20 21 22 777 -1", 4, kPasv);
  EXPECT_EQ(fresh.basic.app_login_ok, 1);
  ASSERT_EQ(w.core.relays.size(), 1u);
  EXPECT_EQ(w.core.relays[0].sessions, 30) << "a node with one peer is told to 30 others";
  EXPECT_EQ(w.core.relays[0].start_index, 4 * 30 % FakeClientCore::kPortSlots);
  EXPECT_EQ(w.core.relays[0].skip_index, 4);
}

TEST(PeerLogin, BadLoginLinesAbortTheSession) {
  struct Case {
    const char* why;
    std::string line;
    uint8_t side;
    bool private_mode;
  };
  const Case cases[] = {
      {"version below 100", "HLOK 99 0 1 0 0 4 1 1 2 3 0 -1", kPasv, false},
      {"fields missing", "HLOK 150 0 1 0 0 4 1 1 2 3", kPasv, false},
      {"HLOK in private mode", "HLOK 150 0 1 0 0 4 1 1 2 3 0 -1", kPasv, true},
      {"ZLOG in open mode", "ZLOG 150 0 1 0 0 4 1 1 2 3 0 -1 0 0 0 0 0 0 0 0 0", kPasv, false},
      {"tail of three words", HeloFrom("1 2 3", "* bob Japan jp"), kPort, false},
      {"ZLOK in open mode", "ZLOK 150 0 0 0 1 2 3 0 1 0 4 256 3 7 1 42 0 0 0 0 0 0* a b c d", kPort, false},
  };
  for (const Case& c : cases) {
    EngineWorld w;
    w.state.msg_block.private_mode = c.private_mode ? 1 : 0;
    FakeSession& s = w.core.Open(1, c.side, 9, 0x0A000005, false);
    if (c.side == kPort) s.basic.login_sent = 1;
    w.Feed(c.line, 1, c.side);
    EXPECT_TRUE(Aborted(w.core, 1, c.side)) << c.why;
    EXPECT_EQ(s.basic.app_login_ok, 0) << c.why;
  }
}

TEST(PeerLogin, HeloCompletesTheLoginRelaysThePeerAndSendsThePeerList) {
  EngineWorld w;
  FakeSession& s = w.core.Open(1, kPort, 9, 0x0A000005, false);
  s.basic.login_sent = 1;
  w.core.swap_list.push_back({false, {}, 65108});
  w.core.swap_list.back().address = {9, 0, 0, 0x0A};  // 10.0.0.9, host order little-endian
  w.core.swap_list.push_back({false, {}, 6000});
  w.core.swap_list.back().address = {9, 0, 0, 0x0A};
  w.Feed(HeloFrom("20 90 90"), 1, kPort, kCorePacketReliable);
  EXPECT_EQ(s.basic.app_login_ok, 1);
  EXPECT_EQ(std::string(s.advance.user_name), "bob");
  EXPECT_EQ(std::string(s.advance.country, 5), "Japan");
  EXPECT_EQ(s.advance.port_channel_count, 256u);
  EXPECT_EQ(s.advance.zt_share_count, 7);
  EXPECT_EQ(s.advance.load, 3u);
  EXPECT_EQ(s.advance.share_size, 123456u);
  EXPECT_EQ(s.advance.user_id, 42u);
  EXPECT_EQ(s.basic.attribute[0], 4) << "attribute 1: the network type";
  EXPECT_EQ(s.basic.attribute[3], 0) << "attribute 4: not a serving node";
  EXPECT_EQ(w.state.msg_block.answered_logins.load(), 1u);
  ASSERT_EQ(w.core.relays.size(), 1u);
  EXPECT_EQ(w.core.relays[0].sessions, 20) << "a node with 3 peers is told to 20 others";
  const std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, FakeSend::kAcked);
  EXPECT_EQ(sent[0].text, "SWAP 0 4 1 1 16 0 255 2|900000A:0|900000A:1770|")
      << "the login follow-up, the default port written as 0";
}

TEST(PeerLogin, HobbyFilterRefusesPeersOfOtherInterests) {
  EXPECT_TRUE(HobbyAccepted({12, 0, 0}, {5, 90, 99})) << "a code 0 turns the filter off";
  EXPECT_TRUE(HobbyAccepted({12, 35, 47}, {20, 90, 90}));
  EXPECT_TRUE(HobbyAccepted({12, 35, 47}, {90, 60, 90})) << "60 lies in 50 to 60";
  EXPECT_FALSE(HobbyAccepted({12, 35, 47}, {5, 90, 99}));

  EngineWorld w;
  FakeSession& s = w.core.Open(1, kPort, 9, 0x0A000005, false);
  s.basic.login_sent = 1;
  w.Feed(HeloFrom("5 90 99"), 1, kPort);
  EXPECT_TRUE(Aborted(w.core, 1, kPort));
  EXPECT_EQ(s.basic.app_login_ok, 0);
}

TEST(PeerLogin, PrivateLoginChecksTheAuthorizationValues) {
  EngineWorld w;
  w.state.msg_block.private_mode = 1;
  PrivateLoginValues& own = w.state.private_values;
  own.session_words = {1, 2, 3};
  own.network_key = 0x44;
  own.value32 = 5;
  own.value64 = {6, 7, 8};
  own.record_a = {10, 11, 12, 13};
  own.record_b = {20, 21, 22, 23};
  char mix[32];
  std::snprintf(mix, sizeof mix, "%llX", static_cast<unsigned long long>(MixRecord64(own.record_a)));
  const std::string zlog = "ZLOG 150 0 1 0 0 4 1 1 2 3 0 -1 1 2 3 44 9 10 11 12 " + std::string(mix);

  FakeSession& good = w.core.Open(1, kPasv, 9, 0x0A000005, false);
  w.Feed(zlog, 1, kPasv);
  EXPECT_EQ(good.basic.app_login_ok, 1);
  EXPECT_EQ(good.basic.private_login32, 9);
  EXPECT_EQ(good.basic.private_login64[2], 12);
  const std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  char folds[64];
  std::snprintf(folds, sizeof folds, " %llX %llX 5 6 7 8* ", static_cast<unsigned long long>(FoldRecord64(own.record_a)),
                static_cast<unsigned long long>(FoldRecord64(own.record_b)));
  EXPECT_NE(sent[0].text.find(folds), std::string::npos) << sent[0].text;
  EXPECT_EQ(sent[0].text.substr(0, 5), "ZLOK ");

  w.core.Open(2, kPasv, 9, 0x0A000006, false);
  w.Feed("ZLOG 150 0 1 0 0 4 1 1 2 3 0 -1 1 2 3 44 9 10 11 12 1234", 2, kPasv);
  EXPECT_TRUE(Aborted(w.core, 2, kPasv)) << "a wrong record mix";

  FakeSession& port = w.core.Open(3, kPort, 9, 0x0A000007, false);
  port.basic.login_sent = 1;
  char answer[256];
  std::snprintf(answer, sizeof answer, "ZLOK 150 0 0 0 20 50 70 0 1 0 4 256 3 7 1 42 %llX %llX 9 10 11 12* a b c d",
                static_cast<unsigned long long>(FoldRecord64(own.record_a)),
                static_cast<unsigned long long>(FoldRecord64(own.record_b)));
  w.Feed(answer, 3, kPort);
  EXPECT_EQ(port.basic.app_login_ok, 1);
  EXPECT_EQ(port.basic.private_login64[0], 10);
  FakeSession& wrong = w.core.Open(4, kPort, 9, 0x0A000008, false);
  wrong.basic.login_sent = 1;
  w.Feed("ZLOK 150 0 0 0 20 50 70 0 1 0 4 256 3 7 1 42 1 2 9 10 11 12* a b c d", 4, kPort);
  EXPECT_TRUE(Aborted(w.core, 4, kPort)) << "wrong record folds";
}

TEST(PeerExchange, SwapAddsAnnouncedPeersAndAnswersARequest) {
  EngineWorld w;
  w.LoggedIn(2, kPasv);
  // The core's form, as the real core gives it: 10.0.0.9 as its host-order
  // value, little-endian; beside it the asker's own record (10.0.0.2).
  w.core.swap_list.push_back({false, {}, 65108});
  w.core.swap_list.back().address = {9, 0, 0, 0x0A};
  w.core.swap_list.push_back({false, {}, 65108});
  w.core.swap_list.back().address = {2, 0, 0, 0x0A};
  w.Feed("SWAP 0 4 2 5 16 0 255 2|200000A:0|300000A:1388|", 2, kPasv);
  ASSERT_EQ(w.core.added_peers.size(), 2u);
  EXPECT_EQ(w.core.added_peers[0].address[3], 0x0A) << "10.0.0.2 in host order";
  EXPECT_EQ(w.core.added_peers[0].address[0], 2);
  EXPECT_EQ(w.core.added_peers[0].port, 65108) << "port 0 stands for the default port";
  EXPECT_EQ(w.core.added_peers[1].port, 5000);
  std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, FakeSend::kMessage) << "a plain request is answered as a message";
  EXPECT_EQ(sent[0].text, "SWAP 0 4 0 0 16 0 255 1|900000A:0|") << "the asker is not told of itself";

  w.Feed("SWAP 0 4 1 5 16 0 255 0|", 2, kPasv, kCorePacketReliable);
  sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, FakeSend::kAcked) << "a reliable request is answered with acknowledgement";

  w.core.added_peers.clear();
  w.Feed("SWAP 0 4 0 5 16 0 255 3|200000A:0|300000A:0|", 2, kPasv);
  w.Feed("SWAP 0 6 0 5 16 0 255 1|1:2:3|", 2, kPasv);
  w.Feed("SWAP 0 4 2 5 16 0 255 101|", 2, kPasv);
  EXPECT_TRUE(w.core.added_peers.empty());
  EXPECT_TRUE(w.TakeSends().empty()) << "broken, foreign-family and oversized lists are not answered";

  FakeSession& port = w.LoggedIn(1, kPort);
  w.Feed("SWAP 0 4 0 77 16 0 255 0|", 1, kPort);
  EXPECT_EQ(port.advance.load, 77u) << "a port session keeps the sender's node count";
}

TEST(PeerExchange, PeriodicSwapWaitsItsTimeAndSpreadsOverSessions) {
  EXPECT_EQ(SwapBaseInterval(5, 512, 0), 1);
  EXPECT_EQ(SwapBaseInterval(50, 512, 0), 10);
  EXPECT_EQ(SwapBaseInterval(150, 512, 0), 20);
  EXPECT_EQ(SwapBaseInterval(450, 512, 0), 60);
  EXPECT_EQ(SwapBaseInterval(150, 512, 152), 50);
  EXPECT_EQ(SwapBaseInterval(150, 512, 400), 30);
  EXPECT_EQ(SwapBaseInterval(150, 512, 500), 20);

  EngineWorld w;
  for (int32_t i = 0; i < 4; ++i) w.LoggedIn(i, kPort);
  w.core.Slot(1, kPort).basic.attribute[3] = 1;  // a serving node
  for (int n = 0; n < 29; ++n) w.handler->OnAllChange();
  EXPECT_TRUE(w.TakeSends().empty()) << "before the 30th notice";
  w.handler->OnAllChange();
  std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 3u) << "Swap_PeerNum sends";
  EXPECT_EQ(sent[0].index, 0);
  EXPECT_EQ(sent[0].text, "SWAP 0 4 2 4 16 0 255 0|");
  EXPECT_EQ(sent[1].text, "SWAP 0 4 2 10 10 0 255 0|") << "the short line to a serving node";
  EXPECT_EQ(sent[2].index, 2);
  for (int n = 0; n < 30; ++n) w.handler->OnAllChange();
  EXPECT_TRUE(w.TakeSends().empty()) << "the interval has not passed";
  ManualClock::seconds += 1 + 25;
  for (int n = 0; n < 30; ++n) w.handler->OnAllChange();
  sent = w.TakeSends();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].index, 2) << "the next exchange goes on from where the last stopped";
}

class SearchAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    w.LoggedIn(1, kPasv);
    w.AddShare("Movie One.avi", 200000);
    w.AddShare("movie two.mkv", 50);
    w.AddShare("Song.mp3", 150000);
    std::string jfile;
    KX_JfileUrlClass().MakeUrl("Doc.pdf", 3000, 1, 2, false, jfile);
    w.AddShare("Doc.pdf", 3000, kShareTypeJfile, jfile);
    w.AddShare("Gone.avi", 10);
    w.state.shares.items.back().unavailable = 1;
    w.AddShare("Pending.avi", 10);
    w.state.shares.items.back().pending = 1;
  }

  // The names of the shares answered (the Zt links end with the name).
  std::vector<std::string> AnsweredNames() {
    std::vector<std::string> names;
    for (const FakeSend& s : w.TakeSends()) {
      EXPECT_EQ(s.text.substr(0, 5), "AWFD ");
      const std::optional<AwfdLine> a = DecodeAwfd(std::string_view(s.text).substr(5));
      if (!a) continue;
      names.push_back(a->link.substr(a->link.rfind(a->type == kAwfdTypeJfile ? '*' : '*') + 1));
    }
    return names;
  }

  EngineWorld w;
};

TEST_F(SearchAnswers, KeywordSearchFiltersByTypeSizeAndNameInListOrder) {
  using V = std::vector<std::string>;
  w.Feed("FIND 7 1F 0 -1 0 0 0 0 0 0 0 0 0 **", 1, kPasv);
  EXPECT_EQ(AnsweredNames(), (V{"Movie One.avi", "movie two.mkv", "Song.mp3", "Doc.pdf"}))
      << "missing and unprocessed files are never offered";
  w.Feed("FIND 7 1F 0 -1 0 0 0 0 0 0 0 0 0 *MoViE", 1, kPasv);
  EXPECT_EQ(AnsweredNames(), (V{"Movie One.avi", "movie two.mkv"}));
  w.Feed("FIND 7 1F 0 -1 0 0 0 0 0 0 0 186A0 0 **", 1, kPasv);
  EXPECT_EQ(AnsweredNames(), (V{"Movie One.avi", "Song.mp3"})) << "at least 100000 bytes";
  w.Feed("FIND 7 1F 0 0 0 0 0 0 0 0 0 0 BB8 **", 1, kPasv);
  EXPECT_EQ(AnsweredNames(), (V{"movie two.mkv"})) << "Zt shares of at most 3000 bytes";
  w.Feed("FIND 7 1F 0 1 0 0 0 0 0 0 0 0 0 **", 1, kPasv);
  EXPECT_EQ(AnsweredNames(), (V{"Doc.pdf"}));

  w.Feed("FIND 7 1F 0 -1 0 0 0 0 0 0 0 0 0 *Song", 1, kPasv);
  const std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, FakeSend::kData);
  EXPECT_EQ(sent[0].wait_ms, 1);
  EXPECT_EQ(sent[0].text, "AWFD 7 1F 0 249F0 0*" + MadeUpZtLink("Song.mp3", 150000));

  for (int i = 0; i < 10; ++i) w.AddShare("Extra" + std::to_string(i), 1);
  w.Feed("FIND 7 1F 0 -1 0 0 0 0 0 0 0 0 0 **", 1, kPasv);
  EXPECT_EQ(w.TakeSends().size(), 8u) << "Search_MaxReturn answers at most";
  w.core.Slot(1, kPasv).basic.app_login_ok = 0;
  w.Feed("FIND 7 1F 0 -1 0 0 0 0 0 0 0 0 0 **", 1, kPasv);
  EXPECT_TRUE(w.TakeSends().empty()) << "a session without login is not answered";
}

TEST_F(SearchAnswers, ExactLookUpAnswersTheOneFile) {
  const std::string link = MadeUpZtLink("Song.mp3", 150000);
  const std::optional<ztp2p::ZtLinkPara> para = [&] {
    ztp2p::ZtLinkPara p;
    return ztp2p::SplitZtlText(link.c_str(), &p) ? std::optional(p) : std::nullopt;
  }();
  ASSERT_TRUE(para);
  char fields[256];
  std::snprintf(fields, sizeof fields, "%llX %llX %llX %llX %llX %llX",
                static_cast<unsigned long long>(para->quick_hash.word[0]),
                static_cast<unsigned long long>(para->quick_hash.word[1]),
                static_cast<unsigned long long>(para->quick_hash.word[2]),
                static_cast<unsigned long long>(para->total_hash.word[0]),
                static_cast<unsigned long long>(para->total_hash.word[1]),
                static_cast<unsigned long long>(para->total_hash.word[2]));
  w.Feed(std::string("FIND 3 0 1 0 ") + fields + " 0 249F0 249F0 *Song.mp3", 1, kPasv);
  EXPECT_EQ(Texts(w.TakeSends()), std::vector<std::string>{"AWFD 3 0 0 249F0 0*" + link});
  w.Feed(std::string("FIND 3 0 1 0 ") + fields + " 0 A B *Song.mp3", 1, kPasv);
  w.Feed("FIND 3 0 1 0 1 2 3 4 5 6 0 249F0 249F0 *Song.mp3", 1, kPasv);
  w.Feed(std::string("FIND 3 0 1 0 ") + fields + " 0 249F0 249F0 *SONG.mp3", 1, kPasv);
  EXPECT_TRUE(w.TakeSends().empty()) << "unequal sizes, other hash words or the name in another case";
}

TEST_F(SearchAnswers, KeySearchTakesAnySizeOnlyWithAKey) {
  w.Feed("SFND 0 *", 1, kPasv);
  EXPECT_TRUE(w.TakeSends().empty());
  w.Feed("SFND 0 OVI", 1, kPasv);
  EXPECT_EQ(AnsweredNames(), (std::vector<std::string>{"Movie One.avi", "movie two.mkv"}));
  w.Feed("SFND 32 *", 1, kPasv);
  const std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text.substr(0, 14), "AWFD 0 0 0 32 ") << "request id and key 0";
}

class FakeTransfers : public ClientTransfers {
 public:
  bool BuildSlots(TorvaneClientState&) override { return true; }
  void StartAutoShare(TorvaneClientState&) override {}
  void StopAutoShareThread() override {}
  void StopAllTransferSlots() override {}
  void FreeSlots() override {}
  void OnTransferLine(int verb, const PeerPacket&, std::string_view) override { lines.push_back(verb); }
  std::vector<RunningResource> RunningUploads(size_t max) override { return Take(uploads, max); }
  std::vector<RunningResource> RunningDownloads(size_t max) override { return Take(downloads, max); }

  static std::vector<RunningResource> Take(const std::vector<RunningResource>& from, size_t max) {
    return std::vector<RunningResource>(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(std::min(max, from.size())));
  }
  std::vector<RunningResource> uploads;
  std::vector<RunningResource> downloads;
  std::vector<int> lines;
};

TEST_F(SearchAnswers, PromAndTaskAnswerRunningTransfersAndNewestShares) {
  for (int i = 0; i < 8; ++i) w.AddShare("Zt" + std::to_string(i), 100 + i);
  w.Feed("PROM 4 9 0", 1, kPasv);
  EXPECT_EQ(AnsweredNames(), (std::vector<std::string>{"Zt7", "Zt6", "Zt5", "Zt4", "Zt3", "Zt2"}));
  w.Feed("TASK 4 9 0", 1, kPasv);
  EXPECT_TRUE(w.TakeSends().empty()) << "nothing transfers";

  FakeTransfers transfers;
  w.state.transfers = &transfers;
  transfers.uploads = {{10, MadeUpZtLink("Up1", 10)}, {11, MadeUpZtLink("Up2", 11)}};
  w.Feed("PROM 4 9 0", 1, kPasv);
  EXPECT_EQ(AnsweredNames(), (std::vector<std::string>{"Up1", "Up2"}));
  transfers.uploads.resize(1);
  w.Feed("PROM 4 9 0", 1, kPasv);
  EXPECT_EQ(AnsweredNames(), (std::vector<std::string>{"Up1", "Zt7", "Zt6", "Zt5", "Zt4", "Zt3"}));
  for (int i = 0; i < 8; ++i) transfers.downloads.push_back({20 + i, MadeUpZtLink("Down" + std::to_string(i), 20 + i)});
  transfers.uploads.push_back({12, MadeUpZtLink("Up3", 12)});
  w.Feed("TASK 4 9 0", 1, kPasv);
  const std::vector<std::string> task = AnsweredNames();
  ASSERT_EQ(task.size(), 8u) << "6 downloads and every upload";
  EXPECT_EQ(task.back(), "Up3");

  w.Feed("QFND 0 1 2 3 4 5 6 7", 1, kPasv);
  EXPECT_EQ(transfers.lines, std::vector<int>{kVerbQfnd}) << "transfer lines go to the transfer part";
  w.state.transfers = nullptr;
}

TEST_F(SearchAnswers, DumpLimitFollowsBothNetworkTypes) {
  for (int i = 0; i < 600; ++i) w.AddShare("Many" + std::to_string(i), 1000 + i);
  w.state.client_settings.Search_MaxReturn = 100;
  w.state.core_settings.MyNetType = 4;
  w.Feed("DUMP 4 0", 1, kPasv);
  std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 512u);
  EXPECT_EQ(sent[0].text.substr(0, 9), "AWFD 0 0 ");
  EXPECT_NE(sent[0].text.find("Many599"), std::string::npos) << "newest first";
  EXPECT_EQ(sent[0].wait_ms, 2);
  w.Feed("DUMP 2 0", 1, kPasv);
  EXPECT_EQ(w.TakeSends().size(), 128u);
}

TEST(SearchResults, AnswersBecomeResultsAndRepeatsCountHits) {
  EngineWorld w;
  for (int32_t i = 0; i < 3; ++i) w.LoggedIn(i, kPasv);
  const std::string link = MadeUpZtLink("Film.avi", 5000);
  for (int32_t i = 0; i < 3; ++i) w.Feed("AWFD 0 0 0 1388 1*" + link, i, kPasv);
  ASSERT_EQ(w.state.results.Size(), 1u);
  bool valid = false;
  const KX_TorvaneUnionResClass r = w.state.results.At(0, &valid);
  EXPECT_EQ(r.node_attribute, 2) << "the same resource from three nodes";
  EXPECT_EQ(r.name, "Film.avi");
  EXPECT_EQ(r.size, 5000);
  EXPECT_EQ(r.high, 1);
  EXPECT_EQ(r.from_user_id, -1);
  EXPECT_EQ(r.time_found, ManualClock::seconds);
  int posted = 0;
  for (const SinkEvent& e : w.sink.TakeAll()) posted += e.kind == SinkEvent::kPost && e.message == WM_RESOURCE_LIST_CHANGED;
  EXPECT_EQ(posted, 1);

  w.Feed("AWFD 0 0 4 0 0*http://site.example/", 0, kPasv);
  w.Feed("AWFD 0 0 4 0 0*HTTP://SITE.example/", 1, kPasv);
  EXPECT_EQ(w.state.results.Size(), 2u) << "a web site is known by its address";
  w.Feed("AWFD 0 0 4 0 0*http://ab", 0, kPasv);
  w.Feed("AWFD 0 0 0 FFFFFFFFFFFFFFFF 0*" + link, 0, kPasv);
  w.Feed("AWFD 0 0 0 0 0*Zt:|not a link at all", 0, kPasv);
  w.core.Open(5, kPasv, 1, 1, false);
  w.Feed("AWFD 0 0 0 1388 0*" + MadeUpZtLink("Other.avi", 5000), 5, kPasv);
  EXPECT_EQ(w.state.results.Size(), 2u) << "short link, negative size, broken link or no login";
}

TEST(PeerTexts, MessagesNameTheirSender) {
  EngineWorld w;
  FakeSession& port = w.LoggedIn(1, kPort, 0x0A000005);
  std::strcpy(port.advance.user_name, "guest");
  port.advance.user_id = static_cast<uint64_t>(-1);
  w.Feed("MSGS hello", 1, kPort);
  w.Feed("MSGB hello", 1, kPort);
  w.Feed("MSGR back soon", 1, kPort);
  // The same node on an accepted session, and a node without a port session.
  w.LoggedIn(3, kPasv, 0x0A000005);
  w.Feed("MSGS via pasv", 3, kPasv);
  w.LoggedIn(4, kPasv, 0x0A000009);
  w.Feed("MSGS stranger", 4, kPasv);
  w.Feed("MSGS ", 1, kPort);
  EXPECT_EQ(w.LogLines(), (std::vector<std::string>{"<guest|-1>hello", "<guest|-1 *>hello",
                                                    "Service node will restart! <guest|-1 *>back soon",
                                                    "<guest|-1>via pasv", "<10.0.0.9|-1>stranger"}));
}

TEST(PeerTexts, PingIsAnsweredAndPongLogsTheDelay) {
  EXPECT_EQ(PongDelay(1050, 1000), 1u);
  EXPECT_EQ(PongDelay(1350, 1000), 250u);
  EXPECT_EQ(PongDelay(5, 0xFFFFFFF0u), 1u) << "across the wrap";

  EngineWorld w;
  w.LoggedIn(2, kPasv);
  w.Feed("PING 1F4", 2, kPasv);
  const std::vector<FakeSend> sent = w.TakeSends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, FakeSend::kData2);
  EXPECT_EQ(sent[0].text, "PONG 1F4");
  ManualClock::tick = 1000 + 350;
  FakeSession& s = w.LoggedIn(1, kPort);
  w.Feed("PONG 3E8", 1, kPort);
  char expected[96];
  std::snprintf(expected, sizeof expected, "<Ping> Reply:1000 delay<= 250 ms [1] %d %u", s.session_id,
                static_cast<unsigned>(s.check_word));
  EXPECT_EQ(w.LogLines(), std::vector<std::string>{expected});
}

TEST(PeerTexts, AdvertisementsOnlyFromServingNodesAndOnlyWebAddresses) {
  EngineWorld w;
  FakeSession& server = w.LoggedIn(1, kPort);
  server.basic.attribute[3] = 1;
  w.LoggedIn(2, kPort);
  w.Feed("PADV http://ads.example/a", 1, kPort);
  w.Feed("PADV https://ads.example/b", 1, kPort);
  w.Feed("PADV ftp://ads.example/c", 1, kPort);
  w.Feed("PADV javascript:alert(1)", 1, kPort);
  w.Feed("PADV http://client.example/", 2, kPort);
  EXPECT_EQ(w.state.advertisement_queue.items,
            (std::vector<std::string>{"http://ads.example/a", "https://ads.example/b"}));
  w.LoggedIn(3, kPasv);
  w.Feed("PADV http://ads.example/pasv", 3, kPasv);
  // One line per sender: the second refusal from channel 1 waits.
  std::vector<std::string> lines = w.LogLines();
  ASSERT_EQ(lines.size(), 3u) << "one line per sender";
  EXPECT_EQ(lines[0].rfind("Advertisement dropped from channel 1", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("ftp://ads.example/c"), std::string::npos) << lines[0];
  for (int i = 0; i < 100; ++i) w.Feed("PADV ftp://flood.example/" + std::to_string(i), 2, kPort);
  EXPECT_EQ(w.LogLines().size(), 3u) << "a flood within the minute adds no line";
  ManualClock::seconds += DropLogLimit::kWindowSeconds;
  w.Feed("PADV ftp://flood.example/late", 2, kPort);
  lines = w.LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("[100 more dropped since the last line]"), std::string::npos) << lines[3];
  for (int i = 0; i < 600; ++i) w.Feed("PADV http://ads.example/" + std::to_string(i), 1, kPort);
  EXPECT_EQ(w.state.advertisement_queue.items.size(), 512u);
}

TEST(PeerTexts, DropLinesAreLimitedPerSenderAndMinute) {
  DropLogLimit limit;
  EXPECT_EQ(limit.Note("a", 1000), 0u);
  EXPECT_FALSE(limit.Note("a", 1001));
  EXPECT_FALSE(limit.Note("a", 1059));
  EXPECT_EQ(limit.Note("b", 1059), 0u) << "another sender has its own minute";
  EXPECT_EQ(limit.Note("a", 1060), 2u);
  EXPECT_EQ(limit.Note("a", 1200), 0u);
  // A full table forgets the senders quiet for a minute.
  for (size_t i = 0; i < DropLogLimit::kMaxSenders; ++i) limit.Note("s" + std::to_string(i), 2000);
  EXPECT_FALSE(limit.Note("new", 2001)) << "no room while every sender is recent";
  EXPECT_EQ(limit.Note("new", 2060), 0u);
}

TEST(MessageDrain, DrainStopsAtAnOutOfBoundsPacketAndSkipsGlobalMessages) {
  EngineWorld w;
  w.LoggedIn(2, kPasv);
  w.core.QueueLine("PING 1", 2, kPasv);
  w.core.QueueLine("PIN", 2, kPasv);
  w.core.QueueLine("PING 2", 2, kPasv);
  w.handler->Drain();
  EXPECT_EQ(Texts(w.TakeSends()), std::vector<std::string>{"PONG 1"});
  EXPECT_EQ(w.core.packets.size(), 1u) << "the packet behind waits for the next notice";
  w.handler->OnMessage(CoreBroadMsg, 0, 0);
  EXPECT_EQ(Texts(w.TakeSends()), std::vector<std::string>{"PONG 2"});

  w.core.QueueLine("PING 3", 2, kPasv);
  w.core.packets.back().info.side = kCorePacketSideGlobal;
  w.core.QueueLine(std::string(1601, 'P'), 2, kPasv);
  w.handler->Drain();
  EXPECT_TRUE(w.TakeSends().empty());
  EXPECT_EQ(w.state.msg_block.last_verb.load(), kVerbPing);
}

}  // namespace
}  // namespace client_test
