// The protocol and the service thread's work, driven datagram by datagram on
// the test's own clock: handshake, requests, logins, traffic, resends,
// time-outs, closes and the status block's commands.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "TorvaneAuth/AuthProtocol.h"
#include "TorvaneAuth/AuthServiceThread.h"
#include "TorvaneAuth/tests/auth_test_support.h"
#include "base/byte_order.h"

namespace {

using namespace auth_test;

constexpr int kSlots = 50;

class AuthProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AuthConfig& config = c_.config;
    config.max_online_user = kSlots;
    config.sql_thread_num = 2;
    config.admin_pass = "Secret";
    config.allow_guest_login = 1;
    config.guest_attribute = 0x77;
    config.count_block_bytes = 64 * 1024;
    std::string why;
    ASSERT_TRUE(CompileSqlTemplate("UPDATE u SET d = d + ?_download?, u = u + ?_upload? WHERE id = ?_userid?",
                                   {SqlValue::kDownload, SqlValue::kUpload, SqlValue::kUserId, SqlValue::kGroup},
                                   &config.update_down_up, &why)) << why;
    ASSERT_TRUE(CompileSqlTemplate("UPDATE u SET ip = '?_ipaddr?', t = ?_onlinetime? WHERE name = '?_username?'",
                                   {SqlValue::kUserName, SqlValue::kIpAddr, SqlValue::kUserId, SqlValue::kDownload,
                                    SqlValue::kUpload, SqlValue::kOnlineTime},
                                   &config.exit, &why)) << why;
    c_.keys.login_key[0] = 0x1111;
    c_.keys.transfer_key[1] = 0x2222;
    c_.keys.identity = "identity7";
    c_.keys.identity_check = AuthIdentityCheck(c_.keys.identity);
    ASSERT_TRUE(c_.AllocateTables());
    for (int32_t i = 0; i < c_.worker_count; ++i) c_.workers[i].thread_id = 100 + i;
  }

  // Sends a datagram from `from` and returns what came back.
  std::vector<Sent> Exchange(const std::vector<uint8_t>& datagram, const Endpoint& from) {
    link_.sent.clear();
    protocol_.HandleDatagram(from, datagram);
    return link_.sent;
  }
  std::vector<Sent> Exchange(const std::vector<uint8_t>& datagram) { return Exchange(datagram, client_); }

  // Hello and hello reply (the session has no slot before its login).
  void Open(ClientSession& session, const Endpoint& from) {
    const auto answer = Exchange(session.Hello(), from);
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_TRUE(!answer.empty() && session.TakeHelloReply(answer[0].bytes)) << "no valid hello reply";
  }
  void Open(ClientSession& session) { Open(session, client_); }
  // The table index of the session's slot, -1 when it has none.
  int32_t Index(const ClientSession& session) { return c_.slots.FindWire(session.slot); }

  // A request and its reply text ("" without one); checks the ack first.
  std::string Ask(ClientSession& session, const std::vector<uint8_t>& request) {
    const auto answer = Exchange(request);
    if (answer.empty()) return "<nothing>";
    EXPECT_EQ(HeaderOf(answer[0].bytes).type, static_cast<uint8_t>(AuthPacketType::kAck));
    EXPECT_EQ(HeaderOf(answer[0].bytes).sequence, session.sequence);
    return answer.size() > 1 ? session.ReplyText(answer[1].bytes) : "";
  }

  // A database login that the worker accepted with user id `user_id`.
  int32_t LogInThroughDatabase(ClientSession& session, int64_t user_id, const Endpoint& from) {
    Open(session, from);
    link_.sent.clear();
    protocol_.HandleDatagram(from, session.Login("alice", "pw"));
    const int32_t index = Index(session);
    EXPECT_GE(index, 0);
    AuthUserSlot& slot = c_.slots[index];
    EXPECT_EQ(slot.state.load(), kSlotLoginPending);
    slot.user_id = user_id;
    slot.verdict = kVerdictAccepted;
    link_.sent.clear();
    cycle_.AnswerVerdict(index);
    return index;
  }

  static bool IsFullRefusal(const Sent& sent) {
    const AuthPacketHeader header = HeaderOf(sent.bytes);
    return header.type == 255 && header.payload_xor == kAuthRefuseServerFull;
  }

  // A database login of `user` from `from`, accepted by the worker when
  // one is asked (user id 7): "220", "full" for a "server full" refusal,
  // else the reply line.
  std::string TryLogin(ClientSession& session, const Endpoint& from, const std::string& user,
                       const std::string& password = "pw") {
    auto answer = Exchange(session.Hello(), from);
    if (answer.size() != 1) return "<no hello answer>";
    if (IsFullRefusal(answer[0])) return "full";
    if (!session.TakeHelloReply(answer[0].bytes)) return "<bad hello reply>";
    link_.posted.clear();
    answer = Exchange(session.Login(user, password), from);
    if (!answer.empty() && IsFullRefusal(answer.back())) return "full";
    const int32_t index = Index(session);
    if (index < 0) return "<no slot>";
    if (link_.posted.empty()) return answer.size() > 1 ? session.ReplyText(answer.back().bytes) : "<nothing>";
    c_.slots[index].user_id = 7;
    c_.slots[index].verdict = kVerdictAccepted;
    link_.sent.clear();
    cycle_.AnswerVerdict(index);
    return link_.sent.empty() ? "<no verdict reply>" : session.ReplyText(link_.sent[0].bytes).substr(0, 3);
  }

  AuthContext c_;
  FakeLink link_;
  AuthProtocol protocol_{c_, link_};
  AuthServiceCycle cycle_{c_, link_};
  Endpoint client_ = Endpoint::V4(0x7F000001, 40000);
};

