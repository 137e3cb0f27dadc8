#include "TorvaneP2p/window/CTorvaneP2pDlg.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <wx/accel.h>
#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
// After wx/msgdlg.h, which it builds on.
#include <wx/generic/msgdlgg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/crash_report.h"
#include "TorvaneP2p/data/data_folder.h"
#include "TorvaneP2p/data/peer_cache.h"
#include "TorvaneP2p/dialogs/option_sheet.h"
#include "TorvaneP2p/dialogs/peer_dialogs.h"
#include "TorvaneP2p/dialogs/web_navigation.h"
#include "TorvaneP2p/dialogs/web_view.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/node_list.h"
#include "TorvaneP2p/engine/window_commands.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "TorvaneP2p/dialogs/share_views.h"
#include "TorvaneP2p/window/about_box.h"
#include "TorvaneP2p/window/client_dialogs.h"
#include "TorvaneP2p/window/link_picture.h"
#include "TorvaneP2p/window/wait_auth_dialog.h"
#include "TorvaneP2p/window/window_icons.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "base/CPictUrlCode.h"
#include "platform/library_log.h"
#include "platform/clock.h"
#include "window_layer/popup_place.h"
#include "window_layer/smart_image_list_wx.h"
#include "window_layer/window_ids.h"
#include "TorvaneP2p/data/utf8_text.h"

wxIcon TorvaneP2pIcon(int size, bool running);

namespace {

constexpr char kMainSection[] = "TorvaneP2p-MainItem";
constexpr char kMenuSection[] = "TorvaneP2p-MainMenu";
constexpr char kNodeSection[] = "TorvaneP2p-ListNode";
constexpr char kResultSection[] = "TorvaneP2p-ListResource";
constexpr char kTaskSection[] = "TorvaneP2p-ListTask";
constexpr char kTaskMenuSection[] = "TorvaneP2p-TaskMenuPop";
constexpr char kNodeMenuSection[] = "TorvaneP2p-NodePopMenu";
constexpr char kResultMenuSection[] = "TorvaneP2p-ResourcePopMenu";
constexpr char kStatusSection[] = "TorvaneP2p-StatusKey";
constexpr char kInputSection[] = "TorvaneP2p-ComInputDlg";
constexpr char kMissingHead[] = "?----";

// The hidden advertisement switch: two presses add these amounts; at the
// target the timer leaves the queued pages unshown.
constexpr int32_t kAdvertFirstAmount = 3;
constexpr int32_t kAdvertSecondAmount = 8;
constexpr int32_t kAdvertTarget = kAdvertFirstAmount + kAdvertSecondAmount;
constexpr int kTimerMs = 1000;

wxString Wide(const std::string& text) { return wxString::FromUTF8(text); }
std::string Narrow(const wxString& text) { return text.ToStdString(wxConvUTF8); }

struct KeyedItem {
  const char* key;
  int id;
  const char* text;
};

constexpr KeyedItem kSystemItems[] = {
    {"Menu_Start", ID_MENU_START, "Start"},       {"Menu_Stop", ID_MENU_STOP, "Stop"},
    {"Menu_Setting", ID_MENU_SETTING, "Setting"}, {"Menu_Share", ID_MENU_SHARE, "Share"},
    {"Menu_Help", ID_MENU_HELP, "Help"},          {"Menu_About", ID_MENU_ABOUT, "About"},
    {"Menu_Exit", ID_MENU_EXIT, "Exit"},
};
constexpr KeyedItem kNodeItems[] = {
    {"Menu_NodeRefresh", ID_NODE_REFRESH, "Refresh"},
    {"Menu_NodeResource", ID_NODE_RESOURCE, "Resource"},
    {"Menu_NodePress", ID_NODE_PRESS, "Press"},
    {"Menu_NodeMessage", ID_NODE_MESSAGE, "Message"},
    {"Menu_NodeUpload", ID_NODE_UPLOAD, "Upload"},
    {"Menu_NodeDetail", ID_NODE_DETAIL, "Detail"},
    {"Menu_NodeDisconnect", ID_NODE_DISCONNECT, "Disconnect"},
    {"Menu_NodeAddPeer", ID_NODE_ADD_PEER, "Add peer"},
    {"Menu_NodeAddBroadcast", ID_NODE_ADD_BROADCAST, "Add broadcast"},
    {"Menu_NodeSwap", ID_NODE_SWAP, "Swap"},
};
constexpr KeyedItem kTaskItems[] = {
    {"TaskMenu_NewTask", ID_TASK_NEW, "New task"},
    {"TaskMenu_StartTask", ID_TASK_START, "Start task"},
    {"TaskMenu_StopTask", ID_TASK_STOP, "Stop task"},
    {"TaskMenu_AutoTask", ID_TASK_AUTO, "Auto task"},
    {"TaskMenu_RemoveTask", ID_TASK_REMOVE, "Remove task"},
    {"TaskMenu_DeleteTask", ID_TASK_DELETE, "Delete task"},
    {"TaskMenu_TaskDetail", ID_TASK_DETAIL, "Task detail"},
    {"TaskMenu_TaskVerify", ID_TASK_VERIFY, "Task verify"},
    {"TaskMenu_TaskByPict", ID_TASK_BY_PICT, "Task by pict"},
    {"TaskMenu_TaskToPict", ID_TASK_TO_PICT, "Task to pict"},
    {"TaskMenu_TaskProperity", ID_TASK_NUMBER, "Task properity"},
    {"TaskMenu_TaskReport", ID_TASK_REPORT, "Task report"},
    {"TaskMenu_TaskOpenFolder", ID_TASK_OPEN_FOLDER, "Open folder"},
    {"TaskMenu_TaskRefresh", ID_TASK_REFRESH, "Task Refresh"},
};
constexpr KeyedItem kResultItems[] = {
    {"ResMenu_ResDownload", ID_RES_DOWNLOAD, "Download"},   {"ResMenu_ResOpenUrl", ID_RES_OPEN_WEBSITE, "Open website"},
    {"ResMenu_ResGetUrl", ID_RES_GET_URL, "Get url"},       {"ResMenu_ToImage", ID_RES_TO_IMAGE, "To image"},
    {"ResMenu_LoadImage", ID_RES_LOAD_IMAGE, "Load image"}, {"ResMenu_Refresh", ID_RES_REFRESH, "Refresh"},
    {"ResMenu_Remove", ID_RES_REMOVE, "Remove"},            {"ResMenu_Clear", ID_RES_CLEAR, "Clear"},
};

struct Accelerator {
  int flags;
  int key;
  int id;
};
constexpr int kCtrl = wxACCEL_CTRL;
constexpr int kCtrlAlt = wxACCEL_CTRL | wxACCEL_ALT;
constexpr int kCtrlAltShift = wxACCEL_CTRL | wxACCEL_ALT | wxACCEL_SHIFT;
constexpr Accelerator kAccelerators[] = {
    {kCtrl, 'A', ID_ACC_SELECT_ALL},          {kCtrl, 'B', ID_ACC_BROADCAST_AUTO},
    {kCtrl, 'D', ID_ACC_NOTHING_D},           {kCtrl, 'F', ID_ACC_SHOW_AUTO_SHARE},
    {kCtrl, 'H', ID_ACC_HELP_LINES},          {kCtrl, 'I', ID_ACC_LOCAL_ADDRESS},
    {kCtrl, 'L', ID_ACC_CLEAR_LOG},           {kCtrl, 'N', ID_ACC_NEW_TASK},
    {kCtrl, 'O', ID_ACC_PING},                {kCtrl, 'R', ID_ACC_REFRESH_NODES},
    {kCtrl, 'S', ID_ACC_SHARE},               {kCtrl, 'T', ID_ACC_BROADCAST_MESSAGE},
    {kCtrlAlt, 'A', ID_ACC_DATA_FOLDER},      {kCtrlAlt, 'D', ID_ACC_DEBUG_MODE},
    {kCtrlAlt, 'K', ID_ACC_KEY_SEARCH},       {kCtrlAlt, 'L', ID_ACC_DENY_LIST},
    {kCtrlAlt, 'N', ID_ACC_SNAPSHOT},         {kCtrlAlt, 'P', ID_ACC_DUMP_RESOURCE},
    {kCtrlAlt, 'S', ID_ACC_NOTHING_ALT_S},    {kCtrlAlt, '3', ID_ACC_ADVERT_FIRST},
    {kCtrlAltShift, '1', ID_ACC_NOTHING_1},   {kCtrlAltShift, '2', ID_ACC_NOTHING_2},
    {kCtrlAltShift, '8', ID_ACC_ADVERT_SECOND}, {kCtrlAltShift, 'K', ID_ACC_END_AUTO_SHARE},
    {kCtrlAltShift, 'X', ID_ACC_CLEAR_PEERS}, {wxACCEL_NORMAL, WXK_F1, ID_MENU_HELP},
};

constexpr const char* kAcceleratorHelp[] = {
    "Ctrl H: show accelerator list",
    "Ctrl T: broadcast message",
    "Ctrl L: clear information list",
    "Ctrl Alt D: enable or disable debug mode",
    "Ctrl A: select all",
    "Ctrl Alt A: Open local application data folder",
    "Ctrl O: ping",
    "Ctrl Alt P: dump resource",
    "Ctrl S: my share",
    "Ctrl N: new task",
    "Ctrl I: show ip",
    "Ctrl Alt N: snap shot",
    "Ctrl R: refresh node list",
    "Ctrl F: show auto share resource",
    "Ctrl B: broadcast auto share resource",
    "Ctrl Alt Shift X: Delete all peer and broadcast record [*].",
};

constexpr const char* kNodeColumnKeys[kNodeListColumns] = {
    "ListNodeNum",      "ListNodeSerial",    "ListNodeUnicode", "ListNodeType",    "ListNodeName",
    "ListNodeShareSize", "ListNodeDetail",   "ListNodeHobbyNum", "ListNodeChannel", "ListNodeNetType",
    "ListNodeVersion",  "ListNodeCountry",   "ListNodePassword", "ListNodeUserId",  "ListNodeLinks",
    "ListNodeOnlineTime", "ListNodeInfo",    "ListNodeMsg",      "ListNodeRev"};
constexpr const char* kResultColumnKeys[SearchResultList::kColumns] = {
    "ListResourceNum",          "ListResourceType",          "ListResourceFileName", "ListResourceFileSize",
    "ListResourceUrl",          "ListResourceFromUserid",    "ListResourceNodeProperity",
    "ListResourceNodeAttribute", "ListResourceTips",         "ListResourceTime",     "ListResourceRev"};
constexpr const char* kTaskColumnKeys[kTaskListColumns] = {
    "ListTaskNum",   "ListTaskState",   "ListTaskType",     "ListTaskFileName", "ListTaskFileSize",
    "ListTaskUrl",   "ListTaskSeeds",   "ListTaskSession",  "ListTaskProcess",  "ListTaskSpeed",
    "ListTaskTimeLeft", "ListTaskSaveTo", "ListTaskOption", "ListTaskRev"};
constexpr const char* kStageKeys[kStageTexts] = {"Status0_Prepare",   "Status1_Nimb",     "Status2_Prepare",
                                                 "Status3_ResPick",   "Status4_WaitRes",  "Status5_AskActive",
                                                 "Status6_AskNewSeed", "Status7_Transfer"};
// The action buttons' keys per tab.
constexpr const char* kButtonKeyStems[kTabWeb + 1] = {"Button_Node_", "Button_Res_", "Button_Task_", "Button_Web_",
                                                     "Button_Ie_"};
// The advertisement pane keeps this height below the task list.
constexpr int kAdvertPaneHeight = 200;
// The least height of the window's inside, so that some rows of the lists
// stay in view, and the border around the window's rows.
constexpr int kMinClientHeight = 360;
constexpr int kOuterBorder = 6;
// A result's name copied into the key words is cut to this length.
constexpr size_t kMaxKeyWordChars = 1980;

template <size_t N>
std::vector<std::string> Row(const std::array<std::string, N>& cells) {
  return std::vector<std::string>(cells.begin(), cells.end());
}

// ---- the libraries' notices ----

// The libraries' notices (a peer refused for the network kind, a thread
// that missed its stop) go to standard error, as without a window, and as
// lines of the log list of the window that lives, from any thread.
std::mutex g_notice_lock;
TorvaneClientState* g_notice_state = nullptr;

void LibraryNoticeToLogList(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::lock_guard<std::mutex> guard(g_notice_lock);
  if (g_notice_state != nullptr) g_notice_state->QueueLogLine(line);
}

void RouteLibraryNotices(TorvaneClientState* state) {
  {
    std::lock_guard<std::mutex> guard(g_notice_lock);
    g_notice_state = state;
  }
  SetLibraryLogSink(state != nullptr ? LibraryNoticeToLogList : nullptr);
}

}  // namespace

