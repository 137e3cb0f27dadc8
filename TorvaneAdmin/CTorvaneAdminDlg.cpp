#include "TorvaneAdmin/CTorvaneAdminDlg.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <wx/accel.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "TorvaneAdmin/admin_dialogs.h"
#include "TorvaneAdmin/admin_ids.h"
#include "TorvaneAdmin/settings_sheet.h"
#include "TorvaneAdmin/status_text.h"
#include "base/AuthStatusBlock.h"
#include "base/NimbStatusBlock.h"
#include "base/text_format.h"
#include "platform/paths.h"
#include "window_layer/smart_image_list_wx.h"
#include "window_layer/window_ids.h"

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 3;

// The message list takes a quarter of the service page's height, never
// less than four rows; the toolkit puts about this much room around a row's
// text. It keeps the last kKeptMessages messages.
constexpr int kStatusListShare = 3;
constexpr int kMessageListShare = 1;
constexpr int kMessageListLeastRows = 4;
constexpr int kListRowPadding = 6;
constexpr size_t kKeptMessages = 200;

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

struct MenuText {
  int id;
  const char* section;
  const char* key;
  const char* template_text;
};

constexpr MenuText kNimbItems[] = {
    {ID_NIMB_SETTING, "Sub_Menu_Nimb", "Sub_Nimb_Setting", "Nimb service setting"},
    {ID_NIMB_INSTALL, "Sub_Menu_Nimb", "Sub_Nimb_Install", "Install nimb service"},
    {ID_NIMB_START, "Sub_Menu_Nimb", "Sub_Nimb_Start", "Start nimb service"},
    {ID_NIMB_STOP, "Sub_Menu_Nimb", "Sub_Nimb_Stop", "Stop nimb service"},
    {ID_NIMB_UNINSTALL, "Sub_Menu_Nimb", "Sub_Nimb_UnInstall", "UnInstall nimb service"},
};
constexpr MenuText kAuthItems[] = {
    {ID_AUTH_SETTING, "Sub_Menu_Auth", "Sub_Auth_Setting", "Auth service setting"},
    {ID_AUTH_INSTALL, "Sub_Menu_Auth", "Sub_Auth_Install", "Install Auth service"},
    {ID_AUTH_START, "Sub_Menu_Auth", "Sub_Auth_Start", "Start Auth service"},
    {ID_AUTH_STOP, "Sub_Menu_Auth", "Sub_Auth_Stop", "Stop Auth service"},
    {ID_AUTH_UNINSTALL, "Sub_Menu_Auth", "Sub_Auth_UnInstall", "Uninstall Auth service"},
};
constexpr MenuText kToolItems[] = {
    {ID_TOOL_REMOTE, "Sub_Menu_Tool", "Sub_Tool_Remote", "RemoteAdmin"},
    {ID_TOOL_ZTTOOL, "Sub_Menu_Tool", "Sub_Tool_ZtTool", "ZtTool"},
};

// Texts of buttons 1001-1004 and 1009 on each tab.
constexpr const char* kServiceButtonKeys[] = {"Button1_service_Refresh", "Button2_service_NimbSet",
                                              "Button3_service_AuthSet", "Button4_service_Log", nullptr};
constexpr const char* kResourceButtonKeys[] = {"Button1_Resource_Reload", "Button2_Resource_AddFile",
                                               "Button3_Resource_AddDir", "Button4_Resource_Verify",
                                               "Button5_Resource_Save"};
constexpr int kButtonIds[] = {IDC_BUTTON1, IDC_BUTTON2, IDC_BUTTON3, IDC_BUTTON4, IDC_BUTTON5};

constexpr const char* kColumnKeys[kResourceColumns] = {
    "ListRes_head_Num",       "ListRes_head_FileName",  "ListRes_Head_FileSize", "ListRes_Head_Type",
    "ListRes_Head_Status",    "ListRes_Head_Attribute", "ListRes_Head_LocalPath", "ListRes_Head_ULink",
    "ListRes_Head_NimbLink",  "ListRes_Head_Rev"};

struct ItemStates {
  bool install, start, stop, uninstall;
};

ItemStates StatesFor(int32_t state) {
  if (state == kServiceStopped) return {false, true, false, true};
  if (state == kServiceRunning) return {false, false, true, true};
  return {true, false, false, false};
}

std::string FolderOf(const std::string& program_file) {
  const size_t slash = program_file.rfind('/');
  return slash == std::string::npos ? std::string("./") : program_file.substr(0, slash + 1);
}

// $XDG_CONFIG_HOME, else $HOME/.config, with "/" at its end; empty when
// neither is known.
std::string UserConfigFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/";
  return "";
}

}  // namespace

