// The peer command codec: golden lines of every verb as this node writes
// them, what the readers take from lines as other nodes write them, and the
// line reader's cuts and refusals.
#include <gtest/gtest.h>

#include <string>

#include "peer_commands/peer_commands.h"

namespace {

NodeAttributes ClientAttributes() {
  NodeAttributes a;
  a.net_type = 2;
  a.hobby = {12, 35, 47};
  return a;
}

HeloLine Answer() {
  HeloLine h;
  h.hobby = {12, 35, 47};
  h.net_type = 2;
  h.port_channels = 256;
  h.active_nodes = 3;
  h.zt_shares = 5;
  h.share_size = 1000;
  h.tail = {"guest", "China", "cn", "Torvane"};
  return h;
}

TEST(PeerCommandCodec, LoginLinesAreWrittenAsGoldenAndReadBack) {
  HlokLine hlok;
  hlok.attributes = ClientAttributes();
  hlok.share_size = 1000;
  EXPECT_EQ(EncodeHlok(hlok), "HLOK 150 0 0 0 0 2 1 12 35 47 1000 -1");
  const std::optional<HlokLine> h = DecodeHlok("150 0 7 0 1 4 0 1 2 3 99 -1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->node_count, 7);
  EXPECT_EQ(h->attributes.serving_node, 1u);
  EXPECT_EQ(h->attributes.net_type, 4u);
  EXPECT_EQ(h->attributes.client, 0u);
  EXPECT_EQ(h->share_size, 99);
  EXPECT_FALSE(DecodeHlok("150 0 7 0 1 4 0 1 2 3 99")) << "11 fields are too few";

  ZlogLine zlog;
  zlog.open = hlok;
  zlog.session_words = {1, 2, 3};
  zlog.network_key = 0xABC;
  zlog.value32 = 7;
  zlog.value64 = {8, 9, -10};
  zlog.record_a_mix = 0xFFFFFFFFFFFFFFFFull;
  const std::string z = EncodeZlog(zlog);
  EXPECT_EQ(z, "ZLOG 150 0 0 0 0 2 1 12 35 47 1000 -1 1 2 3 ABC 7 8 9 -10 FFFFFFFFFFFFFFFF");
  const std::optional<ZlogLine> zr = DecodeZlog(std::string_view(z).substr(5));
  ASSERT_TRUE(zr);
  EXPECT_EQ(zr->network_key, 0xABCu);
  EXPECT_EQ(zr->value64[2], -10);
  EXPECT_EQ(zr->record_a_mix, 0xFFFFFFFFFFFFFFFFull);

  const std::string helo = EncodeHelo(Answer());
  EXPECT_EQ(helo, "HELO 150 0 0 0 12 35 47 0 1 0 2 256 3 5 1000 -1* guest China cn Torvane");
  const std::optional<HeloLine> hr = DecodeHelo(std::string_view(helo).substr(5));
  ASSERT_TRUE(hr);
  EXPECT_EQ(hr->port_channels, 256);
  EXPECT_EQ(hr->tail.tag, "Torvane");
  EXPECT_FALSE(DecodeHelo("150 0 0 0 12 35 47 0 1 0 2 256 3 5 1000 -1* guest China cn"))
      << "a tail of three words";
  EXPECT_FALSE(DecodeHelo("150 0 0 0 12 35 47 0 1 0 2 256 3 5 1000 -1 guest China cn Torvane")) << "no tail";
  const std::optional<HeloLine> long_name =
      DecodeHelo("150 0 0 0 1 1 1 0 1 0 2 256 3 5 1000 -1* " + std::string(40, 'n') + " Country12345X cnx T");
  ASSERT_TRUE(long_name);
  EXPECT_EQ(long_name->tail.user_name, std::string(32, 'n'));
  EXPECT_EQ(long_name->tail.country, "Country12345");
  EXPECT_EQ(long_name->tail.language, "cnx");

  ZlokLine zlok;
  zlok.open = Answer();
  zlok.record_a_fold = 0xA;
  zlok.record_b_fold = 0xB;
  zlok.value32 = 7;
  zlok.value64 = {8, 9, 10};
  const std::string zk = EncodeZlok(zlok);
  EXPECT_EQ(zk, "ZLOK 150 0 0 0 12 35 47 0 1 0 2 256 3 5 1000 -1 A B 7 8 9 10* guest China cn Torvane");
  const std::optional<ZlokLine> zkr = DecodeZlok(std::string_view(zk).substr(5));
  ASSERT_TRUE(zkr);
  EXPECT_EQ(zkr->record_b_fold, 0xBu);
  EXPECT_EQ(zkr->open.tail.user_name, "guest");
}

TEST(PeerCommandCodec, SwapLinesCarryBothFamiliesAndRefuseBrokenEntries) {
  SwapLine v4;
  v4.family = kSwapFamilyIpv4;
  v4.mode = kSwapModeLogin;
  v4.node_count = 3;
  v4.port_channels = 256;
  SwapEntry e;
  e.address = {10, 0, 0, 2};
  e.port = 0;
  v4.entries.push_back(e);
  EXPECT_EQ(EncodeSwap(v4), "SWAP 0 4 1 3 256 0 255 1|200000A:0|");

  SwapLine v6;
  v6.family = kSwapFamilyIpv6;
  v6.node_count = 3;
  v6.port_channels = 256;
  SwapEntry e6;
  e6.address = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  e6.port = 5000;
  v6.entries.push_back(e6);
  const std::string line6 = EncodeSwap(v6);
  EXPECT_EQ(line6, "SWAP 0 6 0 3 256 0 255 1|C0FE:100000000000000:1388|");
  const std::optional<SwapLine> r6 = DecodeSwap(std::string_view(line6).substr(5));
  ASSERT_TRUE(r6 && r6->entries_ok);
  EXPECT_EQ(r6->entries[0].address, e6.address);
  EXPECT_EQ(r6->entries[0].port, 5000);

  const std::optional<SwapLine> short_list = DecodeSwap("0 4 2 5 256 0 255 3|200000A:0|300000A:0|");
  ASSERT_TRUE(short_list);
  EXPECT_EQ(short_list->node_count, 5);
  EXPECT_FALSE(short_list->entries_ok) << "3 announced, 2 present";
  EXPECT_TRUE(short_list->entries.empty());
  const std::optional<SwapLine> broken = DecodeSwap("0 4 2 5 256 0 255 1|zz:0|");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->entries_ok);
  EXPECT_FALSE(DecodeSwap("0 4 2 5 256 0 255 1")) << "no header end";
  EXPECT_FALSE(DecodeSwap("0 4 2 5 256 0|")) << "6 header fields";

  std::string full = "0 6 0 1 1 0 255 32|";
  for (int i = 0; i < 32; ++i) full += "1:2:" + std::to_string(i + 1) + "|";
  const std::optional<SwapLine> many = DecodeSwap(full);
  ASSERT_TRUE(many);
  EXPECT_TRUE(many->entries_ok);
  EXPECT_EQ(many->entries.size(), 32u);
}

TEST(PeerCommandCodec, SearchAndAnswerLines) {
  FindLine keyword;
  keyword.type = kFindTypeAll;
  keyword.min_size = 0x100;
  keyword.tail = "Abc";
  EXPECT_EQ(EncodeFind(keyword), "FIND 0 0 0 -1 0 0 0 0 0 0 0 100 0 *Abc");
  EXPECT_EQ(EncodeFind(FindLine{}), "FIND 0 0 0 -1 0 0 0 0 0 0 0 0 0 **");
  const std::optional<FindLine> every = DecodeFind("0 0 0 -1 0 0 0 0 0 0 0 0 0 **");
  ASSERT_TRUE(every);
  EXPECT_TRUE(every->Keyword().empty()) << "a tail that begins with * carries no keyword";
  const std::optional<FindLine> exact = DecodeFind("5 ff 1 0 1 2 3 4 5 6 0 3E8 3e8 *name.bin");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->key, 0xFFu);
  EXPECT_EQ(exact->mode, kFindModeExact);
  EXPECT_EQ(exact->hash[5], 6u);
  EXPECT_EQ(exact->max_size, 1000);
  EXPECT_EQ(exact->Keyword(), "name.bin");
  EXPECT_FALSE(DecodeFind("0 0 0 -1 0 0 0 0 0 0 0 0 **")) << "12 fields";
  EXPECT_FALSE(DecodeFind("0 0 0 -1 0 0 0 0 0 0 0 0 0")) << "no tail";