// ---- list view ----

ClientListView::ClientListView(wxWindow* parent, int id, long extra_style)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_HRULES | wxLC_VRULES | extra_style) {}

void ClientListView::SetColumns(const std::vector<std::string>& heads, const std::vector<int32_t>& widths) {
  DeleteAllColumns();
  for (size_t i = 0; i < heads.size(); ++i) {
    const int width = i < widths.size() && widths[i] > 0 ? widths[i] : 90;
    AppendColumn(Wide(heads[i]), wxLIST_FORMAT_LEFT, width);
  }
}

void ClientListView::ReadWidths(std::vector<int32_t>& widths) const {
  // Entries past the list's columns are columns it lacks: 0, saved as such.
  const size_t count = static_cast<size_t>(GetColumnCount());
  std::fill(widths.begin(), widths.end(), 0);
  if (widths.size() < count) widths.resize(count);
  for (size_t i = 0; i < count; ++i) widths[i] = GetColumnWidth(static_cast<int>(i));
}

wxWindow* ClientListView::RowsWindow() {
  // The generic list keeps it as a child beside its header.
  for (wxWindow* child : GetChildren())
    if (static_cast<const void*>(child) == static_cast<const void*>(m_mainWin)) return child;
  return this;
}

int ClientListView::ColumnAt(int x) const {
  for (int column = 0, left = 0; column < GetColumnCount(); ++column) {
    const int width = GetColumnWidth(column);
    if (x >= left && x < left + width) return column;
    left += width;
  }
  return -1;
}

void ClientListView::Redraw() {
  SetItemCount(static_cast<long>(rows.size()));
  Refresh();
}