SupervisorSetup MakeToolSupervisorSetup(const std::string& program_file, const std::string& data_folder) {
  SupervisorSetup setup;
  // Without systemd the supervisor keeps the servers' homes in the
  // operator's own data folder.
  setup.state_folder = (data_folder.empty() ? FolderOf(program_file) : data_folder + "TorvaneAdmin/") + "services/";
  setup.supervisor_program = program_file;
  const std::string config = UserConfigFolder();
  if (!config.empty()) setup.autostart_folder = config + "autostart/";
  return setup;
}

AdminSetup MakeAdminSetup(const std::string& program_file, const std::string& server_folder) {
  AdminSetup setup;
  setup.data_folder = GetUserDataFolder();
  setup.program_folder = FolderOf(program_file);
  const std::vector<std::string> folders = {setup.program_folder, server_folder};
  setup.nimb = NimbServiceDefinition("/");
  setup.nimb.program_path = FindServerProgram("Nimbsvr", folders);
  setup.auth = AuthServiceDefinition("/");
  setup.auth.program_path = FindServerProgram("TorvaneAuth", folders);
  const SupervisorSetup supervisor = MakeToolSupervisorSetup(program_file, setup.data_folder);
  setup.services = MakeServiceControl(supervisor);
  const bool systemd = std::string(setup.services->BackEndName()) == "systemd";
  setup.log_folder = systemd ? "/var/lib/" : supervisor.state_folder;
  // The served-file list is written where the serving node reads it: its
  // home, the state folder of its unit or of the supervisor.
  setup.served_list_folder = systemd ? "/var/lib/nimbsvr/" : supervisor.state_folder + "nimbsvr/home/";
  return setup;
}

CTorvaneAdminDlg::CTorvaneAdminDlg(AdminSetup setup)
    : JqTrayDialog(nullptr, IDD_TORVANEADMIN_DIALOG, "TorvaneAdmin", wxDefaultPosition, wxSize(900, 520)),
      setup_(std::move(setup)),
      timer_(this, kStatusTimerId),
      sleep_hold_("TorvaneAdmin", "The administration tool refuses to suspend while it runs") {
  SetIcon(TorvaneAdminIcon(32));
  BuildControls();
  user_folder_ = PrepareDataFolder(setup_.data_folder, [this](const std::string& line) { AddRows(line); });
  column_widths_ = LoadWindowLayout(UserFile(kWindowLayoutFile));
  settings_ = LoadProgramSettings(UserFile(kProgramSettingsFile), setup_.program_folder, setup_.probe);
  language_.Open((setup_.program_folder + kLanguageFolder + settings_.language_file).c_str());
  if (settings_.server_addr.empty()) {
    AddRows("The local address could not be found: set the server address in Setting; no nimb link is made until "
            "then");
  }

  program_name_->SetLabel(Wx(LanguageText(&language_, "Main_Dialog", "Static_ProgramName", "TorvaneAdmin")));
  tabs_->SetPageText(0, Wx(LanguageText(&language_, "Main_Dialog", "Tab_ServiceInfo", "Service Info")));
  tabs_->SetPageText(1, Wx(LanguageText(&language_, "Main_Dialog", "Tab_ResourceList", "Resource")));
  for (size_t i = 0; i < kResourceColumns; ++i) {
    resource_list_->InsertColumn(static_cast<long>(i), Wx(LanguageText(&language_, "Main_Dialog", kColumnKeys[i])),
                                 wxLIST_FORMAT_LEFT, column_widths_[i]);
  }
  folder_box_->SetLabel(Wx(LanguageText(&language_, "Main_Dialog", "Check_Folder")));
  search_label_->SetLabel(Wx(LanguageText(&language_, "Main_Dialog", "Static_Search")));
  search_button_->SetLabel(Wx(LanguageText(&language_, "Main_Dialog", "Button_Search")));
  folder_button_->SetLabel(Wx(LanguageText(&language_, "Main_Dialog", "Button_Folder")));
  // A control's least size was taken from its first label: it follows the
  // text of the language file, or the toolkit is given less room than the
  // label needs.
  for (wxWindow* control : std::initializer_list<wxWindow*>{folder_box_, search_label_, search_button_, folder_button_})
    control->SetInitialSize();
  folder_box_->GetParent()->Layout();
  const std::string list_folder =
      setup_.served_list_folder.empty() ? setup_.program_folder : setup_.served_list_folder;
  served_tab_ = std::make_unique<ServedFileTab>(
      this, ServedFileTabControls{resource_list_, search_edit_, folder_box_, search_result_}, &language_, &settings_,
      list_folder, user_folder_);
  served_tab_->installed_node_port = [this] { return InstalledServicePort(*setup_.services, setup_.nimb); };
  file_icons_.Create(FileTypeIconFromBitmap(wxBitmap(TorvaneAdminIcon(CSmartImageList::kIconSize))));
  auto* file_images = new wxImageList(CSmartImageList::kIconSize, CSmartImageList::kIconSize, true);
  resource_list_->AssignImageList(file_images, wxIMAGE_LIST_SMALL);
  served_tab_->SetFileIcons(&file_icons_, file_images);
  ApplyButtonTexts();

  BuildMenuBar();
  const wxString title = wxString::Format("TorvaneAdmin %d.%02d", kVersionMajor, kVersionMinor);
  SetTitle(title);
  SetTrayIcon(TorvaneAdminIcon(22));
  SetTrayTip(title);
  LoadTrayMenu([this] { return BuildMainMenu(); });

  RequeryServices();
  BindCommands();
  served_tab_->BindCommands();
  served_tab_->ReloadResourceList();
  sleep_hold_.Hold();
  timer_.Start(settings_.refresh_time * 1000);
}

