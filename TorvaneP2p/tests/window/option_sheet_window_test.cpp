// The option sheet on the virtual display, driven by simulated keys and
// clicks: each page takes a value of its own through its controls, OK writes
// them to the settings files (keys the pages do not know stay) and the
// client uses them (a static peer added on the peer page is reached at the
// next start; a running client takes the transfer values at once and keeps
// its start values for the core); Cancel changes no byte of any file; values
// a page cannot take keep the sheet open on that page. The window runs in
// rig host 1, a headless client in host 0.
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "TorvaneP2p/data/client_settings.h"
#include "TorvaneP2p/dialogs/option_pages.h"
#include "TorvaneP2p/dialogs/option_sheet.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/client_dialogs.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "base/KX_IniRW.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWindowHost = 1;
constexpr int kToolHost = 0;
// The longest a sheet's script may stay on one step.
constexpr int kSheetMs = 60000;
// The longest the focus may take to come back to an edit.
constexpr int kFocusMs = 10000;
constexpr int kReachMs = 40000;

// The shown modal dialog of type T (the sheet, the input dialog, a message
// box), if any.
template <typename T>
T* ShownModal() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<T*>(window);
    if (dialog != nullptr && dialog->IsShown() && dialog->IsModal()) return dialog;
  }
  return nullptr;
}

CMySheet* Sheet() { return ShownModal<CMySheet>(); }
template <typename T>
T* SheetControl(int page, int id) {
  return dynamic_cast<T*>(Sheet()->Page(page)->FindWindow(id));
}

// Replaces an edit's text by typing: a click into it, Ctrl+A, the text.
void TypeOver(wxWindow& edit, const std::string& text) {
  ClickAt(ScreenCentre(edit));
  edit.SetFocus();
  RunEventsFor(50);
  wxUIActionSimulator input;
  input.Char('A', wxMOD_CONTROL);
  input.Text(text.c_str());
  RunEventsFor(80);
}

void ClickButton(wxWindow* button) {
  RunEventsFor(100);
  ClickAt(ScreenCentre(*button));
}

// A click on a button that opens a modal loop (a dialog, a message, the end
// of the sheet): the click is only sent, so that the loop runs after the
// script's step and not inside it.
void ClickOpening(wxWindow* button) {
  RunEventsFor(100);
  wxUIActionSimulator input;
  input.MouseMove(ScreenCentre(*button));
  RunEventsFor(50);
  input.MouseClick();
}

class OptionSheetWindow : public ClientWindowTest {
 protected:
  void SetUp() override {
    if (!MakeRigAndWork(2, "option_sheet")) return;
    headless::ClientOptions client_options;
    client_options.user_name = "sheet";
    ASSERT_TRUE(PrepareClientFolder(User(), client_options, [this](headless::HeadlessClient& client) {
      settings_file_ = client.state().settings_file;
      peer_file_ = client.state().user_peer_file;
      broadcast_file_ = client.state().static_broadcast_file;
      return true;
    }));
    // Keys of a later version, in a known section and in one of their own.
    KX_IniRW ini;
    ini.Open(settings_file_.c_str());
    ini.Load();
    ASSERT_TRUE(ini.WriteString("Torvane_Client", "Later_Key", "kept"));
    ASSERT_TRUE(ini.WriteString("Later_Section", "Later_Value", "42"));
    ASSERT_TRUE(ini.Save());

    OpenWindowIn(kWindowHost, User(), wxPoint(40, 40));
  }

  // Opens the sheet by the Setting entry and runs `steps` in it; true when
  // all ran and the sheet is gone.
  bool RunSheet(std::vector<ModalScript::Step> steps) {
    std::vector<ModalScript::Step> all;
    all.push_back({[] { return Sheet() != nullptr; }, [] { RunEventsFor(300); }});
    for (ModalScript::Step& step : steps) all.push_back(std::move(step));
    ModalScript script(std::move(all), [] { ADD_FAILURE() << "a modal loop of the sheet was not answered"; });
    QueueCommand(ID_MENU_SETTING);
    return RunEventsWhileMoving([&] { return script.Done() && Sheet() == nullptr; },
                                [&] { return script.StepsDone(); }, kSheetMs) &&
           !script.Stuck();
  }

  // A step that acts once the sheet is up (and nothing above it).
  static ModalScript::Step OnSheet(std::function<void()> act) {
    return {[] { return Sheet() != nullptr && ShownModal<CInputDlg>() == nullptr &&
                        ShownModal<wxGenericMessageDialog>() == nullptr; },
            std::move(act)};
  }
  // Switches the sheet to a page as a click on its tab does (the leaving
  // page takes its values first).
  static ModalScript::Step ShowPage(int page) {
    return OnSheet([page] { Sheet()->GetBookCtrl()->SetSelection(static_cast<size_t>(page)); });
  }
  static ModalScript::Step PressSheet(int button_id) {
    return OnSheet([button_id] { ClickOpening(Sheet()->FindWindow(button_id)); });
  }