std::vector<int> ClientListView::Selected() const {
  std::vector<int> chosen;
  for (long item = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); item >= 0;
       item = GetNextItem(item, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
    chosen.push_back(static_cast<int>(item));
  return chosen;
}

void ClientListView::SelectAll() {
  for (long item = 0; item < GetItemCount(); ++item) SetItemState(item, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

void ClientListView::SelectOnly(const std::vector<int>& chosen) {
  for (long item = 0; item < GetItemCount(); ++item) {
    const bool on = std::find(chosen.begin(), chosen.end(), static_cast<int>(item)) != chosen.end();
    SetItemState(item, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
  }
  if (!chosen.empty()) EnsureVisible(chosen.front());
}

wxString ClientListView::OnGetItemText(long item, long column) const {
  if (item < 0 || static_cast<size_t>(item) >= rows.size()) return wxString();
  const std::vector<std::string>& row = rows[static_cast<size_t>(item)];
  if (column < 0 || static_cast<size_t>(column) >= row.size()) return wxString();
  return Wide(row[static_cast<size_t>(column)]);
}

int ClientListView::OnGetItemImage(long item) const {
  return item >= 0 && static_cast<size_t>(item) < images.size() ? images[static_cast<size_t>(item)] : -1;
}

// ---- construction ----

CTorvaneP2pDlg::CTorvaneP2pDlg(const std::string& user_folder, const std::string& program_folder)
    // Wide enough that the task list shows its columns through Time left,
    // a paused task's state, progress with its stage and speed with its
    // unit, at their shipped widths (and within a screen 1280 wide).
    : JqTrayDialog(nullptr, wxID_ANY, "TorvaneP2p", wxDefaultPosition, wxSize(1228, 600)),
      state_(*this, program_folder),
      timer_(this, kMainTimerId),
      quit_timer_(this) {
  state_.transfers = &transfers_;
  state_.authentication = &auth_;
  // The start's login shows its countdown in a dialog.
  auth_.login_waiter = [this](int32_t seconds) {
    CWaitAuthDlg dialog(this, &state_.language_file, auth_, seconds);
    return dialog.ShowModal() == wxID_OK;
  };
  // The welcome, the versions and the key list come before what this start
  // finds (the first run's network kind, a crash report, a settings file
  // that cannot be used): the log shows its last lines when the window
  // opens, and those are what a user must see.
  state_.AddLogLine(kWelcomeLine);
  RouteLibraryNotices(&state_);
  LogVersions();
  ShowAcceleratorList();
  const bool data_folder_ready = PrepareDataFolderAt(state_, user_folder);
  // The client refuses the system's suspend for the window's whole life,
  // started or not, so a seed stays reachable (a desktop without a login
  // manager has nothing to hold).
  sleep_hold_.Hold();
  if (data_folder_ready) {
    // A fatal signal leaves a report in the data folder; the next start
    // names the reports found there.
    InstallCrashHandler();
    for (const std::string& report : CrashReportsIn(state_.data_folder))
      state_.AddLogLine("Crash report of an earlier run: " + report);
  }
  state_.ReadSettings();
  const std::string language_path =
      state_.ProgramPath(std::string(kLanguageFolder) + state_.client_settings.Sys_DefaultLanguageFile);
  state_.language_file.Open(language_path.c_str());
  state_.language_file.Load();
  state_.LoadHobbyTable();
  state_.LoadListColumnWidths();
  BuildControls();
  BuildMenus();
  BindCommands();
  BindMessages();
  ApplyLanguage();
  SetIcon(TorvaneP2pIcon(32, false));
  SetTrayIcon(TorvaneP2pIcon(22, false));
  SetTrayTip("TorvaneP2p");
  state_.LoadTaskList();
  // The auto-share choice is known before the first Start, so that the
  // share editor opened before it shows (and keeps) it.
  {
    KX_LockGuard guard(state_.auto_share_lock);
    state_.LoadAutoShare();
  }
  // Tasks finished in earlier runs make no sound now.
  for (const KX_TorvaneUnionTaskClass& task : state_.tasks.items)
    if (task.state == kTaskDone) finished_serials_.push_back(task.serial);
  FillTaskList();
  NavigateWebTab();
  SelectTab(kTabLog);
  UpdateCommandStates();
  ShowRunningStatus();
  Bind(wxEVT_TIMER, &CTorvaneP2pDlg::OnTimer, this, kMainTimerId);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { OnExitCommand(); }, quit_timer_.GetId());
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    // The window manager's close and Esc minimise; Exit ends the program.
    if (event.CanVeto()) {
      event.Veto();
      OnCancel();
      return;
    }
    OnExitCommand();
  });
  timer_.Start(kTimerMs);
  StartHandOverServer();
  // Starts the client when the settings ask for it; a settings folder that
  // cannot be written ends the program through PostQuit.
  if (CheckConfigFiles(state_) && state_.started) OnClientStarted();
  RefreshLogList();
}

CTorvaneP2pDlg::~CTorvaneP2pDlg() {
  RouteLibraryNotices(nullptr);
  hand_over_server_.Stop();
  timer_.Stop();
  quit_timer_.Stop();
  poster_.Detach();
  // The core's start of a start under way ends before the core is stopped.
  if (start_thread_.joinable()) start_thread_.join();
  if (state_.started || state_.core) state_.StopCore();
  // The task list borrows the result list's images.
  task_list_->SetImageList(nullptr, wxIMAGE_LIST_SMALL);
}

void CTorvaneP2pDlg::BuildControls() {
  auto* panel = new wxPanel(this);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  top_row_ = top;
  title_ = new wxStaticText(panel, IDC_TITLE, "Torvane P2p");
  top->Add(title_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 12);
  for (int k = 0; k < kActionButtons; ++k) {
    action_buttons_[static_cast<size_t>(k)] = new wxButton(panel, IDC_ACTION1 + k, wxString(), wxDefaultPosition,
                                                           wxDefaultSize, wxBU_EXACTFIT);
    top->Add(action_buttons_[static_cast<size_t>(k)], 0, wxRIGHT, 2);
  }
  top->AddStretchSpacer();
  key_words_label_ = new wxStaticText(panel, IDC_KEY_WORDS_LABEL, "Key words:");
  top->Add(key_words_label_, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
  key_words_ = new wxTextCtrl(panel, IDC_KEY_WORDS, wxString(), wxDefaultPosition, wxSize(200, -1), wxTE_PROCESS_ENTER);
  top->Add(key_words_, 0, wxRIGHT, 2);
  web_button_ = new wxButton(panel, IDC_WEB, "Web", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
  top->Add(web_button_, 0, wxRIGHT, 2);
  go_button_ = new wxButton(panel, IDC_GO, "Go", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
  top->Add(go_button_, 0, wxRIGHT, 2);
  more_button_ = new wxButton(panel, IDC_MORE, "More", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
  top->Add(more_button_, 0);

  tabs_ = new wxNotebook(panel, IDC_TABS);
  node_list_ = new ClientListView(tabs_, IDC_NODE_LIST);
  result_list_ = new ClientListView(tabs_, IDC_RESULT_LIST);
  // The task tab: the task list, and below it the advertisement pane once
  // there is something to show (a browser that shows nothing is not made).
  auto* task_page = new wxPanel(tabs_);
  task_list_ = new ClientListView(task_page, IDC_TASK_LIST);
  auto* task_sizer = new wxBoxSizer(wxVERTICAL);
  task_sizer->Add(task_list_, 1, wxEXPAND);
  task_page->SetSizer(task_sizer);
  log_list_ = new ClientListView(tabs_, IDC_LOG_LIST, wxLC_NO_HEADER | wxLC_SINGLE_SEL);
  log_list_->SetColumns({"Log"}, {1600});
  tabs_->AddPage(node_list_, "Node");
  tabs_->AddPage(result_list_, "Resource");
  tabs_->AddPage(task_page, "Task");
  tabs_->AddPage(log_list_, "Log");
  if (!state_.client_settings.Sys_DefaultOpenSiteUrl.empty()) {
    web_tab_ = new CExplorertaskadv(tabs_, IDC_WEB_TAB,
                                    [this](const std::string& address) { OnBrowserBeforeNavigate(address); });
    tabs_->AddPage(web_tab_, "Web");
  }

  // Left of the panes: the tab bar, which grows with the window, and the
  // action list below it, which mirrors the action buttons.
  tab_bar_ = new wxListCtrl(panel, IDC_TAB_BAR, wxDefaultPosition, wxSize(130, -1), wxLC_LIST | wxLC_SINGLE_SEL);
  action_list_ =
      new wxListCtrl(panel, IDC_ACTION_LIST, wxDefaultPosition, wxSize(130, 120), wxLC_LIST | wxLC_SINGLE_SEL);
  auto* left = new wxBoxSizer(wxVERTICAL);
  left->Add(tab_bar_, 1, wxEXPAND);
  left->Add(action_list_, 0, wxEXPAND | wxTOP, 4);
  auto* middle = new wxBoxSizer(wxHORIZONTAL);
  middle->Add(left, 0, wxEXPAND | wxRIGHT, 4);
  middle->Add(tabs_, 1, wxEXPAND);

  status1_ = new wxStaticText(panel, IDC_STATUS1, wxString(), wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
  status2_ = new wxStaticText(panel, IDC_STATUS2, wxString(), wxDefaultPosition, wxDefaultSize, wxST_NO_AUTORESIZE);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(top, 0, wxEXPAND | wxALL, kOuterBorder);
  outer->Add(middle, 1, wxEXPAND | wxLEFT | wxRIGHT, 6);
  outer->Add(status1_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 6);
  outer->Add(status2_, 0, wxEXPAND | wxALL, 6);
  panel->SetSizer(outer);
}

void CTorvaneP2pDlg::BuildMenus() {
  auto* bar = new wxMenuBar();
  system_menu_ = new wxMenu();
  for (const KeyedItem& item : kSystemItems) system_menu_->Append(WxCommandId(item.id), item.text);
  bar->Append(system_menu_, "System");
  SetMenuBar(bar);
  LoadTrayMenu([this] { return MakeTrayMenu(); });
  std::vector<wxAcceleratorEntry> entries;
  for (const Accelerator& a : kAccelerators) entries.emplace_back(a.flags, a.key, WxCommandId(a.id));
  SetAcceleratorTable(wxAcceleratorTable(static_cast<int>(entries.size()), entries.data()));
}

std::unique_ptr<wxMenu> CTorvaneP2pDlg::MakeTrayMenu() {
  // The System menu's entries in the language, each enabled as it is there.
  auto menu = std::make_unique<wxMenu>();
  for (const KeyedItem& item : kSystemItems) {
    menu->Append(WxCommandId(item.id), Wide(Text(kMenuSection, item.key, item.text)));
    menu->Enable(WxCommandId(item.id), system_menu_->IsEnabled(WxCommandId(item.id)));
  }
  return menu;
}

std::string CTorvaneP2pDlg::Text(const char* section, const char* key, const std::string& fallback) const {
  return LanguageText(&state_.language_file, section, key, fallback);
}

void CTorvaneP2pDlg::ApplyLanguage() {
  title_->SetLabel(Wide(Text(kMainSection, "ProgName", "Torvane P2p")));
  key_words_label_->SetLabel(Wide(Text(kMainSection, "StaticKeyWord", "Key words:")));
  go_button_->SetLabel(Wide(Text(kMainSection, "ButtonGo", "Go")));
  more_button_->SetLabel(Wide(Text(kMainSection, "ButtonOption", "More")));
  const char* const kTabKeys[kTabCount][2] = {
      {"TabHeadNode", "Node"}, {"TabHeadResource", "Resource"}, {"TabHeadTask", "Task"}, {"TabHeadWeb", "Log"}};
  for (int i = 0; i < kTabCount; ++i) tabs_->SetPageText(static_cast<size_t>(i), Wide(Text(kMainSection, kTabKeys[i][0], kTabKeys[i][1])));
  if (web_tab_) tabs_->SetPageText(kTabWeb, Wide(Text(kMainSection, "TabHeadIe", "Web")));
  LoadIcons();
  FillTabBar();
  auto heads = [&](const char* section, const char* const* keys, size_t count) {
    std::vector<std::string> out;
    for (size_t i = 0; i < count; ++i) out.push_back(Text(section, keys[i], kMissingHead));
    return out;
  };
  const ColumnWidths& widths = state_.column_widths;
  node_list_->SetColumns(heads(kNodeSection, kNodeColumnKeys, kNodeListColumns),
                         widths.node);
  result_list_->SetColumns(heads(kResultSection, kResultColumnKeys, SearchResultList::kColumns),
                           widths.result);
  task_list_->SetColumns(heads(kTaskSection, kTaskColumnKeys, kTaskListColumns),
                         widths.task);
  wxMenuBar* bar = GetMenuBar();
  bar->SetMenuLabel(0, Wide(Text(kMenuSection, "Menu_Head1", "System")));
  for (const KeyedItem& item : kSystemItems)
    system_menu_->SetLabel(WxCommandId(item.id), Wide(Text(kMenuSection, item.key, item.text)));
  // The state column's and stage texts.
  task_texts_.paused = Text(kTaskSection, "ListTaskTxtPaused", "Pause");
  task_texts_.wait = Text(kTaskSection, "ListTaskTxtWait", "");
  task_texts_.working = Text(kTaskSection, "ListTaskTxtWorking", "");
  task_texts_.success = Text(kTaskSection, "ListTaskTxtSuccess", "");
  task_texts_.failed = Text(kTaskSection, "ListTaskTxtFailed", "");
  for (size_t i = 0; i < kStageTexts; ++i) task_texts_.stages[i] = Text(kStatusSection, kStageKeys[i], "");
}

namespace {

// A 16 x 16 picture of an icon file; an unusable file gives the stopped
// program icon.
wxBitmap SmallIcon(const std::string& path) {
  wxBitmap bitmap = wxBitmapBundle::FromSVGFile(Wide(path), wxSize(16, 16)).GetBitmap(wxSize(16, 16));
  if (bitmap.IsOk()) return bitmap;
  wxBitmap stopped;
  stopped.CopyFromIcon(TorvaneP2pIcon(16, false));
  return stopped;
}

wxImageList* ImageListOf(const std::vector<std::string>& paths) {
  auto* images = new wxImageList(16, 16, true, static_cast<int>(paths.size()));
  for (const std::string& path : paths) images->Add(SmallIcon(path));
  return images;
}

}  // namespace

void CTorvaneP2pDlg::LoadIcons() {
  const WindowIconFiles files = FindWindowIconFiles(state_.program_folder);
  if (!files.tabs.empty()) {
    tab_bar_->AssignImageList(ImageListOf(files.tabs), wxIMAGE_LIST_SMALL);
    tabs_->AssignImageList(ImageListOf(files.tabs));
    action_list_->AssignImageList(ImageListOf(files.actions), wxIMAGE_LIST_SMALL);
  }
  node_list_->AssignImageList(ImageListOf(files.nodes), wxIMAGE_LIST_SMALL);
  if (files.unknown_file.empty()) return;
  file_icons_ = std::make_unique<CSmartImageList>();
  file_icons_->Create(FileTypeIconFromBitmap(SmallIcon(files.unknown_file)));
  if (!files.website.empty())
    file_icons_->AddIcon(FileTypeIconFromBitmap(SmallIcon(files.website)), CSmartImageList::kDefaultKey);
  file_images_ = new wxImageList(16, 16, true);
  UpdateImageList(*file_icons_, *file_images_);
  result_list_->AssignImageList(file_images_, wxIMAGE_LIST_SMALL);
  task_list_->SetImageList(file_images_, wxIMAGE_LIST_SMALL);
}

void CTorvaneP2pDlg::FillTabBar() {
  // The tab bar carries the tabs' texts and images, one item per tab.
  tab_bar_->DeleteAllItems();
  const bool with_images = tabs_->GetImageList() != nullptr;
  for (size_t i = 0; i < tabs_->GetPageCount(); ++i) {
    const int image = with_images && static_cast<int>(i) < tabs_->GetImageList()->GetImageCount() ? static_cast<int>(i) : -1;
    if (image >= 0) tabs_->SetPageImage(i, image);
    tab_bar_->InsertItem(static_cast<long>(i), tabs_->GetPageText(i), image);
  }
}

void CTorvaneP2pDlg::OnTabBarClick(long item) {
  if (syncing_tab_bar_) return;
  if (item >= 0 && static_cast<size_t>(item) < tabs_->GetPageCount()) SelectTab(static_cast<int>(item));
}

void CTorvaneP2pDlg::OnToolbarClick(long item) {
  // An item clicked is taken at once; it is not left selected, so that the
  // next click on it counts again.
  CallAfter([this, item] {
    if (item < action_list_->GetItemCount()) action_list_->SetItemState(item, 0, wxLIST_STATE_SELECTED);
  });
  if (item < 0 || item >= action_list_->GetItemCount()) return;
  wxListItem info;
  info.SetId(item);
  info.SetMask(wxLIST_MASK_IMAGE | wxLIST_MASK_DATA);
  if (!action_list_->GetItem(info) || info.GetImage() != kActionImageEnabled) return;
  // The list holds only the buttons that have a text: its data is the button.
  const long k = static_cast<long>(info.GetData());
  if (k < 0 || k >= kActionButtons) return;
  if (action_buttons_[static_cast<size_t>(k)]->IsEnabled()) OnActionButton(static_cast<int>(k));
}

// ---- messages and commands ----

void CTorvaneP2pDlg::BindMessages() {
  BindWindowMessage(*this, WM_RESOURCE_LIST_CHANGED, [this](WPARAM, LPARAM) { FillResourceList(false); });
  BindWindowMessage(*this, WM_LOG_QUEUED, [this](WPARAM, LPARAM) {
    state_.log.OnLogQueued();
    RefreshLogList();
  });
  BindWindowMessage(*this, WM_SCHEDULE_TASKS, [this](WPARAM w, LPARAM) { OnScheduleTasks(w); });
  BindWindowMessage(*this, WM_START_CORE, [this](WPARAM, LPARAM) { StartClient(); });
  BindWindowMessage(*this, WM_OPEN_SHARE_DIALOG,
                    [this](WPARAM, LPARAM) { state_.OnOpenShareDialogMsg(MakeShareEditorView(this, state_)); });
  BindWindowMessage(*this, WM_STOP_CORE, [this](WPARAM, LPARAM) { StopClient(); });
  // A link put on the clipboard by the command line is handed over: the
  // new-task command takes it without asking first.
  BindWindowMessage(*this, WM_NEW_TASK_FROM_CLIPBOARD, [this](WPARAM, LPARAM) {
    state_.hand_over = 1;
    OnNewTaskFromClipboard();
  });
  BindWindowMessage(*this, WM_PLAY_NODE_SOUND, [this](WPARAM, LPARAM) {
    if (state_.client_settings.Sys_NodeSound) PlaySoundFile("node.wav");
  });
  BindWindowMessage(*this, WM_LINK_HANDED_OVER, [this](WPARAM, LPARAM) { TakeQueuedHandOvers(); });
  BindWindowMessage(*this, WM_SHOW_ASKED, [this](WPARAM, LPARAM) { BringForward(); });
}

void CTorvaneP2pDlg::BindCommands() {
  auto on = [this](int id, std::function<void()> run) {
    Bind(wxEVT_MENU, [run](wxCommandEvent&) { run(); }, WxCommandId(id));
  };
  auto started = [this] { return state_.started != 0 && state_.core != nullptr; };
  auto nodes = [this] { return node_list_->Selected(); };
  on(ID_MENU_START, [this] { StartClient(); });
  on(ID_MENU_STOP, [this] { StopClient(); });
  on(ID_MENU_SETTING, [this] { OnSetting(); });
  on(ID_MENU_HELP, [this] { OnHelp(); });
  on(ID_MENU_ABOUT, [this] {
    CAboutDlg about(this, &state_.language_file);
    about.ShowModal();
  });
  on(ID_MENU_EXIT, [this] { OnExitCommand(); });
  on(ID_NODE_REFRESH, [this] { FillNodeList(true); });
  on(ID_NODE_RESOURCE, [this, nodes] { state_.OnNodeResource(nodes()); });
  on(ID_NODE_PRESS, [this, nodes] { state_.OnNodePress(nodes()); });
  on(ID_NODE_UPLOAD, [this, nodes] { state_.OnNodeUpload(nodes()); });
  on(ID_NODE_DISCONNECT, [this, nodes] { state_.OnNodeDisconnect(nodes()); });
  on(ID_NODE_SWAP, [this, nodes] { state_.OnNodeSwap(nodes()); });
  on(ID_NODE_DETAIL, [this] { ShowNodeDetail(); });
  on(ID_NODE_MESSAGE, [this, nodes] {
    state_.OnNodeMessage(nodes(), [this] { return AskText(Text(kInputSection, "InputDlg_NormalInputStr1", "Message")); });
  });
  on(ID_NODE_ADD_PEER, [this] { OnNodeAddPeer(this, state_); });
  on(ID_NODE_ADD_BROADCAST, [this] { OnNodeAddBroadcast(this, state_); });
  on(ID_TASK_NEW, [this] { OnNewTaskFromClipboard(); });
  on(ID_TASK_START, [this] { OnTaskStart(); });
  on(ID_TASK_STOP, [this] { OnTaskStop(); });
  on(ID_TASK_REMOVE, [this] { OnTaskRemove(false); });
  on(ID_TASK_DELETE, [this] { OnTaskRemove(true); });
  on(ID_TASK_DETAIL, [this] { OnTaskDetail(); });
  on(ID_TASK_VERIFY, [this] { OnTaskVerify(); });
  on(ID_TASK_NUMBER, [this] { OnTaskSetNumber(); });
  on(ID_TASK_OPEN_FOLDER, [this] { OnTaskOpenFolder(); });
  on(ID_TASK_REFRESH, [this] { FillTaskList(); });
  on(ID_RES_DOWNLOAD, [this] { OnResourceDownload(); });
  on(ID_RES_OPEN_WEBSITE, [this] { OnResOpenWebsite(); });
  on(ID_RES_GET_URL, [this] { OnResGetUrl(); });
  on(ID_RES_TO_IMAGE, [this] { OnResourceToImage(); });
  on(ID_RES_LOAD_IMAGE, [this] { OnResourceLoadImage(); });
  on(ID_RES_REFRESH, [this] { FillResourceList(true); });
  on(ID_RES_REMOVE, [this] {
    state_.results.Remove(result_list_->Selected());
    FillResourceList(true);
  });
  on(ID_RES_CLEAR, [this] {
    state_.results.Clear();
    FillResourceList(true);
  });
  on(ID_ACC_SELECT_ALL, [this] {
    // In a text box it selects the box's text.
    if (auto* box = dynamic_cast<wxTextCtrl*>(wxWindow::FindFocus())) {
      box->SelectAll();
      return;
    }
    if (ClientListView* list = CurrentList()) list->SelectAll();
  });
  on(ID_ACC_BROADCAST_AUTO, [this] { state_.BroadcastAutoShare(); });
  on(ID_ACC_SHOW_AUTO_SHARE, [this] {
    ShowAutoShareInfo(state_);
    RefreshLogList();
  });
  // The share dialogs log what they refused or left out.
  on(ID_MENU_SHARE, [this] {
    state_.OnShare(MakeShareEditorView(this, state_));
    RefreshLogList();
  });
  on(ID_ACC_SHARE, [this] {
    state_.OnShareKey(MakeShareEditorView(this, state_), MakeShareReportView(this, &state_.language_file));
    RefreshLogList();
  });
  on(ID_ACC_HELP_LINES, [this] { ShowAcceleratorList(); });
  on(ID_ACC_LOCAL_ADDRESS, [this] {
    const std::string line = ShowLocalAddress(state_);
    if (!line.empty()) SetClipboardText(line);
    RefreshLogList();
  });
  on(ID_ACC_CLEAR_LOG, [this] {
    state_.log.Clear();
    RefreshLogList();
  });
  on(ID_ACC_NEW_TASK, [this] { OnNewTaskFromClipboard(); });
  on(ID_ACC_PING, [this, started, nodes] {
    if (started() && SelectedTab() == kTabNodes) state_.OnPing(nodes());
  });
  on(ID_ACC_REFRESH_NODES, [this] { FillNodeList(true); });
  on(ID_ACC_BROADCAST_MESSAGE, [this] {
    state_.OnBroadcastMessage([this] { return AskText(Text(kInputSection, "InputDlg_NormalInputStr1", "Message")); });
  });
  on(ID_ACC_DATA_FOLDER, [this] { wxLaunchDefaultApplication(Wide(state_.data_folder)); });
  on(ID_ACC_DEBUG_MODE, [this] {
    ToggleDebugMode(state_);
    RefreshLogList();
  });
  on(ID_ACC_KEY_SEARCH, [this] { OnKeySearch(); });
  on(ID_ACC_DENY_LIST, [this] {
    state_.OnShowDenyList();
    RefreshLogList();
  });
  on(ID_ACC_SNAPSHOT, [this] { DumpSessions(state_); });
  on(ID_ACC_DUMP_RESOURCE, [this, nodes] {
    if (SelectedTab() == kTabNodes) state_.OnDumpResource(nodes());
  });
  on(ID_ACC_ADVERT_FIRST, [this] { state_.advertisement_switch += kAdvertFirstAmount; });
  on(ID_ACC_ADVERT_SECOND, [this] { state_.advertisement_switch += kAdvertSecondAmount; });
  on(ID_ACC_END_AUTO_SHARE, [this] {
    KillAutoShare(state_, transfers_.Now());
    RefreshLogList();
  });
  on(ID_ACC_CLEAR_PEERS, [this] {
    OnClearPeerRecords(state_);
    RefreshLogList();
  });
  for (int k = 0; k < kActionButtons; ++k)
    action_buttons_[static_cast<size_t>(k)]->Bind(wxEVT_BUTTON, [this, k](wxCommandEvent&) { OnActionButton(k); });
  go_button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnSearch(); });
  key_words_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { OnSearch(); });
  more_button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { OnMore(); });
  web_button_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    OnWebSearch(state_, Narrow(key_words_->GetValue()), open_address_);
  });
  tab_bar_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& event) { OnTabBarClick(event.GetIndex()); });
  action_list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& event) { OnToolbarClick(event.GetIndex()); });
  tabs_->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxBookCtrlEvent& event) {
    event.Skip();
    CallAfter([this] { SelectTab(SelectedTab()); });
  });
  // Nodes are there only while the client runs.
  BindRowsPopup(*node_list_, [this](int row) { return MakeNodeMenu(row); },
                [this] { return state_.started && state_.core; });
  node_list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) { ShowNodeDetail(); });
  node_list_->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) {
    state_.SortNodeList(static_cast<uint32_t>(event.GetColumn()));
    FillNodeList(false);
  });
  BindRowsPopup(*task_list_, [this](int row) { return MakeTaskMenu(row); });
  task_list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent&) { OnTaskDetail(); });
  task_list_->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) {
    // The picked tasks stay picked in their new rows, so that a command
    // after the sort acts on them.
    const std::vector<int> picked =
        SortTaskList(state_, static_cast<uint32_t>(event.GetColumn()), task_list_->Selected());
    FillTaskList();
    task_list_->SelectOnly(picked);
  });
  BindRowsPopup(*result_list_, [this](int row) { return MakeResultMenu(row); });
  result_list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
    // A web site is opened, any other result downloaded.
    bool valid = false;
    const KX_TorvaneUnionResClass record = state_.results.At(static_cast<size_t>(event.GetIndex()), &valid);
    if (!valid) return;
    if (record.type == 4) {
      OnResOpenWebsite();
    } else {
      OnResourceDownload();
    }
  });
  // A click on a result's name puts the name into the key words. The rows
  // are drawn by the list's inner window, which gets the clicks.
  result_list_->RowsWindow()->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
    event.Skip();
    int flags = 0;
    const long row = result_list_->HitTest(event.GetPosition(), flags);
    if (row < 0) return;
    const std::optional<std::string> name = ResultNameClicked(
        state_, static_cast<int>(row), result_list_->ColumnAt(result_list_->CalcUnscrolledPosition(event.GetPosition()).x));
    if (name) key_words_->ChangeValue(Wide(CutToUtf16Units(*name, kMaxKeyWordChars)));
  });
  log_list_->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& event) {
    if (const std::optional<std::string> line = LogLineToCopy(state_.log.Lines(), static_cast<int>(event.GetIndex())))
      SetClipboardText(*line);
  });
  result_list_->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) {
    state_.SortResultList(static_cast<uint32_t>(event.GetColumn()));
    FillResourceList(true);
  });
}