CTorvaneAdminDlg::~CTorvaneAdminDlg() {
  timer_.Stop();
  if (service_call_.joinable()) service_call_.join();
}

wxButton* CTorvaneAdminDlg::Button(int id) const {
  for (size_t i = 0; i < 5; ++i) {
    if (kButtonIds[i] == id) return buttons_[i];
  }
  return nullptr;
}

void CTorvaneAdminDlg::BuildControls() {
  auto* root = new wxPanel(this);
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  program_name_ = new wxStaticText(root, IDC_STATIC_PROGRAM_NAME, "TorvaneAdmin");
  top->Add(program_name_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 6);
  progress_ = new wxStaticText(root, IDC_STATIC_EMPTY, "");
  top->Add(progress_, 1, wxALIGN_CENTER_VERTICAL);
  for (size_t i = 0; i < 5; ++i) {
    buttons_[i] = new wxButton(root, kButtonIds[i], wxString::Format("Button%zu", i + 1));
    top->Add(buttons_[i], 0, wxALL, 3);
  }
  column->Add(top, 0, wxEXPAND);

  tabs_ = new wxNotebook(root, IDC_TAB_MAIN);
  // The live figures fill the page; what the commands said stays in view
  // under them, whatever the figures' length and however often they are
  // refreshed.
  auto* service_page = new wxPanel(tabs_);
  auto* service_column = new wxBoxSizer(wxVERTICAL);
  status_list_ = new wxListBox(service_page, IDC_LIST_STATUS);
  // Made at its height and some width: rows added before the first layout
  // must find room for its scroll bar.
  const int message_height = kMessageListLeastRows * (service_page->GetCharHeight() + kListRowPadding);
  message_list_ = new wxListBox(service_page, IDC_LIST_MESSAGES, wxDefaultPosition, wxSize(400, message_height));
  message_list_->SetMinSize(wxSize(-1, message_height));
  service_column->Add(status_list_, kStatusListShare, wxEXPAND);
  service_column->Add(message_list_, kMessageListShare, wxEXPAND | wxTOP, 4);
  service_page->SetSizer(service_column);
  tabs_->AddPage(service_page, "Service Info", true);
  // Broken anew to a new width once the layout has settled.
  message_list_->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    CallAfter([this] {
      if (message_list_->GetClientSize().GetWidth() != messages_width_) ShowMessages();
    });
  });

  auto* resource_page = new wxPanel(tabs_);
  auto* resource_column = new wxBoxSizer(wxVERTICAL);
  resource_list_ = new wxListCtrl(resource_page, IDC_LIST_RESOURCE, wxDefaultPosition, wxDefaultSize,
                                  wxLC_REPORT | wxLC_HRULES | wxLC_VRULES);
  resource_column->Add(resource_list_, 1, wxEXPAND);
  auto* search_row = new wxBoxSizer(wxHORIZONTAL);
  folder_box_ = new wxCheckBox(resource_page, IDC_CHECK_FOLDER, "Folder");
  search_label_ = new wxStaticText(resource_page, IDC_STATIC_SEARCH, "Search:");
  search_edit_ =
      new wxTextCtrl(resource_page, IDC_EDIT_SEARCH, "", wxDefaultPosition, wxSize(220, -1), wxTE_PROCESS_ENTER);
  search_button_ = new wxButton(resource_page, IDC_BUTTON_SEARCH, "Button6");
  folder_button_ = new wxButton(resource_page, IDC_BUTTON_FOLDER, "Button7");
  search_result_ = new wxStaticText(resource_page, IDC_STATIC_SEARCH_RESULT, "");
  for (wxWindow* control : std::initializer_list<wxWindow*>{folder_box_, search_label_, search_edit_,
                                                             search_button_, folder_button_, search_result_}) {
    search_row->Add(control, 0, wxALIGN_CENTER_VERTICAL | wxALL, 3);
  }
  resource_column->Add(search_row, 0, wxEXPAND);
  // The page is never laid out narrower than its search row: a squeezed
  // check box is a layout the toolkit refuses.
  resource_page->SetSizerAndFit(resource_column);
  tabs_->AddPage(resource_page, "Resource");
  column->Add(tabs_, 1, wxEXPAND | wxALL, 4);
  root->SetSizer(column);
}

