// Every tab, window menu entry, popup entry and accelerator of the main
// window, each given once through simulated input (keys for the
// accelerators and the dialogs, the chosen item's command for the menus),
// with the effect it must have; in English and in German. The window runs
// alone in a rig host, so its start binds its port there.
#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/bookctrl.h>
#include <wx/clipbrd.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/dialogs/option_pages.h"
#include "TorvaneP2p/dialogs/option_sheet.h"
#include "TorvaneP2p/tests/loopback_auth_server.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "TorvaneP2p/data/command_line.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/client_dialogs.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_IniRW.h"
#include "base/OwnedSocket.h"
#include "window_layer/popup_place.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;

const std::string kLinkOne = MadeUpLink("table_one.bin", 1000);
const std::string kLinkTwo = MadeUpLink("table_two.bin", 2000);

class CommandTable : public ClientWindowTest, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (!MakeRigAndWork(1, "command_table")) return;
    headless::ClientOptions client_options;
    client_options.user_name = "table";
    ASSERT_TRUE(PrepareClientFolder(User(), client_options, [](headless::HeadlessClient& client) {
      client.state().client_settings.Sys_DefaultLanguageFile = GetParam();
      return true;
    }));
    language_.Open((std::string(TORVANEP2P_SHIPPED_DIR) + "lang8/" + GetParam()).c_str());
    ASSERT_FALSE(Lang("TorvaneP2p-MainItem", "TabHeadNode").empty()) << GetParam();
    OpenWindowIn(0, User(), wxPoint(60, 60));
  }

  std::string Lang(const char* section, const char* key) const {
    std::string value;
    language_.GetStringTo(section, key, value);
    return value;
  }

  void Keys(int key, int modifiers) {
    window_->Raise();
    window_->SetFocus();
    RunEventsFor(50);
    wxUIActionSimulator().Char(key, modifiers);
    RunEventsFor(150);
  }
  size_t TaskCount() {
    KX_LockGuard guard(window_->State().tasks.lock);
    return window_->State().tasks.items.size();
  }
  void SelectTasks(const std::vector<long>& rows) {
    ClientListView* list = window_->TaskList();
    for (long i = 0; i < list->GetItemCount(); ++i) list->SetItemState(i, 0, wxLIST_STATE_SELECTED);
    for (long i : rows) list->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  }
  void Stuck() { ADD_FAILURE() << "a modal loop was not answered"; }
  // A real click on item `i` of a list in list mode (the tab bar, the
  // action list).
  void ClickItem(wxListCtrl& list, long i) {
    window_->Raise();
    RunEventsFor(50);
    wxRect rect;
    ASSERT_TRUE(list.GetItemRect(i, rect)) << i;
    ClickAt(list.ClientToScreen(wxPoint(rect.x + 8, rect.y + rect.height / 2)));
    RunEventsFor(150);
  }
  int ItemImage(wxListCtrl& list, long i) {
    wxListItem info;
    info.SetId(i);
    info.SetMask(wxLIST_MASK_IMAGE);
    return list.GetItem(info) ? info.GetImage() : -2;
  }
  // Two waiting tasks of made-up links, shown on the task tab.
  void ShowTwoTasks() {
    DownloadOptions options;
    options.folder = window_->State().DataPath(kDownloadFolderName);
    ASSERT_EQ(AddTasksFromLinks(window_->State(), {kLinkOne, kLinkTwo}, options), 2);
    window_->SelectTab(kTabTasks);
    Choose(ID_TASK_REFRESH);
  }
  bool Start() {
    Choose(ID_MENU_START);
    return RunEventsUntil([&] { return window_->State().started != 0; }, 20000);
  }

  KX_IniRW language_;
};

TEST_P(CommandTable, TabsShowTheLanguagesTextsAndButtons) {
  const char* const kTabKeys[kTabCount] = {"TabHeadNode", "TabHeadResource", "TabHeadTask", "TabHeadWeb"};
  const char* const kStems[kTabCount] = {"Button_Node_", "Button_Res_", "Button_Task_", "Button_Web_"};
  // Stopped: the node tab's buttons are disabled, the task tab's second and
  // third, none on the result and log tabs.
  const bool kEnabled[kTabCount][kActionButtons] = {{false, false, false, false, false},
                                                    {true, true, true, true, true},
                                                    {true, false, false, true, true},
                                                    {true, true, true, true, true}};
  for (int tab = 0; tab < kTabCount; ++tab) {
    window_->SelectTab(tab);
    RunEventsFor(100);
    EXPECT_EQ(window_->Tabs()->GetPageText(static_cast<size_t>(tab)).ToStdString(wxConvUTF8),
              Lang("TorvaneP2p-MainItem", kTabKeys[tab]));
    for (int k = 0; k < kActionButtons; ++k) {
      const std::string key = std::string(kStems[tab]) + std::to_string(k + 1);
      EXPECT_EQ(window_->ActionButton(k)->GetLabel().ToStdString(wxConvUTF8), Lang("TorvaneP2p-MainItem", key.c_str()))
          << key;
      EXPECT_EQ(window_->ActionButton(k)->IsEnabled(), kEnabled[tab][k]) << key;
      // A button without a text is not shown, nor listed.
      const bool labelled = !window_->ActionButton(k)->GetLabel().empty();
      EXPECT_EQ(window_->ActionButton(k)->IsShown(), labelled) << key;
      if (!labelled) {
        EXPECT_EQ(window_->ActionList()->GetItemCount(), k) << key << ": the list shows an entry without text";
        continue;
      }
      // The action list mirrors the buttons: their texts, image 1 when
      // disabled.
      EXPECT_EQ(window_->ActionList()->GetItemText(k), window_->ActionButton(k)->GetLabel()) << key;
      EXPECT_EQ(ItemImage(*window_->ActionList(), k), kEnabled[tab][k] ? 0 : 1) << key;
    }
    EXPECT_EQ(window_->TabBar()->GetItemText(tab), window_->Tabs()->GetPageText(static_cast<size_t>(tab)));
    EXPECT_EQ(ItemImage(*window_->TabBar(), tab), tab);
  }
  // Started, the log tab's first two buttons are disabled and the node
  // tab's enabled.
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 20000));
  window_->SelectTab(kTabLog);
  EXPECT_FALSE(window_->ActionButton(0)->IsEnabled());
  EXPECT_FALSE(window_->ActionButton(1)->IsEnabled());
  EXPECT_TRUE(window_->ActionButton(3)->IsEnabled());
  window_->SelectTab(kTabNodes);
  for (int k = 0; k < kActionButtons; ++k) EXPECT_TRUE(window_->ActionButton(k)->IsEnabled()) << k;
}