void CTorvaneP2pDlg::BindRowsPopup(ClientListView& list, std::function<std::unique_ptr<wxMenu>(int)> make,
                                   std::function<bool()> allowed) {
  // The popup follows the right button's release anywhere in the rows'
  // window, on a row or below the last one (row -1). The list's own
  // right-click event is not used: it comes at the press, and the generic
  // list leaves it out below the rows once it has rows.
  ClientListView* rows_of = &list;
  list.RowsWindow()->Bind(wxEVT_RIGHT_UP, [this, rows_of, make = std::move(make),
                                           allowed = std::move(allowed)](wxMouseEvent& event) {
    event.Skip();
    if (allowed && !allowed()) return;
    int flags = 0;
    const long row = rows_of->HitTest(event.GetPosition(), flags);
    const bool on_row = row >= 0 && row < rows_of->GetItemCount() && (flags & wxLIST_HITTEST_ONITEM) != 0;
    const wxPoint at = rows_of->RowsWindow()->ClientToScreen(event.GetPosition());
    QueuePopup(make, on_row ? static_cast<int>(row) : -1, at);
  });
}

void CTorvaneP2pDlg::QueuePopup(std::function<std::unique_ptr<wxMenu>(int)> make, int row, wxPoint screen_at) {
  // The popup opens once the click that asked for it has been handled: a
  // menu that takes the pointer while the button event that opened it is
  // still being handled never receives a click or a key (seen under Xvfb).
  if (popup_pending_) return;
  popup_pending_ = true;
  CallAfter([this, make = std::move(make), row, screen_at] {
    std::unique_ptr<wxMenu> menu = make(row);
    // Its bottom edge at the pointer.
    PopupMenuAbove(*this, *menu, screen_at);
    popup_pending_ = false;
  });
}