std::unique_ptr<wxMenu> CTorvaneAdminDlg::BuildMainMenu() const {
  const auto text = [this](const MenuText& item) {
    return Wx(LanguageText(&language_, item.section, item.key, item.template_text));
  };
  const auto submenu = [&](const auto& items) {
    auto* menu = new wxMenu;
    for (const MenuText& item : items) menu->Append(WxCommandId(item.id), text(item));
    return menu;
  };
  auto main = std::make_unique<wxMenu>();
  main->AppendSubMenu(submenu(kNimbItems), text({0, "Main_Menu", "Main_SubNimbName", "Nimb Service"}));
  main->AppendSubMenu(submenu(kAuthItems), text({0, "Main_Menu", "Main_SubAuthName", "Auth Service"}));
  main->AppendSubMenu(submenu(kToolItems), text({0, "Main_Menu", "Main_SubToolName", "Tool"}));
  main->Append(WxCommandId(ID_MENU_SETTING), text({0, "Main_Menu", "Main_Setting", "Setting"}));
  main->Append(WxCommandId(ID_MENU_LOG), text({0, "Main_Menu", "Main_OpenLog", "Log"}));
  main->Append(WxCommandId(ID_MENU_EXIT), text({0, "Main_Menu", "Main_Exit", "Exit"}));
  ApplyServiceStates(main.get());
  return main;
}

void CTorvaneAdminDlg::BuildMenuBar() {
  auto* bar = new wxMenuBar;
  bar->Append(BuildMainMenu().release(), Wx(LanguageText(&language_, "Main_Menu", "Main_MenuName", "MainMenu")));
  SetMenuBar(bar);
  std::vector<wxAcceleratorEntry> keys = {
      {wxACCEL_CTRL | wxACCEL_ALT, 'S', WxCommandId(ID_AUTH_BAN_ALL)},
      {wxACCEL_CTRL | wxACCEL_ALT, 'B', WxCommandId(ID_AUTH_COMMAND)},
      {wxACCEL_CTRL | wxACCEL_ALT, 'E', WxCommandId(ID_NIMB_RELOAD)},
      {wxACCEL_CTRL, 'A', WxCommandId(ID_ACCEL_SELECT_ALL)},
  };
  for (const wxAcceleratorEntry& key : ServedFileTab::Accelerators()) keys.push_back(key);
  SetAcceleratorTable(wxAcceleratorTable(static_cast<int>(keys.size()), keys.data()));
}

void CTorvaneAdminDlg::ApplyServiceStates(wxMenu* main_menu) const {
  const auto apply = [this, main_menu](int32_t state, int install, int start, int stop, int uninstall) {
    const ItemStates s = service_call_busy_ ? ItemStates{false, false, false, false} : StatesFor(state);
    main_menu->Enable(WxCommandId(install), s.install);
    main_menu->Enable(WxCommandId(start), s.start);
    main_menu->Enable(WxCommandId(stop), s.stop);
    main_menu->Enable(WxCommandId(uninstall), s.uninstall);
  };
  apply(nimb_state_, ID_NIMB_INSTALL, ID_NIMB_START, ID_NIMB_STOP, ID_NIMB_UNINSTALL);
  apply(auth_state_, ID_AUTH_INSTALL, ID_AUTH_START, ID_AUTH_STOP, ID_AUTH_UNINSTALL);
}

void CTorvaneAdminDlg::UpdateServiceMenu() {
  wxMenuBar* bar = GetMenuBar();
  if (bar != nullptr && bar->GetMenuCount() > 0) ApplyServiceStates(bar->GetMenu(0));
  // The tray menu is built afresh each time it opens, with these states.
}

