// The console window on the virtual display, driven by simulated clicks and
// keys against a real serving node run in this process.
#include "TRCmd/CTRCmdDlg.h"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <wx/uiaction.h>

#include "TRCmd/tests/console_test_support.h"
#include "TRCmd/tests/test_node.h"
#include "TRCmd/trcmd_ids.h"
#include "platform/clock.h"
#include "window_layer/window_ids.h"
#include "window_layer/tests/window_test_support.h"

namespace {

namespace fs = std::filesystem;

class ConsoleWindow : public testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("trcmd_window_" + std::to_string(getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_);
    dialog_ = new CTRCmdDlg(data_.string() + "/", TRCMD_SHIPPED_FILES);
    dialog_->SetPosition(wxPoint(40, 40));
    dialog_->Show();
    RunEventsFor(300);
    std::string error;
    ASSERT_TRUE(node_.Start(error)) << error;
  }
  void TearDown() override {
    wxCommandEvent exit(wxEVT_MENU, WxCommandId(ID_MENU_EXIT));
    dialog_->ProcessWindowEvent(exit);
    RunEventsFor(50);
    node_.Stop();
    TestClock::Reset();
    fs::remove_all(data_);
  }

  const TRCmdConnection& Console() const { return dialog_->Connection(); }
  void Type(wxTextCtrl* edit, const std::string& text) {
    edit->ChangeValue("");
    TypeInto(*edit, text);
  }
  // A setting that already holds the text is left as it is.
  void Fill(wxTextCtrl* edit, const std::string& text) {
    if (edit->GetValue().ToStdString() != text) Type(edit, text);
    EXPECT_EQ(edit->GetValue().ToStdString(), text);
  }
  void Click(wxWindow* control) { ClickAt(ScreenCentre(*control)); }
  void SetBox(wxCheckBox* box, bool checked) {
    if (box->GetValue() != checked) Click(box);
    ASSERT_TRUE(RunEventsUntil([&] { return box->GetValue() == checked; })) << "the click did not change the box";
  }
  // Fills in the settings by hand and clicks Connect.
  void ConnectAs(const std::string& server, bool ipv6, bool alog, const std::string& password) {
    SetBox(dialog_->Ipv6Box(), ipv6);
    SetBox(dialog_->LoginModeBox(), alog);
    Fill(dialog_->ServerEdit(), server);
    Fill(dialog_->PortEdit(), std::to_string(node_.port()));
    Fill(dialog_->PasswordEdit(), password);
    Click(dialog_->ConnectButton());
  }
  bool WaitForRow(const char* type, const std::string& text, size_t from = 0) {
    return RunEventsUntil([&] { return FindRow(Console(), type, text, from) >= 0; });
  }
  int CountRows(const char* type, const std::string& text, size_t from) const {
    int count = 0;
    for (size_t i = from; i < Console().Rows().size(); ++i) {
      const ConsoleRow& row = Console().Rows()[i];
      count += row.type == type && row.line.find(text) != std::string::npos;
    }
    return count;
  }
  bool WaitIdle() { return RunEventsUntil([&] { return Console().State() == kStateIdle; }); }
  std::string ListCell(long item, int column) const { return dialog_->LogList()->GetItemText(item, column).ToStdString(); }

  TestNode node_;
  fs::path data_;
  CTRCmdDlg* dialog_ = nullptr;
};

