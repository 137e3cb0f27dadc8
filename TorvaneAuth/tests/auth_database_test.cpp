// Logins, traffic bookings and logouts against real databases through their
// ODBC drivers, with the shipped schema and statements: the SQLite default
// and a PostgreSQL server the test starts. The worker's handlers run on the
// test's thread; the protocol and the service work on the test's clock.
#include <gtest/gtest.h>

#include "TorvaneAuth/AuthProtocol.h"
#include "TorvaneAuth/AuthServiceThread.h"
#include "TorvaneAuth/KX_SqlBase.h"
#include "TorvaneAuth/SqlWorker.h"
#include "TorvaneAuth/auth_database.h"
#include "TorvaneAuth/tests/auth_test_support.h"
#include "TorvaneAuth/tests/test_databases.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

using namespace auth_test;

constexpr const char* kAlicePassword = "alice-pw";
constexpr const char* kAliceSalt = "s4lt";

enum class Backend { kSqlite, kPostgres };

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
}

class AuthDatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string why;
    if (GetParam() == Backend::kSqlite) {
      dsn_ = "Driver=SQLite3;Database=" + (folder_.path() / "auth.db").string() + ";Timeout=10000";
    } else {
      dsn_ = PostgresConnection(&why);
      if (dsn_.empty() && PostgresMissing(why)) GTEST_SKIP() << why;
      ASSERT_FALSE(dsn_.empty()) << why;
    }
    // The shipped settings, pointed at this database.
    WriteFile(folder_.path() / "Config/torvaneauth.ini",
              ReadFile(std::string(TORVANEAUTH_SAMPLES_DIR) + "/Config/torvaneauth.ini"));
    ASSERT_TRUE(Aio_LoadConfig((folder_.path() / "Config/torvaneauth.ini").c_str(), folder_.Home(), &c_.config, &why))
        << why;
    c_.config.driver_dsn = dsn_;
    c_.keys = Aio_LoadKeys((std::string(TORVANEAUTH_SAMPLES_DIR) + "/Config/torvanekey.ini").c_str());
    c_.config.max_online_user = 50;
    c_.config.sql_thread_num = 1;
    c_.config.count_block_bytes = 1024;
    c_.home = folder_.Home();
    ASSERT_TRUE(c_.AllocateTables());
    c_.workers[0].thread_id = 100;
    ASSERT_TRUE(c_.info_log.Open((folder_.path() / "info.txt").c_str(), 0, 0, true));

    ASSERT_TRUE(db_.DriverConnect(dsn_.c_str(), 0)) << db_.LastError();
    ASSERT_TRUE(db_.ExecDirect("DROP TABLE IF EXISTS auth_users", {})) << db_.LastError();
    ASSERT_TRUE(RunSqlScript(db_, ShippedSchema(), &why)) << why;
    const SqlParameter alice[] = {SqlParameter::Text(Md5Hex(kAlicePassword, true)), SqlParameter::Text(kAliceSalt),
                                  SqlParameter::Text(Md5Hex(Md5Hex(kAlicePassword, true) + kAliceSalt, true))};
    ASSERT_TRUE(db_.ExecDirect("UPDATE auth_users SET password_md5 = ?, salt = ?, password_salted = ?, "
                               "attribute = 9, download = 4 WHERE username = 'alice'",
                               alice))
        << db_.LastError();
  }

  int64_t Number(const std::string& query) {
    int64_t value = -1;
    EXPECT_TRUE(db_.ExecDirect(query, {})) << query << ": " << db_.LastError();
    EXPECT_TRUE(db_.Fetch()) << query;
    EXPECT_TRUE(db_.GetInt64(1, &value)) << query;
    db_.CloseCursor();
    return value;
  }
  std::string Text(const std::string& query) {
    std::string value;
    EXPECT_TRUE(db_.ExecDirect(query, {})) << query << ": " << db_.LastError();
    EXPECT_TRUE(db_.Fetch() && db_.GetText(1, 200, &value)) << query;
    db_.CloseCursor();
    return value;
  }
  // The whole table as one text, to see that nothing changed.
  std::string TableText() {
    std::string all;
    EXPECT_TRUE(db_.ExecDirect("SELECT username, password_md5, download, upload, logouts, last_ip FROM auth_users "
                               "ORDER BY userid",
                               {}));
    std::string field;
    while (db_.Fetch()) {
      for (int column = 1; column <= 6; ++column) all += (db_.GetText(column, 200, &field) ? field : "?") + "|";
      all += "\n";
    }
    db_.CloseCursor();
    return all;
  }

  // The worker's verdict for a pending login of `user` with `password`.
  uint8_t Verdict(const std::string& user, const std::string& password) {
    AuthUserSlot& slot = c_.slots[3];
    Aio_ResetSlot(slot);
    slot.used = 1;
    slot.state = kSlotLoginPending;
    slot.login_token = 77;
    slot.user_name = user;
    slot.password = password;
    worker_.CheckLogin(77, 3);
    return slot.verdict.load();
  }

  // A whole login through the protocol, the worker and the service work;
  // the reply line.
  std::string LogIn(ClientSession& session, const std::string& user, const std::string& password) {
    protocol_.HandleDatagram(client_, session.Hello());
    EXPECT_TRUE(!link_.sent.empty() && session.TakeHelloReply(link_.sent.back().bytes));
    link_.sent.clear();
    link_.posted.clear();
    protocol_.HandleDatagram(client_, session.Login(user, password));
    for (const Posted& p : link_.posted) {
      if (p.message == kMsgCheckLogin) worker_.CheckLogin(static_cast<uint16_t>(p.wparam), p.lparam);
    }
    for (const int32_t slot : link_.verdicts) cycle_.AnswerVerdict(slot);
    link_.verdicts.clear();
    return link_.sent.size() > 1 ? session.ReplyText(link_.sent.back().bytes) : "";
  }

  TempFolder folder_{"auth_database"};
  std::string dsn_;
  AuthContext c_;
  FakeLink link_;
  SqlWorker worker_{c_, link_, 0};
  AuthProtocol protocol_{c_, link_};
  AuthServiceCycle cycle_{c_, link_};
  KX_SqlBase db_;
  Endpoint client_ = Endpoint::V4(0x7F000001, 45000);
};