TEST_F(AuthProtocolTest, HelloTakesNoSlotUntilTheFirstRequestShowsItsReplyWasRead) {
  ClientSession session;
  Open(session);
  EXPECT_EQ(c_.slots.UsedCount(), 0);
  EXPECT_NE(session.session_key, 0u);
  ClientSession again = session;
  again.session_key = 0;
  Open(again);
  EXPECT_EQ(again.session_key, session.session_key) << "a repeated hello got another session key";
  EXPECT_EQ(again.slot, session.slot);
  ClientSession other;  // another port behind the same address
  Open(other, Endpoint::V4(0x7F000001, 40001));
  EXPECT_NE(other.slot, session.slot);
  EXPECT_NE(other.session_key, session.session_key);

  // First requests that must not take a slot: a guessed key, the right one
  // from elsewhere, a request that is not a login, one after the reply's
  // periods ran out.
  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>(ClientSession&)> make;
    Endpoint from;
  };
  const Case cases[] = {
      {"guessed key", [](ClientSession& s) { s.session_key ^= 0x10; return s.Login("alice", "pw"); }, client_},
      {"other port", [](ClientSession& s) { return s.Login("alice", "pw"); }, Endpoint::V4(0x7F000001, 40002)},
      {"not a login", [](ClientSession& s) { return s.Request("NOOP 0"); }, client_},
  };
  for (const Case& k : cases) {
    ClientSession copy = session;
    EXPECT_TRUE(Exchange(k.make(copy), k.from).empty()) << k.what;
    EXPECT_EQ(c_.slots.UsedCount(), 0) << k.what;
  }
  ClientSession stale = session;
  link_.Advance(2 * HelloCookies::kPeriodSeconds);
  EXPECT_TRUE(Exchange(stale.Login("$quvsaecqeulch", "Secret")).empty()) << "a reply of two periods ago";

  // The hello a period ago still logs in, once; its repeats are requests of
  // the session.
  link_.Advance(-HelloCookies::kPeriodSeconds);
  ClientSession late;
  Open(late);
  link_.Advance(HelloCookies::kPeriodSeconds);
  const std::vector<uint8_t> login = late.Login("$quvsaecqeulch", "Secret");
  EXPECT_EQ(Ask(late, login).substr(0, 4), "221 ");
  EXPECT_EQ(c_.slots.UsedCount(), 1);
  EXPECT_EQ(Exchange(login).size(), 1u) << "a repeated login is only acknowledged";
  EXPECT_EQ(c_.slots.UsedCount(), 1);

  // Once that session has ended, the same login captured on the way and
  // sent again while its reply is still good opens nothing.
  Exchange(late.Signal(AuthPacketType::kClose));
  protocol_.ClosingScan();
  ASSERT_EQ(c_.slots.UsedCount(), 0);
  EXPECT_TRUE(Exchange(login).empty()) << "a replayed login was answered";
  EXPECT_EQ(c_.slots.UsedCount(), 0) << "a replayed login opened a session";
}

// Thousands of replies a period (the spent set grows several times over):
// each opens a session once; the other period's are apart; two periods on,
// the same parity's set starts empty.
TEST(HelloCookiesTest, EachReplyOpensOnceAPeriodAndTwoPeriodsOnItIsForgotten) {
  const uint8_t secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  HelloCookies cookies(secret);
  std::vector<HelloCookies::Secrets> replies;
  for (uint32_t i = 0; i < 5000; ++i) {
    replies.push_back(cookies.For(Endpoint::V4(0x0A000000 + i, static_cast<uint16_t>(1024 + i % 7)),
                                  static_cast<uint16_t>(i), 10));
  }
  for (const auto& r : replies) ASSERT_TRUE(cookies.Spend(r, 10));
  for (const auto& r : replies) ASSERT_FALSE(cookies.Spend(r, 10)) << "a reply opened a second session";
  for (const auto& r : replies) ASSERT_TRUE(cookies.Spend(r, 11)) << "the next period's set was not apart";
  for (const auto& r : replies) ASSERT_FALSE(cookies.Spend(r, 10)) << "the next period emptied this one";
  for (const auto& r : replies) ASSERT_TRUE(cookies.Spend(r, 12)) << "period 10 was remembered in period 12";
  for (const auto& r : replies) ASSERT_FALSE(cookies.Spend(r, 12));
  // A burst's tables are kept while periods fill them and given back once
  // quiet periods have passed, with logins or none.
  const size_t burst = cookies.HeldBytes();
  for (int64_t period = 13; period <= 16; ++period) ASSERT_TRUE(cookies.Spend(replies[0], period));
  EXPECT_LT(cookies.HeldBytes(), burst / 4) << "a burst's memory was kept after it";
  for (const auto& r : replies) ASSERT_TRUE(cookies.Spend(r, 17));
  for (const auto& r : replies) ASSERT_TRUE(cookies.Spend(r, 18));
  for (int64_t period = 19; period <= 22; ++period) cookies.Expire(period);
  EXPECT_LT(cookies.HeldBytes(), burst / 4) << "an idle server kept a burst's memory";
  EXPECT_TRUE(cookies.Spend(replies[0], 22));
  EXPECT_FALSE(cookies.Spend(replies[0], 22)) << "a period begun by the clock forgot its own replies";
}

TEST_F(AuthProtocolTest, SpoofedHellosLeaveEveryoneALogin) {
  // More hellos than slots, each from an address that never answers.
  for (uint32_t i = 0; i < 7000; ++i) {
    ClientSession spoofed;
    spoofed.client_value = i;
    Exchange(spoofed.Hello(), Endpoint::V4(0x0A000000 + i, static_cast<uint16_t>(1024 + i % 50000)));
  }
  EXPECT_EQ(c_.slots.UsedCount(), 0);
  c_.config.account_slot_share = 100;  // one account in every slot
  for (int i = 0; i < kSlots; ++i) {
    ClientSession real;
    real.client_value = 0x9E3779B9u * static_cast<uint32_t>(i + 1);
    const Endpoint from = Endpoint::V4(0x7F000001 + i, static_cast<uint16_t>(20000 + i));
    Open(real, from);
    link_.sent.clear();
    protocol_.HandleDatagram(from, real.Login("$quvsaecqeulch", "Secret"));
    ASSERT_EQ(link_.sent.size(), 2u);
    AuthLoginReply reply;
    ASSERT_EQ(AuthLoginReply::Decode(real.ReplyText(link_.sent[1].bytes), &reply), AuthLoginReply::DecodeResult::kOk);
    EXPECT_EQ(reply.code, 221);
    // The client takes a login reply only with its slot number, as a
    // number that is not negative.
    EXPECT_EQ(reply.slot, static_cast<int32_t>(real.slot)) << i;
    EXPECT_GE(reply.slot, 0) << i;
  }
}