  std::string FileBytes(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Stored(const char* section, const char* key) const {
    KX_IniRW ini;
    ini.Open(settings_file_.c_str());
    ini.Load();
    std::string value;
    ini.GetStringTo(section, key, value);
    return value;
  }

  std::string settings_file_;
  std::string peer_file_;
  std::string broadcast_file_;
};

TEST_F(OptionSheetWindow, EveryPageTakesItsValueOkWritesItAndTheAddedPeerIsReached) {
  StartTool(kToolHost, "tool-a");
  if (HasFatalFailure()) return;
  const std::string tool_address = rig::NetRig::Ipv4Text(kToolHost);
  const bool node_sound_before = window_->State().client_settings.Sys_NodeSound != 0;
  bool peer_row_shown = false;
  const bool ran = RunSheet({
      OnSheet([&] {
        Screenshot("option_sheet_core_page");
        TypeOver(*SheetControl<wxTextCtrl>(kPageCore, 1043), "77");
      }),
      ShowPage(kPageClient),
      OnSheet([&] {
        TypeOver(*SheetControl<wxTextCtrl>(kPageClient, 1028), "9");
        ClickButton(SheetControl<wxCheckBox>(kPageClient, 1058));
        Screenshot("option_sheet_client_page");
      }),
      ShowPage(kPageExt),
      OnSheet([&] {
        TypeOver(*SheetControl<wxTextCtrl>(kPageExt, 1053), "de");
        Screenshot("option_sheet_extra_page");
      }),
      ShowPage(kPagePeer),
      OnSheet([] { ClickOpening(SheetControl<wxButton>(kPagePeer, 1062)); }),
      {[] { return ShownModal<CInputDlg>() != nullptr; },
       [&] {
         CInputDlg* input = ShownModal<CInputDlg>();
         RunEventsFor(200);
         TypeOver(*input->FindWindow(IDC_DLG_EDIT1), tool_address);
         TypeOver(*input->FindWindow(IDC_DLG_EDIT3), "65108");
         ClickOpening(input->FindWindow(wxID_OK));
       }},
      OnSheet([&] {
        auto* list = SheetControl<wxListCtrl>(kPagePeer, 1017);
        peer_row_shown = list->GetItemCount() == 1 && list->GetItemText(0, 1).ToStdString() == tool_address &&
                         list->GetItemText(0, 3).ToStdString() == "IPV4 [Public]";
        Screenshot("option_sheet_peer_page");
      }),
      PressSheet(wxID_OK),
  });
  ASSERT_TRUE(ran);
  EXPECT_TRUE(peer_row_shown) << "the peer page shows the added peer";

  // The file holds the new values and what the pages do not know.
  EXPECT_EQ(Stored("Torvane_p2p_network", "ConnectTimeout"), "77");
  EXPECT_EQ(Stored("Torvane_Client", "Zt_PortChannelNum"), "9");
  EXPECT_EQ(Stored("Torvane_Client", "Sys_NodeSound"), node_sound_before ? "0" : "1");
  EXPECT_EQ(Stored("Torvane_p2p_progstring", "MyCountry"), "de");
  EXPECT_EQ(Stored("Torvane_Client", "Later_Key"), "kept");
  EXPECT_EQ(Stored("Later_Section", "Later_Value"), "42");
  EXPECT_EQ(FileBytes(peer_file_), tool_address + " 65108 4 0\r\n");
  // The stopped client holds them at once.
  const TorvaneClientState& state = window_->State();
  EXPECT_EQ(state.core_settings.ConnectTimeout, 77);
  EXPECT_EQ(state.client_settings.Zt_PortChannelNum, 9);
  EXPECT_EQ(state.core_settings.MyCountry, "de");

  // Started, the client connects to the peer it was given on the page.
  QueueCommand(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 20000));
  EXPECT_TRUE(RunEventsUntil([&] { return window_->State().active_node_count >= 1; }, kReachMs))
      << "the static peer added on the peer page was not reached\n"
      << tool_->Log();
}