TEST_P(AuthDatabaseTest, ThreeLoginTypesWithGoodAndBadPasswords) {
  std::string why;
  SqlTemplate compares_digest = c_.config.login;
  SqlTemplate compares_salted;
  SqlTemplate salt;
  ASSERT_TRUE(CompileSqlTemplate("SELECT userid, attribute, credit, groupid, download, upload, jfile FROM auth_users "
                                 "WHERE username = '?_username?' AND password_salted = '?_password?'",
                                 {SqlValue::kUserName, SqlValue::kPassword}, &compares_salted, &why));
  ASSERT_TRUE(CompileSqlTemplate("SELECT salt FROM auth_users WHERE username = ?_username?", {SqlValue::kUserName},
                                 &salt, &why));
  struct Case {
    int32_t type;
    const SqlTemplate* login;
    const SqlTemplate* salt;
    std::string user;
    std::string password;
    uint8_t verdict;
  };
  const std::string digest = Md5Hex(kAlicePassword, true);
  const SqlTemplate none;
  const Case cases[] = {
      {kLoginPlain, &compares_digest, &none, "alice", digest, kVerdictAccepted},  // the password as sent
      {kLoginPlain, &compares_digest, &none, "alice", kAlicePassword, kVerdictNoRow},
      {kLoginMd5, &compares_digest, &none, "alice", kAlicePassword, kVerdictAccepted},
      {kLoginMd5, &compares_digest, &none, "alice", "alice-pW", kVerdictNoRow},
      {kLoginMd5, &compares_digest, &none, "nobody", kAlicePassword, kVerdictNoRow},
      {kLoginSaltedMd5, &compares_salted, &salt, "alice", kAlicePassword, kVerdictAccepted},
      {kLoginSaltedMd5, &compares_salted, &salt, "alice", "wrong", kVerdictNoRow},
      {kLoginSaltedMd5, &compares_salted, &salt, "nobody", kAlicePassword, kVerdictNoSalt},
      {kLoginSaltedMd5, &compares_salted, &none, "alice", kAlicePassword, kVerdictBadSaltStatement},
      {5, &compares_digest, &none, "alice", kAlicePassword, kVerdictBadLoginType},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("type " + std::to_string(k.type) + " " + k.user + " / " + k.password);
    c_.config.sql_login_type = k.type;
    c_.config.login = *k.login;
    c_.config.get_random = *k.salt;
    EXPECT_EQ(Verdict(k.user, k.password), k.verdict);
  }
  c_.config.sql_login_type = kLoginMd5;
  c_.config.login = compares_digest;
  ASSERT_EQ(Verdict("alice", kAlicePassword), kVerdictAccepted);
  const AuthUserSlot& slot = c_.slots[3];
  EXPECT_EQ(slot.user_id, 1);
  EXPECT_EQ(slot.attribute, 9u);
  EXPECT_EQ(slot.credit, 100);
  EXPECT_EQ(slot.group, 1);
  EXPECT_EQ(slot.download_amount, 4);
  EXPECT_TRUE(worker_.Connected());
}