std::unique_ptr<wxMenu> CTorvaneP2pDlg::MakeNodeMenu(int row) {
  auto menu = std::make_unique<wxMenu>();
  const bool running = state_.started && state_.core;
  const bool on_node = row >= 0 && static_cast<size_t>(row) < node_list_->rows.size();
  for (const KeyedItem& item : kNodeItems) {
    menu->Append(WxCommandId(item.id), Wide(Text(kNodeMenuSection, item.key, item.text)));
    // Refresh and adding a peer or broadcast address need no node.
    const bool needs_node =
        item.id != ID_NODE_REFRESH && item.id != ID_NODE_ADD_PEER && item.id != ID_NODE_ADD_BROADCAST;
    menu->Enable(WxCommandId(item.id), running && (on_node || !needs_node));
  }
  return menu;
}

std::unique_ptr<wxMenu> CTorvaneP2pDlg::MakeTaskMenu(int row) {
  auto menu = std::make_unique<wxMenu>();
  for (const KeyedItem& item : kTaskItems)
    menu->Append(WxCommandId(item.id), Wide(Text(kTaskMenuSection, item.key, item.text)));
  std::vector<int> grey = {ID_TASK_AUTO, ID_TASK_BY_PICT, ID_TASK_TO_PICT};
  if (!state_.core) grey.insert(grey.end(), {ID_TASK_START, ID_TASK_STOP});
  int task_state = -1;
  {
    KX_LockGuard guard(state_.tasks.lock);
    if (row >= 0 && static_cast<size_t>(row) < state_.tasks.items.size())
      task_state = state_.tasks.items[static_cast<size_t>(row)].state;
  }
  if (task_state < 0) {
    grey.insert(grey.end(), {ID_TASK_START, ID_TASK_STOP, ID_TASK_REMOVE, ID_TASK_DELETE, ID_TASK_DETAIL,
                             ID_TASK_VERIFY, ID_TASK_NUMBER, ID_TASK_REPORT, ID_TASK_OPEN_FOLDER});
  } else if (task_state == kTaskWorking) {
    grey.insert(grey.end(),
                {ID_TASK_START, ID_TASK_REMOVE, ID_TASK_DELETE, ID_TASK_VERIFY, ID_TASK_NUMBER, ID_TASK_REPORT});
  } else if (task_state == kTaskDone) {
    grey.insert(grey.end(), {ID_TASK_START, ID_TASK_STOP});
  } else {
    grey.insert(grey.end(), {ID_TASK_STOP, ID_TASK_VERIFY});
  }
  for (int id : grey) menu->Enable(WxCommandId(id), false);
  return menu;
}

std::unique_ptr<wxMenu> CTorvaneP2pDlg::MakeResultMenu(int row) {
  auto menu = std::make_unique<wxMenu>();
  for (const KeyedItem& item : kResultItems)
    menu->Append(WxCommandId(item.id), Wide(Text(kResultMenuSection, item.key, item.text)));
  // What the clicked row allows: no row, no command on a row; a web site
  // is opened, not downloaded or linked; a file is not opened as a site.
  // Load image, Refresh and Clear need no row.
  bool valid = false;
  const KX_TorvaneUnionResClass record = row >= 0 ? state_.results.At(static_cast<size_t>(row), &valid)
                                                  : KX_TorvaneUnionResClass{};
  std::vector<int> grey;
  if (!valid)
    grey = {ID_RES_DOWNLOAD, ID_RES_OPEN_WEBSITE, ID_RES_GET_URL, ID_RES_TO_IMAGE, ID_RES_REMOVE};
  else if (record.type > 2)
    grey = {ID_RES_DOWNLOAD, ID_RES_GET_URL, ID_RES_TO_IMAGE};
  else
    grey = {ID_RES_OPEN_WEBSITE};
  for (int id : grey) menu->Enable(WxCommandId(id), false);
  return menu;
}

// ---- start and stop ----

void CTorvaneP2pDlg::StartClient() {
  // A start asked for while one is under way is dropped rather than run a
  // second time.
  if (StartUnderWay() || (state_.started && state_.core)) return;
  stop_after_start_ = false;
  exit_after_start_ = false;
  // The private login waits in its own dialog; the rest before the core's
  // start is quick.
  if (!state_.BeginStart()) {
    OnClientStopped();
    return;
  }
  start_thread_ = std::thread([this] {
    const bool core_started = state_.StartNetworkCore();
    CallAfter([this, core_started] { OnNetworkCoreStarted(core_started); });
  });
  UpdateCommandStates();
  ShowRunningStatus();
  RefreshLogList();
}

void CTorvaneP2pDlg::OnNetworkCoreStarted(bool core_started) {
  if (start_thread_.joinable()) start_thread_.join();
  if (stop_after_start_ || exit_after_start_) {
    state_.AddLogLine("The start was stopped before it ended");
    state_.StopCore();
    OnClientStopped();
    if (exit_after_start_) OnExitCommand();
    return;
  }
  if (state_.FinishStart(core_started))
    OnClientStarted();
  else
    OnClientStopped();
}

void CTorvaneP2pDlg::StopClient() {
  if (StartUnderWay()) {
    // The core's start cannot be cut short; the stop follows its answer.
    stop_after_start_ = true;
    ShowRunningStatus();
    return;
  }
  if (!state_.started && !state_.core) return;
  state_.StopCore();
  OnClientStopped();
}

void CTorvaneP2pDlg::OnClientStarted() {
  FillNodeList(true);
  UpdateIcons();
  UpdateCommandStates();
  UpdateActionButtons();
  ShowRunningStatus();
  RefreshLogList();
}

void CTorvaneP2pDlg::OnClientStopped() {
  FillTaskList();
  UpdateIcons();
  UpdateCommandStates();
  UpdateActionButtons();
  ShowRunningStatus();
  RefreshLogList();
}

void CTorvaneP2pDlg::OnExitCommand() {
  if (StartUnderWay()) {
    exit_after_start_ = true;
    ShowRunningStatus();
    return;
  }
  hand_over_server_.Stop();
  timer_.Stop();
  // The widths as the user left them are what the exit saves.
  node_list_->ReadWidths(state_.column_widths.node);
  result_list_->ReadWidths(state_.column_widths.result);
  task_list_->ReadWidths(state_.column_widths.task);
  state_.OnExit();
  poster_.Detach();
  RemoveTrayIcon();
  Destroy();
}

void CTorvaneP2pDlg::OnCancel() {
  // Esc and the close box minimise; only Exit ends the program.
  MinimizeToTray();
}

// ---- timer and status ----

void CTorvaneP2pDlg::OnTimer(wxTimerEvent&) {
  state_.second_counter = (state_.second_counter + 1) % 60;
  if (state_.core && state_.started) {
    state_.status_toggle = state_.status_toggle ? 0 : 1;
    if (!state_.status_toggle) ShowRunningStatus();
    PostWindowMessage(WM_SCHEDULE_TASKS, kScheduleFromTimer, kScheduleFromTimer);
    // A private network's traffic goes to the authentication client every
    // two seconds; once a minute the login is checked.
    if (state_.second_counter % 2 == 0) state_.ReportTrafficToAuth();
    if (state_.second_counter == 30) state_.WatchPrivateMode();
    if (KeepNatAlive(state_, GetTimeOfDay())) RefreshLogList();
  }
  if (StartUnderWay()) ShowRunningStatus();
  // A queued advertisement address now and then, logged; it is not shown
  // while the switch is at its target.
  if (const std::optional<std::string> address = NextAdvertisement(state_)) {
    RefreshLogList();
    if (state_.advertisement_switch != kAdvertTarget) ShowAdvertisement(*address);
  }
}