void CTorvaneAdminDlg::BindCommands() {
  const auto on = [this](int id, auto handler) { Bind(wxEVT_MENU, handler, WxCommandId(id)); };
  on(ID_NIMB_INSTALL, [this](wxCommandEvent&) { InstallService(Which::kNimb); });
  on(ID_NIMB_START, [this](wxCommandEvent&) { StartService(Which::kNimb); });
  on(ID_NIMB_STOP, [this](wxCommandEvent&) { StopService(Which::kNimb); });
  on(ID_NIMB_UNINSTALL, [this](wxCommandEvent&) { UninstallService(Which::kNimb); });
  on(ID_AUTH_INSTALL, [this](wxCommandEvent&) { InstallService(Which::kAuth); });
  on(ID_AUTH_START, [this](wxCommandEvent&) { StartService(Which::kAuth); });
  on(ID_AUTH_UNINSTALL, [this](wxCommandEvent&) { UninstallService(Which::kAuth); });
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnAuthServiceStop, this, WxCommandId(ID_AUTH_STOP));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnNimbReload, this, WxCommandId(ID_NIMB_RELOAD));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnNimbReload, this, WxCommandId(ID_SHARE_SERVICE_RELOAD));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnAuthBanAll, this, WxCommandId(ID_AUTH_BAN_ALL));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnSendAuthCommand, this, WxCommandId(ID_AUTH_COMMAND));
  Bind(wxEVT_MENU, [](wxCommandEvent&) {}, WxCommandId(ID_ACCEL_SELECT_ALL));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnSetting, this, WxCommandId(ID_MENU_SETTING));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnNimbServiceSetting, this, WxCommandId(ID_NIMB_SETTING));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnAuthServiceSetting, this, WxCommandId(ID_AUTH_SETTING));
  Bind(wxEVT_BUTTON, &CTorvaneAdminDlg::OnSettingsButton, this, IDC_BUTTON2);
  Bind(wxEVT_BUTTON, &CTorvaneAdminDlg::OnSettingsButton, this, IDC_BUTTON3);
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnOpenLogFolder, this, WxCommandId(ID_MENU_LOG));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnToolNotReady, this, WxCommandId(ID_TOOL_REMOTE));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnToolNotReady, this, WxCommandId(ID_TOOL_ZTTOOL));
  Bind(wxEVT_MENU, &CTorvaneAdminDlg::OnExit, this, WxCommandId(ID_MENU_EXIT));
  Bind(wxEVT_TIMER, &CTorvaneAdminDlg::OnTimer, this, kStatusTimerId);
  Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &CTorvaneAdminDlg::OnTabChange, this, IDC_TAB_MAIN);
  Bind(wxEVT_BUTTON, &CTorvaneAdminDlg::OnRefreshButton, this, IDC_BUTTON1);
  Bind(wxEVT_BUTTON, &CTorvaneAdminDlg::OnLogButton, this, IDC_BUTTON4);
  search_edit_->Bind(wxEVT_TEXT_ENTER, [this](wxCommandEvent&) { served_tab_->OnSearch(); });
  for (int id : {IDC_BUTTON1, IDC_BUTTON2, IDC_BUTTON3, IDC_BUTTON4, IDC_BUTTON5, IDC_BUTTON_SEARCH, IDC_BUTTON_FOLDER})
    Bind(wxEVT_BUTTON, &CTorvaneAdminDlg::OnServedFileButton, this, id);
  Bind(wxEVT_CLOSE_WINDOW, &CTorvaneAdminDlg::OnClose, this);
}

void CTorvaneAdminDlg::ApplyButtonTexts() {
  const int tab = tabs_->GetSelection();
  const bool service_tab = tab <= 0;
  for (size_t i = 0; i < 5; ++i) {
    const char* key = service_tab ? kServiceButtonKeys[i] : kResourceButtonKeys[i];
    if (key != nullptr) buttons_[i]->SetLabel(Wx(LanguageText(&language_, "Main_Dialog", key)));
  }
  buttons_[4]->Show(!service_tab);
  // On the served-file tab the five buttons are its commands; on the service
  // tab Refresh and Log work, and buttons 2 and 3 open the settings sheets.
  buttons_[0]->Enable(true);
  buttons_[1]->Enable(true);
  buttons_[2]->Enable(true);
  buttons_[3]->Enable(true);
  buttons_[4]->Enable(!service_tab);
  if (buttons_[0]->GetParent()->GetSizer() != nullptr) buttons_[0]->GetParent()->Layout();
}

StatusBlockPlace CTorvaneAdminDlg::NimbPlace() const {
  return {kNimbStatusBlockName, kNimbStatusBlockBytes, setup_.services->ServiceProcessOwner(setup_.nimb)};
}

StatusBlockPlace CTorvaneAdminDlg::AuthPlace() const {
  return {kAuthStatusBlockName, kAuthStatusBlockBytes, setup_.services->ServiceProcessOwner(setup_.auth)};
}

void CTorvaneAdminDlg::RequeryServices() {
  nimb_state_ = setup_.services->QueryServiceState(setup_.nimb);
  auth_state_ = setup_.services->QueryServiceState(setup_.auth);
  UpdateServiceMenu();
}