TEST_P(AuthDatabaseTest, TrafficIsBookedAndTheLogoutRecorded) {
  ClientSession session;
  const std::string reply = LogIn(session, "alice", kAlicePassword);
  AuthLoginReply login;
  ASSERT_EQ(AuthLoginReply::Decode(reply, &login), AuthLoginReply::DecodeResult::kOk) << reply;
  EXPECT_EQ(login.code, 220);
  EXPECT_EQ(login.user_id, 1);
  // The workers take turns to write on SQLite alone.
  EXPECT_EQ(db_.SingleWriter(), GetParam() == Backend::kSqlite);
  EXPECT_EQ(login.download, 4u);

  AuthTrafficReport report;
  report.reply_value = AuthFirstReplyValue(session.slot);
  report.download = 5 * 1024 + 100;
  report.upload = 70 * 1024;
  report.check = report.ExpectedCheck();
  link_.sent.clear();
  protocol_.HandleDatagram(client_, session.Request(report.Encode()));
  ASSERT_EQ(link_.sent.size(), 2u);
  link_.Advance(c_.config.min_update_time);
  cycle_.BookTraffic();
  worker_.RunStatements();
  EXPECT_EQ(Number("SELECT download FROM auth_users WHERE userid = 1"), 4 + 5);
  EXPECT_EQ(Number("SELECT upload FROM auth_users WHERE userid = 1"), 70);

  link_.Advance(25);
  protocol_.HandleDatagram(client_, session.Request("EXIT"));
  protocol_.ClosingScan();
  worker_.RunStatements();
  EXPECT_EQ(Number("SELECT logouts FROM auth_users WHERE userid = 1"), 1);
  EXPECT_EQ(Number("SELECT online_seconds FROM auth_users WHERE userid = 1"), c_.config.min_update_time + 25);
  EXPECT_EQ(Text("SELECT last_ip FROM auth_users WHERE userid = 1"), "127.0.0.1");
  EXPECT_EQ(Number("SELECT download FROM auth_users WHERE userid = 1"), 9) << "the 100 bytes left are below a block";

  // The next session runs the same statements as prepared on this
  // connection for the first: login, booking, logout.
  EXPECT_EQ(worker_.PreparedStatements(), 3u);
  ClientSession again;
  again.client_value = 0x77;
  again.sequence = 3000;
  ASSERT_EQ(LogIn(again, "alice", kAlicePassword).substr(0, 4), "220 ");
  protocol_.HandleDatagram(client_, again.Request("EXIT"));
  protocol_.ClosingScan();
  worker_.RunStatements();
  EXPECT_EQ(Number("SELECT logouts FROM auth_users WHERE userid = 1"), 2);
  EXPECT_EQ(worker_.PreparedStatements(), 3u) << "a statement was prepared again";
}