void CTorvaneP2pDlg::ShowRunningStatus() {
  if (StartUnderWay()) {
    const StartStep step = state_.start_step.load();
    char line[256];
    std::snprintf(line, sizeof line, "Starting, step %d of %d: %s...", static_cast<int>(step),
                  static_cast<int>(StartStep::kLoadTasks), StartStepText(step));
    status1_->SetLabel(line);
    status2_->SetLabel(stop_after_start_ || exit_after_start_ ? "Stopping once the core's start has answered"
                                                              : wxString());
    return;
  }
  if (!state_.core || !state_.started) {
    status1_->SetLabel("Waiting...");
    status2_->SetLabel(wxString());
    return;
  }
  ClientCore& core = *state_.core;
  state_.active_node_count = static_cast<uint32_t>(std::max(0, core.GetActiveNodeNum()));
  const CoreSettingsRecord& cs = state_.core_settings;
  char line[512];
  std::snprintf(line, sizeof line, "Node:%d|%d Protocol:%s , Port:%u Accept net:%s ,Mode:%s, [%llu:%llu]",
                static_cast<int>(state_.active_node_count), core.GetMaxPortChannelNum(),
                cs.NetProtocol == 6 ? "IPV6" : "IPV4", static_cast<unsigned>(core.GetBoundPort()),
                cs.AcceptPeerType == 0 ? "Internet" : "Local", state_.client_settings.Auth_EnablePrivateMode ? "Private" : "Open",
                static_cast<unsigned long long>(state_.downloaded_bytes.load()),
                static_cast<unsigned long long>(state_.uploaded_bytes.load()));
  status1_->SetLabel(line);
  status2_->SetLabel(ModeStatusLine());
  // The node list follows the node count of the status line, and asks again
  // while a node it shows has not told its name yet.
  const bool nameless = std::any_of(state_.nodes.begin(), state_.nodes.end(), [](const TorvaneNodeDataClass& node) {
    return node.advance.user_name[0] == 0;
  });
  if (state_.active_node_count != listed_node_count_ || nameless) FillNodeList(true);
}

std::string CTorvaneP2pDlg::ModeStatusLine() const {
  const unsigned long long up = state_.uploaded_bytes.load();
  const unsigned long long down = state_.downloaded_bytes.load();
  const char* up_ok = state_.upload_permitted ? "y" : "n";
  const char* down_ok = state_.download_permitted ? "y" : "n";
  char line[512];
  if (!state_.client_settings.Auth_EnablePrivateMode) {
    std::snprintf(line, sizeof line, "Open mode , upload:%llu [%s], download:%llu [%s]", up, up_ok, down, down_ok);
    return line;
  }
  // The login's values: the user, the credit, the upload and download
  // limits recorded for the account, the count block.
  const AuthLoginValues v = auth_.Values();
  std::snprintf(line, sizeof line,
                "Private mode, Status:%s , upload:%llu [%s] , download:%llu [%s] [userid=%lld credit=%lld record "
                "upload:%lld  download=%lld] Block:%d",
                auth_.GetState() >= AuthClientProtocol::kLoggedIn ? "Ok" : "Fail", up, up_ok, down, down_ok,
                static_cast<long long>(v.user_value), static_cast<long long>(v.credit),
                static_cast<long long>(v.limits[1]), static_cast<long long>(v.limits[0]), v.count_block);
  return line;
}

std::string CTorvaneP2pDlg::StatusLine1() const { return Narrow(status1_->GetLabel()); }
std::string CTorvaneP2pDlg::StatusLine2() const { return Narrow(status2_->GetLabel()); }

void CTorvaneP2pDlg::UpdateIcons() {
  const bool running = state_.started != 0;
  SetIcon(TorvaneP2pIcon(32, running));
  SetTrayIcon(TorvaneP2pIcon(22, running));
  ModifyTrayIcon();
}

void CTorvaneP2pDlg::UpdateCommandStates() {
  const bool up = state_.core != nullptr || state_.started;
  system_menu_->Enable(WxCommandId(ID_MENU_START), !up);
  system_menu_->Enable(WxCommandId(ID_MENU_STOP), up);
  system_menu_->Enable(WxCommandId(ID_MENU_SETTING), !up);
  system_menu_->Enable(WxCommandId(ID_MENU_SHARE), !up);
  // The Web button needs a search page; it is never enabled again here.
  const std::string& search_page = state_.client_settings.Sys_DefaultUrl;
  if (search_page.size() <= 6 || !(StartsWithNoCase(search_page, "http:") || StartsWithNoCase(search_page, "https:")))
    EnableKeepingKeys(*web_button_, false);
}

void CTorvaneP2pDlg::EnableKeepingKeys(wxWindow& control, bool enabled) {
  // A control that greys while it has the focus loses it to nothing, and
  // the window then gets no key events: no accelerator works until the user
  // clicks somewhere. The focus moves to the shown tab's list first.
  const bool had_focus = !enabled && FindFocus() == &control;
  control.Enable(enabled);
  if (!had_focus) return;
  wxWindow* list = CurrentList();
  if (list == nullptr) list = SelectedTab() == kTabLog ? static_cast<wxWindow*>(log_list_) : tab_bar_;
  list->SetFocus();
}

void CTorvaneP2pDlg::UpdateActionButtons() {
  const int tab = SelectedTab();
  if (tab < 0 || tab > kTabWeb) return;
  const bool started = state_.started != 0;
  action_list_->DeleteAllItems();
  for (int k = 0; k < kActionButtons; ++k) {
    const std::string key = std::string(kButtonKeyStems[tab]) + std::to_string(k + 1);
    wxButton* button = action_buttons_[static_cast<size_t>(k)];
    const wxString text = Wide(Text(kMainSection, key.c_str(), ""));
    button->SetLabel(text);
    const bool enabled = ActionButtonEnabled(tab, started, k);
    EnableKeepingKeys(*button, enabled);
    // A button without a text does nothing a user could tell: not shown.
    button->Show(!text.empty());
    if (text.empty()) continue;
    const long item = action_list_->InsertItem(action_list_->GetItemCount(), text,
                                               enabled ? kActionImageEnabled : kActionImageDisabled);
    action_list_->SetItemData(item, k);
  }
  LayOutTopRow();
}

void CTorvaneP2pDlg::LayOutTopRow() {
  // Buttons take the width of their new texts; the window never gets so
  // narrow that the top row's buttons fall off it. (The lists' own wishes,
  // the sum of their columns, set no minimum: they scroll.)
  wxWindow* panel = title_->GetParent();
  for (wxButton* button : action_buttons_) button->InvalidateBestSize();
  panel->Layout();
  const int least_width = top_row_->CalcMin().x + 2 * kOuterBorder;
  SetMinClientSize(wxSize(least_width, kMinClientHeight));
  const wxSize now = GetClientSize();
  if (now.x < least_width || now.y < kMinClientHeight)
    SetClientSize(wxSize(std::max(now.x, least_width), std::max(now.y, kMinClientHeight)));
}

void CTorvaneP2pDlg::OnActionButton(int k) {
  const bool started = state_.started != 0;
  switch (SelectedTab()) {
    case kTabNodes:
      if (!started) return;
      if (k == 0) OnNodeAddPeer(this, state_);
      if (k == 1) OnNodeAddBroadcast(this, state_);
      if (k == 2) state_.OnNodeResource(node_list_->Selected());
      if (k == 3) state_.OnNodePress(node_list_->Selected());
      if (k == 4) FillNodeList(true);
      return;
    case kTabResults:
      if (k == 0) OnResourceDownload();
      if (k == 1) ProcessCommand(WxCommandId(ID_RES_REMOVE));
      if (k == 2) OnResGetUrl();
      if (k == 3) OnResourceLoadImage();
      if (k == 4) OnResourceToImage();
      return;
    case kTabTasks:
      if (k == 0) OnNewTaskFromClipboard();
      if (k == 1 && started) OnTaskStart();
      if (k == 2 && started) OnTaskStop();
      if (k == 3) OnTaskDetail();
      if (k == 4) FillTaskList();
      return;
    case kTabLog:
      if (k == 0 && !started) PostWindowMessage(WM_START_CORE, 0, 0);
      if (k == 2) {
        // Ctrl+S's command: it has no menu entry that ProcessCommand finds.
        wxCommandEvent share(wxEVT_MENU, WxCommandId(ID_ACC_SHARE));
        ProcessWindowEvent(share);
      }
      if (k == 1 && !started) OnSetting();
      if (k == 3) {
        state_.log.Clear();
        RefreshLogList();
      }
      return;
    case kTabWeb:
      if (!web_tab_) return;
      if (k == 0) web_tab_->Navigate(state_.client_settings.Sys_DefaultOpenSiteUrl);
      if (k == 1) web_tab_->Navigate(std::string(kBlankPage));
      if (k == 2) web_tab_->Reload();
      return;
    default:
      return;
  }
}

void CTorvaneP2pDlg::OnSetting() {
  // The client page's My share runs the Share command itself (editor,
  // processing, saving); it reports whether the editor ended with OK.
  RunSettingCommand(this, state_, [this](int64_t) {
    bool accepted = false;
    const ShareEditorView editor = MakeShareEditorView(this, state_);
    state_.OnShare([&](ShareEditorState& shares) { return accepted = editor(shares); });
    return accepted;
  });
}

void CTorvaneP2pDlg::ShowAcceleratorList() {
  for (const char* line : kAcceleratorHelp) state_.AddLogLine(line);
  // The constructor lists the keys before the log list is made.
  if (log_list_ != nullptr) RefreshLogList();
}

void CTorvaneP2pDlg::LogVersions() { LogVersionLines(state_); }

// ---- tabs and lists ----

int CTorvaneP2pDlg::SelectedTab() const { return tabs_->GetSelection(); }

