// The popups of the node, result and task lists once the lists have rows:
// a real right click below the last row opens the list's popup with the
// entries that need no row enabled and the others greyed, whether the
// client is stopped or started and whether a row is selected; the popup
// opens with its bottom edge at the pointer. A right click on a finished
// task greys only what a finished task cannot do. The window runs in rig
// host 1; a headless client in host 0 is its node.
#include <gtest/gtest.h>
#include <wx/menu.h>
#include <wx/uiaction.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/client_records.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;

constexpr int kToolHost = 0;
constexpr int kWindowHost = 1;
constexpr int kReachMs = 60000;

const std::vector<int> kTaskRowFree = {ID_TASK_NEW, ID_TASK_REFRESH};
const std::vector<int> kResultRowFree = {ID_RES_LOAD_IMAGE, ID_RES_REFRESH, ID_RES_CLEAR};
const std::vector<int> kNodeRowFree = {ID_NODE_REFRESH, ID_NODE_ADD_PEER, ID_NODE_ADD_BROADCAST};

class ListPopupsWithRows : public ClientWindowTest {
 protected:
  void SetUp() override {
    if (!MakeRigAndWork(2, "list_popups")) return;
    ASSERT_NO_FATAL_FAILURE(StartTool(kToolHost, "popup-node"));

    headless::ClientOptions client_options;
    client_options.user_name = "popups";
    client_options.peers = {Peer(kToolHost)};
    ASSERT_TRUE(PrepareClientFolder(User(), client_options));
    OpenWindowIn(kWindowHost, User(), wxPoint(40, 40), wxSize(1000, 700));
  }

  // Three tasks (two waiting, the last one finished) and three results
  // (a file, a web site, a file).
  void MakeRows() {
    TorvaneClientState& state = window_->State();
    DownloadOptions options;
    options.folder = state.DataPath(kDownloadFolderName);
    ASSERT_EQ(AddTasksFromLinks(state,
                                {MadeUpLink("popup_one.bin", 1000), MadeUpLink("popup_two.bin", 2000),
                                 MadeUpLink("popup_done.bin", 3000)},
                                options),
              3);
    {
      KX_LockGuard guard(state.tasks.lock);
      state.tasks.items[2].state = kTaskDone;
    }
    KX_TorvaneUnionResClass file;
    file.valid = 1;
    file.type = 0;
    file.name = "popup_result.bin";
    file.size = 1000;
    file.link = MadeUpLink("popup_result.bin", 1000);
    KX_TorvaneUnionResClass web = file;
    web.type = 4;
    web.name = "Web";
    web.size = 0;
    web.link = "http://site.example/";
    state.results.Append(file);
    state.results.Append(web);
    state.results.Append(file);
  }

  // The list of `tab` on its tab, redrawn from the state when `refresh`.
  ClientListView* ShowList(int tab, bool refresh = true) {
    window_->SelectTab(tab);
    if (refresh) Choose(tab == kTabTasks ? ID_TASK_REFRESH : tab == kTabResults ? ID_RES_REFRESH : ID_NODE_REFRESH);
    RunEventsFor(200);
    return tab == kTabTasks ? window_->TaskList() : tab == kTabResults ? window_->ResultList() : window_->NodeList();
  }

  // A point of the rows' window below the last row, low in the window so
  // that the popup fits above it.
  static wxPoint BelowTheLastRow(ClientListView& list) {
    wxRect last;
    EXPECT_TRUE(list.GetItemRect(list.GetItemCount() - 1, last));
    wxWindow& rows = *list.RowsWindow();
    const wxPoint point = rows.ClientToScreen(wxPoint(rows.GetClientSize().x / 3, rows.GetClientSize().y - 20));
    EXPECT_GT(point.y, list.ClientToScreen(last.GetBottomLeft()).y + 20) << "no room below the rows";
    return point;
  }
  static wxPoint OnRow(ClientListView& list, int row) {
    wxRect rect;
    EXPECT_TRUE(list.GetItemRect(row, rect));
    return list.ClientToScreen(wxPoint(rect.x + 30, rect.y + rect.height / 2));
  }