TEST_P(AuthDatabaseTest, InjectionAttemptsChangeNothingAndLogNobodyIn) {
  const std::string before = TableText();
  const std::pair<const char*, const char*> attempts[] = {
      {"alice' --", "x"},
      {"alice", "x' OR '1'='1"},
      {"alice'; DELETE FROM auth_users; --", "x"},
      {"alice", "?_password?"},
      {"?_username?", "?_username?"},
      {"alice--", "x"},
      {"alice/*", "*/ OR 1"},
      {"alice or 1", "1 or 1"},
      {"%", "%"},
      {"_lice", "x"},
      {"alice\\", "x"},
      {"alice\"", "x"},
  };
  uint32_t start = 700;
  for (const auto& [user, password] : attempts) {
    SCOPED_TRACE(std::string(user) + " / " + password);
    ClientSession session;
    session.sequence = start += 10;  // each session its own start value, as a client does
    session.client_value ^= static_cast<uint32_t>(std::hash<std::string>{}(user));
    const std::string reply = LogIn(session, user, password);
    EXPECT_FALSE(reply.starts_with("2")) << reply;
    EXPECT_TRUE(reply.starts_with("550 ")) << reply;
    c_.slots[c_.slots.FindWire(session.slot)].closing = 1;
    protocol_.ClosingScan();
  }
  // The values reach the database only as values, whatever they hold.
  for (const char* hostile : {"alice'; DELETE FROM auth_users; --", "' OR '1'='1", "?_username?"}) {
    c_.config.sql_login_type = kLoginPlain;
    EXPECT_EQ(Verdict(hostile, hostile), kVerdictNoRow) << hostile;
    EXPECT_EQ(Verdict("alice", hostile), kVerdictNoRow) << hostile;
  }
  EXPECT_EQ(TableText(), before);
}