void CTorvaneP2pDlg::SelectTab(int tab) {
  if (tab < 0 || tab >= static_cast<int>(tabs_->GetPageCount())) tab = kTabNodes;
  if (tabs_->GetSelection() != tab) tabs_->ChangeSelection(static_cast<size_t>(tab));
  if (tab < tab_bar_->GetItemCount() &&
      (tab_bar_->GetItemState(tab, wxLIST_STATE_SELECTED) & wxLIST_STATE_SELECTED) == 0) {
    syncing_tab_bar_ = true;
    tab_bar_->SetItemState(tab, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    syncing_tab_bar_ = false;
  }
  if (tab == kTabNodes && state_.started && state_.core &&
      node_list_->rows.size() != static_cast<size_t>(state_.active_node_count))
    FillNodeList(true);
  UpdateActionButtons();
}

ClientListView* CTorvaneP2pDlg::CurrentList() const {
  switch (SelectedTab()) {
    case kTabNodes:
      return node_list_;
    case kTabResults:
      return result_list_;
    case kTabTasks:
      return task_list_;
    default:
      return nullptr;
  }
}

void CTorvaneP2pDlg::FillNodeList(bool ask_core) {
  if (ask_core) {
    node_list_->rows.clear();
    if (!state_.core || !state_.started) {
      node_list_->Redraw();
      return;
    }
    state_.FillNodeList();
    listed_node_count_ = state_.active_node_count;
  }
  node_list_->rows.clear();
  node_list_->images.clear();
  const bool private_mode = state_.client_settings.Auth_EnablePrivateMode != 0;
  for (size_t i = 0; i < state_.nodes.size(); ++i) {
    const TorvaneNodeDataClass& node = state_.nodes[i];
    std::vector<std::string> row = Row(NodeRowTexts(node, static_cast<int>(i), state_.hobbies, private_mode));
    // A node without a name shows its first four columns only.
    if (node.advance.user_name[0] == 0) std::fill(row.begin() + 4, row.end(), std::string());
    node_list_->rows.push_back(std::move(row));
    node_list_->images.push_back(NodeRowImage(node));
  }
  node_list_->Redraw();
}

void CTorvaneP2pDlg::FillResourceList(bool refreshed) {
  const std::string web_info = Text(kResultSection, "ListResourceWebInfo", "");
  size_t first = refreshed ? 0 : result_list_->rows.size();
  if (refreshed) {
    result_list_->rows.clear();
    result_list_->images.clear();
  }
  if (!state_.core || !state_.started) {
    if (refreshed) result_list_->Redraw();
    if (!refreshed && state_.results.Size() < first) FillResourceList(true);
    return;
  }
  if (state_.results.Size() < first) {  // emptied or shortened meanwhile
    result_list_->rows.clear();
    result_list_->images.clear();
    first = 0;
  }
  const std::vector<KX_TorvaneUnionResClass> records = state_.results.CopyFrom(first);
  result_list_->images.resize(first, -1);
  for (size_t i = 0; i < records.size(); ++i) {
    result_list_->rows.push_back(Row(ResultRowTexts(records[i], static_cast<int>(first + i), refreshed, web_info)));
    result_list_->images.push_back(ResultRowImage(records[i], file_icons_.get()));
  }
  if (file_icons_) UpdateImageList(*file_icons_, *file_images_);
  // Hit counts of rows drawn before change too.
  const std::vector<KX_TorvaneUnionResClass> all = state_.results.CopyFrom(0);
  for (size_t i = 0; i < first && i < all.size(); ++i)
    result_list_->rows[i][7] = std::to_string(all[i].node_attribute);
  result_list_->Redraw();
}

void CTorvaneP2pDlg::FillTaskList() {
  task_list_->rows.clear();
  task_list_->images.clear();
  {
    KX_LockGuard guard(state_.tasks.lock);
    for (size_t i = 0; i < state_.tasks.items.size(); ++i) {
      task_list_->rows.push_back(Row(TaskRowTexts(state_.tasks.items[i], static_cast<int>(i), task_texts_)));
      task_list_->images.push_back(TaskRowImage(state_.tasks.items[i], file_icons_.get()));
    }
  }
  if (file_icons_) UpdateImageList(*file_icons_, *file_images_);
  RefreshTaskProgress();
}

void CTorvaneP2pDlg::RefreshTaskProgress() {
  {
    KX_LockGuard guard(state_.tasks.lock);
    const size_t count = std::min(state_.tasks.items.size(), task_list_->rows.size());
    for (size_t i = 0; i < count; ++i) {
      const KX_TorvaneUnionTaskClass& task = state_.tasks.items[i];
      std::vector<std::string>& row = task_list_->rows[i];
      TaskRow cells;
      std::copy_n(row.begin(), kTaskListColumns, cells.begin());
      cells[1] = TaskStateText(task, task_texts_);
      if (task.state == kTaskWorking && task.slot >= 0) {
        if (static_cast<size_t>(task.slot) >= transfers_.DownloadSlotCount()) continue;
        TaskSlotContext& slot = transfers_.DownloadSlot(static_cast<size_t>(task.slot));
        SlotFigures figures;
        figures.speed = slot.speed.load();
        figures.percent = slot.percent.load();
        figures.stage = slot.stage.load();
        figures.seeds = slot.seeds.load();
        figures.channels = slot.channels.load();
        figures.downloaded = slot.downloaded.load();
        figures.uploaded = slot.uploaded.load();
        figures.lost = slot.lost.load();
        figures.size = task.size;
        SetTaskProgress(cells, task.type, figures, task_texts_);
      } else {
        ClearTaskProgress(cells);
        // A finished download shows its full figure.
        if (task.state == kTaskDone) cells[8] = "100.00%";
      }
      row.assign(cells.begin(), cells.end());
    }
  }
  task_list_->Redraw();
  NoteFinishedTasks();
}

void CTorvaneP2pDlg::NoteFinishedTasks() {
  std::vector<uint64_t> fresh;
  {
    KX_LockGuard guard(state_.tasks.lock);
    for (const KX_TorvaneUnionTaskClass& task : state_.tasks.items)
      if (task.state == kTaskDone &&
          std::find(finished_serials_.begin(), finished_serials_.end(), task.serial) == finished_serials_.end())
        fresh.push_back(task.serial);
  }
  if (fresh.empty()) return;
  finished_serials_.insert(finished_serials_.end(), fresh.begin(), fresh.end());
  if (state_.client_settings.Sys_FinishSound) PlaySoundFile("task.wav");
}

void CTorvaneP2pDlg::PlaySoundFile(const char* name) {
  ++sounds_asked_;
  sounds_.Play(state_.ProgramPath(std::string("sound/") + name));
}

void CTorvaneP2pDlg::RefreshLogList() {
  const std::vector<std::string>& lines = state_.log.Lines();
  if (state_.log.Generation() != log_generation_ || log_list_->rows.size() > lines.size()) {
    log_generation_ = state_.log.Generation();
    log_list_->rows.clear();
  }
  for (size_t i = log_list_->rows.size(); i < lines.size(); ++i) log_list_->rows.push_back({lines[i]});
  log_list_->Redraw();
  if (!log_list_->rows.empty()) log_list_->EnsureVisible(static_cast<long>(log_list_->rows.size() - 1));
}

void CTorvaneP2pDlg::OnScheduleTasks(WPARAM wparam) {
  const size_t tasks_before = task_list_->rows.size();
  state_.ScheduleTasks(wparam);
  size_t tasks_now = 0;
  {
    KX_LockGuard guard(state_.tasks.lock);
    tasks_now = state_.tasks.items.size();
  }
  if (wparam != kScheduleFromTimer || tasks_now != tasks_before) FillTaskList();
  else RefreshTaskProgress();
  RefreshLogList();
}

// ---- commands ----

void CTorvaneP2pDlg::OnSearch() {
  const std::string text = Narrow(key_words_->GetValue().Strip(wxString::both));
  if (text.empty()) return;
  state_.results.Clear();
  result_list_->rows.clear();
  result_list_->Redraw();
  state_.OnSearch(text);
  SelectTab(kTabResults);
  RefreshLogList();
}

void CTorvaneP2pDlg::OnMore() {
  COptDlg dialog(this, &state_.language_file);
  SearchOptions& o = state_.search_options;
  dialog.min_size = o.min_size;
  dialog.max_size = o.max_size;
  dialog.resource_type = o.resource_type;
  dialog.start_node = o.start_node;
  dialog.max_nodes = o.max_nodes;
  if (dialog.ShowModal() == wxID_CANCEL) return;
  o.min_size = dialog.min_size;
  o.max_size = dialog.max_size;
  o.resource_type = dialog.resource_type;
  o.start_node = dialog.start_node;
  o.max_nodes = dialog.max_nodes;
}

void CTorvaneP2pDlg::OnKeySearch() {
  CKeySearchDlg dialog(this);
  if (dialog.ShowModal() != wxID_OK) return;
  state_.results.Clear();
  FillResourceList(true);
  state_.OnKeySearch(dialog.key_words, dialog.file_size, dialog.max_sends);
  SelectTab(kTabResults);
  RefreshLogList();
}

DownloadOptions CTorvaneP2pDlg::DefaultDownloadOptions() const {
  DownloadOptions options;
  options.folder = DefaultSaveFolder(state_);
  options.break_continue = state_.client_settings.Sys_EnbaleBreakContinue != 0;
  options.verify = state_.client_settings.Sys_VerifyAfterDownload != 0;
  return options;
}

std::optional<DownloadOptions> CTorvaneP2pDlg::AskDownloadOptions(const DownloadDialogFill& fill) {
  CDownDlg dialog(this, &state_.language_file);
  const DownloadOptions defaults = DefaultDownloadOptions();
  dialog.save_folder = defaults.folder;
  dialog.verify = defaults.verify;
  dialog.file_name = fill.name;
  dialog.link = fill.link;
  dialog.file_size = fill.size;
  dialog.resource_names = fill.names;
  dialog.resource_links = fill.links;
  dialog.resource_sizes = fill.sizes;
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  DownloadOptions options;
  options.folder = dialog.save_folder.empty() ? defaults.folder : dialog.save_folder;
  options.break_continue = dialog.break_continue;
  options.verify = dialog.verify;
  return options;
}

void CTorvaneP2pDlg::OnResourceDownload() {
  const int added = RunResultDownload(state_, result_list_->Selected(),
                                      [this](const DownloadDialogFill& fill) { return AskDownloadOptions(fill); });
  if (added < 0) return;
  FillTaskList();
  SelectTab(kTabTasks);
  RefreshLogList();
}

void CTorvaneP2pDlg::OnNewTaskFromClipboard() {
  std::string text;
  if (wxTheClipboard->Open()) {
    wxTextDataObject data;
    if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data)) text = Narrow(data.GetText());
    wxTheClipboard->Close();
  }
  if (state_.hand_over) SetWindowStyleFlag(GetWindowStyleFlag() & ~wxSTAY_ON_TOP);
  NewTaskFromText(text);
}

