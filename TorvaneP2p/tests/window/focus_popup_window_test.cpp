// Keys and popups wherever the focus and the pointer are: an accelerator
// typed after the focused action button turned grey is still handled, and
// a right click below the rows of the node list and of the task list opens
// the list's popup with only the entries that need no row enabled. The
// window runs alone in a rig host, so its start binds its port there.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;

// The action buttons: Start on the log tab, Refresh on the node tab.
constexpr int kLogStartButton = 0;
constexpr int kNodeRefreshButton = 4;

class FocusAndPopups : public ClientWindowTest {
 protected:
  void SetUp() override {
    if (!MakeRigAndWork(1, "focus_popups")) return;
    headless::ClientOptions client_options;
    client_options.user_name = "focus";
    ASSERT_TRUE(PrepareClientFolder(User(), client_options));
    OpenWindowIn(0, User(), wxPoint(60, 60));
  }

  // A real click on a control, which takes the focus as a user's does.
  void Click(wxWindow& control) {
    window_->Raise();
    RunEventsFor(50);
    ClickAt(ScreenCentre(control));
    RunEventsFor(150);
  }
  // A key typed where the focus is now: the window is raised, but no
  // control in it is focused first.
  void Type(int key, int modifiers) {
    window_->Raise();
    RunEventsFor(50);
    wxUIActionSimulator().Char(key, modifiers);
    RunEventsFor(150);
  }
  // A point of `list`, which has no rows, in its rows' area (clear of a
  // scroll bar).
  static wxPoint BelowTheRows(ClientListView& list) {
    EXPECT_EQ(list.GetItemCount(), 0);
    wxWindow& rows = *list.RowsWindow();
    const wxSize size = rows.GetClientSize();
    return rows.ClientToScreen(wxPoint(size.x / 3, size.y / 2));
  }
};

TEST_F(FocusAndPopups, AcceleratorsWorkAfterTheFocusedButtonTurnsGrey) {
  TorvaneClientState& state = window_->State();
  // The log tab's Start, clicked: it keeps the focus and greys once the
  // start has ended.
  window_->SelectTab(kTabLog);
  RunEventsFor(100);
  wxButton* start = window_->ActionButton(kLogStartButton);
  Click(*start);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started != 0 && !start->IsEnabled(); }, 20000));
  Type('H', wxMOD_CONTROL);
  EXPECT_TRUE(RunEventsUntil([&] { return LogHas("Ctrl N: new task"); }, 3000))
      << "Ctrl+H after Start greyed was not handled";
  Type('L', wxMOD_CONTROL);
  EXPECT_TRUE(RunEventsUntil([&] { return window_->LogList()->rows.empty(); }, 3000))
      << "Ctrl+L after Start greyed was not handled";

  // The node tab's Refresh, clicked while started, greys at the stop.
  std::vector<std::string> opened;
  window_->SetAddressOpener([&](const std::string& address) {
    opened.push_back(address);
    return true;
  });
  state.client_settings.Sys_WebHelpUrl = "http://help.example/torvane";
  window_->SelectTab(kTabNodes);
  RunEventsFor(100);
  wxButton* refresh = window_->ActionButton(kNodeRefreshButton);
  ASSERT_TRUE(refresh->IsEnabled());
  Click(*refresh);
  QueueCommand(ID_MENU_STOP);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started == 0 && !refresh->IsEnabled(); }, 10000));
  Type(WXK_F1, wxMOD_NONE);
  EXPECT_TRUE(RunEventsUntil([&] { return !opened.empty(); }, 3000)) << "F1 after Refresh greyed was not handled";
}

TEST_F(FocusAndPopups, RightClickBelowTheRowsOpensThePopupWithTheRowFreeEntries) {
  TorvaneClientState& state = window_->State();
  window_->SelectTab(kTabTasks);
  RunEventsFor(200);
  EXPECT_EQ(RightClickPopup(*window_, BelowTheRows(*window_->TaskList())).EnabledIds(),
            MenuIds({ID_TASK_NEW, ID_TASK_REFRESH}))
      << "the task list's popup below its rows";

  QueueCommand(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started != 0; }, 20000));
  window_->SelectTab(kTabNodes);
  RunEventsFor(200);
  EXPECT_EQ(RightClickPopup(*window_, BelowTheRows(*window_->NodeList())).EnabledIds(), MenuIds({ID_NODE_REFRESH, ID_NODE_ADD_PEER, ID_NODE_ADD_BROADCAST}))
      << "the node list's popup below its rows";
}

}  // namespace
