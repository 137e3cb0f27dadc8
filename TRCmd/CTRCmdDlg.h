// The console's main window: the connection settings, the command line and
// the list of the session. It shows the state of its TRCmdConnection and
// forwards the operator's commands to it; closing the window (or Esc) only
// hides it in the tray.
#pragma once

#include <memory>
#include <string>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/statbox.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "TRCmd/TRCmdConnection.h"
#include "TRCmd/console_texts.h"
#include "window_layer/JqTrayDialog.h"
#include "window_layer/SleepInhibitor.h"

class CTRCmdDlg : public JqTrayDialog {
 public:
  using NetThreadContext = ::NetThreadContext;

  // `data_folder` and `program_folder` end in "/"; the per-user folder is
  // prepared in the first and the shipped files come from the second.
  CTRCmdDlg(const std::string& data_folder, const std::string& program_folder);
  ~CTRCmdDlg() override;

  const TRCmdConnection& Connection() const { return connection_; }
  const ConsoleTexts& Texts() const { return texts_; }
  wxButton* ConnectButton() const { return connect_button_; }
  wxButton* SendButton() const { return send_button_; }
  wxTextCtrl* CommandEdit() const { return command_edit_; }
  wxTextCtrl* PasswordEdit() const { return password_edit_; }
  wxTextCtrl* UserEdit() const { return user_edit_; }
  wxTextCtrl* ServerEdit() const { return server_edit_; }
  wxTextCtrl* PortEdit() const { return port_edit_; }
  wxCheckBox* LoginModeBox() const { return login_mode_box_; }
  wxCheckBox* Ipv6Box() const { return ipv6_box_; }
  wxListCtrl* LogList() const { return log_list_; }

 protected:
  void OnOK() override;
  void OnCancel() override;

 private:
  void BuildControls();
  void BuildMenu();
  std::unique_ptr<wxMenu> BuildMainMenu() const;
  void ApplyTexts();
  void SetStartValues();

  void OnConnectToggle(wxCommandEvent& event);
  void OnSend(wxCommandEvent& event);
  void OnExit(wxCommandEvent& event);
  void OnTimer(wxTimerEvent& event);
  void OnClose(wxCloseEvent& event);

  ConnectionFields ReadFields() const;
  void WriteFields(const ConnectionFields& fields);
  // After every command and tick: controls by state, timer, the hold on
  // suspend, and the new rows of the list.
  void ShowState();
  void EnableByState();
  void ShowNewRows();

  TRCmdConnection connection_;
  ConsoleTexts texts_;
  std::string user_folder_;
  std::string program_folder_;
  wxTimer timer_;
  SleepInhibitor sleep_hold_;
  bool was_idle_ = true;
  bool exiting_ = false;

  wxTextCtrl* user_edit_ = nullptr;
  wxTextCtrl* password_edit_ = nullptr;
  wxTextCtrl* server_edit_ = nullptr;
  wxTextCtrl* port_edit_ = nullptr;
  wxCheckBox* login_mode_box_ = nullptr;
  wxCheckBox* ipv6_box_ = nullptr;
  wxButton* connect_button_ = nullptr;
  wxTextCtrl* command_edit_ = nullptr;
  wxButton* send_button_ = nullptr;
  wxListCtrl* log_list_ = nullptr;
  wxStaticBox* group_box_ = nullptr;
};

// The console's icon, drawn for this program.
wxIcon TRCmdIcon(int size);
