// The client's side of the authentication protocol against a scripted
// server built from the shared datagram codec, on a clock of the test's
// own; and the window thread's private-mode watch and traffic report with an
// authentication client of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TorvaneP2p/auth/auth_client_protocol.h"
#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "TorvaneP2p/tests/test_support.h"
#include "base/auth_packet.h"
#include "base/private_network_keys.h"

namespace client_test {
namespace {

constexpr uint32_t kSlot = 77;
constexpr uint32_t kSessionKey = 0xC0FFEE11;

class ScriptEnvironment : public AuthClientEnvironment {
 public:
  int64_t now = 1'800'000'000;
  uint32_t tick = 100'000;
  std::vector<std::vector<uint8_t>> sent;

  int64_t NowSeconds() override { return now; }
  uint32_t Tick() override { return tick; }
  void Send(std::span<const uint8_t> datagram) override { sent.emplace_back(datagram.begin(), datagram.end()); }
  uint32_t ThreadValue() override { return 4242; }
  void AdvanceMs(uint32_t ms) {
    tick += ms;
    now += ms / 1000;
  }
};

// The server's side, scripted by each test: reads what the client sent and
// answers through the codec the real server uses.
class ScriptServer {
 public:
  explicit ScriptServer(ScriptEnvironment& env) : env_(env) {}

  AuthPacket Last(size_t back = 0) {
    AuthPacket packet;
    EXPECT_TRUE(CheckAuthPacket(env_.sent.at(env_.sent.size() - 1 - back), &packet));
    return packet;
  }
  AuthPacketType LastType() { return Last().Type(); }
  // Takes the hello the client sent last.
  bool TakeHello() {
    const AuthPacket p = Last();
    uint8_t plain[kAuthHelloBytes];
    if (p.Type() != AuthPacketType::kHello || !p.OpenPayload(0, p.header.sequence, plain) ||
        !AuthHello::Decode(plain, &hello_))
      return false;
    sequence_ = p.header.sequence;
    return hello_.start == static_cast<uint16_t>(sequence_);
  }
  std::vector<uint8_t> HelloReply() const {
    AuthHelloReply reply;
    reply.nonce = hello_.nonce;
    reply.session_key = kSessionKey;
    uint8_t plain[kAuthHelloBytes];
    reply.Encode(plain, hello_.client_value);
    std::vector<uint8_t> out(kAuthHeaderBytes + kAuthHelloBytes);
    BuildAuthPacket(out.data(), AuthPacketType::kHelloReply, sequence_, kSlot, plain, hello_.client_value, sequence_);
    return out;
  }
  // The plain text of the client's last request; its sequence becomes the
  // one the replies carry.
  std::string Request() {
    const AuthPacket p = Last();
    if (p.Type() != AuthPacketType::kData || p.header.slot != kSlot) return "<not a request>";
    std::vector<uint8_t> plain(p.payload.size());
    if (!p.OpenPayload(kSessionKey, p.header.sequence, plain.data())) return "<bad payload>";
    sequence_ = p.header.sequence;
    request_xor_ = p.header.payload_xor;
    return std::string(plain.begin(), plain.end());
  }
  std::vector<uint8_t> Reply(std::string_view line, uint32_t sequence) const {
    std::vector<uint8_t> out(kAuthHeaderBytes + line.size());
    BuildAuthPacket(out.data(), AuthPacketType::kData, sequence, kSlot,
                    {reinterpret_cast<const uint8_t*>(line.data()), line.size()}, hello_.client_value, sequence);
    return out;
  }
  std::vector<uint8_t> Reply(std::string_view line) const { return Reply(line, sequence_); }
  std::vector<uint8_t> Signal(AuthPacketType type) const {
    std::vector<uint8_t> out(kAuthHeaderBytes);
    BuildAuthSignal(out.data(), type, sequence_, kSlot, type == AuthPacketType::kAck ? request_xor_ : 0);
    return out;
  }
  const AuthHello& hello() const { return hello_; }
  uint32_t sequence() const { return sequence_; }

