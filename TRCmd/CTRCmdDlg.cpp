#include "TRCmd/CTRCmdDlg.h"

#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "TRCmd/trcmd_ids.h"
#include "window_layer/window_ids.h"

namespace {

constexpr int kNumColumnWidth = 50;
constexpr int kTypeColumnWidth = 50;
constexpr int kLineColumnWidth = 600;
// The window's size in dialog units.
const wxSize kDialogUnits(471, 263);

wxString FromUtf8(const std::string& text) { return wxString::FromUTF8(text.c_str()); }
std::string ToUtf8(const wxString& text) { return std::string(text.utf8_str().data()); }

}  // namespace

CTRCmdDlg::CTRCmdDlg(const std::string& data_folder, const std::string& program_folder)
    : JqTrayDialog(nullptr, IDD_TRCMD_DIALOG, "TRCmd"),
      program_folder_(program_folder),
      timer_(this, TRCmdConnection::kTimerId),
      sleep_hold_("TRCmd", "A command console session is open") {
  const wxIcon icon = TRCmdIcon(32);
  SetIcon(icon);
  user_folder_ = PrepareConsoleFolder(data_folder, program_folder_, [this](const std::string& m) { connection_.List(m); });
  texts_ = ReadConsoleTexts(TextsFilePath(user_folder_));
  BuildControls();
  BuildMenu();
  ApplyTexts();
  SetTrayIcon(TRCmdIcon(22));
  SetTrayTip(GetTitle());
  LoadTrayMenu([this] { return BuildMainMenu(); });
  SetStartValues();
  ShowState();

  Bind(wxEVT_BUTTON, &CTRCmdDlg::OnConnectToggle, this, IDC_BUTTON_CONNECT);
  Bind(wxEVT_MENU, &CTRCmdDlg::OnConnectToggle, this, WxCommandId(ID_MENU_CONNECT));
  Bind(wxEVT_MENU, &CTRCmdDlg::OnConnectToggle, this, WxCommandId(ID_MENU_DISCONNECT));
  Bind(wxEVT_BUTTON, &CTRCmdDlg::OnSend, this, IDC_BUTTON_SEND);
  Bind(wxEVT_MENU, &CTRCmdDlg::OnExit, this, WxCommandId(ID_MENU_EXIT));
  Bind(wxEVT_TIMER, &CTRCmdDlg::OnTimer, this, TRCmdConnection::kTimerId);
  Bind(wxEVT_CLOSE_WINDOW, &CTRCmdDlg::OnClose, this);
}

CTRCmdDlg::~CTRCmdDlg() {
  timer_.Stop();
  connection_.Exit();
}

