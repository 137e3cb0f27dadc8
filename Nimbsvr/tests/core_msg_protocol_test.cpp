// The node's side of the peer command lines: the plain login and its
// answers, the web-address search, the key search and the transfer
// requests, answered with a work thread's port, a busy reply or queued for
// the command thread. Runs against a fake core that records what was sent.
#include "Nimbsvr/CoreMsgProtocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "Nimbsvr/KX_HtmlAdv.h"
#include "Nimbsvr/KX_JfileTaskList.h"
#include "base/KX_JfileUrlClass.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/nimb_log.h"
#include "base/program_log.h"
#include "Nimbsvr/tests/served_list_lines.h"
#include "text_hashes/core_string_hash.h"
#include "peer_commands/peer_commands.h"
#include "base/private_network_keys.h"

namespace {

namespace fs = std::filesystem;
using ztp2p::ZtHash3;

constexpr int64_t kSize = 5000000;
const ZtHash3 kQuick{{0x11, 0x22, 0x33}};
const ZtHash3 kTotal{{0x44, 0x55, 0x66}};
constexpr char kName[] = "lecture.mp4";

struct Sent {
  bool acknowledged;
  std::string line;
};

class FakeLink : public PeerCoreLink {
 public:
  AppNodeBasicStruct* BasicStruct(const CorePacketInfo&) override { return has_block ? &block : nullptr; }
  bool Lock(const CorePacketInfo&) override { return lock_ok; }
  void Unlock(const CorePacketInfo&) override {}
  bool SendWithAck(const CorePacketInfo&, std::string_view line) override {
    if (!ack_free) return false;
    sent.push_back({true, std::string(line)});
    return true;
  }
  bool SendPlain(const CorePacketInfo&, std::string_view line) override {
    sent.push_back({false, std::string(line)});
    return true;
  }
  void Abort(const CorePacketInfo&) override { ++aborts; }
  void Introduce(const CorePacketInfo&, int sessions, int start) override {
    introduced_sessions = sessions;
    introduced_start = start;
  }
  int32_t OpenJfileSend(const CorePacketInfo&, const JfileSend& send) override {
    opened.push_back(send);
    return open_result;
  }
  int32_t JfileStatus(int32_t slot) override { return slot == finished_slot ? 888 : 0; }
  void FreeJfile(int32_t slot) override { freed.push_back(slot); }
  int SwapPeers(bool ipv6, int count, int start, std::array<uint8_t, 16>* addresses, uint16_t* ports) override {
    swap_asked = {ipv6 ? 6 : 4, count, start};
    const int n = std::min(count, static_cast<int>(peers.size()));
    for (int i = 0; i < n; ++i) {
      addresses[i] = peers[i].first;
      ports[i] = peers[i].second;
    }
    return n;
  }
  bool PeerAt(const CorePacketInfo&, std::array<uint8_t, 16>* address, uint16_t* port) override {
    *address = asker.first;
    *port = asker.second;
    return true;
  }
  uint16_t DefaultPort() override { return 65108; }
  bool SendMessage(const CorePacketInfo&, std::string_view line) override {
    messages.push_back(std::string(line));
    return true;
  }
  void LogIn() { block.app_login_ok = block.login_sent = 1; }

  std::vector<JfileSend> opened;
  int32_t open_result = 0;
  int32_t finished_slot = -1;
  std::vector<int32_t> freed;
  std::vector<std::pair<std::array<uint8_t, 16>, uint16_t>> peers;
  std::pair<std::array<uint8_t, 16>, uint16_t> asker{};
  std::array<int, 3> swap_asked{};
  std::vector<std::string> messages;