std::vector<std::string> CTorvaneAdminDlg::FittedRows(const wxListBox* list, const std::string& text) const {
  // Room for the list's frame and its vertical scroll bar.
  const int width = list->GetClientSize().GetWidth() - 2 * list->GetCharWidth() -
                    wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, list);
  const auto measure = [list](const std::string& row) { return list->GetTextExtent(Wx(row)).GetWidth(); };
  std::vector<std::string> rows;
  for (const std::string& row : SplitStatusRows(text)) {
    if (width <= 0) {
      rows.push_back(row);
      continue;
    }
    for (std::string& part : WrapStatusRow(row, width, measure)) rows.push_back(std::move(part));
  }
  return rows;
}

void CTorvaneAdminDlg::AddRows(const std::string& text) {
  std::string lines;
  for (char c : text) {
    if (c == '\n' && !lines.ends_with('\r')) lines += '\r';
    lines += c;
  }
  messages_.push_back(std::move(lines));
  while (messages_.size() > kKeptMessages) messages_.pop_front();
  ShowMessages();
}

void CTorvaneAdminDlg::ShowMessages() {
  messages_width_ = message_list_->GetClientSize().GetWidth();
  std::vector<std::string> rows;
  size_t newest = 0;
  for (const std::string& message : messages_) {
    newest = rows.size();
    for (std::string& row : FittedRows(message_list_, message)) rows.push_back(std::move(row));
  }
  message_list_->Freeze();
  message_list_->Clear();
  for (const std::string& row : rows) message_list_->Append(Wx(row));
  message_list_->Thaw();
  if (rows.empty()) return;
  // The newest message whole, or its start when it is longer than the list.
  message_list_->EnsureVisible(static_cast<int>(rows.size()) - 1);
  message_list_->EnsureVisible(static_cast<int>(newest));
}

// The rows are replaced only when they change, and the list stays scrolled
// where the operator left it.
void CTorvaneAdminDlg::FillStatusList(const std::string& text) {
  const std::vector<std::string> rows = FittedRows(status_list_, text);
  const unsigned count = status_list_->GetCount();
  if (count == rows.size()) {
    bool same = true;
    for (unsigned i = 0; i < count && same; ++i) same = status_list_->GetString(i).utf8_string() == rows[i];
    if (same) return;
  }
  const int top = status_list_->GetTopItem();
  status_list_->Freeze();
  status_list_->Clear();
  for (const std::string& row : rows) status_list_->Append(Wx(row));
  if (top > 0 && !rows.empty()) status_list_->SetFirstItem(std::min(top, static_cast<int>(rows.size()) - 1));
  status_list_->Thaw();
}

// Under a stopped service: why its last start failed, while that is known.
std::string CTorvaneAdminDlg::StartFailureRow(const ServiceDefinition& service, int32_t state) const {
  if (state != kServiceStopped) return "";
  const std::string failure = setup_.services->LastStartFailure(service);
  return failure.empty() ? "" : failure + "\r\n";
}

namespace {

// A server's text with the reason of its failed start right under its
// lines, before the empty rows that end it.
std::string WithStartFailure(std::string text, const std::string& failure_row) {
  size_t lines_end = text.size();
  while (lines_end >= 2 && text.compare(lines_end - 2, 2, "\r\n") == 0) lines_end -= 2;
  if (lines_end < text.size()) lines_end += 2;  // the last line's own end
  return text.insert(lines_end, failure_row);
}

}  // namespace

void CTorvaneAdminDlg::RefreshStatus() {
  const int32_t nimb = setup_.services->QueryServiceState(setup_.nimb);
  const int32_t auth = setup_.services->QueryServiceState(setup_.auth);
  if (nimb != nimb_state_ || auth != auth_state_) {
    nimb_state_ = nimb;
    auth_state_ = auth;
    UpdateServiceMenu();
  }
  const StatusBlockCopy none;
  const std::string nimb_text =
      BuildNimbStatusText(nimb, nimb >= kServiceRunning ? ReadStatusBlock(NimbPlace()) : none, &language_);
  const std::string auth_text =
      BuildAuthStatusText(auth, auth >= kServiceRunning ? ReadStatusBlock(AuthPlace()) : none, &language_);
  FillStatusList(WithStartFailure(nimb_text, StartFailureRow(setup_.nimb, nimb)) + "\r\n\r\n" +
                 WithStartFailure(auth_text, StartFailureRow(setup_.auth, auth)) + "\r\n\r\n");
}

void CTorvaneAdminDlg::InstallService(Which which) {
  const ServiceDefinition& service = Definition(which);
  if (setup_.services->QueryServiceState(service) != kServiceNotInstalled) {
    AddRows(service.service_name + " is installed already; nothing was changed");
    RequeryServices();
    return;
  }
  const std::string problem = ServerProgramProblem(service);
  if (!problem.empty()) {
    AddRows(problem + "; " + service.service_name + " was not installed");
    AdminMessageDlg(this, problem + ".\n" + service.service_name + " was not installed.", false).ShowModal();
    return;
  }
  AddRows("Installing " + service.service_name + " with the program " + service.program_path + " (" +
          setup_.services->BackEndName() + ")");
  CAutoModeDlg question(this, &language_, std::string(setup_.services->BackEndName()) == "systemd");
  const bool automatic = question.ShowModal() == wxID_OK;
  AddRows(setup_.services->InstallServiceByName(service, automatic).text);
  RequeryServices();
}