void CTRCmdDlg::BuildControls() {
  auto* panel = new wxPanel(this);
  auto label = [panel](int id, const char* text) { return new wxStaticText(panel, id, text); };

  group_box_ = new wxStaticBox(panel, IDC_GROUP_SETTING, "Static");
  auto* settings = new wxStaticBoxSizer(group_box_, wxHORIZONTAL);
  user_edit_ = new wxTextCtrl(panel, IDC_EDIT_USERNAME, "", wxDefaultPosition, wxSize(130, -1));
  password_edit_ = new wxTextCtrl(panel, IDC_EDIT_PASSWORD, "", wxDefaultPosition, wxSize(100, -1), wxTE_PASSWORD);
  server_edit_ = new wxTextCtrl(panel, IDC_EDIT_SERVER, "", wxDefaultPosition, wxSize(140, -1));
  port_edit_ = new wxTextCtrl(panel, IDC_EDIT_PORT, "", wxDefaultPosition, wxSize(60, -1));
  login_mode_box_ = new wxCheckBox(panel, IDC_CHECK_TORVANE, "torvane");
  ipv6_box_ = new wxCheckBox(panel, IDC_CHECK_IPV6, "IPV6");
  connect_button_ = new wxButton(panel, IDC_BUTTON_CONNECT, "Connect");
  const auto centred = wxALIGN_CENTER_VERTICAL | wxLEFT;
  settings->Add(label(IDC_STATIC_USERNAME, "Username"), 0, centred, 4);
  settings->Add(user_edit_, 0, centred, 4);
  settings->Add(label(IDC_STATIC_PASSWORD, "Password"), 0, centred, 8);
  settings->Add(password_edit_, 0, centred, 4);
  settings->Add(label(IDC_STATIC_SERVER, "Server"), 0, centred, 8);
  settings->Add(server_edit_, 1, centred, 4);
  settings->Add(label(IDC_STATIC_PORT, "Port"), 0, centred, 8);
  settings->Add(port_edit_, 0, centred, 4);
  settings->Add(login_mode_box_, 0, centred, 8);
  settings->Add(ipv6_box_, 0, centred, 8);
  settings->Add(connect_button_, 0, centred | wxRIGHT, 8);

  auto* command_row = new wxBoxSizer(wxHORIZONTAL);
  command_edit_ = new wxTextCtrl(panel, IDC_EDIT_COMMAND, "");
  send_button_ = new wxButton(panel, IDC_BUTTON_SEND, "Send");
  command_row->Add(label(IDC_STATIC_COMMAND, "Command:"), 0, wxALIGN_CENTER_VERTICAL);
  command_row->Add(command_edit_, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
  command_row->Add(send_button_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);

  log_list_ = new wxListCtrl(panel, IDC_LIST_LOG, wxDefaultPosition, wxDefaultSize,
                             wxLC_REPORT | wxLC_HRULES | wxLC_VRULES | wxBORDER_SUNKEN);
  log_list_->AppendColumn("Num", wxLIST_FORMAT_LEFT, kNumColumnWidth);
  log_list_->AppendColumn("Type", wxLIST_FORMAT_LEFT, kTypeColumnWidth);
  log_list_->AppendColumn("Line", wxLIST_FORMAT_LEFT, kLineColumnWidth);

  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(settings, 0, wxEXPAND | wxALL, 6);
  column->Add(command_row, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
  column->Add(log_list_, 1, wxEXPAND | wxALL, 6);
  panel->SetSizer(column);
  SetClientSize(ConvertDialogToPixels(kDialogUnits));
}

std::unique_ptr<wxMenu> CTRCmdDlg::BuildMainMenu() const {
  auto menu = std::make_unique<wxMenu>();
  menu->Append(WxCommandId(ID_MENU_CONNECT), FromUtf8(texts_.button_connect));
  menu->Append(WxCommandId(ID_MENU_DISCONNECT), FromUtf8(texts_.button_disconnect));
  menu->Append(WxCommandId(ID_MENU_EXIT), FromUtf8(texts_.menu_exit));
  const bool idle = connection_.State() == kStateIdle;
  menu->Enable(WxCommandId(ID_MENU_CONNECT), idle);
  menu->Enable(WxCommandId(ID_MENU_DISCONNECT), !idle);
  return menu;
}

void CTRCmdDlg::BuildMenu() {
  auto* bar = new wxMenuBar;
  bar->Append(BuildMainMenu().release(), "Main");
  SetMenuBar(bar);
}

void CTRCmdDlg::ApplyTexts() {
  const std::string* captions[] = {&texts_.list_num, &texts_.list_type, &texts_.list_line};
  for (int i = 0; i < 3; ++i) {
    wxListItem column;
    column.SetMask(wxLIST_MASK_TEXT);
    column.SetText(FromUtf8(*captions[i]));
    log_list_->SetColumn(i, column);
  }
  group_box_->SetLabel(FromUtf8(texts_.static_group));
  SetTitle(FromUtf8(WindowTitle(texts_)));
  send_button_->SetLabel(FromUtf8(texts_.button_send));
  wxMenu* menu = GetMenuBar()->GetMenu(0);
  const std::string* items[] = {&texts_.button_connect, &texts_.button_disconnect, &texts_.menu_exit};
  for (size_t i = 0; i < 3; ++i) menu->FindItemByPosition(i)->SetItemLabel(FromUtf8(*items[i]));
}

void CTRCmdDlg::SetStartValues() {
  WriteFields(ConnectionFields{});
}

ConnectionFields CTRCmdDlg::ReadFields() const {
  ConnectionFields fields;
  fields.user = ToUtf8(user_edit_->GetValue());
  fields.password = ToUtf8(password_edit_->GetValue());
  fields.server = ToUtf8(server_edit_->GetValue());
  fields.port = ToUtf8(port_edit_->GetValue());
  fields.ipv6 = ipv6_box_->GetValue();
  fields.alog_login = login_mode_box_->GetValue();
  return fields;
}

void CTRCmdDlg::WriteFields(const ConnectionFields& fields) {
  user_edit_->ChangeValue(FromUtf8(fields.user));
  password_edit_->ChangeValue(FromUtf8(fields.password));
  server_edit_->ChangeValue(FromUtf8(fields.server));
  port_edit_->ChangeValue(FromUtf8(fields.port));
  ipv6_box_->SetValue(fields.ipv6);
  login_mode_box_->SetValue(fields.alog_login);
}

void CTRCmdDlg::OnConnectToggle(wxCommandEvent&) {
  ConnectionFields fields = ReadFields();
  const bool connecting = connection_.State() == kStateIdle;
  connection_.OnConnectToggle(fields);
  if (connecting) WriteFields(fields);
  ShowState();
}

void CTRCmdDlg::OnSend(wxCommandEvent&) {
  std::string command = ToUtf8(command_edit_->GetValue());
  if (connection_.OnSend(command) || command.empty()) command_edit_->ChangeValue(FromUtf8(command));
  ShowState();
}

void CTRCmdDlg::OnExit(wxCommandEvent&) {
  exiting_ = true;
  timer_.Stop();
  connection_.Exit();
  Destroy();
}

void CTRCmdDlg::OnTimer(wxTimerEvent&) {
  connection_.OnTimer();
  ShowState();
}

void CTRCmdDlg::OnClose(wxCloseEvent& event) {
  if (!exiting_ && event.CanVeto()) {
    event.Veto();
    MinimizeToTray();
    return;
  }
  timer_.Stop();
  connection_.Exit();
  Destroy();
}

void CTRCmdDlg::OnOK() {}

void CTRCmdDlg::OnCancel() { MinimizeToTray(); }

void CTRCmdDlg::ShowState() {
  EnableByState();
  if (connection_.TimerRunning() && !timer_.IsRunning()) timer_.Start(TRCmdConnection::kTimerMs);
  if (!connection_.TimerRunning() && timer_.IsRunning()) timer_.Stop();
  // Asked once as a connect starts, not at every tick.
  const bool idle = connection_.SuspendAllowed();
  if (idle && !was_idle_) sleep_hold_.Release();
  if (!idle && was_idle_) sleep_hold_.Hold();
  was_idle_ = idle;
  ShowNewRows();
}

void CTRCmdDlg::EnableByState() {
  const int state = connection_.State();
  const bool idle = state == kStateIdle;
  const bool connected = state == kStateConnected;
  send_button_->Enable(connected);
  command_edit_->Enable(connected);
  for (wxWindow* control : std::initializer_list<wxWindow*>{user_edit_, password_edit_, server_edit_, port_edit_,
                                                            login_mode_box_, ipv6_box_}) {
    control->Enable(idle);
  }
  connect_button_->SetLabel(FromUtf8(idle ? texts_.button_connect : texts_.button_disconnect));
  GetMenuBar()->Enable(WxCommandId(ID_MENU_CONNECT), idle);
  GetMenuBar()->Enable(WxCommandId(ID_MENU_DISCONNECT), !idle);
}

void CTRCmdDlg::ShowNewRows() {
  const auto& rows = connection_.Rows();
  const long shown = log_list_->GetItemCount();
  for (size_t i = static_cast<size_t>(shown); i < rows.size(); ++i) {
    const long item = log_list_->InsertItem(static_cast<long>(i), wxString::Format("%d", rows[i].number));
    log_list_->SetItem(item, 1, FromUtf8(rows[i].type));
    log_list_->SetItem(item, 2, FromUtf8(rows[i].line));
  }
  if (static_cast<size_t>(shown) < rows.size()) log_list_->EnsureVisible(static_cast<long>(rows.size()) - 1);
}