void CTorvaneP2pDlg::NewTaskFromText(const std::string& text) {
  NewTaskViews views;
  views.ask_link = [this] { return AskText(Text(kInputSection, "InputDlg_AddUrlBody1Str", "Link")); };
  views.ask_options = [this](const DownloadDialogFill& fill) { return AskDownloadOptions(fill); };
  const int added = RunNewTask(state_, text, views);
  // The tasks are shown and saved also when every link was refused.
  FillTaskList();
  if (added >= 0) SelectTab(kTabTasks);
  RefreshLogList();
}

void CTorvaneP2pDlg::TakeHandedOverLink(const std::string& link) {
  // The link is on the clipboard for the user as well; the task is made
  // from the text handed over, so links handed over one after the other
  // cannot overwrite each other on the clipboard first.
  SetClipboardText(link);
  SetWindowStyleFlag(GetWindowStyleFlag() | wxSTAY_ON_TOP);
  Show();
  Raise();
  state_.hand_over = 1;
  NewTaskFromText(link);
  SetWindowStyleFlag(GetWindowStyleFlag() & ~wxSTAY_ON_TOP);
  state_.hand_over = 0;
}

void CTorvaneP2pDlg::StartHandOverServer() {
  const std::string path = HandOverSocketPath();
  std::string why;
  if (path.empty()) {
    state_.AddLogLine("No runtime folder: links cannot be handed to this client");
  } else if (!hand_over_server_.Start(path, &why)) {
    state_.AddLogLine(why);
  }
}

// Another start of the program on this data folder ended and asked for this
// window instead: out of the tray, restored and on top.
void CTorvaneP2pDlg::BringForward() {
  RemoveTrayIcon();
  Show();
  Iconize(false);
  Raise();
  state_.AddLogLine("TorvaneP2p was started again on this data folder: this window is brought forward instead");
  RefreshLogList();
}

void CTorvaneP2pDlg::TakeQueuedHandOvers() {
  std::vector<std::string> links;
  {
    KX_LockGuard guard(handed_lock_);
    links.swap(handed_links_);
  }
  for (const std::string& link : links) TakeHandedOverLink(link);
}

void CTorvaneP2pDlg::OnResGetUrl() {
  std::vector<KX_TorvaneUnionResClass> chosen;
  for (int row : result_list_->Selected()) {
    bool valid = false;
    KX_TorvaneUnionResClass record = state_.results.At(static_cast<size_t>(row), &valid);
    if (valid) chosen.push_back(std::move(record));
  }
  const std::string text = LinksOfResults(chosen);
  if (!text.empty()) SetClipboardText(text);
}

void CTorvaneP2pDlg::OnResOpenWebsite() {
  for (const std::string& address : WebsitesToOpen(state_, result_list_->Selected())) open_address_(address);
}

void CTorvaneP2pDlg::OnResourceToImage() {
  std::vector<KX_TorvaneUnionResClass> chosen;
  for (int row : result_list_->Selected()) {
    bool valid = false;
    KX_TorvaneUnionResClass record = state_.results.At(static_cast<size_t>(row), &valid);
    if (valid) chosen.push_back(std::move(record));
  }
  const std::string text = PictureTextOfResults(chosen);
  if (text.empty() || text.size() > kMaxPictureLinkText) return;
  const std::optional<std::string> source = AskPicturePath(false, std::string());
  if (!source) return;
  const std::optional<std::string> output = AskPicturePath(true, ProposedPicturePath(*source, GetTickCount64()));
  if (!output) return;
  CPictUrlCode code;
  if (!code.EncodeUrlToImage(source->c_str(), output->c_str(), text.data(), text.size())) {
    state_.AddLogLine(kPictureWriteFailed);
    RefreshLogList();
  }
}

void CTorvaneP2pDlg::OnResourceLoadImage() {
  constexpr size_t kMaxPathBytes = 3800;
  const std::optional<std::string> path = AskPicturePath(false, std::string());
  if (!path || path->empty() || path->size() > kMaxPathBytes) return;
  std::vector<char> buffer(kMaxPictureReadText + 1);
  uint16_t length = static_cast<uint16_t>(kMaxPictureReadText);
  CPictUrlCode code;
  // A picture without links adds nothing and says nothing.
  if (!code.DecodeUrlFromImage(path->c_str(), buffer.data(), &length)) return;
  for (KX_TorvaneUnionResClass& record :
       ResultsFromPictureText(std::string(buffer.data(), length), static_cast<int64_t>(std::time(nullptr))))
    state_.results.Append(std::move(record));
  FillResourceList(true);
}

std::optional<std::string> CTorvaneP2pDlg::AskPicturePath(bool save, const std::string& proposed) {
  if (picture_chooser_) return picture_chooser_(save, proposed);
  // Saving asks before it replaces a file.
  const long style = save ? wxFD_SAVE | wxFD_OVERWRITE_PROMPT : wxFD_OPEN | wxFD_FILE_MUST_EXIST;
  wxFileDialog dialog(this, wxFileSelectorPromptStr, wxString(), wxString(), kPictureFilter, style);
  if (!proposed.empty()) dialog.SetPath(Wide(proposed));
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return Narrow(dialog.GetPath());
}

void CTorvaneP2pDlg::OnTaskStart() {
  StartTasks(state_, task_list_->Selected());
  FillTaskList();
}

void CTorvaneP2pDlg::OnTaskStop() {
  StopTask(state_, transfers_, task_list_->Selected());
  FillTaskList();
}

void CTorvaneP2pDlg::OnTaskRemove(bool delete_files) {
  RemoveTasks(state_, task_list_->Selected(), delete_files);
  FillTaskList();
  RefreshLogList();
}

void CTorvaneP2pDlg::OnTaskDetail() {
  // Detail, Verify and Open folder act on the first selected task.
  const std::vector<int> rows = task_list_->Selected();
  if (rows.empty()) return;
  const std::string text = TaskDetail(state_, rows.front());
  if (!text.empty()) ShowMessage(text);
}

void CTorvaneP2pDlg::OnTaskVerify() {
  const std::vector<int> rows = task_list_->Selected();
  if (rows.empty()) return;
  const std::string text = VerifyTask(state_, rows.front());
  if (!text.empty()) ShowMessage(text);
}

void CTorvaneP2pDlg::OnTaskSetNumber() {
  const std::vector<int> rows = task_list_->Selected();
  if (rows.empty()) return;
  std::optional<std::string> text = AskText(Text(kInputSection, "InputDlg_NormalInputStr1", ""));
  if (!text) return;
  SetTaskNumber(state_, rows, *text);
  FillTaskList();
}

void CTorvaneP2pDlg::OnTaskOpenFolder() {
  // The first selected task's folder; without a selection the default save
  // folder.
  const std::string folder = TaskFolderToOpen(state_, task_list_->Selected());
  if (!folder.empty()) folder_opener_(folder);
}

void CTorvaneP2pDlg::ShowNodeDetail() {
  const std::vector<int> rows = node_list_->Selected();
  if (rows.empty() || static_cast<size_t>(rows.front()) >= state_.nodes.size()) return;
  const size_t i = static_cast<size_t>(rows.front());
  ShowMessage(NodeDetailText(NodeRowTexts(state_.nodes[i], static_cast<int>(i), state_.hobbies,
                                          state_.client_settings.Auth_EnablePrivateMode != 0)));
}

void CTorvaneP2pDlg::OnHelp() {
  const std::string& url = state_.client_settings.Sys_WebHelpUrl;
  const bool web = StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://");
  if (web && open_address_(url)) return;
  const std::string text = web ? "The help page " + url + " could not be opened: no web browser took it."
                               : "No help page is set (Sys_WebHelpUrl in " + state_.settings_file +
                                     " must be an http or https address).";
  state_.AddLogLine(text);
  RefreshLogList();
  ShowMessage(text);
}

void CTorvaneP2pDlg::ShowAdvertisement(const std::string& address) {
  if (!advert_pane_) {
    wxWindow* task_page = task_list_->GetParent();
    advert_pane_ = new CExplorertaskadv(task_page, IDC_ADVERT_PANE);
    advert_pane_->SetMinSize(wxSize(-1, kAdvertPaneHeight));
    task_page->GetSizer()->Add(advert_pane_, 0, wxEXPAND | wxTOP, 2);
    task_page->Layout();
  }
  advert_pane_->Navigate(address);
}

void CTorvaneP2pDlg::NavigateWebTab() {
  if (!web_tab_) return;
  web_tab_->Navigate(state_.client_settings.Sys_DefaultOpenSiteUrl);
  SelectTab(kTabWeb);
}

void CTorvaneP2pDlg::OnBrowserBeforeNavigate(const std::string& address) {
  // The clicked link is on the clipboard for the user as well, as a link
  // handed over is; the task is made from the address itself.
  SetClipboardText(address);
  state_.hand_over = 0;
  NewTaskFromText(address);
}

std::optional<std::string> CTorvaneP2pDlg::AskText(const std::string& label) {
  CInputDlg dialog(this);
  dialog.head_text = Text(kInputSection, "IpnutDlg_HeadTxt", "Input");
  dialog.first_label = label;
  dialog.ok_text = Text(kInputSection, "InputDlg_ButtonOK", "");
  dialog.cancel_text = Text(kInputSection, "InputDlg_ButtonCancel", "");
  if (dialog.ShowModal() != wxID_OK) return std::nullopt;
  return dialog.first_edit;
}

// ---- sink ----

void CTorvaneP2pDlg::PostWindowMessage(uint32_t message, WPARAM wparam, LPARAM lparam) {
  poster_.PostWindowMessage(message, wparam, lparam);
}

void CTorvaneP2pDlg::ShowMessage(const std::string& text) {
  // The generic box: the same on every desktop, and a wx dialog that the
  // window's tests can answer.
  wxGenericMessageDialog box(this, Wide(text), "TorvaneP2p", wxOK);
  box.ShowModal();
}

bool CTorvaneP2pDlg::AskOkCancel(const std::string& text) {
  wxGenericMessageDialog box(this, Wide(text), "TorvaneP2p", wxOK | wxCANCEL);
  return box.ShowModal() == wxID_OK;
}

void CTorvaneP2pDlg::SetClipboardText(const std::string& text) {
  if (!wxTheClipboard->Open()) return;
  wxTheClipboard->SetData(new wxTextDataObject(Wide(text)));
  wxTheClipboard->Close();
}

void CTorvaneP2pDlg::PostQuit(uint32_t delay_ms) { quit_timer_.StartOnce(static_cast<int>(std::max<uint32_t>(delay_ms, 1))); }