TEST_F(OptionSheetWindow, RunningClientTakesTransferValuesAtOnceAndCoreValuesAtTheNextStart) {
  QueueCommand(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 20000));
  const TorvaneClientState& state = window_->State();
  const uint32_t protocol = state.core_settings.NetProtocol;
  ASSERT_EQ(protocol, 4u);
  const bool ran = RunSheet({
      OnSheet([] {
        ClickButton(SheetControl<wxCheckBox>(kPageCore, 1057));
        TypeOver(*SheetControl<wxTextCtrl>(kPageCore, 1043), "66");
      }),
      ShowPage(kPageClient),
      OnSheet([] { TypeOver(*SheetControl<wxTextCtrl>(kPageClient, 1028), "11"); }),
      PressSheet(wxID_OK),
  });
  ASSERT_TRUE(ran);
  // What a transfer core is made with, from now on.
  EXPECT_EQ(state.client_settings.Zt_PortChannelNum, 11);
  // The running core and its private-mode login stay as they started.
  EXPECT_EQ(state.client_settings.Auth_EnablePrivateMode, 0);
  EXPECT_NE(state.core_settings.ConnectTimeout, 66);
  EXPECT_EQ(state.started, 1);
  // The next start reads them.
  EXPECT_EQ(Stored("Torvane_Client", "Auth_EnablePrivateMode"), "1");
  EXPECT_EQ(Stored("Torvane_p2p_network", "ConnectTimeout"), "66");
  EXPECT_EQ(Stored("Torvane_Client", "Zt_PortChannelNum"), "11");
}

TEST_F(OptionSheetWindow, CancelLeavesEveryFileAsItWas) {
  std::ofstream(peer_file_, std::ios::trunc) << "10.9.9.9 65108 4 0\r\n";
  std::ofstream(broadcast_file_, std::ios::trunc) << "4:C0A80100:0:0:0\r\n";
  const std::string settings = FileBytes(settings_file_);
  const std::string peers = FileBytes(peer_file_);
  const std::string ranges = FileBytes(broadcast_file_);
  const int32_t timeout = window_->State().core_settings.ConnectTimeout;
  size_t peers_shown = 0;
  const bool ran = RunSheet({
      OnSheet([] { TypeOver(*SheetControl<wxTextCtrl>(kPageCore, 1043), "55"); }),
      ShowPage(kPagePeer),
      OnSheet([&] {
        auto* page = Sheet()->Page(kPagePeer);
        peers_shown = static_cast<size_t>(SheetControl<wxListCtrl>(kPagePeer, 1017)->GetItemCount());
        // The popup's Clear entries.
        for (int command : {32828, 32825}) {
          wxCommandEvent clear(wxEVT_MENU, command);
          page->GetEventHandler()->ProcessEvent(clear);
        }
      }),
      PressSheet(wxID_CANCEL),
  });
  ASSERT_TRUE(ran);
  EXPECT_EQ(peers_shown, 1u) << "the peer page shows the file's peer";
  EXPECT_EQ(FileBytes(settings_file_), settings);
  EXPECT_EQ(FileBytes(peer_file_), peers);
  EXPECT_EQ(FileBytes(broadcast_file_), ranges);
  EXPECT_EQ(window_->State().core_settings.ConnectTimeout, timeout);
}

TEST_F(OptionSheetWindow, ValuesAPageCannotTakeKeepTheSheetOnThatPage) {
  struct Row {
    int page;
    int edit;
    const char* text;
    const char* message;
    std::string shown;
    int page_after = -1;
    bool focused = false;
  };
  std::vector<Row> rows = {
      {kPageCore, 1043, "12ab", "Enter an integer.", {}},
      {kPageClient, 1037, "-5", "Enter a positive integer.", {}},
      {kPageExt, 1061, "65536", "Enter an integer between 0 and 65535.", {}},
      {kPageExt, 1046, "x", "Enter an integer.", {}},
  };
  const std::string settings = FileBytes(settings_file_);
  // One sheet: each row's text is refused on OK, then put right again.
  std::vector<ModalScript::Step> steps;
  for (Row& row : rows) {
    steps.push_back(ShowPage(row.page));
    steps.push_back(OnSheet([&row] { TypeOver(*SheetControl<wxTextCtrl>(row.page, row.edit), row.text); }));
    steps.push_back(PressSheet(wxID_OK));
    steps.push_back({[] { return ShownModal<wxGenericMessageDialog>() != nullptr; },
                     [&row] {
                       wxGenericMessageDialog* box = ShownModal<wxGenericMessageDialog>();
                       row.shown = box->GetMessage().ToStdString();
                       ClickOpening(box->FindWindow(wxID_OK));
                     }});
    steps.push_back(OnSheet([&row] {
      row.page_after = Sheet()->GetBookCtrl()->GetSelection();
      auto* edit = SheetControl<wxTextCtrl>(row.page, row.edit);
      // The focus comes back through the display server once the message
      // is gone: waited for, not read at once.
      row.focused = RunEventsUntil([edit] { return wxWindow::FindFocus() == edit; }, kFocusMs);
      TypeOver(*edit, "1");
    }));
  }
  steps.push_back(PressSheet(wxID_CANCEL));
  ASSERT_TRUE(RunSheet(std::move(steps)));
  for (const Row& row : rows) {
    EXPECT_EQ(row.shown, row.message) << row.text;
    EXPECT_EQ(row.page_after, row.page) << row.text;
    EXPECT_TRUE(row.focused) << row.text << ": the refused edit has the focus";
  }
  EXPECT_EQ(FileBytes(settings_file_), settings);
}

}  // namespace