  AppNodeBasicStruct block{};
  bool has_block = true;
  bool lock_ok = true;
  bool ack_free = true;
  std::vector<Sent> sent;
  int aborts = 0;
  int introduced_sessions = -1;
  int introduced_start = -1;
};

class CoreMsgProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("coremsg_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    const std::string list = (folder_ / "nimb8.txt").string();
    {
      std::ofstream out(list, std::ios::binary);
      out << "\n" << ServedListLine(kName, kSize, kQuick, kTotal, "D:\\files\\lecture.mp4");
    }
    ASSERT_TRUE(files_.Allocate(4, false));
    ASSERT_EQ(files_.LoadNimbList(list.c_str(), 1800000000), 1);
    config_.core.NetProtocol = 4;
    config_.server.Cmd_ip_protocol = 4;
    config_.core.MyNetType = 3;
    config_.client.Sys_DefaultUrl = "http://node.example/";
    slots_.reset(new ZtWorkSlot[2]);
    for (int i = 0; i < 2; ++i) InitZtWorkSlot(slots_[i], i);
    ads_.AddItem("http://ad-one.example/", 1);
    ads_.AddItem("http://ad-two.example/", 1);
    session_.side = kCorePacketSidePasv;
    session_.local_index = 3;
    session_.remote_index = 9;
  }

  // "_u8_.txt" offering one local file of `bytes` bytes under `name`.
  void OfferJfile(const std::string& name, int64_t bytes) {
    const std::string local = (folder_ / name).string();
    std::ofstream(local, std::ios::binary) << std::string(static_cast<size_t>(bytes), 'j');
    std::string link;
    ASSERT_TRUE(KX_JfileUrlClass().MakeUrl(name.c_str(), bytes, 0xA1, 0xB2, false, link));
    char head[64];
    std::snprintf(head, sizeof head, "#%llx %x*", static_cast<unsigned long long>(bytes),
                  JfileListCheck(bytes, local, link));
    jfile_list_ = (folder_ / "_u8_.txt").string();
    std::ofstream(jfile_list_) << head << local << "*" << link << "\n";
  }
  static std::string Gtjf(const std::string& name, int64_t bytes, int64_t offset, int32_t receiver_channel = 7) {
    GtjfLine g;
    g.slot = 2;
    g.request_id = 0xC;
    g.serial = 0x33;
    g.size = bytes;
    g.hash1 = 0xA1;
    g.hash2 = 0xB2;
    g.value = receiver_channel;
    g.offset = offset;
    g.value9 = 0x9;
    g.name = name;
    return EncodeGtjf(g);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::unique_ptr<CoreMsgProtocol> MakeProtocol() {
    CoreMsgEnvironment env;
    env.config = &config_;
    env.files = &files_;
    env.slots = slots_.get();
    env.slot_count = 2;
    env.queue = &queue_;
    env.adverts = &ads_;
    env.link = &link_;
    env.jfile_list_path = jfile_list_;
    env.jfile_send_slots = 4;
    env.tick = [] { return 0x1000u; };
    env.now = [] { return int64_t{0x5000}; };
    auto p = std::make_unique<CoreMsgProtocol>(env);
    p->SetPasvTotal(50);
    p->RefreshFiles();
    return p;
  }
  static std::string Hlok(int32_t version, int32_t load, uint32_t node_type = 0) {
    HlokLine h;
    h.version = version;
    h.node_count = load;
    h.attributes.reserved = node_type;
    h.attributes.serving_node = 0;
    h.attributes.net_type = 2;
    h.attributes.hobby = {5, 6, 7};
    return EncodeHlok(h);
  }
  static ServeRequestLine Request() {
    ServeRequestLine r;
    r.slot = 4;
    r.request_id = 0xAB;
    r.serial = 0x1234;
    r.size = kSize;
    r.hash = {kQuick.word[0], kQuick.word[1], kQuick.word[2], kTotal.word[0], kTotal.word[1], kTotal.word[2]};
    r.port = 0;
    r.version = 2;
    r.name = kName;
    return r;
  }
  void ServeFrom(int slot, uint16_t port) {
    ZtWorkSlot& s = slots_[slot];
    s.alive = 1;
    s.busy = 1;
    s.file_task = 0;
    s.progress = kTaskServing;
    s.announced_port = port;
    files_.Entry(0).work_slot = slot;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Sent& s : link_.sent) out.push_back(s.line);
    return out;
  }