TEST_P(CommandTable, EveryAcceleratorHasItsEffect) {
  TorvaneClientState& state = window_->State();
  const int32_t switch_before = window_->AdvertisementSwitch();
  struct Row {
    const char* name;
    int key;
    int modifiers;
    std::function<void()> before;
    std::function<bool()> effect;
  };
  constexpr int kCtrl = wxMOD_CONTROL;
  constexpr int kCtrlAlt = wxMOD_CONTROL | wxMOD_ALT;
  constexpr int kCtrlAltShift = wxMOD_CONTROL | wxMOD_ALT | wxMOD_SHIFT;
  const std::vector<Row> rows = {
      {"Ctrl+L clears the log", 'L', kCtrl, [&] { state.AddLogLine("marker line"); },
       [&] { return window_->LogList()->rows.empty(); }},
      {"Ctrl+H lists the keys", 'H', kCtrl, nullptr, [&] { return LogHas("Ctrl N: new task"); }},
      {"Ctrl+Alt+D turns debug mode on with its report", 'D', kCtrlAlt, nullptr,
       [&] { return state.debug_mode.load() == 1 && LogHas("Status=Normal Acode=0 Broadcast="); }},
      {"Ctrl+Alt+3 adds the first amount", '3', kCtrlAlt, nullptr,
       [&] { return window_->AdvertisementSwitch() == switch_before + 3; }},
      {"Ctrl+Alt+Shift+8 adds the second amount", '8', kCtrlAltShift, nullptr,
       [&] { return window_->AdvertisementSwitch() == switch_before + 11; }},
      {"Ctrl+F shows the auto-share file", 'F', kCtrl, nullptr, [&] { return LogHas("Auto resource not ready now"); }},
      {"Ctrl+Alt+L lists the deny list", 'L', kCtrlAlt, [&] { state.deny_list = {"deny.example"}; },
       [&] { return LogHas("deny.example"); }},
      {"Ctrl+A selects every task", 'A', kCtrl,
       [&] {
         window_->SelectTab(kTabTasks);
         SelectTasks({});
       },
       [&] { return window_->TaskList()->Selected() == std::vector<int>{0, 1}; }},
  };
  DownloadOptions options;
  options.folder = state.DataPath(kDownloadFolderName);
  ASSERT_EQ(AddTasksFromLinks(state, {kLinkOne, kLinkTwo}, options), 2);
  Choose(ID_TASK_REFRESH);
  for (const Row& row : rows) {
    if (row.before) row.before();
    Keys(row.key, row.modifiers);
    EXPECT_TRUE(RunEventsUntil(row.effect, 3000)) << row.name;
  }

  // Keys that open dialogs: the dialog is answered by simulated clicks.
  {
    // Ctrl+Alt+Shift+X asks first, then empties the peer file.
    std::ofstream(state.user_peer_file) << "10.9.9.9 65108 x 0\n";
    ModalScript script({ClickOkOfDialog()}, [this] { Stuck(); });
    Keys('X', kCtrlAltShift);
    EXPECT_TRUE(RunEventsUntil([&] { return script.Done() && fs::file_size(state.user_peer_file) == 0; }, 10000));
  }
  {
    // Ctrl+N with a link on the clipboard: the question whether to take
    // it, then the download options in the language's title; Cancel makes
    // no task.
    window_->SetClipboardText(MadeUpLink("table_three.bin", 3000));
    std::string question, title;
    ModalScript script({ClickDialogButton(wxID_OK, &question), ClickDialogButton(wxID_CANCEL, &title)},
                       [this] { Stuck(); });
    Keys('N', kCtrl);
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 10000));
    EXPECT_EQ(title, Lang("TorvaneP2p-DownloadOptDlg", "DownDlg_HeadTxt"));
    EXPECT_EQ(TaskCount(), 2u);
  }
  {
    // Ctrl+Alt+K: the key search dialog, OK with key words typed.
    ModalScript script({{[] { return ShownModalDialog() != nullptr; },
                         [] {
                           wxWindow* edit = ShownModalDialog()->FindWindow(1023);
                           TypeInto(*edit, "table");
                         }},
                        ClickOkOfDialog()},
                       [this] { Stuck(); });
    Keys('K', kCtrlAlt);
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 10000));
    EXPECT_TRUE(RunEventsUntil([&] { return window_->SelectedTab() == kTabResults; }, 3000));
  }
  // Ctrl+I once started: the local address line, also on the clipboard.
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started != 0; }, 20000));
  Keys('I', kCtrl);
  EXPECT_TRUE(RunEventsUntil([&] { return LogHas("Local : ") && LogHas("Port="); }, 3000));
  // Ctrl+Alt+N appends the core's sessions to the dump file.
  const std::string dump = state.DataPath("nimbdump.txt");
  Keys('N', kCtrlAlt);
  EXPECT_TRUE(RunEventsUntil([&] { return fs::exists(dump) && fs::file_size(dump) > 0; }, 3000));
  // Ctrl+Alt+Shift+K ends an auto share whose thread started long ago and
  // removes the auto-share file.
  const std::string auto_file = state.DataPath("autoshare.txt");
  std::ofstream(auto_file) << "chosen\n";
  {
    KX_LockGuard guard(state.auto_share_lock);
    state.auto_share.enabled = 1;
    state.auto_share.running = 1;
  }
  Keys('K', kCtrlAltShift);
  EXPECT_TRUE(RunEventsUntil(
      [&] { return LogHas("Success kill the auto share thread, and delete auto share file") && !fs::exists(auto_file); },
      3000));
}