 private:
  ScriptEnvironment& env_;
  AuthHello hello_;
  uint32_t sequence_ = 0;
  uint8_t request_xor_ = 0;
};

// The key file of the test network, as a serving node reads it.
PrivateNetworkKeys TestKeys() {
  PrivateNetworkKeys keys;
  keys.login_key[0] = 0x1111222233334444ull;
  keys.login_key[1] = 0x5555666677778888ull;
  keys.transfer_key[0] = 0x99990000AAAABBBBull;
  keys.transfer_key[1] = 0xCCCCDDDDEEEEFFFFull;
  keys.unique_key = "campus-net";
  return keys;
}

AuthLoginReply LoginReply(int32_t noop_seconds = 150, int32_t update_seconds = 300) {
  const PrivateNetworkKeys keys = TestKeys();
  AuthLoginReply r;
  r.code = 220;
  r.slot = static_cast<int32_t>(kSlot);
  r.user_id = 9;
  r.group = 5;
  r.download = 3;
  r.upload = 4;
  r.block_bytes = 2048;
  r.noop_seconds = noop_seconds;
  r.update_seconds = update_seconds;
  r.login_key[0] = keys.login_key[0];
  r.login_key[1] = keys.login_key[1];
  r.transfer_key[0] = keys.transfer_key[0];
  r.transfer_key[1] = keys.transfer_key[1];
  r.credit = 1234;
  r.identity = MakeKeyText(keys.unique_key, keys.transfer_key[0] ^ keys.transfer_key[1],
                           keys.login_key[0] ^ keys.login_key[1]);
  return r;
}

// A client and a scripted server of their own, for a table of cases.
struct FreshSession {
  // Hello, hello reply, and the login request taken by the server.
  bool SendLogin() {
    if (!client.IdleStep() || !server.TakeHello()) return false;
    client.OnDatagram(server.HelloReply());
    server.Request();
    return true;
  }

  ScriptEnvironment env;
  ScriptServer server{env};
  AuthClientProtocol client{env, "alice", "pw"};
};

class AuthClientProtocolTest : public ::testing::Test {
 protected:
  // Hello, hello reply; the AUTH request's text.
  std::string OpenSession() {
    EXPECT_TRUE(client_.IdleStep());
    EXPECT_TRUE(server_.TakeHello());
    client_.OnDatagram(server_.HelloReply());
    EXPECT_EQ(client_.State(), AuthClientProtocol::kLoginSent);
    return server_.Request();
  }
  void LogIn(const AuthLoginReply& reply = LoginReply()) {
    OpenSession();
    client_.OnDatagram(server_.Signal(AuthPacketType::kAck));
    client_.OnDatagram(server_.Reply(reply.Encode()));
    ASSERT_EQ(client_.State(), AuthClientProtocol::kLoggedIn) << client_.LastError();
  }

  ScriptEnvironment env_;
  ScriptServer server_{env_};
  AuthClientProtocol client_{env_, "alice", "wonder land"};
};

TEST_F(AuthClientProtocolTest, LoginGivesTheValuesAServingNodeDerivesFromTheSameKeyFile) {
  const std::string auth = OpenSession();
  AuthLoginRequest login;
  ASSERT_TRUE(AuthLoginRequest::Decode({reinterpret_cast<const uint8_t*>(auth.data()), auth.size()},
                                       server_.hello().client_value, &login));
  EXPECT_EQ(login.user, "alice");
  EXPECT_EQ(login.password, "wonder land");
  EXPECT_EQ(login.credential_value, server_.hello().nonce);
  EXPECT_EQ(login.number, 120);
  EXPECT_EQ(login.group, 0);
  EXPECT_EQ(auth.find("wonder"), std::string::npos) << "the password went out in the clear";

  const size_t before = env_.sent.size();
  client_.OnDatagram(server_.Reply(LoginReply().Encode()));
  ASSERT_EQ(client_.State(), AuthClientProtocol::kLoggedIn) << client_.LastError();
  ASSERT_EQ(env_.sent.size(), before + 1);
  EXPECT_EQ(server_.LastType(), AuthPacketType::kAck) << "the login reply was not acknowledged";

  const DerivedNetworkKeys node = DeriveNetworkKeys(TestKeys());
  const AuthLoginValues v = client_.Values();
  EXPECT_EQ(v.identity, node.key_text);
  EXPECT_EQ(v.network_key, node.network_key);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v.session_words[i], node.login_block[i]);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v.record_a[i], node.transfer_key[i]);
    EXPECT_EQ(v.record_b[i], node.session_block[i]);
  }
  EXPECT_EQ(v.user_value, 9);
  EXPECT_EQ(v.returned_value, 5);
  EXPECT_EQ(v.limits[0], 3 * 2048);
  EXPECT_EQ(v.limits[1], 4 * 2048);
  EXPECT_EQ(v.credit, 1234);
  EXPECT_TRUE(client_.LoggedInOnce());
}