  fs::path folder_;
  NimbConfig config_;
  NimbFileTable files_;
  std::unique_ptr<ZtWorkSlot[]> slots_;
  PeerTransferQueue queue_;
  KX_HtmlAdv ads_;
  FakeLink link_;
  std::string jfile_list_;
  CorePacketInfo session_{};
};

TEST_F(CoreMsgProtocolTest, PlainLoginFillsTheSessionAndAnswersHelo) {
  auto protocol = MakeProtocol();
  protocol->HandlePacket(Hlok(150, 2), session_);
  EXPECT_EQ(link_.aborts, 0);
  EXPECT_EQ(link_.block.app_login_ok, 1);
  EXPECT_EQ(link_.block.login_sent, 1);
  EXPECT_EQ(link_.block.protocol_version, 150);
  EXPECT_EQ(link_.block.load, 2);
  EXPECT_EQ(link_.block.attribute[2], 2);
  EXPECT_EQ(link_.block.attribute[4], 5);
  EXPECT_EQ(link_.block.attribute[6], 7);
  ASSERT_EQ(link_.sent.size(), 2u);
  EXPECT_TRUE(link_.sent[0].acknowledged);
  const PeerLineView helo_line = ReadPeerLine(link_.sent[0].line);
  ASSERT_EQ(helo_line.code, kVerbHelo);
  const auto helo = DecodeHelo(helo_line.body);
  ASSERT_TRUE(helo.has_value());
  EXPECT_EQ(helo->version, 150);
  EXPECT_EQ(helo->serving_node, 1u);
  EXPECT_EQ(helo->client, 0u);
  EXPECT_EQ(helo->net_type, 3u);
  EXPECT_EQ(helo->port_channels, 50);
  EXPECT_EQ(helo->zt_shares, 0);
  EXPECT_EQ(helo->share_size, 100000000);
  EXPECT_EQ(helo->tail.user_name, "Guest");
  EXPECT_EQ(helo->tail.country, "CN");
  EXPECT_EQ(helo->tail.language, "cn");
  EXPECT_EQ(helo->tail.tag, "NimbServer");
  EXPECT_EQ(link_.sent[1].line, "AWFD 0 0 4 0 0*http://node.example/");
  EXPECT_EQ(link_.introduced_sessions, 10);
  EXPECT_EQ(link_.introduced_start, 40);  // 3 * 30 mod 50
  EXPECT_EQ(protocol->Logins(), 1);

  // A second login line on the same session changes nothing.
  link_.sent.clear();
  protocol->HandlePacket(Hlok(150, 0), session_);
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(link_.block.load, 2);
}

TEST_F(CoreMsgProtocolTest, RefusedLoginsAbortTheSession) {
  struct Case {
    const char* what;
    std::string line;
    bool private_mode;
    bool lock_ok;
    uint8_t side;
    int aborts;
  };
  const Case cases[] = {
      {"old version", Hlok(99, 0), false, true, kCorePacketSidePasv, 1},
      {"private mode", Hlok(150, 0), true, true, kCorePacketSidePasv, 1},
      {"lock refused", Hlok(150, 0), false, false, kCorePacketSidePasv, 1},
      {"private login", "ZLOG 150 0 0", false, true, kCorePacketSidePasv, 1},
      {"quit", "QUIT", false, true, kCorePacketSidePasv, 1},
      {"port side", Hlok(150, 0), false, true, kCorePacketSidePort, 0},
      {"short line", "HLOK 150 0 0", false, true, kCorePacketSidePasv, 0},
  };
  for (const Case& c : cases) {
    link_ = FakeLink();
    link_.lock_ok = c.lock_ok;
    config_.server.Torvane_PrivateMode = c.private_mode;
    session_.side = c.side;
    auto protocol = MakeProtocol();
    protocol->HandlePacket(c.line, session_);
    EXPECT_EQ(link_.aborts, c.aborts) << c.what;
    EXPECT_EQ(link_.block.app_login_ok, 0) << c.what;
    EXPECT_EQ(protocol->Logins(), 0) << c.what;
  }
}