TEST_P(CommandTable, MenuEntriesRunTheirCommands) {
  TorvaneClientState& state = window_->State();
  ShowTwoTasks();
  EXPECT_EQ(window_->TaskList()->rows.size(), 2u);
  // The popups carry the language's texts.
  std::unique_ptr<wxMenu> tasks = window_->MakeTaskMenu(0);
  EXPECT_EQ(tasks->FindItem(WxCommandId(ID_TASK_NEW))->GetItemLabelText().ToStdString(wxConvUTF8),
            Lang("TorvaneP2p-TaskMenuPop", "TaskMenu_NewTask"));
  EXPECT_FALSE(tasks->IsEnabled(WxCommandId(ID_TASK_STOP)));  // a waiting task
  EXPECT_FALSE(tasks->IsEnabled(WxCommandId(ID_TASK_START)));  // no core yet
  std::unique_ptr<wxMenu> results = window_->MakeResultMenu();
  EXPECT_EQ(results->FindItem(WxCommandId(ID_RES_CLEAR))->GetItemLabelText().ToStdString(wxConvUTF8),
            Lang("TorvaneP2p-ResourcePopMenu", "ResMenu_Clear"));
  std::unique_ptr<wxMenu> nodes = window_->MakeNodeMenu();
  EXPECT_EQ(nodes->FindItem(WxCommandId(ID_NODE_SWAP))->GetItemLabelText().ToStdString(wxConvUTF8),
            Lang("TorvaneP2p-NodePopMenu", "Menu_NodeSwap"));
  EXPECT_EQ(window_->GetMenuBar()->GetMenuLabelText(0).ToStdString(wxConvUTF8),
            Lang("TorvaneP2p-MainMenu", "Menu_Head1"));

  // Task number: the input dialog, "7" typed.
  SelectTasks({1});
  {
    ModalScript script({{[] { return ShownModalDialog() != nullptr; },
                         [] { TypeInto(*ShownModalDialog()->FindWindow(1023), "7"); }},
                        ClickOkOfDialog()},
                       [this] { Stuck(); });
    Choose(ID_TASK_NUMBER);
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 10000));
    KX_LockGuard guard(state.tasks.lock);
    EXPECT_EQ(state.tasks.items[1].number, 7);
    EXPECT_EQ(state.tasks.items[0].number, 0);
  }
  // Task detail: a message box naming the task.
  {
    std::string title;
    ModalScript script({ClickDialogButton(wxID_OK, &title)}, [this] { Stuck(); });
    Choose(ID_TASK_DETAIL);
    EXPECT_TRUE(RunEventsUntil([&] { return script.Done(); }, 10000));
    EXPECT_EQ(title, "TorvaneP2p");
  }
  // Help without a page it can open says so, in a message and the log.
  {
    state.client_settings.Sys_WebHelpUrl = "file:///nowhere/help.html";
    std::string shown;
    ModalScript script({{[&shown] {
                           auto* box = dynamic_cast<wxGenericMessageDialog*>(ShownModalDialog());
                           if (box != nullptr) shown = box->GetMessage().ToStdString(wxConvUTF8);
                           return box != nullptr;
                         },
                         [] {}},
                        ClickDialogButton(wxID_OK, nullptr)},
                       [this] { Stuck(); });
    Choose(ID_MENU_HELP);
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 10000));
    EXPECT_NE(shown.find("No help page is set"), std::string::npos) << shown;
    EXPECT_TRUE(LogHas("No help page is set"));
  }
  // Remove: the selected waiting task goes.
  Choose(ID_TASK_REMOVE);
  EXPECT_TRUE(RunEventsUntil([&] { return TaskCount() == 1; }, 3000));
  EXPECT_EQ(window_->TaskList()->rows.size(), 1u);
  EXPECT_EQ(window_->TaskList()->rows[0][3], "table_one.bin");

  // More: the search options, Cancel leaves them, OK takes the typed size.
  {
    ModalScript script({ClickDialogButton(wxID_CANCEL)}, [this] { Stuck(); });
    ClickAt(ScreenCentre(*window_->MoreButton()));
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 10000));
    EXPECT_EQ(state.search_options.min_size, 0);
  }
  {
    ModalScript script({{[] { return ShownModalDialog() != nullptr; },
                         [] {
                           auto* edit = dynamic_cast<wxTextCtrl*>(ShownModalDialog()->FindWindow(1023));
                           edit->SelectAll();
                           TypeInto(*edit, "4096");
                         }},
                        ClickOkOfDialog()},
                       [this] { Stuck(); });
    ClickAt(ScreenCentre(*window_->MoreButton()));
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 10000));
    EXPECT_EQ(state.search_options.min_size, 4096);
  }

  // System menu: Start and Stop, with the entries' enable states. The
  // remaining task is paused first: a started client's scheduler would
  // otherwise begin it at any moment, and a working task offers Stop.
  {
    KX_LockGuard guard(state.tasks.lock);
    ASSERT_EQ(state.tasks.items.size(), 1u);
    state.tasks.items[0].paused = 1;
  }
  wxMenuBar* bar = window_->GetMenuBar();
  EXPECT_TRUE(bar->IsEnabled(WxCommandId(ID_MENU_START)));
  EXPECT_FALSE(bar->IsEnabled(WxCommandId(ID_MENU_STOP)));
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started != 0; }, 20000));
  EXPECT_FALSE(bar->IsEnabled(WxCommandId(ID_MENU_START)));
  EXPECT_TRUE(bar->IsEnabled(WxCommandId(ID_MENU_STOP)));
  EXPECT_TRUE(RunEventsUntil([&] { return window_->StatusLine1().rfind("Node:0|", 0) == 0; }, 5000))
      << window_->StatusLine1();
  // Started, the task popup offers Start for the waiting (paused) task.
  EXPECT_TRUE(window_->MakeTaskMenu(0)->IsEnabled(WxCommandId(ID_TASK_START)));
  Choose(ID_MENU_STOP);
  EXPECT_TRUE(RunEventsUntil([&] { return state.started == 0 && window_->StatusLine1() == "Waiting..."; }, 10000));
  // Exit ends the window.
  bool gone = false;
  window_->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
    if (event.GetEventObject() == window_) gone = true;
    event.Skip();
  });
  // About: the box with the language's title; its entry with the
  // language's text.
  EXPECT_EQ(wxMenuItem::GetLabelText(bar->GetLabel(WxCommandId(ID_MENU_ABOUT))).ToStdString(wxConvUTF8),
            Lang("TorvaneP2p-MainMenu", "Menu_About"));
  {
    std::string title;
    ModalScript script({ClickDialogButton(wxID_OK, &title)}, [this] { Stuck(); });
    Choose(ID_MENU_ABOUT);
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 10000));
    EXPECT_EQ(title, Lang("TorvaneP2p-AboutDlg", "AboutDlg_Title"));
  }
  Choose(ID_MENU_EXIT);
  EXPECT_TRUE(RunEventsUntil([&] { return gone; }, 5000));
  window_ = nullptr;
}