  // Selects exactly row 0 by a real click, or clears the selection.
  void Select(ClientListView& list, bool row_zero) {
    if (!row_zero) {
      list.SelectOnly({});
      RunEventsFor(100);
      return;
    }
    for (int attempt = 0; attempt < 5 && list.Selected() != std::vector<int>{0}; ++attempt) {
      window_->Raise();
      RunEventsFor(100);
      ClickAt(OnRow(list, 0));
      RunEventsUntil([&] { return list.Selected() == std::vector<int>{0}; }, 3000);
    }
    ASSERT_EQ(list.Selected(), std::vector<int>{0});
  }

  // Right-clicks below the last row of the list of `tab`, with row 0
  // selected and not: the popup opens with only `row_free` enabled, its
  // bottom edge at the pointer.
  void ExpectRowFreePopup(int tab, const std::vector<int>& row_free, const char* what, bool refresh = true) {
    ClientListView* list = ShowList(tab, refresh);
    ASSERT_GE(list->GetItemCount(), 1) << what;
    for (bool selected : {false, true}) {
      Select(*list, selected);
      const PopupSeen seen = RightClickPopup(*window_, BelowTheLastRow(*list), [&] {
        if (tab == kTabTasks && selected) Screenshot("list_popup_below_the_task_rows");
      });
      ASSERT_TRUE(seen.opened) << what << ", row selected: " << selected;
      EXPECT_EQ(seen.EnabledIds(), MenuIds(row_free)) << what << ", row selected: " << selected;
      EXPECT_NEAR(seen.rect.GetBottom() + 1, seen.at.y, 2) << what << ": the popup's bottom edge is not at the pointer";
      EXPECT_NEAR(seen.rect.x, seen.at.x, 2) << what;
    }
  }
};

TEST_F(ListPopupsWithRows, BelowTheLastRowStoppedAndStarted) {
  MakeRows();
  if (HasFatalFailure()) return;
  TorvaneClientState& state = window_->State();
  ExpectRowFreePopup(kTabTasks, kTaskRowFree, "stopped, task list");

  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started != 0; }, 20000));
  ClientListView* nodes = ShowList(kTabNodes);
  EXPECT_TRUE(RunEventsUntil(
      [&] {
        if (nodes->GetItemCount() == 0 && state.active_node_count > 0) Choose(ID_NODE_REFRESH);
        return nodes->GetItemCount() >= 1;
      },
      kReachMs))
      << "the headless node never came into the node list";
  if (nodes->GetItemCount() >= 1) ExpectRowFreePopup(kTabNodes, kNodeRowFree, "started, node list");
  ExpectRowFreePopup(kTabTasks, kTaskRowFree, "started, task list");
  // The result list draws its rows only while the client runs; they stay
  // shown after the stop.
  ExpectRowFreePopup(kTabResults, kResultRowFree, "started, result list");

  Choose(ID_MENU_STOP);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started == 0; }, 20000));
  ExpectRowFreePopup(kTabResults, kResultRowFree, "stopped, result list", false);
  ExpectRowFreePopup(kTabTasks, kTaskRowFree, "stopped again, task list");
}

TEST_F(ListPopupsWithRows, AFinishedTaskGreysOnlyStartAndStopBeyondTheAlwaysGreyed) {
  MakeRows();
  if (HasFatalFailure()) return;
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 20000));
  ClientListView* tasks = ShowList(kTabTasks);
  ASSERT_EQ(tasks->GetItemCount(), 3);
  const PopupSeen seen = RightClickPopup(*window_, OnRow(*tasks, 2));
  ASSERT_TRUE(seen.opened);
  EXPECT_EQ(seen.EnabledIds(), MenuIds({ID_TASK_NEW, ID_TASK_REMOVE, ID_TASK_DELETE, ID_TASK_DETAIL, ID_TASK_VERIFY,
                                        ID_TASK_NUMBER, ID_TASK_REPORT, ID_TASK_OPEN_FOLDER, ID_TASK_REFRESH}));
}

}  // namespace
