// The administration tool's main window: the service tab with the live
// status of both servers and, under it, what the commands said, the
// served-file tab, the menus (menu bar and tray)
// for service control, settings and commands, and the accelerators of the
// remote commands. Closing or minimising only hides it in the tray; Exit
// ends the program.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "TorvaneAdmin/ServedFileTab.h"
#include "TorvaneAdmin/admin_settings.h"
#include "TorvaneAdmin/remote_commands.h"
#include "TorvaneAdmin/service_control.h"
#include "base/KX_IniRW.h"
#include "window_layer/JqTrayDialog.h"
#include "window_layer/SleepInhibitor.h"

// Everything the window is started with.
struct AdminSetup {
  std::string data_folder;     // the user's application data folder, "/" at its end
  std::string program_folder;  // the tool's folder with "talang8/", "/" at its end
  ServiceDefinition nimb;
  ServiceDefinition auth;
  std::unique_ptr<ServiceControl> services;
  std::string log_folder;      // opened by the Log command
  LocalAddressProbe probe = SystemLocalAddressProbe();
  // Opens a folder in the desktop's file manager; tests replace it.
  std::function<bool(const std::string&)> open_folder = [](const std::string& folder) {
    return wxLaunchDefaultApplication(wxString::FromUTF8(folder));
  };
  // Where the serving node reads "nimb8.txt" (its home), "/" at its end;
  // empty: the program folder.
  std::string served_list_folder;
};

// The setup of the program file `program_file` for the operator whose
// folders the environment names: the servers beside the tool (as in the
// build tree), else in `server_folder`; the back end of this system, with
// the supervisor kept in the operator's data folder.
AdminSetup MakeAdminSetup(const std::string& program_file, const std::string& server_folder);
// The supervisor's setup for the same operator.
SupervisorSetup MakeToolSupervisorSetup(const std::string& program_file, const std::string& data_folder);

class CTorvaneAdminDlg : public JqTrayDialog {
 public:
  explicit CTorvaneAdminDlg(AdminSetup setup);
  ~CTorvaneAdminDlg() override;

  // One status refresh, as a timer tick.
  void RefreshStatus();
  int32_t NimbState() const { return nimb_state_; }
  int32_t AuthState() const { return auth_state_; }
  // True while a Start, Stop or Remove waits for its server off the window
  // thread.
  bool ServiceCallBusy() const { return service_call_busy_; }
  const AdminProgramSettings& Settings() const { return settings_; }
  const std::string& UserFolder() const { return user_folder_; }
  // A file of the per-user folder; empty when there is no such folder, so
  // that nothing is read from or written to the working folder.
  std::string UserFile(const char* name) const { return user_folder_.empty() ? "" : user_folder_ + name; }

  wxNotebook* Tabs() const { return tabs_; }
  wxListBox* StatusList() const { return status_list_; }
  wxListBox* MessageList() const { return message_list_; }
  wxListCtrl* ResourceList() const { return resource_list_; }
  wxButton* Button(int id) const;
  wxMenuBar* Menus() const { return GetMenuBar(); }
  ServedFileTab* ServedTab() const { return served_tab_.get(); }
  void SetFolderOpenerForTest(std::function<bool(const std::string&)> opener) {
    setup_.open_folder = std::move(opener);
  }

 protected:
  // Enter in the search field searches; elsewhere it does nothing.
  void OnOK() override;
  void OnCancel() override;

 private:
  enum class Which { kNimb, kAuth };

  void BuildControls();
  void BuildMenuBar();
  std::unique_ptr<wxMenu> BuildMainMenu() const;
  void BindCommands();
  void ApplyButtonTexts();
  void ApplyServiceStates(wxMenu* main_menu) const;
  void UpdateServiceMenu();
  void RequeryServices();
  std::string StartFailureRow(const ServiceDefinition& service, int32_t state) const;
  // A message of the commands or the start (lines split at LF): kept in the
  // message list, which no refresh touches, and shown there.
  void AddRows(const std::string& text);
  // Fills the message list anew, broken to its width, scrolled to the
  // newest message.
  void ShowMessages();
  void FillStatusList(const std::string& text);
  // The rows of `text` (CR LF between them), each broken to `list`'s width.
  std::vector<std::string> FittedRows(const wxListBox* list, const std::string& text) const;

  const ServiceDefinition& Definition(Which which) const { return which == Which::kNimb ? setup_.nimb : setup_.auth; }
  StatusBlockPlace NimbPlace() const;
  StatusBlockPlace AuthPlace() const;

  void InstallService(Which which);
  void StartService(Which which);
  void StopService(Which which);
  void UninstallService(Which which);
  // Runs a call that waits for a server on its own thread; the service
  // items are greyed and the progress shown until it ends.
  void RunServiceCallOffThread(const std::string& progress, std::function<ServiceCallResult()> call);
  void OnAuthServiceStop(wxCommandEvent& event);
  void OnNimbReload(wxCommandEvent& event);
  void OnAuthBanAll(wxCommandEvent& event);
  void OnSendAuthCommand(wxCommandEvent& event);
  void OnSetting(wxCommandEvent& event);
  void OnNimbServiceSetting(wxCommandEvent& event);
  void OnAuthServiceSetting(wxCommandEvent& event);
  void RunSettingsSheet(Which which);
  void OnSettingsButton(wxCommandEvent& event);
  void OnOpenLogFolder(wxCommandEvent& event);
  void OnLogButton(wxCommandEvent& event);
  void OnToolNotReady(wxCommandEvent& event);
  void OnExit(wxCommandEvent& event);
  // Saves the layout and ends the window.
  void EndProgram();
  void OnTimer(wxTimerEvent& event);
  void OnTabChange(wxBookCtrlEvent& event);
  void OnRefreshButton(wxCommandEvent& event);
  void OnServedFileButton(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);

  AdminSetup setup_;
  std::string user_folder_;
  AdminProgramSettings settings_;
  ColumnWidths column_widths_{};
  KX_IniRW language_;
  int32_t nimb_state_ = -1;
  int32_t auth_state_ = -1;
  wxTimer timer_;
  bool service_call_busy_ = false;
  // Exit was chosen while a service call was at work: the program ends once
  // the call has ended.
  bool exit_after_call_ = false;
  std::thread service_call_;
  // The messages, oldest first, and the width they were last broken to.
  std::deque<std::string> messages_;
  int messages_width_ = -1;
  // The tool refuses the system's suspend for as long as it runs.
  SleepInhibitor sleep_hold_;

  wxStaticText* program_name_ = nullptr;
  wxStaticText* progress_ = nullptr;  // a service call at work
  wxNotebook* tabs_ = nullptr;
  wxListBox* status_list_ = nullptr;
  wxListBox* message_list_ = nullptr;
  wxListCtrl* resource_list_ = nullptr;
  wxCheckBox* folder_box_ = nullptr;
  wxStaticText* search_label_ = nullptr;
  wxTextCtrl* search_edit_ = nullptr;
  wxButton* search_button_ = nullptr;
  wxButton* folder_button_ = nullptr;
  wxStaticText* search_result_ = nullptr;
  wxButton* buttons_[5] = {};
  std::unique_ptr<ServedFileTab> served_tab_;
  // Icons of file types for the served-file rows, the program icon first.
  CSmartImageList file_icons_;
};

// The tool's icon, drawn for this program.
wxIcon TorvaneAdminIcon(int size);