// The two limits are the server's signed amounts times the count block; a
// product beyond 64 bits is the end of the range on its side, not a wrapped
// limit.
TEST_F(AuthClientProtocolTest, LimitsBeyondSixtyFourBitsEndAtTheRange) {
  const struct {
    uint64_t amount;
    int64_t limit;
  } cases[] = {
      {0x7FFFFFFFFFFFFFFFull, INT64_MAX},
      {0x0010000000000000ull, INT64_MAX},  // 2^52 blocks of 2048 bytes: 2^63
      {0xFFFFFFFFFFFFFFFFull, -2048},      // -1 block: in range, kept
      {0x8000000000000000ull, INT64_MIN},
  };
  for (const auto& c : cases) {
    FreshSession s;
    ASSERT_TRUE(s.SendLogin());
    s.client.OnDatagram(s.server.Signal(AuthPacketType::kAck));
    AuthLoginReply reply = LoginReply();
    reply.download = c.amount;
    reply.upload = 4;
    s.client.OnDatagram(s.server.Reply(reply.Encode()));
    ASSERT_EQ(s.client.State(), AuthClientProtocol::kLoggedIn) << s.client.LastError();
    EXPECT_EQ(s.client.Values().limits[0], c.limit) << std::hex << c.amount;
    EXPECT_EQ(s.client.Values().limits[1], 4 * 2048);
  }
}

TEST_F(AuthClientProtocolTest, RefusedOrBrokenLoginRepliesEndTheSessionWithTheirMessage) {
  AuthLoginReply wrong_slot = LoginReply();
  wrong_slot.slot = 78;
  std::string no_mark = LoginReply().Encode();
  no_mark.erase(no_mark.find('*'), 1);
  const struct {
    std::string reply;
    std::string error;
  } cases[] = {
      {"550 Login failed [bad username or password]:155", "550Login failed [bad username or password]:155"},
      {"502 Failed login", "502Failed login"},
      {"220 120 77 9 5", "Bad response from server, parameters error"},
      {no_mark, "Bad response from server, key error 1"},
      {wrong_slot.Encode(), "Bad response from server, key error 2"},
  };
  for (const auto& c : cases) {
    FreshSession s;
    ASSERT_TRUE(s.SendLogin());
    s.client.OnDatagram(s.server.Reply(c.reply));
    EXPECT_EQ(s.client.State(), AuthClientProtocol::kIdle) << c.reply;
    EXPECT_FALSE(s.client.Active()) << c.reply;
    EXPECT_EQ(s.client.LastError(), c.error) << c.reply;
    EXPECT_EQ(s.server.LastType(), AuthPacketType::kClose) << c.reply;
    EXPECT_FALSE(s.client.WantsEnd()) << "one refusal must not end the thread";
  }
}