// What a client of the network holds after its login to the authentication
// server: the values derived from the same key file as the node's.
struct NetworkLogin {
  PrivateLoginValues values;
  explicit NetworkLogin(const PrivateNetworkKeys& keys) {
    const DerivedNetworkKeys d = DeriveNetworkKeys(keys);
    values.session_words = {d.login_block[0], d.login_block[1], d.login_block[2]};
    values.network_key = d.network_key;
    values.record_a = {d.transfer_key[0], d.transfer_key[1], d.transfer_key[2], d.transfer_key[3]};
    values.record_b = {d.session_block[0], d.session_block[1], d.session_block[2], d.session_block[3]};
    values.value32 = 5;
    values.value64 = {1234, 6144, 8192};
  }
  // The client's login line, as its message thread writes it.
  std::string Zlog(int32_t version = 150, int64_t user_id = -1) const {
    ZlogLine z;
    z.open.version = version;
    z.open.node_count = 2;
    z.open.attributes.net_type = 2;
    z.open.attributes.hobby = {5, 6, 7};
    z.open.user_id = user_id;
    z.session_words = values.session_words;
    z.network_key = values.network_key;
    z.value32 = values.value32;
    z.value64 = values.value64;
    z.record_a_mix = MixRecord64(values.record_a);
    return EncodeZlog(z);
  }
};

PrivateNetworkKeys NetworkKeys(uint64_t variant) {
  PrivateNetworkKeys keys;
  keys.login_key[0] = 0x1A2B3C4D5E6F7081ull ^ variant;
  keys.login_key[1] = 0x92A3B4C5D6E7F809ull;
  keys.transfer_key[0] = 0x0F1E2D3C4B5A6978ull;
  keys.transfer_key[1] = 0x8796A5B4C3D2E1F0ull ^ (variant << 7);
  keys.unique_key = "rig-campus";
  return keys;
}

TEST_F(CoreMsgProtocolTest, PrivateLoginOfTheSameNetworkIsAnsweredWithWhatTheClientChecks) {
  config_.server.Torvane_PrivateMode = true;
  config_.keys = NetworkKeys(0);
  config_.derived = DeriveNetworkKeys(config_.keys);
  const NetworkLogin client(config_.keys);
  auto protocol = MakeProtocol();
  protocol->HandlePacket(client.Zlog(), session_);
  EXPECT_EQ(link_.aborts, 0);
  ASSERT_FALSE(link_.sent.empty());
  EXPECT_TRUE(link_.sent[0].acknowledged);
  ASSERT_EQ(link_.sent[0].line.rfind("ZLOK ", 0), 0u) << link_.sent[0].line;
  const std::optional<ZlokLine> zlok = DecodeZlok(std::string_view(link_.sent[0].line).substr(5));
  ASSERT_TRUE(zlok.has_value()) << link_.sent[0].line;
  // The client's ZLOK reader takes the answer only with these two folds.
  EXPECT_EQ(zlok->record_a_fold, FoldRecord64(client.values.record_a));
  EXPECT_EQ(zlok->record_b_fold, FoldRecord64(client.values.record_b));
  EXPECT_EQ(zlok->value32, 0);
  EXPECT_EQ(zlok->value64, (std::array<int64_t, 3>{0, 0, 0}));
  EXPECT_EQ(zlok->open.serving_node, 1u);
  EXPECT_EQ(zlok->open.tail.tag, "NimbServer");
  EXPECT_EQ(link_.block.app_login_ok, 1);
  EXPECT_EQ(link_.block.private_login32, 5);
  EXPECT_EQ(link_.block.private_login64[0], 1234);
  EXPECT_EQ(link_.block.private_login64[2], 8192);
  EXPECT_EQ(link_.block.attribute10, 1) << "a negative user id is flagged";
  EXPECT_EQ(protocol->Logins(), 1);
}

