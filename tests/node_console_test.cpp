// The remote console against a running serving node: both logins, typed
// commands with their replies, and the keep-alive, over 127.0.0.1 and ::1.
#include <gtest/gtest.h>

#include "Nimbsvr/tests/node_fixture.h"
#include "TRCmd/TRCmdConnection.h"
#include "TRCmd/tests/console_test_support.h"

namespace {

using namespace node_test;

constexpr const char* kAdminName = "$operator";
constexpr const char* kAdminPass = "Console7";

class NodeConsoleConcurrent : public NimbNodeTest {
 protected:
  void StartNodeWithAccount() {
    MakeRig(1);
    WriteConfig("");
    WriteAccounts(kAdminName, kAdminPass);
    char error[kServiceErrorBytes] = {};
    ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
  }

  ConnectionFields Fields(bool ipv6, bool alog, const char* password = kAdminPass) {
    ConnectionFields fields;
    fields.user = kAdminName;
    fields.password = password;
    fields.server = ipv6 ? "::1" : "127.0.0.1";
    fields.port = std::to_string(kPort);
    fields.ipv6 = ipv6;
    fields.alog_login = alog;
    return fields;
  }

  // The console's socket is made in the node's host.
  void Toggle(TRCmdConnection& console, ConnectionFields fields) {
    rig_->RunIn(kNode, [&] { console.OnConnectToggle(fields); });
  }

  bool HasResponse(TRCmdConnection& console, const std::string& text) {
    return TickUntil(console, [&] { return FindRow(console, kRowResponse, text) >= 0; });
  }

  bool Typed(TRCmdConnection& console, std::string command) { return console.OnSend(command); }
};

TEST_F(NodeConsoleConcurrent, AlogLoginAndTypedCommands) {
  StartNodeWithAccount();
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    TRCmdConnection console;
    Toggle(console, Fields(ipv6, true));
    ASSERT_TRUE(TickUntil(console, [&] { return console.State() == kStateConnected; })) << RowsText(console);
    ASSERT_TRUE(HasResponse(console, "218 2 47193028 ")) << RowsText(console);
    ASSERT_TRUE(HasResponse(console, " -2 0 150 0")) << "no ALOG reply: " << RowsText(console);
    ASSERT_TRUE(HasResponse(console, "200 Command ok!")) << "the login's NOOP was not answered: " << RowsText(console);
    // Administration verbs of the served-file table.
    ASSERT_TRUE(Typed(console, "LVOD 5"));
    EXPECT_TRUE(HasResponse(console, "450 Current slot is not ready")) << RowsText(console);
    ASSERT_TRUE(Typed(console, "SNUM 100000"));
    EXPECT_TRUE(HasResponse(console, "420 200")) << RowsText(console);
    ASSERT_TRUE(Typed(console, "FNUM 100 *x"));
    EXPECT_TRUE(HasResponse(console, "550 Bad parameters")) << RowsText(console);
    ASSERT_TRUE(Typed(console, "AVOD 0 1"));
    EXPECT_TRUE(HasResponse(console, "200 Thread:1 Status=Active Vod task=-1 Wait")) << RowsText(console);
    ASSERT_TRUE(Typed(console, "ALIV"));
    EXPECT_TRUE(HasResponse(console, "450 Unknown error!")) << RowsText(console);
    // The keep-alive keeps the session past the node's silence limit.
    TestClock::Advance(60 * 1000);
    TickUntil(console, [] { return false; }, 600);
    TestClock::Advance(60 * 1000);
    ASSERT_TRUE(Typed(console, "NOOP"));
    EXPECT_TRUE(TickUntil(console, [&] {
      int count = 0;
      for (const ConsoleRow& row : console.Rows())
        count += row.type == kRowResponse && row.line.find("200 Command ok!") != std::string::npos;
      return count >= 3;
    })) << RowsText(console);
    EXPECT_EQ(console.State(), kStateConnected) << RowsText(console);
    for (const ConsoleRow& row : console.Rows())
      EXPECT_EQ(row.line.find(kAdminPass), std::string::npos) << "the password showed: " << row.line;
    ConnectionFields unused;
    console.OnConnectToggle(unused);
    EXPECT_EQ(console.State(), kStateIdle);
    TestClock::Reset();
  }
}

TEST_F(NodeConsoleConcurrent, UserPassLoginAndRefusals) {
  StartNodeWithAccount();
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
    TRCmdConnection console;
    Toggle(console, Fields(ipv6, false));
    ASSERT_TRUE(TickUntil(console, [&] { return console.State() == kStateConnected; })) << RowsText(console);
    ASSERT_TRUE(HasResponse(console, "200 Username OK , please enter password")) << RowsText(console);
    ASSERT_TRUE(HasResponse(console, "230 Login as administrator!")) << RowsText(console);
    ASSERT_TRUE(Typed(console, "NOOP"));
    EXPECT_TRUE(HasResponse(console, "200 Command ok!")) << RowsText(console);
    // A password login is of the administrator class but not logged in by
    // ALOG or ULOG: an administration verb ends the session.
    ASSERT_TRUE(Typed(console, "LVOD 0"));
    EXPECT_TRUE(TickUntil(console, [&] { return console.State() == kStateIdle; })) << RowsText(console);

    TRCmdConnection refused;
    Toggle(refused, Fields(ipv6, true, "wrong"));
    EXPECT_TRUE(TickUntil(refused, [&] { return FindRow(refused, kRowResponse, "550 Login failed!") >= 0; }))
        << RowsText(refused);
    EXPECT_TRUE(TickUntil(refused, [&] { return refused.State() == kStateIdle; })) << RowsText(refused);
  }
}

}  // namespace