TEST_F(AuthClientProtocolTest, ThreeRefusalsEndTheThreadAndTheRetryGapGrows) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    OpenSession();
    client_.OnDatagram(server_.Reply("550 Failed login"));
    ASSERT_FALSE(client_.Active());
    EXPECT_EQ(client_.WantsEnd(), attempt == 3) << attempt;
    // The next hello waits 300 + 100 x attempts seconds.
    const size_t sent = env_.sent.size();
    env_.now += 300 + 100 * attempt - 1;
    EXPECT_TRUE(client_.IdleStep());
    EXPECT_EQ(env_.sent.size(), sent) << "a hello came before the gap";
    env_.now += 1;
    if (attempt < 3) {
      // OpenSession's IdleStep sends the hello.
      env_.tick += 5000;
    }
  }
}

TEST_F(AuthClientProtocolTest, UnansweredHelloGoesOutElevenTimesThenFails) {
  ASSERT_TRUE(client_.IdleStep());
  const int64_t first = env_.now;
  std::vector<uint32_t> gaps;
  uint32_t last = env_.tick;
  while (client_.Active()) {
    env_.AdvanceMs(100);
    const size_t sent = env_.sent.size();
    client_.RunTimers();
    if (env_.sent.size() > sent) {
      EXPECT_EQ(server_.LastType(), AuthPacketType::kHello);
      gaps.push_back(env_.tick - last);
      last = env_.tick;
    }
  }
  ASSERT_EQ(gaps.size(), 10u) << "eleven hellos in all";
  EXPECT_EQ(gaps.front(), 1300u);
  EXPECT_EQ(gaps.back(), 3100u);
  EXPECT_EQ(client_.LastError(), "Failed to connect to remote server [ack time out]");
  const size_t sent = env_.sent.size();
  env_.now = first + 399;
  client_.IdleStep();
  EXPECT_EQ(env_.sent.size(), sent);
  env_.now = first + 400;
  client_.IdleStep();
  EXPECT_EQ(env_.sent.size(), sent + 1) << "the next hello comes 400 s after the first";
}

TEST_F(AuthClientProtocolTest, KeepAliveAndTrafficReportsCarryTheGoldenLines) {
  LogIn(LoginReply(150, 300));
  const int64_t login_time = env_.now;
  // Nothing is due yet: "NOOP" at 110 s, "UPDT" at 300 s.
  env_.now += 109;
  size_t sent = env_.sent.size();
  client_.RunTimers();
  EXPECT_EQ(env_.sent.size(), sent);
  env_.now += 1;
  client_.RunTimers();
  EXPECT_EQ(server_.Request(), "NOOP 0");
  EXPECT_EQ(client_.State(), AuthClientProtocol::kCommandSent);
  client_.OnDatagram(server_.Signal(AuthPacketType::kAck));
  client_.OnDatagram(server_.Reply("200 OK"));
  EXPECT_EQ(client_.State(), AuthClientProtocol::kLoggedIn);

  EXPECT_TRUE(client_.AddTraffic(0x1388, 0x1B58));
  EXPECT_TRUE(client_.AddTraffic(0x10, 0x20));
  env_.now = login_time + 300;
  client_.RunTimers();
  const uint64_t previous = static_cast<uint64_t>(login_time + 110);
  char golden[200];
  std::snprintf(golden, sizeof golden, "UPDT 4e 1b78 1398 0 0 0 %llx %llx", static_cast<unsigned long long>(previous),
                static_cast<unsigned long long>(0x1B78ull ^ 0x1398ull ^ previous));
  EXPECT_EQ(server_.Request(), golden);
  client_.OnDatagram(server_.Signal(AuthPacketType::kAck));
  client_.OnDatagram(server_.Reply("200 2a 0 0"));
  ASSERT_EQ(client_.State(), AuthClientProtocol::kLoggedIn);

  env_.now += 300;
  client_.RunTimers();
  std::snprintf(golden, sizeof golden, "UPDT 2a 0 0 0 0 0 %llx %llx",
                static_cast<unsigned long long>(login_time + 300), static_cast<unsigned long long>(login_time + 300));
  EXPECT_EQ(server_.Request(), golden) << "the reply's tag goes into the next report";
}

TEST_F(AuthClientProtocolTest, AShortNoopIntervalSendsNoopAtOnce) {
  LogIn(LoginReply(30, 300));
  client_.RunTimers();
  EXPECT_EQ(server_.Request(), "NOOP 0");
}