TEST_F(CoreMsgProtocolTest, PrivateLoginWithoutTheNetworksProofAbortsTheSession) {
  config_.keys = NetworkKeys(0);
  config_.derived = DeriveNetworkKeys(config_.keys);
  const NetworkLogin same(config_.keys);
  const NetworkLogin other(NetworkKeys(1));
  std::string bad_mix = same.Zlog();
  bad_mix.back() = bad_mix.back() == '1' ? '2' : '1';
  NetworkLogin half = same;  // the right key with another network's session words
  half.values.session_words = other.values.session_words;
  const struct {
    const char* what;
    std::string line;
    bool private_mode;
  } cases[] = {
      {"another network", other.Zlog(), true},
      {"wrong check word", bad_mix, true},
      {"wrong session words", half.Zlog(), true},
      {"old version", same.Zlog(99), true},
      {"open mode", same.Zlog(), false},
      {"fields missing", "ZLOG 150 0 0 0 0 0 0 0 0 0 0 -1", true},
  };
  for (const auto& c : cases) {
    link_ = FakeLink();
    config_.server.Torvane_PrivateMode = c.private_mode;
    auto protocol = MakeProtocol();
    protocol->HandlePacket(c.line, session_);
    EXPECT_EQ(link_.aborts, 1) << c.what;
    EXPECT_TRUE(link_.sent.empty()) << c.what;
    EXPECT_EQ(link_.block.app_login_ok, 0) << c.what;
  }
}

TEST_F(CoreMsgProtocolTest, FindIsAnsweredWithTheWebAddressOnlyWhenUsable) {
  FindLine find;
  find.request_id = 77;
  find.key = 0xBEEF;
  find.tail = "*";
  const std::string line = EncodeFind(find);
  struct Case {
    const char* url;
    bool logged_in;
    bool answered;
  };
  const Case cases[] = {
      {"http://node.example/", true, true},
      {"HTTP://node.example/", true, true},
      {"http://node.example/", false, false},
      {"", true, false},
      {"ftp://node.example/", true, false},
      {"http:/a", true, false},
  };
  for (const Case& c : cases) {
    link_ = FakeLink();
    if (c.logged_in) link_.LogIn();
    config_.client.Sys_DefaultUrl = c.url;
    MakeProtocol()->HandlePacket(line, session_);
    if (!c.answered) {
      EXPECT_TRUE(link_.sent.empty()) << c.url;
      continue;
    }
    ASSERT_EQ(link_.sent.size(), 1u) << c.url;
    EXPECT_EQ(link_.sent[0].line, std::string("AWFD 77 BEEF 4 0 0*") + c.url);
  }
}

TEST_F(CoreMsgProtocolTest, FileQueryIsAnsweredOnlyForAServedFile) {
  link_.LogIn();
  auto protocol = MakeProtocol();
  QfndLine q;
  q.slot = 6;
  q.request_id = 0x2A;
  q.serial = 0x99;
  q.size = kSize;
  q.fold_a = kQuick.word[0] ^ kQuick.word[1] ^ kQuick.word[2];
  q.fold_b = kTotal.word[0] ^ kTotal.word[1];
  q.name_hash = StdGetStringHash32Value(kName);
  protocol->HandlePacket(EncodeQfnd(q), session_);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"UROK 0 6 2A 99 0 0 0"}));

  struct Case {
    const char* what;
    void (*spoil)(QfndLine&);
  };
  const Case cases[] = {
      {"name hash", [](QfndLine& l) { l.name_hash ^= 1; }},
      {"quick fold", [](QfndLine& l) { l.fold_a ^= 1; }},
      {"total fold", [](QfndLine& l) { l.fold_b ^= 1; }},
      {"size", [](QfndLine& l) { l.size += 1; }},
      {"request code 0", [](QfndLine& l) { l.request_id = 0; }},
      {"first field", [](QfndLine& l) { l.zero = 1; }},
  };
  for (const Case& c : cases) {
    link_.sent.clear();
    QfndLine spoilt = q;
    c.spoil(spoilt);
    protocol->HandlePacket(EncodeQfnd(spoilt), session_);
    EXPECT_TRUE(link_.sent.empty()) << c.what;
  }
}