  EXPECT_EQ(EncodeSfnd(SfndLine{1000, "abc"}), "SFND 3E8 abc");
  EXPECT_EQ(EncodeQuery(kVerbProm, QueryLine{}), "PROM 0 0 0");
  EXPECT_EQ(EncodeQuery(kVerbTask, QueryLine{}), "TASK 0 0 0");
  EXPECT_EQ(EncodeDump(DumpLine{4, 0}), "DUMP 4 0");
  EXPECT_EQ(DecodeDump("2")->net_type, 2);

  AwfdLine awfd;
  awfd.request_id = 7;
  awfd.key = 0x1F;
  awfd.size = 1000;
  awfd.link = "Zt:|8|0|0|1000|*a";
  EXPECT_EQ(EncodeAwfd(awfd), "AWFD 7 1F 0 3E8 0*Zt:|8|0|0|1000|*a");
  EXPECT_EQ(DecodeAwfd("7 1F 0 3E8 1*Zt:|8|0|0|1000|*a")->flag, 1);
  EXPECT_FALSE(DecodeAwfd("0 0 0 FFFFFFFFFFFFFFFF 0*http://example")) << "negative size";
  EXPECT_FALSE(DecodeAwfd("0 0 4 0 0*http://ab")) << "a link of 9 characters";
  EXPECT_TRUE(DecodeAwfd("0 0 4 0 0*http://abc"));
}