// The node tab's Add peer and Add broadcast open the input dialog with the
// language's texts; the Web button stays disabled without a search page.
TEST_P(CommandTable, NodeDialogsCarryTheLanguagesTexts) {
  // Stopped, the node popup offers nothing; started, what needs no node.
  std::unique_ptr<wxMenu> nodes = window_->MakeNodeMenu();
  EXPECT_FALSE(nodes->IsEnabled(WxCommandId(ID_NODE_ADD_PEER)));
  EXPECT_FALSE(nodes->IsEnabled(WxCommandId(ID_NODE_REFRESH)));
  ASSERT_TRUE(Start());
  nodes = window_->MakeNodeMenu();
  EXPECT_TRUE(nodes->IsEnabled(WxCommandId(ID_NODE_ADD_PEER)));
  EXPECT_TRUE(nodes->IsEnabled(WxCommandId(ID_NODE_ADD_BROADCAST)));
  EXPECT_FALSE(nodes->IsEnabled(WxCommandId(ID_NODE_DETAIL))) << "no node was clicked";
  struct Row {
    int id;
    std::vector<const char*> label_keys;
  };
  const Row rows[] = {
      {ID_NODE_ADD_PEER, {"InputDlg_AddPeerBody1Str", "InputDlg_AddPeerBody2Str"}},
      {ID_NODE_ADD_BROADCAST,
       {"InputDlg_AddBroadCastBody1Str", "InputDlg_AddBroadCastBody2Str", "InputDlg_AddBroadCheckStr"}},
  };
  for (const Row& row : rows) {
    std::string title;
    std::vector<std::string> labels;
    ModalScript script({{[] { return ShownModalDialog() != nullptr; },
                         [&] {
                           for (wxWindow* child : ShownModalDialog()->GetChildren())
                             labels.push_back(child->GetLabel().ToStdString(wxConvUTF8));
                         }},
                        ClickDialogButton(wxID_CANCEL, &title)},
                       [this] { Stuck(); });
    Choose(row.id);
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 10000)) << row.id;
    EXPECT_EQ(title, Lang("TorvaneP2p-ComInputDlg", "IpnutDlg_HeadTxt")) << row.id;
    for (const char* key : row.label_keys) {
      const std::string text = Lang("TorvaneP2p-ComInputDlg", key);
      EXPECT_FALSE(text.empty()) << key;
      EXPECT_NE(std::find(labels.begin(), labels.end(), text), labels.end()) << key << " not shown";
    }
  }
  EXPECT_FALSE(window_->WebButton()->IsEnabled());
}