TEST_F(CoreMsgProtocolTest, KeySearchAnswersTheFilesLink) {
  link_.LogIn();
  auto protocol = MakeProtocol();
  for (const char* key : {"*", "lecture", "mp4"}) {
    link_.sent.clear();
    protocol->HandlePacket(EncodeSfnd(SfndLine{kSize, key}), session_);
    ASSERT_EQ(link_.sent.size(), 1u) << key;
    const auto awfd = DecodeAwfd(ReadPeerLine(link_.sent[0].line).body);
    ASSERT_TRUE(awfd.has_value()) << key;
    EXPECT_EQ(awfd->size, kSize);
    EXPECT_NE(awfd->link.find(kName), std::string::npos) << awfd->link;
  }
  for (SfndLine miss : {SfndLine{kSize, "Lecture"}, SfndLine{kSize + 1, "*"}, SfndLine{0, "*"}}) {
    link_.sent.clear();
    protocol->HandlePacket(EncodeSfnd(miss), session_);
    EXPECT_TRUE(link_.sent.empty()) << miss.key << " " << miss.size;
  }
}

TEST_F(CoreMsgProtocolTest, TransferRequestGetsTheServingPortOrIsQueued) {
  link_.LogIn();
  auto protocol = MakeProtocol();
  const std::string stzt = EncodeServeRequest(kVerbStzt, Request());
  const std::string asks = EncodeServeRequest(kVerbAsks, Request());

  // No work thread serves the file: ASKS goes unanswered, STZT is queued.
  protocol->HandlePacket(asks, session_);
  EXPECT_TRUE(link_.sent.empty());
  protocol->HandlePacket(stzt, session_);
  ASSERT_EQ(queue_.InUse(), 1);
  PeerTransferRequest queued;
  ASSERT_TRUE(queue_.Peek(0, &queued));
  EXPECT_EQ(queued.file_task, 0);
  EXPECT_EQ(queued.request_number, 4);
  EXPECT_EQ(queued.request_code, 0xABu);
  EXPECT_EQ(queued.request_value, 0x1234);
  EXPECT_EQ(queued.session.local_index, 3);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"PADV http://ad-one.example/", "PADV http://ad-two.example/"}));
  EXPECT_EQ(files_.Entry(0).download_requests.load(), 1);
  EXPECT_EQ(protocol->TransferRequests(), 1);

  // A work thread serves it: both verbs get the offer with its port.
  ServeFrom(1, 30000);
  for (const std::string& line : {asks, stzt}) {
    link_.sent.clear();
    protocol->HandlePacket(line, session_);
    ASSERT_EQ(link_.sent.size(), 3u);
    EXPECT_TRUE(link_.sent[0].acknowledged);
    const auto offer = DecodeRpzt(ReadPeerLine(link_.sent[0].line).body);
    ASSERT_TRUE(offer.has_value());
    EXPECT_TRUE(offer->offer);
    EXPECT_EQ(offer->port, 30000u);
    EXPECT_EQ(offer->size, kSize);
    EXPECT_EQ(offer->name, kName);
  }
  EXPECT_EQ(queue_.InUse(), 1);

  // A serving thread without a usable port: busy, sent plain when the
  // acknowledged packet is taken.
  ServeFrom(1, 1024);
  link_.sent.clear();
  link_.ack_free = false;
  protocol->HandlePacket(stzt, session_);
  ASSERT_EQ(link_.sent.size(), 1u);
  EXPECT_FALSE(link_.sent[0].acknowledged);
  EXPECT_EQ(link_.sent[0].line, "RPZT 4 AB 1234 FFFFFFFFFFFFFFFF");
}

// A work slot number beyond the pool is logged and taken as no slot: the
// request is queued for the command thread.
TEST_F(CoreMsgProtocolTest, TransferRequestForASlotBeyondThePoolIsLoggedAndQueued) {
  const fs::path log = folder_ / "nimb.log";
  ASSERT_TRUE(OpenNimbLog(log.c_str()));
  const int32_t level = NimbLogLevel().exchange(3);
  link_.LogIn();
  auto protocol = MakeProtocol();
  files_.Entry(0).work_slot = 2;
  protocol->HandlePacket(EncodeServeRequest(kVerbStzt, Request()), session_);
  NimbLogLevel() = level;
  FlushLog();
  EXPECT_EQ(queue_.InUse(), 1);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Warning: Start zt by torvane, found thread num out of range:2 , nimb file=0"), std::string::npos)
      << text;
}