INSTANTIATE_TEST_SUITE_P(Databases, AuthDatabaseTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

// The worker's own rules, on the SQLite database alone.
class AuthWorkerTest : public AuthDatabaseTest {};

TEST_P(AuthWorkerTest, StatementsRunOldestFirstAndFailuresLogWithinTheBudget) {
  std::string why;
  SqlTemplate mark;
  ASSERT_TRUE(CompileSqlTemplate("UPDATE auth_users SET last_ip = '?_ipaddr?' WHERE userid = ?_userid?",
                                 {SqlValue::kIpAddr, SqlValue::kUserId}, &mark, &why));
  for (const char* text : {"first", "second"}) {
    c_.workers[0].Push({&mark, {SqlParameter::Text(text), SqlParameter::Number(2)}});
  }
  worker_.RunStatements();
  worker_.RunStatements();
  EXPECT_EQ(Text("SELECT last_ip FROM auth_users WHERE userid = 2"), "second");

  c_.config.driver_dsn = "Driver=NoSuchDriver;Database=x;PWD=hunter2";
  worker_.Tick();
  c_.config.sql_keep_time = 0;
  link_.Advance(1);
  worker_.ResetLogBudget();
  TestClock::Advance(2);
  worker_.Tick();
  TestClock::Reset();
  ASSERT_FALSE(worker_.Connected()) << "an idle connection outlived its keep time";
  EXPECT_EQ(Verdict("alice", kAlicePassword), kVerdictNoConnection);
  EXPECT_EQ(Verdict("alice", kAlicePassword), kVerdictNoConnection);
  c_.info_log.Flush();
  const std::string log = ReadFile(folder_.path() / "info.txt");
  const std::string told = "Database thread warning:failed to connect sql database:Driver=NoSuchDriver;Database=x;PWD=*\n";
  EXPECT_NE(log.find(told), std::string::npos) << log;
  EXPECT_EQ(log.find(told), log.rfind(told)) << "the second failure went past the budget of 1";
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << "the password reached the log";
}

// Queued statements run in one transaction on SQLite; one that fails ends
// it, and the others still take effect.
TEST_P(AuthWorkerTest, AQueuedStatementThatFailsCostsNoneOfTheOthers) {
  std::string why;
  SqlTemplate mark;
  SqlTemplate broken;
  ASSERT_TRUE(CompileSqlTemplate("UPDATE auth_users SET last_ip = '?_ipaddr?' WHERE userid = ?_userid?",
                                 {SqlValue::kIpAddr, SqlValue::kUserId}, &mark, &why));
  ASSERT_TRUE(CompileSqlTemplate("UPDATE auth_users SET no_such_column = 1 WHERE userid = ?_userid?",
                                 {SqlValue::kUserId}, &broken, &why));
  worker_.ResetLogBudget();
  c_.workers[0].Push({&mark, {SqlParameter::Text("before"), SqlParameter::Number(1)}});
  c_.workers[0].Push({&broken, {SqlParameter::Number(1)}});
  c_.workers[0].Push({&mark, {SqlParameter::Text("after"), SqlParameter::Number(2)}});
  worker_.RunStatements();
  EXPECT_EQ(Text("SELECT last_ip FROM auth_users WHERE userid = 1"), "before");
  EXPECT_EQ(Text("SELECT last_ip FROM auth_users WHERE userid = 2"), "after");
  EXPECT_EQ(c_.workers[0].QueueLength(), 0u);
  c_.info_log.Flush();
  const std::string log = ReadFile(folder_.path() / "info.txt");
  EXPECT_NE(log.find("update error:UPDATE auth_users SET no_such_column"), std::string::npos) << log;
}

// A login check that arrives while statements are queued waits for a few
// of them (SqlWorker::kRunBeforeYield), not for all; the worker posts itself
// the rest after it.
TEST_P(AuthWorkerTest, ALoginCheckWaitsForAFewQueuedStatementsNotAll) {
  std::string why;
  SqlTemplate mark;
  ASSERT_TRUE(CompileSqlTemplate("UPDATE auth_users SET last_ip = '?_ipaddr?' WHERE userid = ?_userid?",
                                 {SqlValue::kIpAddr, SqlValue::kUserId}, &mark, &why));
  EnsureMessageQueue();
  c_.workers[0].thread_id = GetCurrentThreadId();
  EXPECT_TRUE(c_.workers[0].Push({&mark, {SqlParameter::Text("a0"), SqlParameter::Number(1)}}))
      << "the first statement of an empty queue asks for a message";
  for (size_t i = 1; i < SqlWorker::kRunBeforeYield; ++i) {
    EXPECT_FALSE(c_.workers[0].Push({&mark, {SqlParameter::Text("a" + std::to_string(i)), SqlParameter::Number(1)}}));
  }
  EXPECT_FALSE(c_.workers[0].Push({&mark, {SqlParameter::Text("b"), SqlParameter::Number(2)}}));
  EXPECT_FALSE(c_.workers[0].Push({&mark, {SqlParameter::Text("c"), SqlParameter::Number(3)}}));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), kMsgCheckLogin, 77, 3));
  worker_.RunStatements();
  EXPECT_EQ(Text("SELECT last_ip FROM auth_users WHERE userid = 1"),
            "a" + std::to_string(SqlWorker::kRunBeforeYield - 1));
  EXPECT_EQ(c_.workers[0].QueueLength(), 2u);
  MSG message;
  ASSERT_TRUE(PeekMessage(&message));
  EXPECT_EQ(message.message, kMsgCheckLogin);
  ASSERT_TRUE(PeekMessage(&message));
  EXPECT_EQ(message.message, kMsgRunStatement);
  EXPECT_FALSE(PeekMessage(&message));
  worker_.RunStatements();
  EXPECT_EQ(Text("SELECT last_ip FROM auth_users WHERE userid = 3"), "c");
  EXPECT_EQ(c_.workers[0].QueueLength(), 0u);
  EXPECT_FALSE(PeekMessage(&message));
  EXPECT_TRUE(c_.workers[0].Push({&mark, {SqlParameter::Text("d"), SqlParameter::Number(1)}}))
      << "an emptied queue asks for a message again";
}