TEST_P(CommandTable, ShareOpensTheEditorWhileStoppedAndTheReportWhileStarted) {
  wxMenuBar* bar = window_->GetMenuBar();
  const std::string title = Lang("TorvaneP2p-ResDialog", "Static_Maintext");
  ASSERT_FALSE(title.empty());
  struct Row {
    const char* name;
    bool started;
    std::function<void()> open;
    bool opens;
  };
  const std::vector<Row> rows = {
      {"the Share entry, stopped", false, [&] { Choose(ID_MENU_SHARE); }, true},
      {"Ctrl+S, stopped", false, [&] { Keys('S', wxMOD_CONTROL); }, true},
      {"the log tab's third button, started", true,
       [&] {
         window_->SelectTab(kTabLog);
         ClickAt(ScreenCentre(*window_->ActionButton(2)));
         RunEventsFor(150);
       },
       true},
      {"the Share entry, started", true, [&] { Choose(ID_MENU_SHARE); }, false},
  };
  for (const Row& row : rows) {
    if (row.started && window_->State().started == 0) {
      Choose(ID_MENU_START);
      ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 20000));
    }
    EXPECT_EQ(bar->IsEnabled(WxCommandId(ID_MENU_SHARE)), !row.started) << row.name;
    std::string seen;
    // A dialog whose Cancel cannot be clicked is closed, so the test fails
    // instead of waiting for ever.
    ModalScript script({ClickDialogButton(wxID_CANCEL, &seen)}, [this] {
      Stuck();
      if (wxDialog* dialog = ShownModalDialog()) dialog->EndModal(wxID_CANCEL);
    });
    row.open();
    RunEventsUntil([&] { return script.Done(); }, row.opens ? 10000 : 500);
    RunEventsFor(100);
    EXPECT_EQ(script.Done(), row.opens) << row.name;
    if (row.opens) {
      EXPECT_EQ(seen, title) << row.name;
    }
  }
}

TEST_P(CommandTable, SettingOpensTheOptionSheetInTheLanguage) {
  // The System entry and, while stopped, the log tab's second button.
  EXPECT_TRUE(window_->GetMenuBar()->IsEnabled(WxCommandId(ID_MENU_SETTING)));
  const char* const kTabKeys[kOptionPageCount] = {"PSheet_pagecore", "PSheet_pagetorvane", "PSheet_pageext",
                                                  "PSheet_pagepeer"};
  for (bool by_button : {false, true}) {
    std::vector<std::string> titles;
    std::string label;
    ModalScript script({{[] { return dynamic_cast<CMySheet*>(ShownModalDialog()) != nullptr; },
                         [&] {
                           auto* sheet = dynamic_cast<CMySheet*>(ShownModalDialog());
                           for (size_t i = 0; i < kOptionPageCount; ++i)
                             titles.push_back(sheet->GetBookCtrl()->GetPageText(i).ToStdString(wxConvUTF8));
                           label = sheet->Page(kPageCore)->FindWindow(1066)->GetLabel().ToStdString(wxConvUTF8);
                         }},
                        ClickDialogButton(wxID_CANCEL)},
                       [this] { Stuck(); });
    if (by_button) {
      window_->SelectTab(kTabLog);
      ClickAt(ScreenCentre(*window_->ActionButton(1)));
    } else {
      Choose(ID_MENU_SETTING);
    }
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done() && ShownModalDialog() == nullptr; }, 20000)) << by_button;
    ASSERT_EQ(titles.size(), static_cast<size_t>(kOptionPageCount));
    for (int i = 0; i < kOptionPageCount; ++i) EXPECT_EQ(titles[i], Lang("TorvaneP2p-Sheet", kTabKeys[i])) << i;
    EXPECT_EQ(label, Lang("TorvaneP2p-PageCore", "PageCore_StaticMaxPort"));
  }
  // Started, the System menu greys the entry, as it greys Start and Share,
  // and the tray menu follows it; stopped again, both open it.
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 20000));
  EXPECT_FALSE(window_->GetMenuBar()->IsEnabled(WxCommandId(ID_MENU_SETTING)));
  EXPECT_FALSE(window_->MakeTrayMenu()->IsEnabled(WxCommandId(ID_MENU_SETTING)));
  Choose(ID_MENU_STOP);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started == 0; }, 20000));
  EXPECT_TRUE(window_->GetMenuBar()->IsEnabled(WxCommandId(ID_MENU_SETTING)));
  EXPECT_TRUE(window_->MakeTrayMenu()->IsEnabled(WxCommandId(ID_MENU_SETTING)));
}