TEST_F(CoreMsgProtocolTest, FullQueueAndBadRequestsAreRefused) {
  link_.LogIn();
  auto protocol = MakeProtocol();
  const std::string stzt = EncodeServeRequest(kVerbStzt, Request());
  for (int i = 0; i < PeerTransferQueue::kEntries; ++i) protocol->HandlePacket(stzt, session_);
  EXPECT_EQ(queue_.InUse(), PeerTransferQueue::kEntries);
  link_.sent.clear();
  protocol->HandlePacket(stzt, session_);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"RPZT 4 AB 1234 FFFFFFFFFFFFFFFF"}));

  queue_.Release(0);
  struct Case {
    const char* what;
    std::string line;
  };
  ServeRequestLine other_name = Request();
  other_name.name = "Lecture.mp4";
  ServeRequestLine old_version = Request();
  old_version.version = 1;
  std::string thirteen = stzt;
  thirteen.insert(thirteen.find('*'), "5 ");
  const Case cases[] = {
      {"thirteen fields", thirteen},
      {"name differs", EncodeServeRequest(kVerbStzt, other_name)},
      {"last field 1", EncodeServeRequest(kVerbStzt, old_version)},
      {"no name", stzt.substr(0, stzt.find('*') + 1)},
  };
  for (const Case& c : cases) {
    link_.sent.clear();
    protocol->HandlePacket(c.line, session_);
    EXPECT_TRUE(link_.sent.empty()) << c.what;
    EXPECT_EQ(queue_.InUse(), PeerTransferQueue::kEntries - 1) << c.what;
  }
  link_.block.app_login_ok = 0;
  protocol->HandlePacket(stzt, session_);
  EXPECT_EQ(queue_.InUse(), PeerTransferQueue::kEntries - 1) << "a session not logged in";
}

TEST_F(CoreMsgProtocolTest, JfileRequestOpensOneSendingSubChannelPerSession) {
  OfferJfile("notes.pdf", 70000);
  config_.core.JfilePacketSize = 16384;
  link_.LogIn();
  auto protocol = MakeProtocol();
  protocol->HandlePacket(Gtjf("notes.pdf", 70000, 100), session_);
  ASSERT_EQ(link_.opened.size(), 1u);
  const PeerCoreLink::JfileSend& send = link_.opened[0];
  EXPECT_EQ(send.path, (folder_ / "notes.pdf").string());
  EXPECT_EQ(send.local_sub_channel, kJfileServingSubChannel);
  EXPECT_EQ(send.remote_sub_channel, 7);
  EXPECT_EQ(send.sequence_seed, 0xC ^ 0x33);
  EXPECT_EQ(send.start, 100);
  EXPECT_EQ(send.end, 70000);
  EXPECT_EQ(send.block_size, 16384);
  EXPECT_EQ(send.transfer_id, 0x4000);
  EXPECT_EQ(send.first_key, 0x33u);
  EXPECT_EQ(send.second_key, 0x4000u);
  ASSERT_EQ(link_.sent.size(), 2u);
  EXPECT_TRUE(link_.sent[0].acknowledged);
  EXPECT_EQ(link_.sent[0].line, "RPJF 2 C 33 1 4000 9 11170 4000");
  EXPECT_EQ(link_.sent[1].line, "PADV http://ad-one.example/");
  EXPECT_EQ(protocol->JfileTransfers(), 1);

  // The session's transfer still runs: a second request is refused.
  link_.sent.clear();
  protocol->HandlePacket(Gtjf("notes.pdf", 70000, 0), session_);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"RPJF 2 C 33 0"}));
  // Once it ended the slot is freed and the session may ask again.
  link_.finished_slot = 0;
  protocol->PollJfileSlots();
  EXPECT_EQ(link_.freed, (std::vector<int32_t>{0}));
  EXPECT_EQ(protocol->JfileTransfers(), 0);
  link_.finished_slot = -1;
  protocol->HandlePacket(Gtjf("notes.pdf", 70000, 0), session_);
  EXPECT_EQ(link_.opened.size(), 2u);

  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"other name", Gtjf("Notes.pdf", 70000, 0), {"RPJF 2 C 33 0"}},
      {"other size", Gtjf("notes.pdf", 70001, 0), {"RPJF 2 C 33 0"}},
      {"no receiving channel", Gtjf("notes.pdf", 70000, 0, 0), {"RPJF 2 C 33 0"}},
      {"offset at the end", Gtjf("notes.pdf", 70000, 70000), {}},
  };
  for (const Case& c : cases) {
    link_.sent.clear();
    CorePacketInfo other = session_;
    other.local_index = 4;
    protocol->HandlePacket(c.line, other);
    EXPECT_EQ(Lines(), c.answer) << c.what;
  }
  EXPECT_EQ(link_.opened.size(), 2u);
}