TEST_F(AuthProtocolTest, MalformedDatagramsGetNoAnswer) {
  ClientSession session;
  const std::vector<uint8_t> good = session.Hello();
  std::vector<std::pair<const char*, std::vector<uint8_t>>> cases;
  cases.push_back({"15 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 15)});
  std::vector<uint8_t> long_one(1501, 0);
  long_one[0] = kAuthPacketMarker;
  StoreLe16(long_one.data() + 6, 1485);
  cases.push_back({"1501 bytes", long_one});
  auto length = good;
  length.push_back(0);
  cases.push_back({"length field off", length});
  auto marker = good;
  marker[0] = 'q';
  cases.push_back({"marker", marker});
  auto header = good;
  header[1] ^= 1;
  cases.push_back({"header check", header});
  auto payload = good;
  payload[20] ^= 1;
  cases.push_back({"payload check", payload});
  for (const auto& [what, datagram] : cases) EXPECT_TRUE(Exchange(datagram).empty()) << what;
  EXPECT_EQ(c_.slots.UsedCount(), 0);
}

TEST_F(AuthProtocolTest, HelloRefusalsTellTheirReason) {
  ClientSession old_client;
  auto answer = Exchange(old_client.Hello(119));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(HeaderOf(answer[0].bytes).type, 255);
  EXPECT_EQ(HeaderOf(answer[0].bytes).payload_xor, kAuthRefuseClientTooOld);

  // A table full of sessions that acknowledged their replies refuses the
  // hello, and a login whose hello came before the table filled.
  ClientSession late;
  const Endpoint late_from = Endpoint::V4(0x0A000002, 5000);
  Open(late, late_from);
  c_.config.account_slot_share = 100;
  for (int i = 0; i < kSlots; ++i) {
    ClientSession s;
    const Endpoint from = Endpoint::V4(0x0A000100 + i, static_cast<uint16_t>(1000 + i));
    Open(s, from);
    Exchange(s.Login("$quvsaecqeulch", "Secret"), from);
    Exchange(s.Signal(AuthPacketType::kAck), from);
  }
  ASSERT_EQ(c_.slots.UsedCount(), kSlots);
  for (const auto& datagram : {late.Hello(), ClientSession(late).Login("$quvsaecqeulch", "Secret")}) {
    answer = Exchange(datagram, late_from);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(HeaderOf(answer[0].bytes).type, 255);
    EXPECT_EQ(HeaderOf(answer[0].bytes).payload_xor, kAuthRefuseServerFull);
  }
  c_.slots[3].closing = 1;
  protocol_.ClosingScan();
  Open(late, late_from);
  EXPECT_EQ(Exchange(late.Login("$quvsaecqeulch", "Secret"), late_from).size(), 2u);
  EXPECT_EQ(Index(late), 3);
}

TEST_F(AuthProtocolTest, RequestsAreAcknowledgedAndAnsweredInOrder) {
  ClientSession session;
  Open(session);
  EXPECT_EQ(Ask(session, session.Login("$QUVSAECQEULCH", "secret")).substr(0, 4), "221 ")
      << "administrator name and password match whatever their case";
  const int32_t index = Index(session);
  ASSERT_GE(index, 0);
  EXPECT_EQ(c_.slots[index].user_id, kUserIdAdmin);
  EXPECT_EQ(Ask(session, session.Request("noop 0")), "200 OK");
  EXPECT_EQ(Ask(session, session.Request("NOOP 0", true)), "") << "a repeated request gets only the ack";
  session.sequence += 1;
  EXPECT_TRUE(Exchange(session.Request("NOOP 0")).empty()) << "sequence + 2 must be dropped";
  session.sequence -= 2;
  EXPECT_EQ(Ask(session, session.Request("ADOP 1")), "500 Unknown");
  EXPECT_EQ(Ask(session, session.Request("WHAT")), "500 Unknown");
  EXPECT_EQ(Ask(session, session.Request("EXIT")), "");
  EXPECT_EQ(c_.slots[index].closing.load(), 1);
}

TEST_F(AuthProtocolTest, BuiltInAccountsAndRefusedCredentials) {
  struct Case {
    const char* user;
    const char* password;
    const char* admin_pass;
    const char* guest_pass;
    const char* reply;  // its beginning
    bool logged_in;
  };
  const Case cases[] = {
      {"$quvsaecqeulch", "Secret", "Secret", "", "221 120 ", true},
      {"$quvsaecqeulch", "Secre", "Secret", "", "550 Failed login", false},
      {"$quvsaecqeulch", "", "", "", "550 Failed login", false},  // no AdminPass: nobody
      {"anonymous", "anything", "Secret", "", "222 120 ", true},
      {"Anonymous", "GuestPw", "Secret", "guestpw", "222 120 ", true},
      {"Anonymous", "wrong", "Secret", "guestpw", "502 Failed login", false},
      {"john.doe", "pw", "Secret", "", "550 Unsafe parameters", false},
      {"alice", "pw'--", "Secret", "", "550 Unsafe parameters", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.user) + " / " + k.password);
    c_.config.admin_pass = k.admin_pass;
    c_.config.guest_pass = k.guest_pass;
    ClientSession session;
    session.sequence += static_cast<uint32_t>(10 * (&k - cases));  // a new session's own start value
    Open(session);
    const std::string reply = Ask(session, session.Login(k.user, k.password));
    const int32_t index = Index(session);
    ASSERT_GE(index, 0);
    EXPECT_EQ(reply.substr(0, std::strlen(k.reply)), k.reply);
    EXPECT_EQ(c_.slots[index].state.load() == kSlotLoggedIn && c_.slots[index].closing.load() == 0, k.logged_in);
    if (k.logged_in) {
      AuthLoginReply parsed;
      ASSERT_EQ(AuthLoginReply::Decode(reply, &parsed), AuthLoginReply::DecodeResult::kOk) << reply;
      EXPECT_EQ(static_cast<uint32_t>(parsed.slot), session.slot);
      EXPECT_EQ(parsed.user_id, -1);
      EXPECT_EQ(parsed.identity, "identity7");
      EXPECT_EQ(parsed.login_key[0], 0x1111u);
      EXPECT_EQ(parsed.transfer_key[1], 0x2222u);
      EXPECT_EQ(parsed.attribute, *k.guest_pass != '\0' ? 0x77u : 0u);
    }
    c_.slots[index].closing = 1;
    protocol_.ClosingScan();
  }
  EXPECT_TRUE(link_.posted.empty()) << "a built-in account reached a worker";
}

TEST_F(AuthProtocolTest, DatabaseLoginsGoToTheSlotsWorkerAndTheVerdictIsAnswered) {
  ClientSession session;
  Open(session);
  link_.tick = 0x12345;
  EXPECT_EQ(Ask(session, session.Login("alice", "pw")), "") << "no reply before the verdict";
  const int32_t index = Index(session);
  ASSERT_EQ(link_.posted.size(), 1u);
  EXPECT_EQ(link_.posted[0].worker, index % 2);
  EXPECT_EQ(link_.posted[0].message, kMsgCheckLogin);
  EXPECT_EQ(link_.posted[0].wparam, 0x2345u);
  EXPECT_EQ(link_.posted[0].lparam, index);
  AuthUserSlot& slot = c_.slots[index];
  EXPECT_EQ(slot.user_name, "alice");
  EXPECT_EQ(slot.password, "pw");

  slot.user_id = 42;
  slot.attribute = 9;
  slot.credit = 300;
  slot.group = 3;
  slot.download_amount = 5;
  slot.upload_amount = 6;
  slot.verdict = kVerdictAccepted;
  link_.sent.clear();
  cycle_.CheckSlots();
  ASSERT_EQ(link_.sent.size(), 1u);
  AuthLoginReply reply;
  ASSERT_EQ(AuthLoginReply::Decode(session.ReplyText(link_.sent[0].bytes), &reply),
            AuthLoginReply::DecodeResult::kOk);
  EXPECT_EQ(reply.code, 220);
  EXPECT_EQ(reply.user_id, 42);
  EXPECT_EQ(reply.group, 3);
  EXPECT_EQ(reply.download, 5u);
  EXPECT_EQ(reply.upload, 6u);
  EXPECT_EQ(reply.attribute, 9u);
  EXPECT_EQ(reply.credit, 300u);
  EXPECT_EQ(reply.block_bytes, 64 * 1024);
  EXPECT_EQ(reply.identity_check, AuthIdentityCheck("identity7"));
  EXPECT_EQ(slot.state.load(), kSlotLoggedIn);
  EXPECT_EQ(slot.updt_reply_value, AuthFirstReplyValue(session.slot));
}

TEST_F(AuthProtocolTest, RefusedLoginsEndWithoutLogoutStatement) {
  c_.config.disable_multi_login = 1;
  ClientSession first;
  LogInThroughDatabase(first, 7, client_);
  ClientSession second;
  second.client_value = 99;
  const int32_t index = LogInThroughDatabase(second, 7, Endpoint::V4(0x7F000001, 40002));
  ASSERT_EQ(link_.sent.size(), 1u);
  EXPECT_EQ(second.ReplyText(link_.sent[0].bytes), "555 Login failed [no multi login] :1");
  EXPECT_EQ(c_.slots[index].closing.load(), 1);

  ClientSession third;
  third.client_value = 7;
  Open(third, Endpoint::V4(0x7F000001, 40003));
  Exchange(third.Login("bob", "bad"), Endpoint::V4(0x7F000001, 40003));
  const int32_t refused = Index(third);
  c_.slots[refused].user_id = 8;  // partly read before the refusal
  c_.slots[refused].verdict = kVerdictNoRow;
  link_.sent.clear();
  cycle_.AnswerVerdict(refused);
  ASSERT_EQ(link_.sent.size(), 1u);
  EXPECT_EQ(third.ReplyText(link_.sent[0].bytes), "550 Login failed [bad username or password]:155");

  protocol_.ClosingScan();
  EXPECT_EQ(c_.workers[0].QueueLength() + c_.workers[1].QueueLength(), 0u) << "a refused login was logged out";
  EXPECT_EQ(c_.slots[refused].used.load(), 0);
}

TEST_F(AuthProtocolTest, SlotClosedWhileItsLoginIsPendingIsFreedOnceDecided) {
  ClientSession session;
  Open(session);
  Exchange(session.Login("alice", "pw"));
  const int32_t index = Index(session);
  EXPECT_TRUE(Exchange(session.Request("NOOP 0")).empty()) << "a request during the login gets nothing";
  AuthUserSlot& slot = c_.slots[index];
  EXPECT_EQ(slot.closing.load(), 1);
  protocol_.ClosingScan();
  EXPECT_EQ(slot.used.load(), 1) << "freed before the worker decided";
  slot.verdict = kVerdictSlotClosing;
  protocol_.ClosingScan();
  EXPECT_EQ(slot.used.load(), 0);
  EXPECT_EQ(c_.workers[0].QueueLength() + c_.workers[1].QueueLength(), 0u);
}

TEST_F(AuthProtocolTest, TrafficReportsAreBookedAndBadOnesClose) {
  ClientSession session;
  const int32_t index = LogInThroughDatabase(session, 5, client_);
  AuthUserSlot& slot = c_.slots[index];
  AuthTrafficReport report;
  report.reply_value = AuthFirstReplyValue(session.slot);
  report.upload = 1000;
  report.download = 100 * 1024;
  report.time = 77;
  report.check = report.ExpectedCheck();
  const std::string reply = Ask(session, session.Request(report.Encode()));
  uint32_t next = 0;
  ASSERT_TRUE(DecodeTrafficReply(reply, &next)) << reply;
  EXPECT_EQ(next, slot.updt_reply_value);
  EXPECT_NE(next, 0u);
  EXPECT_EQ(slot.unbooked_download, 100 * 1024);
  EXPECT_EQ(c_.upload_total.load(), 1000);

  link_.Advance(c_.config.min_update_time);
  cycle_.BookTraffic();
  EXPECT_EQ(slot.unbooked_download, 36 * 1024) << "one 64 KB block booked, 36 KB left";
  SqlCommand booked;
  bool more = false;
  ASSERT_TRUE(c_.workers[index % 2].Pop(&booked, &more));
  EXPECT_EQ(booked.statement, &c_.config.update_down_up);
  ASSERT_EQ(booked.parameters.size(), 3u);
  EXPECT_EQ(booked.parameters[0].integer, 1);
  EXPECT_EQ(booked.parameters[1].integer, 0);
  EXPECT_EQ(booked.parameters[2].integer, 5);

  struct Bad {
    const char* what;
    std::string line;
  };
  const auto with = [&](auto change) {
    AuthTrafficReport r = report;
    r.reply_value = slot.updt_reply_value;
    change(r);
    return r.Encode();
  };
  const Bad bad[] = {
      {"negative download", with([](AuthTrafficReport& r) { r.download = ~0ull; r.check = r.ExpectedCheck(); })},
      {"check", with([](AuthTrafficReport& r) { r.check ^= 1; })},
      {"old reply value", with([](AuthTrafficReport& r) { r.reply_value ^= 0x8000; })},
      {"17 hex digits", "UPDT 1 10000000000000000 0 0 0 0 0 10000000000000000"},
      {"unbooked total would overflow",
       with([](AuthTrafficReport& r) { r.download = 0x7FFFFFFFFFFFFFFFull; r.check = r.ExpectedCheck(); })},
      {"too few numbers", "UPDT 1 2 3"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    slot.closing = 0;
    EXPECT_EQ(Ask(session, session.Request(b.line)), "");
    EXPECT_EQ(slot.closing.load(), 1);
  }
}

TEST_F(AuthProtocolTest, UploadSpeedWarningsAreLimitedAndTheRestCounted) {
  TempFolder home("auth_credit_log");
  const std::string path = (home.path() / "credit.txt").string();
  ASSERT_TRUE(c_.credit_log.Open(path.c_str(), 1 << 20, 4096, false));
  c_.config.warning_speed = 70000;
  ClientSession session;
  LogInThroughDatabase(session, 5, client_);
  uint32_t reply_value = AuthFirstReplyValue(session.slot);
  const auto report_fast_upload = [&] {
    AuthTrafficReport report;
    report.reply_value = reply_value;
    report.upload = 10 << 20;
    report.check = report.ExpectedCheck();
    ASSERT_TRUE(DecodeTrafficReply(Ask(session, session.Request(report.Encode())), &reply_value));
  };
  const uint32_t limit = AuthProtocol::kWarningsPerMinute;
  for (uint32_t i = 0; i < limit + 10; ++i) report_fast_upload();
  EXPECT_EQ(protocol_.HeldBackWarnings(), 10u);
  link_.Advance(60);
  report_fast_upload();
  c_.credit_log.Close();
  const std::string log = ReadFile(path);
  size_t warnings = 0;
  for (size_t at = log.find("speed="); at != std::string::npos; at = log.find("speed=", at + 1)) ++warnings;
  EXPECT_EQ(warnings, limit + 1);
  EXPECT_NE(log.find("10 more warnings were not written"), std::string::npos) << log;
}

TEST_F(AuthProtocolTest, UnacknowledgedReplyIsSentTwelveTimesThenTheSessionCloses) {
  ClientSession session;
  Open(session);
  Exchange(session.Login("$quvsaecqeulch", "Secret"));
  AuthUserSlot& slot = c_.slots[Index(session)];
  ASSERT_TRUE(slot.pending);
  std::vector<uint32_t> gaps;
  uint32_t last = link_.tick;
  for (int step = 0; step < 400 && slot.closing.load() == 0; ++step) {
    link_.tick += 100;
    link_.sent.clear();
    protocol_.ResendScan();
    if (!link_.sent.empty()) {
      EXPECT_EQ(session.ReplyText(link_.sent[0].bytes).substr(0, 4), "221 ");
      gaps.push_back(link_.tick - last);
      last = link_.tick;
    }
  }
  EXPECT_EQ(slot.send_count, 12);
  ASSERT_EQ(gaps.size(), 11u);
  for (size_t i = 0; i < gaps.size(); ++i) {
    // The scan runs every 100 ms here, so each gap is its wait rounded up.
    const uint32_t wait = static_cast<uint32_t>(i + 1) * AuthProtocol::kResendStepMs + AuthProtocol::kResendBaseMs;
    EXPECT_EQ(gaps[i], (wait + 99) / 100 * 100) << "gap " << i;
  }
  EXPECT_EQ(slot.closing.load(), 1);
  EXPECT_GT(link_.tick - last, 2000u);

  ClientSession acked;
  Open(acked, Endpoint::V4(0x7F000001, 40005));
  Exchange(acked.Login("$quvsaecqeulch", "Secret"), Endpoint::V4(0x7F000001, 40005));
  const int32_t other = Index(acked);
  Exchange(acked.Signal(AuthPacketType::kAck), Endpoint::V4(0x7F000001, 40005));
  EXPECT_FALSE(c_.slots[other].pending);
  link_.tick += 5000;
  link_.sent.clear();
  protocol_.ResendScan();
  EXPECT_TRUE(link_.sent.empty()) << "an acknowledged reply was sent again";
}

TEST_F(AuthProtocolTest, DatagramsFromAnotherPortAreIgnored) {
  ClientSession session;
  Open(session);
  EXPECT_EQ(Ask(session, session.Login("$quvsaecqeulch", "Secret")).substr(0, 4), "221 ");
  const int32_t index = Index(session);
  const Endpoint stranger = Endpoint::V4(0x7F000001, 40099);
  EXPECT_TRUE(Exchange(session.Request("NOOP 0"), stranger).empty());
  Exchange(session.Signal(AuthPacketType::kClose), stranger);
  EXPECT_EQ(c_.slots[index].closing.load(), 0);
  EXPECT_EQ(c_.slots[index].sequence, session.sequence - 1) << "a foreign request moved the sequence";
  session.sequence -= 1;
  EXPECT_EQ(Ask(session, session.Request("NOOP 0")), "200 OK") << "the owner's request after it";
  Exchange(session.Signal(AuthPacketType::kClose));
  EXPECT_EQ(c_.slots[index].closing.load(), 1);
}

TEST_F(AuthProtocolTest, ForgedHelloAndClosesLeaveTheSessionAndARealNewLoginReplacesIt) {
  c_.config.disable_multi_login = 1;
  std::string why;
  ASSERT_TRUE(CompileSqlTemplate("UPDATE u SET d = d + ?_download? WHERE id = ?_userid?",
                                 {SqlValue::kUserName, SqlValue::kIpAddr, SqlValue::kUserId, SqlValue::kDownload,
                                  SqlValue::kUpload, SqlValue::kOnlineTime},
                                 &c_.config.exit, &why)) << why;
  ClientSession session;
  const int32_t index = LogInThroughDatabase(session, 7, client_);
  AuthUserSlot& slot = c_.slots[index];
  AuthTrafficReport report;
  report.reply_value = AuthFirstReplyValue(session.slot);
  report.download = 3 * 64 * 1024;
  report.check = report.ExpectedCheck();
  ASSERT_TRUE(DecodeTrafficReply(Ask(session, session.Request(report.Encode())), &report.reply_value));

  // From the user's address and port, long after the login: a hello, and a
  // close for every table position; the right slot number from another
  // port.
  link_.Advance(30);
  ClientSession forger;
  forger.client_value = 0xF00D;
  forger.sequence = 33;
  EXPECT_EQ(Exchange(forger.Hello()).size(), 1u);
  for (uint32_t wire = 0; wire < kSlots; ++wire) {
    forger.slot = wire;
    Exchange(forger.Signal(AuthPacketType::kClose));
  }
  Exchange(session.Signal(AuthPacketType::kClose), Endpoint::V4(0x7F000001, 40077));
  EXPECT_EQ(slot.closing.load(), 0) << "a forged datagram ended the session";
  EXPECT_EQ(Ask(session, session.Request("NOOP 0")), "200 OK");

  // The user's client restarts on the same port: the live session lasts
  // until the new login is accepted, then ends with its traffic booked.
  ClientSession restarted;
  restarted.client_value = 0xABCDEF;
  restarted.sequence = 4000;
  const int32_t renewed = LogInThroughDatabase(restarted, 7, client_);
  ASSERT_NE(renewed, index);
  ASSERT_EQ(link_.sent.size(), 1u);
  EXPECT_EQ(restarted.ReplyText(link_.sent[0].bytes).substr(0, 4), "220 ") << "refused as a second login";
  EXPECT_EQ(slot.closing.load(), 1);
  EXPECT_EQ(c_.slots[renewed].closing.load(), 0);
  link_.posted.clear();
  protocol_.ClosingScan();
  SqlCommand logout;
  bool more = false;
  ASSERT_TRUE(c_.workers[index % 2].Pop(&logout, &more));
  ASSERT_EQ(logout.parameters.size(), 2u);
  EXPECT_EQ(logout.parameters[0].integer, 3) << "the replaced session's traffic, in blocks";
  EXPECT_EQ(logout.parameters[1].integer, 7);
  EXPECT_EQ(c_.slots[renewed].used.load(), 1);
  EXPECT_EQ(Ask(restarted, restarted.Request("NOOP 0")), "200 OK");
  Exchange(restarted.Signal(AuthPacketType::kClose));
  EXPECT_EQ(c_.slots[renewed].closing.load(), 1) << "the session's own close";
}

TEST_F(AuthProtocolTest, SilentSessionsTimeOut) {
  ClientSession logged;
  Open(logged, Endpoint::V4(0x7F000001, 40010));
  Exchange(logged.Login("$quvsaecqeulch", "Secret"), Endpoint::V4(0x7F000001, 40010));
  const int32_t idle = Index(logged);

  link_.Advance(c_.config.noop_timeout);
  cycle_.CheckSlots();
  EXPECT_EQ(c_.slots[idle].closing.load(), 0) << "closed at the time-out, not after it";
  link_.Advance(1);
  cycle_.CheckSlots();
  EXPECT_EQ(c_.slots[idle].closing.load(), 1);
}

TEST_F(AuthProtocolTest, ClosingScanQueuesTheLogoutOfDatabaseUsersOnly) {
  ClientSession v6;
  uint8_t address[16] = {0x20, 0x01, 0x0d, 0xb8};
  address[15] = 1;
  const int32_t index = LogInThroughDatabase(v6, 12, Endpoint::V6(address, 6000));
  c_.slots[index].unbooked_download = 3 * 64 * 1024 + 5;
  ClientSession admin;
  Open(admin, Endpoint::V4(0x7F000001, 40020));
  Exchange(admin.Login("$quvsaecqeulch", "Secret"), Endpoint::V4(0x7F000001, 40020));
  const int32_t admin_index = Index(admin);
  link_.Advance(30);
  c_.slots[index].closing = 1;
  c_.slots[admin_index].closing = 1;
  link_.posted.clear();
  protocol_.ClosingScan();
  EXPECT_EQ(c_.slots.UsedCount(), 0);
  SqlCommand logout;
  bool more = false;
  ASSERT_TRUE(c_.workers[index % 2].Pop(&logout, &more));
  EXPECT_FALSE(more || c_.workers[admin_index % 2].Pop(&logout, &more)) << "the administrator got a logout";
  ASSERT_EQ(logout.parameters.size(), 3u);
  EXPECT_EQ(logout.parameters[0].text, "2001:db8:00:00:00:00:00:01");
  EXPECT_EQ(logout.parameters[1].integer, 30);
  EXPECT_EQ(logout.parameters[2].text, "alice");
  ASSERT_EQ(link_.posted.size(), 1u);
  EXPECT_EQ(link_.posted[0].message, kMsgRunStatement);

  c_.config.exit = SqlTemplate{};  // switched off
  ClientSession again;
  const int32_t later = LogInThroughDatabase(again, 12, client_);
  c_.slots[later].closing = 1;
  protocol_.ClosingScan();
  EXPECT_EQ(c_.workers[later % 2].QueueLength(), 0u);
}

TEST_F(AuthProtocolTest, ControlWordCommands) {
  ClientSession a;
  ClientSession b;
  ClientSession c;
  const int32_t first = LogInThroughDatabase(a, 7, Endpoint::V4(0x7F000001, 41000));
  const int32_t second = LogInThroughDatabase(b, 7, Endpoint::V4(0x7F000001, 41001));
  const int32_t third = LogInThroughDatabase(c, 8, Endpoint::V4(0x7F000001, 41002));
  cycle_.CarryOut(7);
  EXPECT_EQ(c_.slots[first].closing.load(), 1);
  EXPECT_EQ(c_.slots[second].closing.load(), 1);
  EXPECT_EQ(c_.slots[third].closing.load(), 0);
  cycle_.CarryOut(kAuthControlCloseAll);
  EXPECT_EQ(c_.slots[third].closing.load(), 1);

  for (int i = 0; i < 9; ++i) cycle_.CarryOut(kAuthControlRaiseLogBudget);
  EXPECT_EQ(c_.workers[0].log_budget.load(), 80) << "from 0: raised while below 80";
  c_.workers[1].log_budget = 1;
  for (int i = 0; i < 9; ++i) cycle_.CarryOut(kAuthControlRaiseLogBudget);
  EXPECT_EQ(c_.workers[1].log_budget.load(), 81);

  TempFolder home("auth_dump");
  c_.home = home.Home();
  protocol_.ClosingScan();
  cycle_.CarryOut(kAuthControlDumpSessions);
  const std::string dump = ReadFile(home.path() / "Log/AuthSvrData.txt");
  EXPECT_EQ(dump, "") << "the dump file is made only where the log folder is";
  std::filesystem::create_directories(home.path() / "Log");
  cycle_.CarryOut(kAuthControlDumpSessions);
  EXPECT_EQ(ReadFile(home.path() / "Log/AuthSvrData.txt"),
            "\n\n===========New dump , current time=" + std::to_string(link_.now) + "===========\n");
  ClientSession d;
  const int32_t shown = LogInThroughDatabase(d, 9, Endpoint::V4(0xC0A80102, 4242));
  cycle_.CarryOut(kAuthControlDumpSessions);
  const std::string line = "[" + std::to_string(shown) + ":0] State=3 Attribute=0 Userid=9 Login time=" +
                           std::to_string(link_.now) + " Add download=0 upload=0 Share=0 Credit=0 Noop time=" +
                           std::to_string(link_.now) + " [192.168.1.2:4242]\n";
  EXPECT_NE(ReadFile(home.path() / "Log/AuthSvrData.txt").find(line), std::string::npos)
      << ReadFile(home.path() / "Log/AuthSvrData.txt");
}

// The attack of many logins that never acknowledge their replies: one
// address and one account hold at most their share of the slots (10% of 50
// here), and a full table makes room from the sessions that never
// acknowledged, oldest first, booking their logouts.
TEST_F(AuthProtocolTest, OneAddressOrAccountHoldsItsShareAndUnacknowledgedSessionsGoFirst) {
  std::vector<ClientSession> silent(5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(TryLogin(silent[i], Endpoint::V4(0x0A000001, static_cast<uint16_t>(1000 + i)), "u" + std::to_string(i)),
              "220");
  }
  ClientSession sixth;
  EXPECT_EQ(TryLogin(sixth, Endpoint::V4(0x0A000001, 1005), "u5"), "full") << "one address took a sixth slot";

  std::vector<ClientSession> bobs(5);
  const auto bob_from = [](int i) { return Endpoint::V4(0x0A000010 + i, 2000); };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(TryLogin(bobs[i], bob_from(i), "bob"), "220");
    Exchange(bobs[i].Signal(AuthPacketType::kAck), bob_from(i));
  }
  ClientSession sixth_bob;
  EXPECT_EQ(TryLogin(sixth_bob, bob_from(5), "BOB"), "full") << "one account took a sixth slot";
  protocol_.ClosingScan();
  ASSERT_EQ(c_.slots.UsedCount(), 10);

  // The rest of the table, every session acknowledged.
  for (int i = 0; c_.slots.UsedCount() < kSlots; ++i) {
    ClientSession s;
    const Endpoint from = Endpoint::V4(0x0A000100 + i, 3000);
    ASSERT_EQ(TryLogin(s, from, "v" + std::to_string(i)), "220");
    Exchange(s.Signal(AuthPacketType::kAck), from);
  }
  for (int round = 0; round < 5; ++round) {
    ClientSession late;
    const Endpoint from = Endpoint::V4(0x0B000001, static_cast<uint16_t>(4000 + round));
    EXPECT_EQ(TryLogin(late, from, "w" + std::to_string(round)), "220")
        << "a full table kept out a newcomer while it held sessions that never acknowledged";
    EXPECT_LT(Index(silent[round]), 0) << "not the oldest unacknowledged session went first";
    Exchange(late.Signal(AuthPacketType::kAck), from);
  }
  for (const ClientSession& bob : bobs) EXPECT_GE(Index(bob), 0) << "an acknowledged session was closed";
  EXPECT_EQ(c_.workers[0].QueueLength() + c_.workers[1].QueueLength(), 5u) << "the closed sessions were not logged out";
  ClientSession refused;
  EXPECT_EQ(TryLogin(refused, Endpoint::V4(0x0B000002, 5000), "x"), "full")
      << "a table of acknowledged sessions took one more";
}

// An account at its share of the slots (5 of 50): the logins past it are
// refused as "server full" without spending the account's budget, and
// their slots, and those of the guard's refusals, are free at once.
TEST_F(AuthProtocolTest, RefusalsForTheAccountsShareSpendNoBudgetAndFreeTheirSlots) {
  std::vector<ClientSession> bobs(5);
  const auto bob_from = [](int i) { return Endpoint::V4(0x0A000010 + i, 2000); };
  for (int i = 0; i < 5; ++i) ASSERT_EQ(TryLogin(bobs[i], bob_from(i), "bob"), "220");
  for (int i = 0; i < 100; ++i) {
    ClientSession extra;
    EXPECT_EQ(TryLogin(extra, Endpoint::V4(0x0B000000 + i, 3000), "bob"), "full");
    EXPECT_LT(Index(extra), 0) << "a refused login kept its slot";
  }
  EXPECT_EQ(c_.slots.UsedCount(), 5);
  for (ClientSession& bob : bobs) c_.slots[Index(bob)].closing = 1;
  protocol_.ClosingScan();
  ClientSession traveller;
  EXPECT_EQ(TryLogin(traveller, Endpoint::V4(0x0C000001, 3000), "bob"), "220")
      << "refusals for the account's share spent its budget";

  // The guard's refusal (the address's failed logins of carol) frees its
  // slot without waiting for the closing scan.
  c_.login_guard.SetLimits({1, 30});
  std::string line;
  c_.login_guard.Failed(Endpoint::V4(0x0D000001, 1), "carol", link_.now, &line);
  ClientSession refused;
  const Endpoint refused_from = Endpoint::V4(0x0D000001, 4000);
  Open(refused, refused_from);
  const auto answer = Exchange(refused.Login("carol", "pw"), refused_from);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(refused.ReplyText(answer[1].bytes), "550 Login failed [too many failed logins]:120");
  EXPECT_LT(Index(refused), 0) << "the guard's refusal kept its slot";
  EXPECT_EQ(c_.slots.UsedCount(), 1);
}

// Guessing: an address is judged on one account up to its limit of failed
// logins of it (10), then refused with the failure reply without a database query; one failure is
// forgiven a minute; the right password from another address still logs in;
// the built-in administrator counts the same; the log tells with counts.
TEST_F(AuthProtocolTest, WrongPasswordsAreRefusedAfterTheLimitAndTheRightOneFromElsewhereLogsIn) {
  TempFolder folder("auth_guard");
  ASSERT_TRUE(c_.info_log.Open((folder.path() / "info.txt").c_str(), 0, 0, true));
  const auto guess = [&](const Endpoint& from, const std::string& user, const std::string& password) {
    ClientSession session;
    session.sequence = 100 + from.port;
    Open(session, from);
    link_.posted.clear();
    const auto answer = Exchange(session.Login(user, password), from);
    const int32_t index = Index(session);
    std::string reply = answer.size() > 1 ? session.ReplyText(answer[1].bytes) : "";
    if (!link_.posted.empty() && index >= 0) {
      c_.slots[index].verdict = kVerdictNoRow;
      link_.sent.clear();
      cycle_.AnswerVerdict(index);
      reply = link_.sent.empty() ? "" : session.ReplyText(link_.sent[0].bytes);
    }
    protocol_.ClosingScan();
    return reply;
  };
  const std::string wrong = "550 Login failed [bad username or password]:155";
  const std::string refused = "550 Login failed [too many failed logins]:120";
  int judged = 0;
  for (int i = 0; i < 5000; ++i) {
    const std::string reply = guess(Endpoint::V4(0x0A000001, static_cast<uint16_t>(1024 + i)), "alice",
                                    "guess" + std::to_string(i));
    judged += reply == wrong ? 1 : 0;
    ASSERT_TRUE(reply == wrong || reply == refused) << i << ": " << reply;
  }
  EXPECT_EQ(judged, 10) << "guesses past the address's limit reached the database";
  ClientSession member;
  EXPECT_EQ(TryLogin(member, Endpoint::V4(0x0A000002, 1024), "alice"), "220")
      << "the right password from another address was refused";
  link_.Advance(LoginGuard::kForgivePeriod);
  EXPECT_EQ(guess(Endpoint::V4(0x0A000001, 7000), "alice", "again"), wrong) << "a minute forgave nothing";
  EXPECT_EQ(guess(Endpoint::V4(0x0A000001, 7001), "alice", "again"), refused);

  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(guess(Endpoint::V4(0x0A000003, static_cast<uint16_t>(2000 + i)), "$quvsaecqeulch", "x"),
              "550 Failed login");
  }
  EXPECT_EQ(guess(Endpoint::V4(0x0A000003, 2010), "$quvsaecqeulch", "Secret"), refused)
      << "administrator guesses went unlimited";

  c_.info_log.Flush();
  const std::string log = ReadFile(folder.path() / "info.txt");
  EXPECT_NE(log.find("Login guard: login of \"alice\" from 10.0.0.1 refused, this address has 10 failed logins of it "
                     "lately; 10 failed and 1 refused in all"),
            std::string::npos)
      << log;
  size_t lines = 0;
  for (size_t at = log.find("Login guard:"); at != std::string::npos; at = log.find("Login guard:", at + 1)) ++lines;
  EXPECT_LE(lines, 2 * LoginGuard::kLinesPerMinute) << "the guard's log lines are not limited";
  EXPECT_NE(log.find("lines not written before this one"), std::string::npos);
}

}  // namespace