TEST_F(AuthClientProtocolTest, RepeatedReplyIsAcknowledgedAgainAndNotTakenTwice) {
  LogIn();
  const uint32_t login_sequence = server_.sequence();
  env_.now += 200;
  client_.RunTimers();
  ASSERT_EQ(server_.Request(), "NOOP 0");
  const size_t sent = env_.sent.size();
  client_.OnDatagram(server_.Reply(LoginReply().Encode(), login_sequence));
  ASSERT_EQ(env_.sent.size(), sent + 1);
  EXPECT_EQ(server_.LastType(), AuthPacketType::kAck);
  EXPECT_EQ(server_.Last().header.sequence, login_sequence);
  EXPECT_EQ(client_.State(), AuthClientProtocol::kCommandSent) << "the old reply was taken again";
}

TEST_F(AuthClientProtocolTest, SilentServerOrCloseEndsTheSession) {
  // An acknowledged command whose reply never comes: ended after 48 s
  // without a close and without a message.
  LogIn();
  env_.now += 200;
  client_.RunTimers();
  ASSERT_EQ(server_.Request(), "NOOP 0");
  client_.OnDatagram(server_.Signal(AuthPacketType::kAck));
  env_.now += 48;
  client_.RunTimers();
  EXPECT_TRUE(client_.Active());
  env_.now += 1;
  const size_t sent = env_.sent.size();
  client_.RunTimers();
  EXPECT_FALSE(client_.Active());
  EXPECT_EQ(env_.sent.size(), sent);
  EXPECT_EQ(client_.LastError(), "");

  ScriptEnvironment env;
  ScriptServer server(env);
  AuthClientProtocol closed(env, "alice", "pw");
  closed.IdleStep();
  server.TakeHello();
  closed.OnDatagram(server.HelloReply());
  server.Request();
  closed.OnDatagram(server.Reply(LoginReply().Encode()));
  ASSERT_TRUE(closed.Logged());
  closed.OnDatagram(server.Signal(AuthPacketType::kClose));
  EXPECT_FALSE(closed.Active());
  EXPECT_FALSE(closed.Logged());
  EXPECT_FALSE(closed.AddTraffic(10, 10));
}

TEST_F(AuthClientProtocolTest, UnacknowledgedCommandFailsAfterElevenSends) {
  LogIn();
  env_.now += 200;
  client_.RunTimers();
  ASSERT_EQ(server_.Request(), "NOOP 0");
  int sends = 1;
  while (client_.Active() && sends < 50) {
    const size_t sent = env_.sent.size();
    env_.tick += 100;
    client_.RunTimers();
    if (env_.sent.size() > sent && client_.Active()) ++sends;
  }
  EXPECT_EQ(sends, 11);
  EXPECT_EQ(client_.LastError(), "Failed to wait ack from server [command time out]");
}

TEST_F(AuthClientProtocolTest, TwelveHoursWithoutASessionEndTheThread) {
  EXPECT_TRUE(client_.IdleStep());
  client_.OnDatagram(server_.Signal(AuthPacketType::kClose));
  ASSERT_FALSE(client_.Active());
  env_.now += 43199;
  EXPECT_TRUE(client_.IdleStep()) << "the session of this try is activity";
  client_.OnDatagram(server_.Signal(AuthPacketType::kClose));
  env_.now += 43200;
  EXPECT_FALSE(client_.IdleStep());
}

// ---- the window thread's part ------------------------------------------------

class ScriptAuthentication : public ClientAuthentication {
 public:
  uint16_t state = 10;
  bool running = true;
  bool logged = true;
  uint64_t key = 0xABCD;
  bool has_attributes = false;
  int64_t attribute = 0;
  std::vector<std::pair<int64_t, int64_t>> traffic;