TEST_P(CommandTable, TabBarActionListAndLinksInPictures) {
  TorvaneClientState& state = window_->State();
  // The tab bar switches tabs by a click on its items.
  ClickItem(*window_->TabBar(), kTabTasks);
  EXPECT_TRUE(RunEventsUntil([&] { return window_->SelectedTab() == kTabTasks; }, 3000));
  ClickItem(*window_->TabBar(), kTabResults);
  EXPECT_TRUE(RunEventsUntil([&] { return window_->SelectedTab() == kTabResults; }, 3000));
  ASSERT_TRUE(Start());

  // Results with their file-type icons; the web site's own icon.
  KX_TorvaneUnionResClass zt;
  zt.valid = 1;
  zt.type = 0;
  zt.name = "table_one.bin";
  zt.size = 1000;
  zt.link = kLinkOne;
  KX_TorvaneUnionResClass web = zt;
  web.type = 4;
  web.name = "Web";
  web.size = 0;
  web.link = "http://site.example/";
  state.results.Append(zt);
  state.results.Append(web);
  window_->SelectTab(kTabResults);
  Choose(ID_RES_REFRESH);
  ClientListView* results = window_->ResultList();
  ASSERT_EQ(results->rows.size(), 2u);
  EXPECT_EQ(results->images[1], 1);
  EXPECT_GE(results->images[0], 0);
  EXPECT_NE(results->images[0], 1);
  // The popup greys what the clicked row cannot serve.
  {
    struct Row {
      int row;
      std::vector<int> greyed;
    };
    const std::vector<int> all = {ID_RES_DOWNLOAD, ID_RES_OPEN_WEBSITE, ID_RES_GET_URL, ID_RES_TO_IMAGE,
                                  ID_RES_LOAD_IMAGE, ID_RES_REFRESH,  ID_RES_REMOVE,  ID_RES_CLEAR};
    const Row rows[] = {
        {-1, {ID_RES_DOWNLOAD, ID_RES_OPEN_WEBSITE, ID_RES_GET_URL, ID_RES_TO_IMAGE, ID_RES_REMOVE}},
        {2, {ID_RES_DOWNLOAD, ID_RES_OPEN_WEBSITE, ID_RES_GET_URL, ID_RES_TO_IMAGE, ID_RES_REMOVE}},
        {0, {ID_RES_OPEN_WEBSITE}},
        {1, {ID_RES_DOWNLOAD, ID_RES_GET_URL, ID_RES_TO_IMAGE}},
    };
    for (const Row& row : rows) {
      std::unique_ptr<wxMenu> menu = window_->MakeResultMenu(row.row);
      for (int id : all) {
        const bool greyed = std::find(row.greyed.begin(), row.greyed.end(), id) != row.greyed.end();
        EXPECT_EQ(menu->IsEnabled(WxCommandId(id)), !greyed) << "row " << row.row << ", id " << id;
      }
    }
  }

  // To image through the action list's fifth item: the two rows chosen, a
  // picture to start from, the name proposed for the new one.
  const std::string source = (work_ / "carrier.png").string();
  const std::string written = (work_ / "with_links.png").string();
  {
    if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);
    wxImage carrier(90, 60);
    carrier.SetRGB(wxRect(0, 0, 90, 60), 40, 120, 200);
    ASSERT_TRUE(carrier.SaveFile(source, wxBITMAP_TYPE_PNG));
  }
  std::vector<std::pair<bool, std::string>> asked;
  std::string output = written;
  window_->SetPictureChooser([&](bool save, const std::string& proposed) -> std::optional<std::string> {
    asked.emplace_back(save, proposed);
    return save ? output : source;
  });
  results->SelectAll();
  ClickItem(*window_->ActionList(), 4);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].first);
  EXPECT_TRUE(asked[1].first);
  EXPECT_EQ(asked[1].second.rfind(source + "_", 0), 0u) << asked[1].second;
  EXPECT_EQ(asked[1].second.substr(asked[1].second.size() - 4), ".png");
  ASSERT_TRUE(fs::exists(written));

  // Load image (the popup's entry) reads the Zt link back; the web site was
  // not written.
  Choose(ID_RES_CLEAR);
  ASSERT_TRUE(results->rows.empty());
  asked.clear();
  output.clear();
  window_->SetPictureChooser([&](bool, const std::string&) -> std::optional<std::string> { return written; });
  EXPECT_TRUE(window_->MakeResultMenu()->IsEnabled(WxCommandId(ID_RES_LOAD_IMAGE)));
  Choose(ID_RES_LOAD_IMAGE);
  ASSERT_EQ(results->rows.size(), 1u);
  EXPECT_EQ(results->rows[0][4], kLinkOne);
  EXPECT_EQ(results->rows[0][2], "table_one.bin");

  // A lossy picture cannot hold links: the failure is logged.
  window_->SetPictureChooser([&](bool save, const std::string&) -> std::optional<std::string> {
    return save ? (work_ / "lossy.jpg").string() : source;
  });
  results->SelectAll();
  Choose(ID_RES_TO_IMAGE);
  EXPECT_TRUE(RunEventsUntil([&] { return LogHas("Failed to write urls to picture file"); }, 3000));
  // Cancel in the first dialog writes nothing.
  int cancelled = 0;
  window_->SetPictureChooser([&](bool, const std::string&) -> std::optional<std::string> {
    ++cancelled;
    return std::nullopt;
  });
  Choose(ID_RES_TO_IMAGE);
  EXPECT_EQ(cancelled, 1);

  // Started, the log tab's first item shows image 1: its click does
  // nothing; the fourth empties the log.
  window_->SelectTab(kTabLog);
  ASSERT_EQ(ItemImage(*window_->ActionList(), 0), 1);
  ClickItem(*window_->ActionList(), 0);
  EXPECT_TRUE(state.started != 0);
  state.AddLogLine("marker line");
  ClickItem(*window_->ActionList(), 3);
  EXPECT_TRUE(RunEventsUntil([&] { return window_->LogList()->rows.empty(); }, 3000));

  // The main window with icons in the tab bar, the action list and the
  // lists.
  window_->SelectTab(kTabResults);
  Screenshot(std::string("client_main_icons_") + GetParam());
}