TEST(PeerCommandCodec, TransferLines) {
  const QfndLine qfnd{0, 2, 0x10, 0xAB, 1000, 0xFF, 0xEE, 0x1234};
  EXPECT_EQ(EncodeQfnd(qfnd), "QFND 0 2 10 AB 3E8 FF EE 1234");
  EXPECT_EQ(DecodeQfnd("0 2 10 AB 3E8 FF EE 1234")->name_hash, 0x1234u);
  EXPECT_FALSE(DecodeQfnd("0 2 10 AB 3E8 FF EE"));

  UrokLine urok;
  urok.slot = 2;
  urok.request_id = 0x10;
  urok.serial = 0xAB;
  urok.busy_uploads = 1;
  urok.identity = {0x11, 0x22};
  EXPECT_EQ(EncodeUrok(urok), "UROK 0 2 10 AB 1 11 22");
  EXPECT_EQ(DecodeUrok("1 2 10 AB 0 0")->fields, 6) << "six fields suffice";

  ServeRequestLine asks;
  asks.slot = 2;
  asks.request_id = 0x10;
  asks.serial = 0xAB;
  asks.size = 1000;
  asks.hash = {1, 2, 3, 4, 5, 6};
  asks.port = 50000;
  asks.name = "file.bin";
  EXPECT_EQ(EncodeServeRequest(kVerbAsks, asks), "ASKS 2 10 AB 3E8 1 2 3 4 5 6 C350 2 *file.bin");
  EXPECT_EQ(EncodeServeRequest(kVerbStzt, asks).substr(0, 5), "STZT ");
  EXPECT_EQ(DecodeServeRequest("2 10 AB 3E8 1 2 3 4 5 6 C350 2 *file.bin")->port, 50000u);
  EXPECT_FALSE(DecodeServeRequest("2 10 AB 3E8 1 2 3 4 5 6 C350 2 *")) << "no name";

  RpztLine offer;
  offer.slot = 2;
  offer.request_id = 0x10;
  offer.serial = 0xAB;
  offer.size = 1000;
  offer.hash = {1, 2, 3, 4, 5, 6};
  offer.port = 50001;
  offer.name = "file.bin";
  EXPECT_EQ(EncodeRpzt(offer), "RPZT 2 10 AB 3E8 1 2 3 4 5 6 C351 0 *file.bin");
  RpztLine refusal = offer;
  refusal.offer = false;
  EXPECT_EQ(EncodeRpzt(refusal), "RPZT 2 10 AB FFFFFFFFFFFFFFFF");
  EXPECT_FALSE(DecodeRpzt("2 10 AB FFFFFFFFFFFFFFFF")->offer);
  EXPECT_TRUE(DecodeRpzt("2 10 AB 3E8 1 2 3 4 5 6 C351 0 *file.bin")->offer);
  EXPECT_FALSE(DecodeRpzt("2 10 AB 3E8 1 2")) << "six fields are neither form";

  GtjfLine gtjf;
  gtjf.slot = 1;
  gtjf.request_id = 2;
  gtjf.serial = 3;
  gtjf.size = 0x400;
  gtjf.offset = 22;
  gtjf.name = "f";
  EXPECT_EQ(EncodeGtjf(gtjf), "GTJF 1 2 3 400 0 0 0 22 0 0 *f");
  EXPECT_EQ(DecodeGtjf("1 2 3 400 0 0 0 22 0 0 *f")->offset, 22);

  RpjfLine rpjf;
  rpjf.slot = 1;
  rpjf.request_id = 2;
  rpjf.serial = 3;
  EXPECT_EQ(EncodeRpjf(rpjf), "RPJF 1 2 3 0");
  rpjf.offer = true;
  rpjf.packet_size = 0x20000;
  rpjf.value9 = 8;
  rpjf.size = 0x400;
  rpjf.transfer_word = 0x77;
  EXPECT_EQ(EncodeRpjf(rpjf), "RPJF 1 2 3 1 20000 8 400 77");
  EXPECT_TRUE(DecodeRpjf("1 2 3 1 20000 8 400 77")->offer);
}