  Result Login(TorvaneClientState&, PrivateLoginOutcome*, std::string*) override { return Result::kOk; }
  void Stop() override {}
  uint16_t GetState() const override { return state; }
  bool AddTraffic(int64_t download, int64_t upload) override {
    traffic.emplace_back(download, upload);
    return true;
  }
  bool ThreadRunning() const override { return running; }
  bool LoggedIn() const override { return logged; }
  uint64_t NetworkKey() const override { return key; }
  bool HasAttributes() const override { return has_attributes; }
  int64_t AttributeValue() const override { return attribute; }
  int64_t UserValue() const override { return 9; }
};

class PrivateModeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.client_settings.Auth_EnablePrivateMode = 1;
    state_.authentication = &auth_;
    state_.network_key_in_use = auth_.key;
  }
  std::vector<std::string> StopPosts() {
    std::vector<std::string> out;
    for (const SinkEvent& e : sink_.TakeAll())
      if (e.kind == SinkEvent::kPost && e.message == WM_STOP_CORE) out.push_back("stop");
    return out;
  }

  QueueSink sink_;
  TorvaneClientState state_{sink_, "/nonexistent/"};
  ScriptAuthentication auth_;
};

TEST_F(PrivateModeWatchTest, TrafficIsReportedOnlyWhileLoggedIn) {
  state_.downloaded_bytes = 1000;
  state_.uploaded_bytes = 300;
  state_.ReportTrafficToAuth();
  auth_.logged = false;  // the session ended
  state_.downloaded_bytes = 1500;
  state_.ReportTrafficToAuth();
  auth_.logged = true;
  auth_.state = 3;  // a keep-alive waits for its answer: still logged in
  state_.downloaded_bytes = 1600;
  state_.uploaded_bytes = 200;  // went back: reports nothing until past the mark
  state_.ReportTrafficToAuth();
  state_.uploaded_bytes = 350;
  state_.ReportTrafficToAuth();
  const std::vector<std::pair<int64_t, int64_t>> want = {{1000, 300}, {100, 0}, {0, 50}};
  EXPECT_EQ(auth_.traffic, want) << "traffic made while logged out was reported";
}

TEST_F(PrivateModeWatchTest, LostLoginStopsTheRun) {
  const struct {
    const char* name;
    bool running;
    bool logged;
    int64_t lost_before;
    int64_t lost_after;
    const char* line;
    size_t stops;
  } cases[] = {
      {"logged in", true, true, 5, 0, nullptr, 0},
      {"session lost, thread trying", true, false, 5, 6, nullptr, 0},
      {"thread ended", false, false, 0, 1, "Private torvane authorization failed , will stop now", 1},
      {"thirty days lost", true, false, 43199, 43200, "Private torvane authorization timeout , will stop now", 1},
      {"both", false, false, 43199, 43200, "Private torvane authorization failed , will stop now", 2},
  };
  for (const auto& c : cases) {
    auth_.running = c.running;
    auth_.logged = c.logged;
    state_.authorization_lost_minutes = c.lost_before;
    state_.log.Clear();
    state_.WatchPrivateMode();
    EXPECT_EQ(state_.authorization_lost_minutes, c.lost_after) << c.name;
    EXPECT_EQ(StopPosts().size(), c.stops) << c.name;
    const std::vector<std::string>& lines = state_.log.Lines();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_FALSE(lines.empty()) << c.name;
      EXPECT_EQ(lines.back(), c.line) << c.name;
    }
  }
}

TEST_F(PrivateModeWatchTest, PermittedFlagsFollowOnlyAttributesTheServerSent) {
  const struct {
    bool has;
    int64_t attribute;
    uint8_t download, upload;
  } cases[] = {{false, 110, 1, 1}, {true, 0, 1, 1}, {true, 10, 0, 1}, {true, 100, 1, 0}, {true, 1234, 0, 0}};
  for (const auto& c : cases) {
    state_.download_permitted = 1;
    state_.upload_permitted = 1;
    auth_.has_attributes = c.has;
    auth_.attribute = c.attribute;
    state_.WatchPrivateMode();
    EXPECT_EQ(state_.download_permitted, c.download) << c.attribute;
    EXPECT_EQ(state_.upload_permitted, c.upload) << c.attribute;
  }
}

}  // namespace
}  // namespace client_test