TEST_P(CommandTable, PrivateStartWaitsForTheLoginInADialog) {
  // An authentication server that takes the datagrams and never answers.
  OwnedSocket server(::socket(AF_INET, SOCK_DGRAM, 0));
  ASSERT_TRUE(server.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  TorvaneClientState& state = window_->State();
  ClientSettings& s = state.client_settings;
  s.Auth_EnablePrivateMode = 1;
  s.Auth_ServiceAddr = "127.0.0.1";
  s.Auth_ServicePort = ntohs(address.sin_port);
  s.Auth_Username = "alice";
  s.Auth_Password = "wonder land";
  ASSERT_TRUE(state.WriteSettings());

  // The dialog counts down with the login's state; Cancel ends the start.
  std::string countdown, head, title;
  ModalScript script({{[] {
                         wxDialog* dialog = ShownModalDialog();
                         return dialog != nullptr && dialog->FindWindow(1087) != nullptr &&
                                !dialog->FindWindow(1087)->GetLabel().empty();
                       },
                       [&] {
                         countdown = ShownModalDialog()->FindWindow(1087)->GetLabel().ToStdString(wxConvUTF8);
                         head = ShownModalDialog()->FindWindow(1085)->GetLabel().ToStdString(wxConvUTF8);
                       }},
                      ClickDialogButton(wxID_CANCEL, &title)},
                     [this] { Stuck(); });
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 15000));
  EXPECT_TRUE(RunEventsUntil([&] { return LogHas("Failed to get private torvane authorization"); }, 10000));
  EXPECT_EQ(state.started, 0);
  EXPECT_EQ(title, Lang("TorvaneP2p-WaitAuthDlg", "AuthDlg_DlgText"));
  EXPECT_EQ(head, Lang("TorvaneP2p-WaitAuthDlg", "AuthDlg_StaticHead"));
  EXPECT_EQ(countdown.rfind("Time left:7", 0), 0u) << countdown;  // of 72 seconds
  EXPECT_NE(countdown.find("State=1"), std::string::npos) << countdown;  // hello sent
  char datagram[1600];
  EXPECT_GT(::recv(server.get(), datagram, sizeof datagram, MSG_DONTWAIT), 0);
}

TEST_P(CommandTable, PrivateStartLogsInBehindTheWaitDialog) {
  AuthServer server;
  uint16_t port = 0;
  std::string why;
  ASSERT_TRUE(client_test::StartLoopbackAuthServer(server, (work_ / "authhome").string() + "/", false, &port, &why))
      << why;
  TorvaneClientState& state = window_->State();
  ClientSettings& s = state.client_settings;
  s.Auth_EnablePrivateMode = 1;
  s.Auth_ServiceAddr = "127.0.0.1";
  s.Auth_ServicePort = port;
  s.Auth_Username = "alice";
  s.Auth_Password = client_test::kAlicePassword;
  ASSERT_TRUE(state.WriteSettings());
  // The wait dialog shows and closes by itself once logged in.
  bool waited = false;
  ModalScript script({{[] { return ShownModalDialog() != nullptr; }, [&] { waited = true; }}}, [this] { Stuck(); });
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started != 0; }, 30000));
  EXPECT_TRUE(waited);
  EXPECT_TRUE(LogHas("Success get private torvane authorization"));
  // The private status line with the login's values (alice is user 1).
  EXPECT_TRUE(RunEventsUntil([&] { return window_->StatusLine2().rfind("Private mode, Status:Ok ,", 0) == 0; }, 8000))
      << window_->StatusLine2();
  EXPECT_NE(window_->StatusLine2().find("[userid=1 credit="), std::string::npos) << window_->StatusLine2();
  EXPECT_NE(window_->StatusLine1().find("Mode:Private"), std::string::npos) << window_->StatusLine1();
  Choose(ID_MENU_STOP);
  EXPECT_TRUE(RunEventsUntil([&] { return state.started == 0; }, 10000));
  server.Aio_StopNow();
}

TEST_P(CommandTable, RightClickOnATaskOpensItsPopup) {
  ShowTwoTasks();
  int popups = 0;
  wxMenu* popup = nullptr;
  window_->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
    ++popups;
    popup = event.GetMenu();
    event.Skip();
  });
  ClientListView* list = window_->TaskList();
  wxRect rect;
  ASSERT_TRUE(list->GetItemRect(1, rect));
  const wxPoint at = list->ClientToScreen(wxPoint(rect.x + 30, rect.y + rect.height / 2));
  // A real right click on the second task; in its popup, which opens
  // above the pointer, a real click on the first entry, New task, which
  // opens the download options for the link on the clipboard.
  window_->SetClipboardText(MadeUpLink("table_four.bin", 4000));
  std::string title;
  ModalScript script({{[&] { return popups > 0 && !ShownPopupRect(*popup).IsEmpty(); },
                       [&] {
                         RunEventsFor(300);
                         const wxRect shown = ShownPopupRect(*popup);
                         EXPECT_LT(shown.y, at.y);
                         wxUIActionSimulator mouse;
                         mouse.MouseMove(shown.x + 40, shown.y + 16);
                         mouse.MouseClick();
                       }},
                      ClickOkOfDialog(), ClickDialogButton(wxID_CANCEL, &title)},
                     [this] { Stuck(); });
  window_->Raise();
  RunEventsFor(100);
  wxUIActionSimulator mouse;
  mouse.MouseMove(at);
  RunEventsFor(50);
  mouse.MouseClick(wxMOUSE_BTN_RIGHT);
  ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 25000));
  EXPECT_FALSE(script.Stuck());
  EXPECT_EQ(title, Lang("TorvaneP2p-DownloadOptDlg", "DownDlg_HeadTxt"));
  RunEventsFor(300);
  EXPECT_EQ(popups, 1);
  EXPECT_EQ(TaskCount(), 2u);
}