TEST(PeerCommandCodec, TextAndPingLines) {
  EXPECT_EQ(EncodeTextLine(kVerbMsgs, "hello"), "MSGS hello");
  EXPECT_EQ(EncodeTextLine(kVerbPadv, "http://a/"), "PADV http://a/");
  EXPECT_EQ(EncodePing(kVerbPing, PingLine{500}), "PING 1F4");
  EXPECT_EQ(DecodePing("1f4")->value, 500u);
  EXPECT_FALSE(DecodePing("x"));
  EXPECT_EQ(std::string(kQuitBadHobby), "QUIT 1001 Bad hobby found");
}

TEST(PeerLineReader, VerbsAreFoundWithoutCaseAndByteFourIsNotRead) {
  struct Case {
    std::string line;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"find 0 0", kVerbFind, "0 0"},
      {"FINDx0 0", kVerbFind, "0 0"},
      {"PiNg 1", kVerbPing, "1"},
      {"ZFAL", kVerbZfal, ""},
      {std::string("FI\0D 1", 6), kVerbNone, ""},
      {"FI D 1", kVerbNone, ""},
      {"XXXX 1", kVerbNone, ""},
      {"FIN", kVerbNone, ""},
      {std::string("MSGS ab\0cd", 10), kVerbMsgs, "ab"},
      {"AUTH x", kVerbAuth, "x"},
  };
  for (const Case& c : cases) {
    const PeerLineView view = ReadPeerLine(c.line);
    EXPECT_EQ(view.code, c.code) << c.line;
    if (c.code != kVerbNone) {
      EXPECT_EQ(view.body, c.body) << c.line;
    }
  }
  EXPECT_EQ(ReadPeerLine(std::string(1601, 'A')).code, kVerbNone) << "over 1600 bytes";
  EXPECT_EQ(GetPeerVerbCode("swap"), kVerbSwap);
  EXPECT_EQ(GetPeerVerbCode("SWAPS"), kVerbNone) << "the whole text is compared";
  EXPECT_EQ(GetPeerVerbCode(static_cast<const char*>(nullptr)), kVerbNone);
  for (int code = 1; code <= 29; ++code)
    if (code != 21) {
      EXPECT_EQ(GetPeerVerbCode(PeerVerbText(code)), code) << code;
    }
}

TEST(PeerLineReader, FindNoCaseFoldsTheDataOnly) {
  EXPECT_EQ(FindNoCase("My Movie.AVI", "movie"), 3u);
  EXPECT_EQ(FindNoCase("My Movie.AVI", "MOVIE"), std::string_view::npos) << "the key is compared as it stands";
  EXPECT_EQ(FindNoCase("abc", ""), 0u);
  EXPECT_EQ(FindNoCase("", ""), std::string_view::npos);
  EXPECT_EQ(FindNoCase("ab", "abc"), std::string_view::npos);
}

TEST(PeerLineReader, MixRecordIsFixed) {
  // Every node computes the same mix: these values pin it.
  EXPECT_EQ(MixRecord64({0, 0, 0, 0}), 0x7360C4F6A757D98ull);
  EXPECT_EQ(MixRecord64({1, 2, 3, 4}), MixRecord64({1, 2, 3, 4}));
  EXPECT_NE(MixRecord64({1, 2, 3, 4}), MixRecord64({2, 1, 3, 4}));
  EXPECT_EQ(FoldRecord64({1, 2, 4, 8}), 15u);
}

}  // namespace