// A burst of logins beyond what the database writes (here the worker runs
// no statement until the end): once AuthProtocol::kBacklogRefuseAt
// statements wait, new logins are refused as "server full" and the log says
// so; every logout queued meanwhile is written once the worker catches up,
// and the queue gives its memory back.
TEST_P(AuthWorkerTest, LoginsBeyondTheDatabasesPaceAreRefusedAndNoLogoutIsLost) {
  const auto refused_full = [&] {
    const AuthPacketHeader header = HeaderOf(link_.sent.back().bytes);
    return header.type == 255 && header.payload_xor == kAuthRefuseServerFull;
  };
  int64_t logged_in = 0;
  bool refused = false;
  // Each session its own start value (16 bits) and, past 60,000, another port.
  for (uint32_t n = 0; n < 4 * AuthProtocol::kBacklogRefuseAt && !refused; ++n) {
    const Endpoint from = Endpoint::V4(0x7F000001, static_cast<uint16_t>(45000 + n / 60000));
    ClientSession session;
    session.sequence = 1 + n % 60000;
    link_.sent.clear();
    protocol_.HandleDatagram(from, session.Hello());
    ASSERT_FALSE(link_.sent.empty());
    if (refused_full()) {
      refused = true;
      break;
    }
    ASSERT_TRUE(session.TakeHelloReply(link_.sent.back().bytes));
    link_.posted.clear();
    protocol_.HandleDatagram(from, session.Login("alice", kAlicePassword));
    const int32_t index = c_.slots.FindWire(session.slot);
    ASSERT_GE(index, 0) << n;
    AuthUserSlot& slot = c_.slots[index];
    // The worker's verdict on alice, as the other tests show it made.
    slot.user_id = 1;
    slot.verdict = kVerdictAccepted;
    cycle_.AnswerVerdict(index);
    ASSERT_EQ(slot.state.load(), kSlotLoggedIn) << n;
    slot.unbooked_download = 3 * c_.config.count_block_bytes;  // the session's traffic, booked at its logout
    slot.closing = 1;
    protocol_.ClosingScan();
    ++logged_in;
  }
  ASSERT_TRUE(refused) << "logins went on while " << c_.workers[0].QueueLength() << " statements waited";
  EXPECT_EQ(c_.workers[0].QueueLength(), static_cast<size_t>(logged_in)) << "a logout was not queued";
  EXPECT_GE(static_cast<size_t>(logged_in), AuthProtocol::kBacklogRefuseAt);

  while (c_.workers[0].QueueLength() > 0) worker_.RunStatements();
  EXPECT_EQ(Number("SELECT logouts FROM auth_users WHERE userid = 1"), logged_in) << "logouts were lost";
  EXPECT_EQ(Number("SELECT download FROM auth_users WHERE userid = 1"), 4 + 3 * logged_in) << "traffic was lost";
  EXPECT_LE(c_.workers[0].HeldCommands(), SqlWorkerSlot::kMostSpare + SqlWorkerSlot::kMostKeptPlaces)
      << "the queue kept the burst's memory";

  link_.Advance(1);
  protocol_.Poll();
  ClientSession after;
  after.sequence = 0xFFF0;
  link_.sent.clear();
  protocol_.HandleDatagram(client_, after.Hello());
  EXPECT_TRUE(!link_.sent.empty() && after.TakeHelloReply(link_.sent.back().bytes)) << "logins stayed refused";
  c_.info_log.Flush();
  const std::string log = ReadFile(folder_.path() / "info.txt");
  EXPECT_NE(log.find("Database behind: " + std::to_string(AuthProtocol::kBacklogRefuseAt) + " statements wait"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Database caught up: 0 statements wait; 1 hellos and logins were refused meanwhile"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, AuthWorkerTest, ::testing::Values(Backend::kSqlite), BackendName);

}  // namespace