TEST_F(ConsoleWindow, OperatorLogsInTypesCommandsAndReadsTheNodesTimedRepliesOnBothFamilies) {
  // A "USER" and "PASS" login gives no administrator verbs, only those that
  // any session may use.
  struct Command { const char* line; std::string reply; };
  const std::string table_size = std::to_string(TestNode::kFileTableSize);
  const std::vector<Command> administrator = {{"SNUM 99999", "420 " + table_size},
                                              {"LVOD 99999", "408 " + table_size},
                                              {"QFND 1", "550 Bad parameters ,QFND"}};
  const std::vector<Command> any_session = {{"ALIV", "450 Unknown error!"},
                                            {"DSTR 1 100 1 2 3 *movie.mkv", "550 No such file!"},
                                            {"WXYZ 1", "550 Unknown error!"}};
  struct Case { const char* server; bool ipv6; bool alog; const char* login_reply; const std::vector<Command>& commands; };
  const Case cases[] = {{"127.0.0.1", false, false, "230 Login as administrator!", any_session},
                        {"::1", true, true, "235 ", administrator}};
  EXPECT_EQ(dialog_->GetTitle(), "TRCmd 1.00m");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_FALSE(dialog_->SendButton()->IsEnabled()) << "no sending before a session";
    const size_t from = Console().Rows().size();
    ConnectAs(c.server, c.ipv6, c.alog, TestNode::kAdminPassword);
    ASSERT_TRUE(WaitForRow(kRowResponse, c.login_reply, from)) << RowsText(Console()) << node_.Log();
    EXPECT_GE(FindRow(Console(), kRowResponse, "218 2 ", from), 0) << "the node's greeting is listed";
    EXPECT_EQ(dialog_->ConnectButton()->GetLabel(), "Disconnect");
    EXPECT_TRUE(dialog_->SendButton()->IsEnabled());
    EXPECT_FALSE(dialog_->ServerEdit()->IsEnabled()) << "the settings are fixed while connected";
    EXPECT_FALSE(dialog_->GetMenuBar()->IsEnabled(WxCommandId(ID_MENU_CONNECT)));
    EXPECT_EQ(node_.Sessions(), 1);

    for (const Command& command : c.commands) {
      Type(dialog_->CommandEdit(), command.line);
      Click(dialog_->SendButton());
      ASSERT_TRUE(WaitForRow(kRowSend, std::string("  ") + command.line, from)) << RowsText(Console());
      EXPECT_TRUE(dialog_->CommandEdit()->GetValue().empty());
      ASSERT_TRUE(WaitForRow(kRowResponse, "  " + command.reply, from)) << RowsText(Console());
    }
    ASSERT_TRUE(RunEventsUntil([&] { return dialog_->LogList()->GetItemCount() == static_cast<int>(Console().Rows().size()); }));
    const long reply = FindRow(Console(), kRowResponse, "  " + c.commands.front().reply, from);
    ASSERT_GE(reply, 0);
    EXPECT_EQ(ListCell(reply, 0), std::to_string(reply));
    EXPECT_EQ(ListCell(reply, 1), "Response:");
    EXPECT_TRUE(StartsWithTimeText(ListCell(reply, 2))) << ListCell(reply, 2);
    for (const ConsoleRow& row : Console().Rows())
      EXPECT_EQ(row.line.find(TestNode::kAdminPassword), std::string::npos) << "the password showed: " << row.line;

    // Two minutes of quiet from the operator, past the node's silence limit,
    // ten seconds at a time: a keep-alive goes out at least every 30 s and
    // the node answers it.
    const int answered = CountRows(kRowResponse, "200 Command ok!", from);
    for (int step = 1; step <= 12; ++step) {
      TestClock::Advance(10'000);
      ASSERT_TRUE(RunEventsUntil([&] { return CountRows(kRowResponse, "200 Command ok!", from) >= answered + step / 3; }))
          << "step " << step << "\n" << RowsText(Console());
    }
    static_assert(12 * 10 > TestNode::kSilenceLimitSeconds);
    RunEventsFor(200);
    EXPECT_EQ(Console().State(), kStateConnected) << RowsText(Console());
    EXPECT_EQ(node_.Sessions(), 1) << "the node closed the idle session";
    if (c.ipv6) {
      EXPECT_TRUE(SaveScreenshot("trcmd_session"));
    }

    Click(dialog_->ConnectButton());
    ASSERT_TRUE(WaitIdle());
    EXPECT_GE(FindRow(Console(), kRowConsole, "Connect end.", from), 0);
    EXPECT_EQ(dialog_->ConnectButton()->GetLabel(), "Connect");
    EXPECT_TRUE(RunEventsUntil([&] { return node_.Sessions() == 0; })) << "the node still holds the session";
  }
}

TEST_F(ConsoleWindow, WrongPasswordShowsTheRefusalClosingTheNodeEndsTheSessionAndItsRestartTakesTheReconnect) {
  const char* wrong = "not-the-Password";
  for (bool alog : {false, true}) {
    SCOPED_TRACE(alog ? "ALOG login" : "USER and PASS login");
    const size_t from = Console().Rows().size();
    ConnectAs("127.0.0.1", false, alog, wrong);
    ASSERT_TRUE(WaitForRow(kRowResponse, alog ? "550 Login failed!" : "500 Login failed!", from)) << RowsText(Console());
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(dialog_->ConnectButton()->GetLabel(), "Connect");
  }
  for (const ConsoleRow& row : Console().Rows()) EXPECT_EQ(row.line.find(wrong), std::string::npos) << row.line;

  size_t from = Console().Rows().size();
  ConnectAs("127.0.0.1", false, true, TestNode::kAdminPassword);
  ASSERT_TRUE(WaitForRow(kRowResponse, "235 ", from)) << RowsText(Console());
  node_.Stop();
  ASSERT_TRUE(WaitIdle()) << RowsText(Console());
  EXPECT_GE(FindRow(Console(), kRowConsole, "Success stop the connection.", from), 0) << RowsText(Console());
  EXPECT_EQ(FindRow(Console(), kRowConsole, "Connect end.", from), -1) << "the operator did not end it";
  EXPECT_EQ(dialog_->ConnectButton()->GetLabel(), "Connect");
  EXPECT_FALSE(dialog_->SendButton()->IsEnabled());
  EXPECT_TRUE(dialog_->ServerEdit()->IsEnabled());

  std::string error;
  ASSERT_TRUE(node_.Start(error)) << error;
  from = Console().Rows().size();
  Click(dialog_->ConnectButton());
  ASSERT_TRUE(WaitForRow(kRowResponse, "235 ", from)) << RowsText(Console());
  ASSERT_TRUE(WaitForRow(kRowResponse, "200 Command ok!", from)) << "the login's NOOP";
  EXPECT_EQ(node_.Sessions(), 1);

  // Without a tray the close box and Esc leave the window where it is.
  dialog_->Close();
  RunEventsFor(100);
  EXPECT_TRUE(dialog_->IsShown());
  wxUIActionSimulator().Char(WXK_ESCAPE);
  RunEventsFor(100);
  EXPECT_TRUE(dialog_->IsShown());
  EXPECT_EQ(Console().State(), kStateConnected) << "hiding or minimising leaves the session open";
}

}  // namespace