// A start waits for the server to show that it is at work, off the window
// thread.
void CTorvaneAdminDlg::StartService(Which which) {
  const ServiceDefinition& service = Definition(which);
  RunServiceCallOffThread("Starting " + service.service_name + " ...", [this, &service] {
    return setup_.services->StartServiceByName(service);
  });
}

void CTorvaneAdminDlg::StopService(Which which) {
  const ServiceDefinition& service = Definition(which);
  RunServiceCallOffThread("Stopping " + service.service_name + " ...", [this, &service] {
    return setup_.services->StopServiceByName(service);
  });
}

void CTorvaneAdminDlg::UninstallService(Which which) {
  const ServiceDefinition& service = Definition(which);
  RunServiceCallOffThread("Stopping and removing " + service.service_name + " ...", [this, &service] {
    return setup_.services->UninstallServiceByName(service);
  });
}

void CTorvaneAdminDlg::RunServiceCallOffThread(const std::string& progress,
                                               std::function<ServiceCallResult()> call) {
  if (service_call_busy_) {
    AddRows("The service call at work has not ended yet; nothing else was done");
    return;
  }
  if (service_call_.joinable()) service_call_.join();
  service_call_busy_ = true;
  progress_->SetLabel(Wx(progress));
  AddRows(progress);
  UpdateServiceMenu();
  // The back ends keep no state between calls, so the status refresh may
  // query while the call waits.
  service_call_ = std::thread([this, call = std::move(call)] {
    ServiceCallResult result = call();
    CallAfter([this, result] {
      service_call_busy_ = false;
      progress_->SetLabel("");
      AddRows(result.text);
      RequeryServices();
      if (exit_after_call_) EndProgram();
    });
  });
}

void CTorvaneAdminDlg::OnAuthServiceStop(wxCommandEvent&) {
  const std::string question =
      LanguageText(&language_, "Porgram_CommonInfo", "Program_CallBanBeforeStop",
                   "Suggest you call Ctrl-Alt-S to ban all auth user before stop auth service, do you want to stop "
                   "auth service now?");
  if (AdminMessageDlg(this, question, true).ShowModal() == wxID_YES) {
    StopService(Which::kAuth);
  } else {
    AddRows(SendAuthBanAllCommand(auth_state_, AuthPlace()).row);
  }
}

void CTorvaneAdminDlg::OnNimbReload(wxCommandEvent&) { AddRows(SendNimbReloadCommand(nimb_state_, NimbPlace()).row); }

void CTorvaneAdminDlg::OnAuthBanAll(wxCommandEvent&) { AddRows(SendAuthBanAllCommand(auth_state_, AuthPlace()).row); }

void CTorvaneAdminDlg::OnSendAuthCommand(wxCommandEvent&) {
  CInputsDlg input(this, &language_);
  if (input.ShowModal() != wxID_OK) return;
  const std::optional<int64_t> number = ReadAuthCommandNumber(input.Text());
  if (!number) {
    AddRows("No command was sent: type a number other than 0");
    return;
  }
  AddRows(SendAuthCommand(auth_state_, *number, AuthPlace()).row);
}

void CTorvaneAdminDlg::OnSetting(wxCommandEvent&) {
  // The port field shows the port the links name; left as it is, the port
  // stays the installed node's.
  AdminProgramSettings shown = settings_;
  shown.nimb_port = NimbLinkPort(settings_, InstalledServicePort(*setup_.services, setup_.nimb));
  CProgSetDlg dialog(this, &language_, EnumLanguageFiles(setup_.program_folder), shown);
  if (dialog.ShowModal() != wxID_OK) return;
  SettingsDialogValues values;
  if (!dialog.ReadValues(&values)) return;
  if (!settings_.nimb_port_set && values.port == shown.nimb_port) values.port = 0;
  TakeSettingsDialogValues(values, &settings_);
  if (!SaveProgramSettings(UserFile(kProgramSettingsFile), settings_)) {
    AddRows(user_folder_.empty() ? "The settings are not kept: there is no application data folder"
                                 : "Failed to write " + UserFile(kProgramSettingsFile));
  }
}

void CTorvaneAdminDlg::OnNimbServiceSetting(wxCommandEvent&) { RunSettingsSheet(Which::kNimb); }

