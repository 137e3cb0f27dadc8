// Every tab, window menu entry, popup entry and accelerator of the main
// window, each given once through simulated input (keys for the
// accelerators and the dialogs, the chosen item's command for the menus),
// with the effect it must have; in English and in German. The window runs
// alone in a rig host, so its start binds its port there.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/dialogs/option_pages.h"
#include "TorvaneP2p/dialogs/option_sheet.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "Ztp2p/zt_link.h"
#include "base/KX_IniRW.h"
#include "tests/rig/rig_gtest.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;

// A made-up link of a file nobody shares: tasks for it stay waiting.
std::string MadeUpLink(const char* name, int64_t size) {
  const ztp2p::ZtHash3 quick{{1, 2, 3}};
  const ztp2p::ZtHash3 total{{4, 5, static_cast<uint64_t>(size)}};
  char link[ztp2p::kZtLinkBufferBytes];
  ztp2p::MakeZtlText(name, size, 0, quick, total, 0, false, link, sizeof link, true, true);
  return link;
}
const std::string kLinkOne = MadeUpLink("table_one.bin", 1000);
const std::string kLinkTwo = MadeUpLink("table_two.bin", 2000);

class CommandTable : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    rig::RigOptions options;
    options.hosts = 1;
    TV_MAKE_RIG_OR_SKIP(made, options);
    rig_ = std::move(made);
    work_ = fs::temp_directory_path() / ("torvane_command_table_" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_ / "user");
    {
      headless::HeadlessClient client((work_ / "user").string(), TORVANEP2P_SHIPPED_DIR);
      headless::ClientOptions client_options;
      client_options.user_name = "table";
      ASSERT_TRUE(client.Prepare(client_options));
      client.state().client_settings.Sys_DefaultLanguageFile = GetParam();
      ASSERT_TRUE(client.state().WriteSettings());
    }
    language_.Open((std::string(TORVANEP2P_SHIPPED_DIR) + "lang8/" + GetParam()).c_str());
    ASSERT_FALSE(Lang("TorvaneP2p-MainItem", "TabHeadNode").empty()) << GetParam();
    ns_return_ = std::make_unique<NamespaceReturn>();
    std::string why;
    ASSERT_TRUE(rig::EnterNetNamespace(rig_->HostNs(0), &why)) << why;
    window_ = new CTorvaneP2pDlg((work_ / "user").string(), TORVANEP2P_SHIPPED_DIR);
    window_->SetPosition(wxPoint(60, 60));
    window_->Show();
    window_->Raise();
    RunEventsFor(400);
  }

  void TearDown() override {
    if (window_ != nullptr) ExitWindow(*window_);
    ns_return_.reset();
    rig_.reset();
    fs::remove_all(work_);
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
  // The command of a chosen menu item, queued as the menu queues it.
  void Choose(int id) {
    window_->GetEventHandler()->QueueEvent(new wxCommandEvent(wxEVT_MENU, WxCommandId(id)));
    RunEventsFor(150);
  }

  bool LogHas(const std::string& text) const { return LogListHas(*window_, text); }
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

  std::unique_ptr<rig::NetRig> rig_;
  fs::path work_;
  KX_IniRW language_;
  std::unique_ptr<NamespaceReturn> ns_return_;
  CTorvaneP2pDlg* window_ = nullptr;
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
    }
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
  const std::string snapshot = state.DataPath("snapshot.txt");
  const std::vector<Row> rows = {
      {"Ctrl+L clears the log", 'L', kCtrl, [&] { state.AddLogLine("marker line"); },
       [&] { return window_->LogList()->rows.empty(); }},
      {"Ctrl+H lists the keys", 'H', kCtrl, nullptr, [&] { return LogHas("Ctrl N: new task"); }},
      {"Ctrl+Alt+D turns debug mode on", 'D', kCtrlAlt, nullptr,
       [&] { return state.debug_mode.load() == 1 && LogHas("Debug mode enabled"); }},
      {"Ctrl+Alt+3 adds the first amount", '3', kCtrlAlt, nullptr,
       [&] { return window_->AdvertisementSwitch() == switch_before + 3; }},
      {"Ctrl+Alt+Shift+8 adds the second amount", '8', kCtrlAltShift, nullptr,
       [&] { return window_->AdvertisementSwitch() == switch_before + 11; }},
      {"Ctrl+F shows the auto-share file", 'F', kCtrl, nullptr, [&] { return LogHas("No auto share resource"); }},
      {"Ctrl+Alt+N writes the snapshot", 'N', kCtrlAlt, nullptr,
       [&] { return fs::exists(snapshot) && LogHas("Snapshot written"); }},
      {"Ctrl+Alt+Shift+K ends the auto share", 'K', kCtrlAltShift, nullptr,
       [&] { return LogHas("Auto share ended") && state.auto_share.enabled == 0; }},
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
    // Ctrl+N with a link on the clipboard: the download options in the
    // language's title; Cancel makes no task.
    window_->SetClipboardText(MadeUpLink("table_three.bin", 3000));
    std::string title;
    ModalScript script({ClickDialogButton(wxID_CANCEL, &title)}, [this] { Stuck(); });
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
  EXPECT_TRUE(RunEventsUntil([&] { return LogHas("Local port="); }, 3000));
}

