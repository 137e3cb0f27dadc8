// The console window on the virtual display, driven by simulated clicks and
// keys against a scripted node.
#include "TRCmd/CTRCmdDlg.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <wx/uiaction.h>

#include "TRCmd/tests/console_test_support.h"
#include "TRCmd/tests/scripted_node.h"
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
  }
  void TearDown() override {
    TestClock::Reset();
    wxCommandEvent exit(wxEVT_MENU, WxCommandId(ID_MENU_EXIT));
    dialog_->ProcessWindowEvent(exit);
    RunEventsFor(50);
    fs::remove_all(data_);
  }

  const TRCmdConnection& Console() const { return dialog_->Connection(); }
  void Type(wxTextCtrl* edit, const std::string& text) {
    edit->ChangeValue("");
    TypeInto(*edit, text);
  }
  void Click(wxWindow* control) { ClickAt(ScreenCentre(*control)); }
  bool WaitForRow(const char* type, const std::string& text, size_t from = 0) {
    return RunEventsUntil([&] { return FindRow(Console(), type, text, from) >= 0; });
  }
  std::string ListCell(long item, int column) const { return dialog_->LogList()->GetItemText(item, column).ToStdString(); }

  fs::path data_;
  CTRCmdDlg* dialog_ = nullptr;
};

TEST_F(ConsoleWindow, OperatorConnectsTypesCommandsAndReadsTimedReplies) {
  auto node = std::make_unique<ScriptedNode>(ScriptedNode::Options{});
  ASSERT_TRUE(node->Start());
  node->SetReply("INFO", "200 Nimb running, 3 sessions, 12 served files");
  node->SetReply("VERN", "200 150 0 *update");
  EXPECT_EQ(dialog_->GetTitle(), "TRCmd 1.00m");
  EXPECT_FALSE(dialog_->SendButton()->IsEnabled()) << "no sending before a session";

  Type(dialog_->PasswordEdit(), "s3cret");
  Type(dialog_->PortEdit(), std::to_string(node->port()));
  Click(dialog_->ConnectButton());
  ASSERT_TRUE(WaitForRow(kRowResponse, "235 ")) << RowsText(Console());
  EXPECT_EQ(dialog_->ConnectButton()->GetLabel(), "Disconnect");
  EXPECT_TRUE(dialog_->SendButton()->IsEnabled());
  EXPECT_FALSE(dialog_->ServerEdit()->IsEnabled()) << "the settings are fixed while connected";
  EXPECT_FALSE(dialog_->GetMenuBar()->IsEnabled(WxCommandId(ID_MENU_CONNECT)));

  for (const char* command : {"INFO 1", "VERN 150"}) {
    Type(dialog_->CommandEdit(), command);
    Click(dialog_->SendButton());
    ASSERT_TRUE(WaitForRow(kRowSend, std::string("  ") + command)) << RowsText(Console());
    EXPECT_TRUE(dialog_->CommandEdit()->GetValue().empty());
  }
  ASSERT_TRUE(WaitForRow(kRowResponse, "200 150 0 *update"));
  ASSERT_TRUE(RunEventsUntil([&] { return dialog_->LogList()->GetItemCount() == static_cast<int>(Console().Rows().size()); }));
  const long reply = FindRow(Console(), kRowResponse, "200 Nimb running");
  ASSERT_GE(reply, 0);
  EXPECT_EQ(ListCell(reply, 0), std::to_string(reply));
  EXPECT_EQ(ListCell(reply, 1), "Response:");
  EXPECT_TRUE(StartsWithTimeText(ListCell(reply, 2))) << ListCell(reply, 2);
  EXPECT_EQ(node->CountReceived("INFO 1"), 1);

  // Half a minute of quiet: the keep-alive goes out and its answer is listed.
  TestClock::Advance(30'000);
  ASSERT_TRUE(RunEventsUntil([&] { return node->CountReceived("NOOP") == 2; }));
  ASSERT_TRUE(WaitForRow(kRowSend, "  NOOP"));
  RunEventsFor(200);
  EXPECT_TRUE(SaveScreenshot("trcmd_session"));

  Click(dialog_->ConnectButton());
  ASSERT_TRUE(RunEventsUntil([&] { return Console().State() == kStateIdle; }));
  EXPECT_GE(FindRow(Console(), kRowConsole, "Connect end."), 0);
  EXPECT_EQ(dialog_->ConnectButton()->GetLabel(), "Connect");
}

TEST_F(ConsoleWindow, WrongPasswordShowsTheRefusalALoginAfterTheNodeRestartsSucceedsAndClosingKeepsTheWindow) {
  auto node = std::make_unique<ScriptedNode>(ScriptedNode::Options{});
  ASSERT_TRUE(node->Start());
  const uint16_t port = node->port();
  Click(dialog_->LoginModeBox());
  ASSERT_TRUE(RunEventsUntil([&] { return !dialog_->LoginModeBox()->GetValue(); })) << "the click did not uncheck";
  Type(dialog_->PasswordEdit(), "wrong");
  Type(dialog_->PortEdit(), std::to_string(port));
  Click(dialog_->ConnectButton());
  ASSERT_TRUE(WaitForRow(kRowResponse, "500 Login failed!")) << RowsText(Console());
  ASSERT_TRUE(RunEventsUntil([&] { return Console().State() == kStateIdle; }));
  EXPECT_EQ(node->CountReceived("PASS wrong"), 1);
  for (const ConsoleRow& row : Console().Rows()) EXPECT_EQ(row.line.find("wrong"), std::string::npos) << row.line;

  node.reset();
  node = std::make_unique<ScriptedNode>(ScriptedNode::Options{.port = port});
  ASSERT_TRUE(node->Start());
  Type(dialog_->PasswordEdit(), "s3cret");
  const size_t rows_before = Console().Rows().size();
  Click(dialog_->ConnectButton());
  ASSERT_TRUE(WaitForRow(kRowResponse, "230 Login as administrator!", rows_before)) << RowsText(Console());
  EXPECT_EQ(node->connections(), 1);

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