// The program's arguments "1 <link>" with blanks in the link: the whole
// link reaches the new-task command, whose OK makes its task.
TEST_P(CommandTable, ALinkWithBlanksGivenAsOneArgumentBecomesItsTask) {
  const std::string link = "nimb:" + rig::NetRig::Ipv4Text(1) +
                           "|2828|Served file||8|4096|1A2B3C|4D5E6F*served file with blanks.bin";
  const char* const argv[] = {"TorvaneP2p", "1", link.c_str()};
  // Taken without a question, the link fills the download options, which
  // are answered with OK as they stand; the question whether to start now
  // with Cancel.
  std::string title;
  ModalScript script({{[] { return dynamic_cast<CDownDlg*>(ShownModalDialog()) != nullptr; },
                       [&] {
                         RunEventsFor(200);
                         title = ShownModalDialog()->GetTitle().ToStdString(wxConvUTF8);
                         ShownModalDialog()->EndModal(wxID_OK);
                       }},
                      {[] { return dynamic_cast<wxGenericMessageDialog*>(ShownModalDialog()) != nullptr; },
                       [] {
                         RunEventsFor(200);
                         ShownModalDialog()->EndModal(wxID_CANCEL);
                       }}},
                     [this] { Stuck(); });
  EXPECT_FALSE(HandleCommandLine(ParseProgramArguments(3, argv), *window_));
  ASSERT_TRUE(RunEventsUntil([&] { return script.Done() && TaskCount() == 1; }, 30000)) << "no task came";
  EXPECT_EQ(title, Lang("TorvaneP2p-DownloadOptDlg", "DownDlg_HeadTxt"));
  KX_LockGuard guard(window_->State().tasks.lock);
  EXPECT_EQ(window_->State().tasks.items[0].link, link);
  EXPECT_EQ(window_->State().tasks.items[0].name, "served file with blanks.bin");
}

// F1 opens the help page; a double click on a log line puts the line on the
// clipboard; a click on a result's name puts the name into the key words,
// a click on another column of the row does not.
TEST_P(CommandTable, HelpKeyLogLineAndResultNameClicks) {
  TorvaneClientState& state = window_->State();
  std::vector<std::string> opened;
  window_->SetAddressOpener([&](const std::string& address) {
    opened.push_back(address);
    return true;
  });
  state.client_settings.Sys_WebHelpUrl = "http://help.example/torvane";
  Keys(WXK_F1, wxMOD_NONE);
  EXPECT_TRUE(RunEventsUntil([&] { return opened == std::vector<std::string>{"http://help.example/torvane"}; }, 3000));

  EXPECT_TRUE(LogHas("Welcome to torvanep2p"));
  window_->SelectTab(kTabLog);
  RunEventsFor(200);
  ClientListView* log = window_->LogList();
  const long line = log->GetTopItem();
  ASSERT_GE(line, 0);
  const std::string text = log->rows[static_cast<size_t>(line)][0];
  ASSERT_FALSE(text.empty());
  window_->SetClipboardText("before");
  wxRect rect;
  ASSERT_TRUE(log->GetItemRect(line, rect));
  window_->Raise();
  RunEventsFor(100);
  ClickAt(log->ClientToScreen(wxPoint(rect.x + 20, rect.y + rect.height / 2)), true);
  auto clipboard = [] {
    std::string copied;
    if (wxTheClipboard->Open()) {
      wxTextDataObject data;
      if (wxTheClipboard->GetData(data)) copied = data.GetText().ToStdString(wxConvUTF8);
      wxTheClipboard->Close();
    }
    return copied;
  };
  EXPECT_TRUE(RunEventsUntil([&] { return clipboard() == text; }, 3000)) << clipboard();

  ASSERT_TRUE(Start());
  KX_TorvaneUnionResClass result;
  result.type = kTaskTypeZt;
  result.name = "clicked name.bin";
  result.size = 1000;
  result.link = MadeUpLink("clicked name.bin", 1000);
  state.results.Append(result);
  window_->SelectTab(kTabResults);
  Choose(ID_RES_REFRESH);
  ClientListView* results = window_->ResultList();
  ASSERT_TRUE(RunEventsUntil([&] { return results->GetItemCount() == 1; }, 3000));
  ASSERT_TRUE(results->GetItemRect(0, rect));
  const int type_x = results->GetColumnWidth(0) + 5;
  const int name_x = type_x + results->GetColumnWidth(1);
  window_->KeyWordEdit()->ChangeValue("");
  window_->Raise();
  RunEventsFor(100);
  ClickAt(results->ClientToScreen(wxPoint(type_x, rect.y + rect.height / 2)));
  RunEventsFor(300);
  EXPECT_EQ(window_->KeyWordEdit()->GetValue().ToStdString(wxConvUTF8), "");
  ClickAt(results->ClientToScreen(wxPoint(name_x, rect.y + rect.height / 2)));
  EXPECT_TRUE(RunEventsUntil([&] { return window_->KeyWordEdit()->GetValue() == "clicked name.bin"; }, 3000))
      << window_->KeyWordEdit()->GetValue();
}

INSTANTIATE_TEST_SUITE_P(Languages, CommandTable, testing::Values("Lang_English.ini", "Lang_Deutsch.ini"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(5, std::string(info.param).size() - 9);
                         });

}  // namespace