TEST_P(CommandTable, MenuEntriesRunTheirCommands) {
  TorvaneClientState& state = window_->State();
  DownloadOptions options;
  options.folder = state.DataPath(kDownloadFolderName);
  ASSERT_EQ(AddTasksFromLinks(state, {kLinkOne, kLinkTwo}, options), 2);
  window_->SelectTab(kTabTasks);
  Choose(ID_TASK_REFRESH);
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

  // System menu: Start and Stop, with the entries' enable states.
  wxMenuBar* bar = window_->GetMenuBar();
  EXPECT_TRUE(bar->IsEnabled(WxCommandId(ID_MENU_START)));
  EXPECT_FALSE(bar->IsEnabled(WxCommandId(ID_MENU_STOP)));
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started != 0; }, 20000));
  EXPECT_FALSE(bar->IsEnabled(WxCommandId(ID_MENU_START)));
  EXPECT_TRUE(bar->IsEnabled(WxCommandId(ID_MENU_STOP)));
  EXPECT_TRUE(RunEventsUntil([&] { return window_->StatusLine1().rfind("Node:0|", 0) == 0; }, 5000))
      << window_->StatusLine1();
  // Started, the task popup offers Start for the waiting task.
  EXPECT_TRUE(window_->MakeTaskMenu(0)->IsEnabled(WxCommandId(ID_TASK_START)));
  Choose(ID_MENU_STOP);
  EXPECT_TRUE(RunEventsUntil([&] { return state.started == 0 && window_->StatusLine1() == "Waiting..."; }, 10000));
  // Exit ends the window.
  bool gone = false;
  window_->Bind(wxEVT_DESTROY, [&](wxWindowDestroyEvent& event) {
    if (event.GetEventObject() == window_) gone = true;
    event.Skip();
  });
  Choose(ID_MENU_EXIT);
  EXPECT_TRUE(RunEventsUntil([&] { return gone; }, 5000));
  window_ = nullptr;
}

// The node tab's Add peer and Add broadcast open the input dialog with the
// language's texts; the Web button stays disabled without a search page.
TEST_P(CommandTable, NodeDialogsCarryTheLanguagesTexts) {
  std::unique_ptr<wxMenu> nodes = window_->MakeNodeMenu();
  EXPECT_TRUE(nodes->IsEnabled(WxCommandId(ID_NODE_ADD_PEER)));
  EXPECT_TRUE(nodes->IsEnabled(WxCommandId(ID_NODE_ADD_BROADCAST)));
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
    if (row.opens) EXPECT_EQ(seen, title) << row.name;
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
  // Started, the entry stays open: the sheet works on a running client.
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 20000));
  EXPECT_TRUE(window_->GetMenuBar()->IsEnabled(WxCommandId(ID_MENU_SETTING)));
}

INSTANTIATE_TEST_SUITE_P(Languages, CommandTable, testing::Values("Lang_English.ini", "Lang_Deutsch.ini"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(5, std::string(info.param).size() - 9);
                         });

}  // namespace