TEST_F(CoreMsgProtocolTest, PeerListExchangeAnswersOnTheRequestsFamily) {
  link_.LogIn();
  // The core's form: 10.2.3.4 as its host-order value, little-endian.
  std::array<uint8_t, 16> v4{};
  v4[0] = 0x04; v4[1] = 0x03; v4[2] = 0x02; v4[3] = 0x0A;
  std::array<uint8_t, 16> asker = v4;
  asker[0] = 0x09;  // 10.2.3.9, the node that asks
  link_.asker = {asker, 65108};
  link_.peers = {{v4, 65108}, {asker, 65108}, {v4, 4000}, {asker, 4000}};
  auto protocol = MakeProtocol();
  SwapLine request;
  request.family = kSwapFamilyIpv4;
  request.mode = kSwapModeLogin;
  session_.packet_type = kCorePacketReliable;
  protocol->HandlePacket(EncodeSwap(request), session_);
  // tick 0x1000 = 4096; (4096 + 3 * 12) mod 50 = 32
  EXPECT_EQ(link_.swap_asked, (std::array<int, 3>{4, 80, 32}));
  ASSERT_EQ(link_.sent.size(), 1u);
  EXPECT_TRUE(link_.sent[0].acknowledged);
  // On the wire each address is its network-order bytes read as a
  // little-endian number (10.2.3.4 is 403020A), as the clients write them;
  // the asker's own endpoint is left out, the same address at another port
  // is another node.
  EXPECT_EQ(link_.sent[0].line, "SWAP 0 4 0 50 50 0 255 3|403020A:0|403020A:FA0|903020A:FA0|");

  // A plain request is answered as a message packet; periodic asks get 36.
  link_.sent.clear();
  session_.packet_type = kCorePacketData;
  request.mode = kSwapModePeriodic;
  protocol->HandlePacket(EncodeSwap(request), session_);
  EXPECT_EQ(link_.swap_asked[1], 36);
  EXPECT_TRUE(link_.sent.empty());
  EXPECT_EQ(link_.messages.size(), 1u);

  struct Case {
    const char* what;
    int32_t family;
    int32_t mode;
    uint8_t ipv6;
  };
  const Case refused[] = {
      {"IPv6 family on an IPv4 session", kSwapFamilyIpv6, 1, 0},
      {"mode 0", kSwapFamilyIpv4, 0, 0},
      {"IPv6 with no IPv6 peers", kSwapFamilyIpv6, 1, 1},
  };
  link_.peers.clear();
  for (const Case& c : refused) {
    link_.sent.clear();
    link_.messages.clear();
    session_.ipv6 = c.ipv6;
    request.family = c.family;
    request.mode = c.mode;
    protocol->HandlePacket(EncodeSwap(request), session_);
    EXPECT_TRUE(link_.sent.empty() && link_.messages.empty()) << c.what;
  }
}

}  // namespace
