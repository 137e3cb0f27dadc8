// The console's connection against a real serving node on the loopback
// addresses, without a window.
#include "TRCmd/TRCmdConnection.h"

#include <gtest/gtest.h>

#include "TRCmd/tests/console_test_support.h"
#include "TRCmd/tests/test_node.h"
#include "platform/clock.h"

namespace {

class ClockReset : public testing::Test {
 protected:
  void TearDown() override { TestClock::Reset(); }
};

ConnectionFields FieldsFor(const TestNode& node, bool ipv6, bool alog) {
  ConnectionFields fields;
  fields.server = ipv6 ? "::1" : "127.0.0.1";
  fields.port = std::to_string(node.port());
  fields.password = TestNode::kAdminPassword;
  fields.ipv6 = ipv6;
  fields.alog_login = alog;
  return fields;
}

bool Connect(TRCmdConnection& console, ConnectionFields fields) {
  console.OnConnectToggle(fields);
  return TickUntil(console, [&] { return console.State() == kStateConnected; });
}

using ConsoleSessionConcurrent = ClockReset;

// The session's threads against the node's, for the thread checker too: the
// operator ends the first session, the node's stop the second.
TEST_F(ConsoleSessionConcurrent, LogsInSendsCommandsListsTimedRepliesAndEndsEitherWay) {
  // A "USER" and "PASS" login gives no administrator verbs: the first case
  // asks a verb that any session may use.
  struct Case { bool ipv6; bool alog; const char* login_reply; const char* command; std::string reply; bool node_ends; };
  const Case cases[] = {
      {false, false, "230 Login as administrator!", "DSTR 1 100 1 2 3 *movie.mkv", "550 No such file!", false},
      {true, true, "235 ", "SNUM 99999", "420 " + std::to_string(TestNode::kFileTableSize), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ipv6 ? "IPv6, ALOG login, the node stops" : "IPv4, USER and PASS login, the operator ends");
    TestNode node;
    std::string error;
    ASSERT_TRUE(node.Start(error)) << error;
    TRCmdConnection console;
    EXPECT_TRUE(console.SuspendAllowed());
    ASSERT_TRUE(Connect(console, FieldsFor(node, c.ipv6, c.alog))) << RowsText(console);
    EXPECT_FALSE(console.SuspendAllowed()) << "no suspend while connected";
    ASSERT_TRUE(TickUntil(console, [&] { return FindRow(console, kRowResponse, c.login_reply) >= 0; }))
        << RowsText(console) << node.Log();

    std::string too_short = "abc";
    std::string too_long(513, 'x');
    EXPECT_FALSE(console.OnSend(too_short));
    EXPECT_FALSE(console.OnSend(too_long));
    EXPECT_EQ(too_short, "abc") << "a refused command stays in the edit";
    std::string command = std::string("  ") + c.command + "  ";
    ASSERT_TRUE(console.OnSend(command));
    EXPECT_TRUE(command.empty());
    // The send thread lists its line after sending it, so on a busy machine
    // the reply can be listed first: wait for both rows.
    ASSERT_TRUE(TickUntil(console, [&] {
      return FindRow(console, kRowResponse, "  " + c.reply) >= 0 &&
             FindRow(console, kRowSend, std::string("  ") + c.command) >= 0;
    })) << RowsText(console);
    EXPECT_EQ(FindRow(console, kRowSend, "abc"), -1);

    int login_rows = 0;
    for (const ConsoleRow& row : console.Rows()) {
      EXPECT_EQ(row.line.find(TestNode::kAdminPassword), std::string::npos) << "the password showed: " << row.line;
      if (row.type == kRowConsole) continue;
      EXPECT_TRUE(StartsWithTimeText(row.line)) << row.line;
      if (row.line.ends_with("  ********")) ++login_rows;
    }
    EXPECT_EQ(login_rows, 2) << RowsText(console);
    EXPECT_GE(FindRow(console, kRowResponse, "218 2 "), 0) << "the greeting is listed";

    if (c.node_ends) {
      node.Stop();
      ASSERT_TRUE(TickUntil(console, [&] { return console.State() == kStateIdle; })) << RowsText(console);
      EXPECT_EQ(FindRow(console, kRowConsole, "Connect end."), -1);
    } else {
      ConnectionFields unused;
      console.OnConnectToggle(unused);
      EXPECT_EQ(console.State(), kStateIdle);
      EXPECT_GE(FindRow(console, kRowConsole, "Connect end."), 0);
    }
    EXPECT_FALSE(console.TimerRunning());
    EXPECT_TRUE(console.SuspendAllowed());
    EXPECT_GE(FindRow(console, kRowConsole, "Success stop the connection."), 0);
    for (size_t i = 0; i < console.Rows().size(); ++i) EXPECT_EQ(console.Rows()[i].number, static_cast<int>(i));
  }
}

using ConsoleConnect = ClockReset;

TEST_F(ConsoleConnect, RefusedTimedOutAndBrokenAttemptsEndIdle) {
  TRCmdConnection console;
  ConnectionFields refused;
  refused.port = std::to_string(UnusedLoopbackPort());
  console.OnConnectToggle(refused);
  ASSERT_TRUE(TickUntil(console, [&] { return console.State() == kStateIdle; }));
  EXPECT_GE(FindRow(console, kRowConsole, "Connect failed [refuse]."), 0) << RowsText(console);

  // An IPv6 connect to a name with IPv4 addresses only never starts.
  ConnectionFields nowhere;
  nowhere.ipv6 = true;
  console.OnConnectToggle(nowhere);
  ASSERT_EQ(console.State(), kStateConnecting);
  console.OnTimer();
  TestClock::Advance(47'000);
  console.OnTimer();
  EXPECT_EQ(console.State(), kStateConnecting) << "47 s are not yet the time-out";
  TestClock::Advance(1'000);
  console.OnTimer();
  EXPECT_EQ(console.State(), kStateIdle);
  EXPECT_FALSE(console.TimerRunning());
  EXPECT_GE(FindRow(console, kRowConsole, "Connect timeout."), 0) << RowsText(console);

  console.OnConnectToggle(nowhere);
  console.OnConnectToggle(nowhere);
  EXPECT_EQ(console.State(), kStateIdle);
  EXPECT_GE(FindRow(console, kRowConsole, "Connect breaked."), 0);
}

TEST(ConsoleFields, EmptyAndOverlongFieldsTakeTheirDefaultsInTheEditsToo) {
  ConnectionFields fields;
  fields.user = "   ";
  fields.password = std::string(129, 'p');
  fields.server = "";
  fields.port = "abc";
  ConnectionValues values = ReadConnectionFields(fields);
  EXPECT_EQ(fields.user, "$Quvsaecqeulch");
  EXPECT_EQ(fields.password, kEmptyPassword);
  EXPECT_EQ(fields.server, "localhost");
  EXPECT_EQ(values.server, "localhost");
  EXPECT_EQ(fields.port, "abc");
  EXPECT_EQ(values.port, 0) << "a port that is no number reads 0";

  fields.user = " \t$admin ";
  fields.password = std::string(128, 'p');
  fields.port = " 65564";
  fields.server = "ünïcødé-" + std::string(120, 'h');  // 128 characters, more bytes
  values = ReadConnectionFields(fields);
  EXPECT_EQ(values.user, "$admin");
  EXPECT_EQ(values.password.size(), 128u);
  EXPECT_EQ(values.port, 28) << "read into 16 bits";
  EXPECT_EQ(CountUtf8Chars(values.server), 128u);
}

TEST(ConsoleLines, CredentialsNeverShowInTheList) {
  struct Case { const char* sent; const char* shown; };
  const Case cases[] = {{"PASS secret\r\n", "PASS ********"}, {"pass x", "pass ********"},
                        {"ALOG 3 1 A B 0 0 [TRCmd]", "ALOG ********"}, {"PASSWORD", "PASSWORD"},
                        {"INFO 1\r\n", "INFO 1\r\n"}, {"NOOP", "NOOP"}};
  for (const Case& c : cases) EXPECT_EQ(ListTextOfSentLine(c.sent), c.shown) << c.sent;
  ConnectionValues values;
  values.user = "$a";
  values.password = "pw";
  values.alog_login = false;
  const auto user_pass = LoginLines(values, 7);
  EXPECT_EQ(user_pass, (std::vector<std::string>{"USER $a", "PASS pw"}));
  values.alog_login = true;
  const auto alog = LoginLines(values, 7);
  ASSERT_EQ(alog.size(), 2u);
  EXPECT_TRUE(alog[0].starts_with("ALOG 3 7 ")) << alog[0];
  EXPECT_TRUE(alog[0].ends_with(" 0 0 [TRCmd]"));
  EXPECT_EQ(alog[1], "NOOP");
}

}  // namespace