void CTorvaneAdminDlg::OnAuthServiceSetting(wxCommandEvent&) { RunSettingsSheet(Which::kAuth); }

// Buttons 2 and 3 open the settings sheets while the service tab is shown;
// on the other tab they belong to its own handlers.
void CTorvaneAdminDlg::OnSettingsButton(wxCommandEvent& event) {
  if (tabs_->GetSelection() != 0) {
    event.Skip();
    return;
  }
  RunSettingsSheet(event.GetId() == IDC_BUTTON2 ? Which::kNimb : Which::kAuth);
}

// The server reads its files when it starts; a running one is not told.
void CTorvaneAdminDlg::RunSettingsSheet(Which which) {
  const ServiceDefinition& service = Definition(which);
  const std::string home = setup_.services->ServiceHome(service);
  SettingsSheet sheet = which == Which::kNimb ? LoadNimbSettingsSheet(home) : LoadAuthSettingsSheet(home);
  CMySheet dialog(this, &language_, std::move(sheet));
  if (dialog.ShowModal() == wxID_OK) AddRows("Settings of " + service.service_name + " saved in " + home + "Config/");
}

// The Log command, from the menu bar or the tray, on either tab.
void CTorvaneAdminDlg::OnOpenLogFolder(wxCommandEvent&) {
  if (!setup_.open_folder(setup_.log_folder)) AddRows("Failed to open the log folder " + setup_.log_folder);
}

// Button 4 is Log on the service tab only; on the served-file tab it
// belongs to the tab's own handler.
void CTorvaneAdminDlg::OnLogButton(wxCommandEvent& event) {
  event.Skip();
  if (tabs_->GetSelection() > 0) return;
  wxCommandEvent log(wxEVT_MENU, WxCommandId(ID_MENU_LOG));
  OnOpenLogFolder(log);
}

void CTorvaneAdminDlg::OnOK() {
  if (wxWindow::FindFocus() == search_edit_) served_tab_->OnSearch();
}

void CTorvaneAdminDlg::OnToolNotReady(wxCommandEvent&) {
  AdminMessageDlg(this, "This menu is not ready in this version", false).ShowModal();
}

// A Start, Stop or Remove at work is not cut short (a server half started
// or half stopped is left to no one), nor waited for on the window thread:
// the window goes on and the program ends once the call has ended.
void CTorvaneAdminDlg::OnExit(wxCommandEvent&) {
  if (!service_call_busy_) return EndProgram();
  if (exit_after_call_) return;
  exit_after_call_ = true;
  const std::string waiting = "The tool ends once the service call at work has ended";
  progress_->SetLabel(progress_->GetLabel() + " " + Wx(waiting));
  AddRows(waiting);
}

void CTorvaneAdminDlg::EndProgram() {
  ColumnWidths widths{};
  for (size_t i = 0; i < kResourceColumns; ++i) widths[i] = resource_list_->GetColumnWidth(static_cast<int>(i));
  const wxSize size = GetSize();
  if (!user_folder_.empty()) SaveWindowLayout(UserFile(kWindowLayoutFile), size.GetWidth(), size.GetHeight(), widths);
  timer_.Stop();
  RemoveTrayIcon();
  Destroy();
}

void CTorvaneAdminDlg::OnCancel() { MinimizeToTray(); }

void CTorvaneAdminDlg::OnClose(wxCloseEvent& event) {
  // The close box hides the window; only Exit ends the program.
  if (event.CanVeto()) {
    event.Veto();
    MinimizeToTray();
    return;
  }
  Destroy();
}

void CTorvaneAdminDlg::OnTimer(wxTimerEvent&) { RefreshStatus(); }

void CTorvaneAdminDlg::OnTabChange(wxBookCtrlEvent& event) {
  event.Skip();
  ApplyButtonTexts();
}

void CTorvaneAdminDlg::OnRefreshButton(wxCommandEvent& event) {
  if (tabs_->GetSelection() <= 0) RefreshStatus();
  event.Skip();
}

void CTorvaneAdminDlg::OnServedFileButton(wxCommandEvent& event) {
  event.Skip();
  const int id = event.GetId();
  if (id == IDC_BUTTON_SEARCH) return served_tab_->OnSearch();
  if (id == IDC_BUTTON_FOLDER) return served_tab_->OnComparePickedFolder();
  if (tabs_->GetSelection() <= 0) return;
  switch (id) {
    case IDC_BUTTON1: return served_tab_->ReloadResourceList();
    case IDC_BUTTON2: return served_tab_->OnAddFile();
    case IDC_BUTTON3: return served_tab_->OnAddDir();
    case IDC_BUTTON4: return served_tab_->RecountAndSaveResources(false);
    case IDC_BUTTON5: return served_tab_->RecountAndSaveResources(true);
    default: return;
  }
}
