// The administration tool's window on the virtual display with the real
// server programs under the supervisor: the menus install, start, stop and
// remove both servers and follow their states, the service tab shows their
// live figures, the accelerators send the commands, and both tabs are
// photographed.
#include "TorvaneAdmin/CTorvaneAdminDlg.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <algorithm>
#include <thread>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/clipbrd.h>
#include <wx/listctrl.h>

#include "TorvaneAdmin/admin_dialogs.h"
#include "TorvaneAdmin/admin_ids.h"
#include "TorvaneAdmin/served_file_dialogs.h"
#include "TorvaneAdmin/settings_sheet.h"
#include "TorvaneAdmin/status_text.h"
#include "Ztp2p/nimb_command_client.h"
#include "transfer_formats/zt_link.h"
#include "TorvaneAdmin/tests/admin_test_support.h"
#include "served_list/nimb_list_file.h"
#include "Nimbsvr/tests/nimb_list_lines.h"
#include "TorvaneAuth/tests/auth_test_support.h"
#include "base/AuthStatusBlock.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;
using admin_test::TempFolder;
using admin_test::WriteFile;

// The tool's windows must give the toolkit nothing to complain about.
class ToolkitCriticalsFail : public testing::Environment {
 public:
  void SetUp() override { FailOnToolkitCriticals(); }
};
testing::Environment* const kToolkitCriticalsFail = testing::AddGlobalTestEnvironment(new ToolkitCriticalsFail);

constexpr uint16_t kAuthPort = 36;
constexpr uint16_t kNodePort = 28;
// The node writes its block every six seconds.
constexpr int kNodeFiguresMs = 30000;

// Answers the next modal dialog by pressing its button `id`, from inside
// the dialog's own event loop.
class ModalAnswer : public wxTimer {
 public:
  // `typed` is put into the dialog's input line first, when it has one.
  explicit ModalAnswer(int id, std::string typed = "") : id_(id), typed_(std::move(typed)) { Start(50); }
  bool answered() const { return answered_; }
  std::string text() const { return text_; }

 private:
  void Notify() override {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<wxDialog*>(window);
      if (dialog == nullptr || !dialog->IsModal() || !dialog->IsShownOnScreen()) continue;
      wxWindow* button = dialog->FindWindow(id_);
      if (button == nullptr) continue;
      for (wxWindow* child : dialog->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child)) text_ += label->GetLabel().utf8_string();
      }
      if (auto* edit = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(IDC_INPUTS_EDIT)); edit != nullptr) {
        edit->SetValue(wxString::FromUTF8(typed_));
      }
      Stop();
      answered_ = true;
      wxCommandEvent press(wxEVT_BUTTON, id_);
      press.SetEventObject(button);
      button->GetEventHandler()->ProcessEvent(press);
      return;
    }
  }
  int id_;
  std::string typed_;
  bool answered_ = false;
  std::string text_;
};

class AdminWindow : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!admin_test::IsolateFromOtherTests(&why)) GTEST_SKIP() << why;
    fs::create_directories(folder_.path() / "data/TorvaneAdmin");
    WriteFile(folder_.path() / "data/TorvaneAdmin/TorvaneAdminSet.ini",
              "[TorvaneAdmin_Set]\nRefresh_Time=60\nNimb_LanguageFile=TAdmin_English.ini\n");
    dialog_ = new CTorvaneAdminDlg(TestSetup());
    dialog_->SetPosition(wxPoint(20, 20));
    dialog_->SetSize(wxSize(1000, 740));
    dialog_->Show();
    RunEventsFor(300);
  }
  // The tool's setup over the test's folder, with the real servers under
  // the supervisor.
  AdminSetup TestSetup() const {
    AdminSetup setup;
    setup.data_folder = folder_.Folder() + "data/";
    setup.program_folder = ADMIN_SHIPPED_FILES;
    setup.nimb = NimbServiceDefinition("/");
    setup.nimb.program_path = NIMBSVR_PATH;
    setup.auth = AuthServiceDefinition("/");
    setup.auth.program_path = TORVANEAUTH_PATH;
    SupervisorSetup supervisor;
    supervisor.state_folder = folder_.Folder() + "services/";
    supervisor.stop_wait_ms = 20000;
    // The system's refusal of the ports below 1024 to an ordinary user.
    if (low_ports_refused_) supervisor.may_bind_port = [](uint16_t port, bool) { return port >= 1024; };
    setup.services = MakeSupervisorServiceControl(supervisor);
    setup.log_folder = folder_.Folder() + "services/";
    setup.served_list_folder = folder_.Folder() + "services/nimbsvr/home/";
    // The test's private network has only its loopback: the node is reached
    // there.
    setup.probe = {[](uint32_t* address) { return *address = 0x7F000001, true; }, [](uint8_t*) { return false; }};
    return setup;
  }
  void TearDown() override {
    if (dialog_ == nullptr) return;
    for (int id : {ID_NIMB_UNINSTALL, ID_AUTH_UNINSTALL}) {
      if (Item(id)->IsEnabled()) Command(id);
    }
    Command(ID_MENU_EXIT);
    RunEventsFor(50);
  }

  wxMenuItem* Item(int id) const { return dialog_->Menus()->FindItem(WxCommandId(id)); }
  // Runs a command and waits for a Stop or Remove it started to end.
  void Command(int id) {
    wxCommandEvent event(wxEVT_MENU, WxCommandId(id));
    dialog_->ProcessWindowEvent(event);
    EXPECT_TRUE(RunEventsUntil([&] { return !dialog_->ServiceCallBusy(); }, 60000)) << "the service call never ended";
  }
  // Runs a command that asks a question first and answers it.
  void CommandAnswering(int id, int answer) {
    ModalAnswer answering(answer);
    Command(id);
    EXPECT_TRUE(answering.answered()) << "command " << id << " asked no question";
  }
  // The rows of the status list, then those of the message list.
  std::string StatusText() const {
    std::string text;
    for (const wxListBox* list : {dialog_->StatusList(), dialog_->MessageList()}) {
      for (const wxString& row : list->GetStrings()) text += row.utf8_string() + "\n";
    }
    return text;
  }
  // Whether the rows that show the last `part` are all in view: the list is
  // scrolled to them and none is below its visible end.
  bool InView(const std::string& part) const {
    const std::string wanted = Squeezed(part);
    for (const wxListBox* list : {dialog_->StatusList(), dialog_->MessageList()}) {
      std::string squeezed;
      std::vector<int> row_of;  // the row of each character kept
      for (unsigned i = 0; i < list->GetCount(); ++i) {
        for (char c : Squeezed(list->GetString(i).utf8_string())) {
          squeezed += c;
          row_of.push_back(static_cast<int>(i));
        }
      }
      const size_t at = squeezed.rfind(wanted);
      if (wanted.empty() || at == std::string::npos) continue;
      const int bottom = list->HitTest(wxPoint(10, list->GetClientSize().GetHeight() - 3));
      return row_of[at] >= list->GetTopItem() && (bottom == wxNOT_FOUND || row_of[at + wanted.size() - 1] <= bottom);
    }
    return false;
  }
  // Whether the status rows show `part`, however the list wrapped them: a
  // long row is cut at a blank or, for a word longer than the list (a deep
  // path), inside the word, so blanks and line breaks are left out of both.
  bool Shows(const std::string& part) const { return Squeezed(StatusText()).find(Squeezed(part)) != std::string::npos; }
  static std::string Squeezed(const std::string& text) {
    std::string squeezed;
    for (char c : text) {
      if (c != ' ' && c != '\n') squeezed += c;
    }
    return squeezed;
  }
  // Refreshes the status (as the Refresh button does) until it shows
  // `part`. The status timer is set to a minute, so that the rows a command
  // adds stay until the test has read them.
  bool WaitForStatus(const std::string& part, int timeout_ms = 20000) {
    return RunEventsUntil(
        [&] {
          if (Shows(part)) return true;
          ClickRefreshEvery(250);
          return false;
        },
        timeout_ms);
  }
  void ClickRefreshEvery(int ms) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_refresh_ < std::chrono::milliseconds(ms)) return;
    last_refresh_ = now;
    wxCommandEvent click(wxEVT_BUTTON, IDC_BUTTON1);
    click.SetEventObject(dialog_->Button(IDC_BUTTON1));
    dialog_->Button(IDC_BUTTON1)->GetEventHandler()->ProcessEvent(click);
  }
  // Which of install, start, stop, uninstall are enabled.
  std::string Enabled(int install) const {
    std::string states;
    for (int id = install; id < install + 4; ++id) states += Item(id)->IsEnabled() ? '1' : '0';
    return states;
  }
  void PressKeys(int key, int modifiers) {
    dialog_->Raise();
    ClickAt(ScreenCentre(*dialog_->StatusList()));
    dialog_->StatusList()->SetFocus();
    RunEventsFor(100);
    wxUIActionSimulator input;
    input.Char(key, modifiers);
    RunEventsFor(100);
  }

  TempFolder folder_{"admin_window"};
  CTorvaneAdminDlg* dialog_ = nullptr;
  std::chrono::steady_clock::time_point last_refresh_;
  bool low_ports_refused_ = false;
};

// The tool run by a user who may not bind ports below 1024.
class AdminWindowOfAUser : public AdminWindow {
 protected:
  void SetUp() override {
    low_ports_refused_ = true;
    AdminWindow::SetUp();
  }
};

// One login at the authentication server on 127.0.0.1: the reply line, ""
// when none came.
std::string AuthLogin(const std::string& user, const std::string& password);

TEST_F(AdminWindow, MenusRunBothServersAndTheStatusTabFollowsThem) {
  if (dialog_ == nullptr) return;
  EXPECT_EQ(dialog_->Menus()->GetMenuLabelText(0).utf8_string(), "Menu") << "the language file was not applied";
  EXPECT_EQ(Enabled(ID_NIMB_INSTALL), "1000");
  EXPECT_EQ(Enabled(ID_AUTH_INSTALL), "1000");

  // Install: the question's Cancel installs with start on demand. Without
  // systemd an automatic start is the desktop's, which the question says.
  {
    ModalAnswer answering(wxID_CANCEL);
    Command(ID_NIMB_INSTALL);
    EXPECT_NE(answering.text().find("when you log in to the desktop?"), std::string::npos) << answering.text();
  }
  EXPECT_TRUE(Shows("Installed NimbServer")) << StatusText();
  CommandAnswering(ID_AUTH_INSTALL, wxID_OK);
  EXPECT_EQ(Enabled(ID_NIMB_INSTALL), "0101") << StatusText();
  EXPECT_EQ(Enabled(ID_AUTH_INSTALL), "0101") << StatusText();
  EXPECT_TRUE(Shows("Installed AuthServer")) << StatusText();

  Command(ID_NIMB_START);
  Command(ID_AUTH_START);
  // The new homes' passwords went to the servers' consoles only: the rows
  // say where, never what.
  for (const char* unit : {"nimbsvr", "torvaneauth"}) {
    EXPECT_TRUE(Shows("passwords made for its new home were written once to " + folder_.Folder() +
                                "services/" + unit + "/console.txt"))
        << StatusText();
  }
  EXPECT_FALSE(Shows("has the password")) << StatusText();
  EXPECT_EQ(Enabled(ID_NIMB_INSTALL), "0011") << StatusText();
  EXPECT_EQ(Enabled(ID_AUTH_INSTALL), "0011") << StatusText();
  ASSERT_TRUE(WaitForStatus("Users online: 0")) << StatusText();
  ASSERT_TRUE(WaitForStatus("Serving node version: 1.50 [X64]", kNodeFiguresMs)) << StatusText();

  // A command session at the node shows in its figures.
  OwnedSocket node_client(CreateSocketV4(true));
  ASSERT_EQ(ConnectSocket(node_client.get(), "127.0.0.1", kNodePort), 0);
  EXPECT_TRUE(WaitForStatus("open sessions 1", kNodeFiguresMs)) << StatusText();
  EXPECT_TRUE(Shows("Authentication server version: 1.00 [X64]")) << StatusText();

  // A client logs in (the administrator, once the settings name a password):
  // the server gives it a session, and the figures show it.
  CommandAnswering(ID_AUTH_STOP, wxID_YES);
  ASSERT_EQ(dialog_->AuthState(), kServiceStopped) << StatusText();
  const fs::path auth_ini = folder_.path() / "services/torvaneauth/home/Config/torvaneauth.ini";
  std::string settings = admin_test::ReadFile(auth_ini);
  const size_t pass = settings.find("\nAdminPass=");
  ASSERT_NE(pass, std::string::npos) << settings;
  settings.insert(pass + 11, "Secret");
  admin_test::WriteFile(auth_ini, settings);
  Command(ID_AUTH_START);
  std::string login;
  ASSERT_TRUE(admin_test::WaitFor([&] { return !(login = AuthLogin("$quvsaecqeulch", "Secret")).empty(); }))
      << StatusText();
  EXPECT_EQ(login.substr(0, 4), "221 ") << login;
  ASSERT_TRUE(WaitForStatus("Users online: 1")) << StatusText();
  ASSERT_TRUE(WaitForStatus("Serving node version")) << StatusText();
  dialog_->Raise();
  RunEventsFor(200);
  EXPECT_TRUE(SaveScreenshot("admin_service_tab"));

  // Ctrl+Alt+S closes every session.
  PressKeys('s', wxMOD_CONTROL | wxMOD_ALT);
  EXPECT_TRUE(RunEventsUntil([&] { return Shows("Success send remote command to auth service"); }, 3000))
      << "the accelerator sent nothing:\n" << StatusText();
  EXPECT_TRUE(WaitForStatus("Users online: 0")) << "the session was not closed:\n" << StatusText();

  // Ctrl+Alt+E makes the node take its changed served-file list.
  const fs::path list = folder_.path() / "services/nimbsvr/home/nimb8.txt";
  {
    using nimb_list_test::ServedLine;
    admin_test::WriteFile(list, "\n" + ServedLine(1, 1000, "one.bin") + ServedLine(2, 2000, "two.bin") +
                                    ServedLine(3, 3000, "three.bin"));
  }
  EXPECT_FALSE(Shows("files in use 3")) << "the node read the list before the command";
  PressKeys('e', wxMOD_CONTROL | wxMOD_ALT);
  EXPECT_TRUE(RunEventsUntil([&] { return Shows("Success send remote command for nimbsvr to reload seed "
                                                            "file"); }, 3000))
      << "the accelerator sent nothing:\n" << StatusText();
  EXPECT_TRUE(WaitForStatus("files in use 3", kNodeFiguresMs)) << "the node did not reload:\n" << StatusText();

  // A number typed into the command input reaches the control word.
  const fs::path session_dump = folder_.path() / "services/torvaneauth/home/Log/AuthSvrData.txt";
  {
    ModalAnswer answering(wxID_OK, "  -2 ");
    Command(ID_AUTH_COMMAND);
    EXPECT_TRUE(answering.answered());
  }
  EXPECT_TRUE(Shows("Success send remote command to auth service")) << StatusText();
  EXPECT_TRUE(admin_test::WaitFor([&] { return fs::exists(session_dump); })) << "-2 made no session dump";

  dialog_->Tabs()->SetSelection(1);
  RunEventsFor(300);
  EXPECT_EQ(dialog_->Button(IDC_BUTTON2)->GetLabel().utf8_string(), "Add file");
  EXPECT_TRUE(dialog_->Button(IDC_BUTTON5)->IsShown());
  EXPECT_TRUE(SaveScreenshot("admin_served_file_tab"));
  dialog_->Tabs()->SetSelection(0);
  RunEventsFor(100);
  EXPECT_EQ(dialog_->Button(IDC_BUTTON1)->GetLabel().utf8_string(), "Refresh");
  EXPECT_FALSE(dialog_->Button(IDC_BUTTON5)->IsShown());

  // Stopping the authentication server asks first: No closes the sessions
  // and keeps it running, Yes stops it.
  CommandAnswering(ID_AUTH_STOP, wxID_NO);
  EXPECT_EQ(dialog_->AuthState(), kServiceRunning);
  CommandAnswering(ID_AUTH_STOP, wxID_YES);
  EXPECT_EQ(dialog_->AuthState(), kServiceStopped) << StatusText();
  EXPECT_EQ(Enabled(ID_AUTH_INSTALL), "0101");
  Command(ID_NIMB_STOP);
  EXPECT_EQ(Enabled(ID_NIMB_INSTALL), "0101") << StatusText();
  ASSERT_TRUE(WaitForStatus("Torvane auth service not started")) << StatusText();

  Command(ID_NIMB_UNINSTALL);
  Command(ID_AUTH_UNINSTALL);
  EXPECT_EQ(Enabled(ID_NIMB_INSTALL), "1000") << StatusText();
  EXPECT_EQ(Enabled(ID_AUTH_INSTALL), "1000") << StatusText();
}

// The tool as it runs from the build tree: its setup made as the program
// makes it, from the built program's own path, for an operator whose
// folders are the test's.
class AdminFromBuildTree : public AdminWindow {
 protected:
  void SetUp() override {
    std::string why;
    if (!admin_test::IsolateFromOtherTests(&why)) GTEST_SKIP() << why;
    setenv("XDG_DATA_HOME", (folder_.Folder() + "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder_.Folder() + "config").c_str(), 1);
    fs::create_directories(folder_.path() / "data/TorvaneAdmin");
    WriteFile(folder_.path() / "data/TorvaneAdmin/TorvaneAdminSet.ini",
              "[TorvaneAdmin_Set]\nRefresh_Time=60\nNimb_LanguageFile=TAdmin_English.ini\n");
    AdminSetup setup = MakeAdminSetup(TORVANEADMIN_PATH, folder_.Folder() + "prefix/bin/");
    nimb_program_ = setup.nimb.program_path;
    auth_program_ = setup.auth.program_path;
    back_end_ = setup.services->BackEndName();
    dialog_ = new CTorvaneAdminDlg(std::move(setup));
    dialog_->Show();
    RunEventsFor(300);
  }
  void TearDown() override {
    AdminWindow::TearDown();
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  std::string nimb_program_, auth_program_, back_end_;
};

TEST_F(AdminFromBuildTree, FindsTheServersBuiltWithItAndStartsAndStopsThemUnderTheSupervisor) {
  if (dialog_ == nullptr) return;
  ASSERT_EQ(back_end_, "supervisor") << "this machine runs systemd";
  // The private network has no route out: the local address probe fails,
  // and the window says so instead of making links to 0.0.0.0.
  EXPECT_TRUE(Shows("The local address could not be found")) << StatusText();
  dialog_->RefreshStatus();
  EXPECT_TRUE(Shows("The local address could not be found")) << "the refresh took the row away:\n" << StatusText();
  EXPECT_EQ(dialog_->Settings().server_addr, "");
  EXPECT_TRUE(fs::equivalent(nimb_program_, NIMBSVR_PATH)) << nimb_program_;
  EXPECT_TRUE(fs::equivalent(auth_program_, TORVANEAUTH_PATH)) << auth_program_;
  const fs::path services = folder_.path() / "data/TorvaneAdmin/services";

  struct Server {
    int install;
    const char* name;
    const std::string* program;
  };
  for (const Server& server : {Server{ID_NIMB_INSTALL, "NimbServer", &nimb_program_},
                               Server{ID_AUTH_INSTALL, "AuthServer", &auth_program_}}) {
    SCOPED_TRACE(server.name);
    // Install says which program it installs.
    CommandAnswering(server.install, wxID_CANCEL);
    EXPECT_TRUE(Shows(std::string("Installing ") + server.name + " with the program " + *server.program))
        << StatusText();
    ASSERT_EQ(Enabled(server.install), "0101") << StatusText();
    Command(server.install + 1);  // start
    EXPECT_EQ(Enabled(server.install), "0011") << StatusText();
    EXPECT_TRUE(Shows(std::string("Started ") + server.name)) << StatusText();

    // Stop waits off the window thread: the window goes on, its service
    // items greyed and the wait shown, and the menus follow at the end.
    wxCommandEvent stop(wxEVT_MENU, WxCommandId(server.install + 2));
    if (server.install == ID_AUTH_INSTALL) {
      ModalAnswer yes(wxID_YES);
      dialog_->ProcessWindowEvent(stop);
    } else {
      dialog_->ProcessWindowEvent(stop);
    }
    EXPECT_TRUE(dialog_->ServiceCallBusy());
    EXPECT_EQ(Enabled(server.install), "0000");
    ASSERT_TRUE(RunEventsUntil([&] { return !dialog_->ServiceCallBusy(); }, 60000));
    EXPECT_EQ(Enabled(server.install), "0101") << StatusText();
    EXPECT_TRUE(Shows(std::string("Stopped ") + server.name)) << StatusText();
  }
  EXPECT_TRUE(fs::exists(services / "nimbsvr/console.txt")) << "the node did not run under the operator's folder";
  EXPECT_TRUE(admin_test::WaitFor([&] {
    return admin_test::ReadFile(services / kSupervisorLogFile).find("Supervisor ends") != std::string::npos;
  })) << "the supervisor did not end when nothing was left to watch";
}

TEST_F(AdminFromBuildTree, InstallRefusesAServerProgramThatIsNotThere) {
  if (dialog_ == nullptr) return;
  // Without the links beside it, the tool looks in the install folder,
  // which the test left empty.
  AdminSetup setup = MakeAdminSetup(folder_.Folder() + "prefix/lib/TorvaneAdmin", folder_.Folder() + "prefix/bin/");
  Command(ID_MENU_EXIT);
  dialog_ = new CTorvaneAdminDlg(std::move(setup));
  dialog_->Show();
  RunEventsFor(200);
  ModalAnswer ok(wxID_OK);
  Command(ID_NIMB_INSTALL);
  EXPECT_TRUE(ok.answered()) << "no message was shown";
  EXPECT_NE(ok.text().find(folder_.Folder() + "prefix/bin/Nimbsvr, is not there"), std::string::npos) << ok.text();
  EXPECT_EQ(dialog_->NimbState(), kServiceNotInstalled);
  EXPECT_EQ(Enabled(ID_NIMB_INSTALL), "1000");
}

TEST_F(AdminWindow, ExitSavesTheLayoutAndCloseOnlyHides) {
  if (dialog_ == nullptr) return;
  wxCloseEvent close(wxEVT_CLOSE_WINDOW, dialog_->GetId());
  close.SetCanVeto(true);
  dialog_->ProcessWindowEvent(close);
  RunEventsFor(100);
  EXPECT_TRUE(close.GetVeto()) << "the close box ended the program";
  dialog_->Show();
  dialog_->ResourceList()->SetColumnWidth(1, 222);
  Command(ID_MENU_EXIT);
  dialog_ = nullptr;
  RunEventsFor(100);
  const std::string layout = admin_test::ReadFile(folder_.path() / "data/TorvaneAdmin/TorvaneDialog.ini");
  EXPECT_NE(layout.find("ResList_Column1=222"), std::string::npos) << layout;
  EXPECT_NE(layout.find("Dialog_Width="), std::string::npos) << layout;
}

TEST_F(AdminWindow, SettingsDialogWritesTheSettingsAndToolItemsSayTheyAreNotReady) {
  if (dialog_ == nullptr) return;
  {
    // The refresh field shares its id with the input line of the command
    // dialog: the answer types into it.
    ModalAnswer answering(wxID_OK, " 30 ");
    Command(ID_MENU_SETTING);
    ASSERT_TRUE(answering.answered());
  }
  EXPECT_EQ(dialog_->Settings().refresh_time, 30);
  const std::string settings = admin_test::ReadFile(folder_.path() / "data/TorvaneAdmin/TorvaneAdminSet.ini");
  // The port shown (the default) was left as it was: it stays unset, for
  // the links to name the port of the node the tool installs.
  EXPECT_FALSE(dialog_->Settings().nimb_port_set);
  for (const char* line : {"Refresh_Time=30\r\n", "Nimb_LanguageFile=TAdmin_English.ini\r\n", "Nimb_Port=0\r\n"}) {
    EXPECT_NE(settings.find(line), std::string::npos) << line << " not in\n" << settings;
  }
  for (int id : {ID_TOOL_REMOTE, ID_TOOL_ZTTOOL}) {
    ModalAnswer answering(wxID_OK);
    Command(id);
    EXPECT_EQ(answering.text(), "This menu is not ready in this version");
  }
}

// Acts on a settings sheet once it shows, from inside its own event loop.
class SheetDriver : public wxTimer {
 public:
  explicit SheetDriver(std::function<void(CMySheet&)> act) : act_(std::move(act)) { Start(50); }
  bool acted() const { return acted_; }

 private:
  void Notify() override {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* sheet = dynamic_cast<CMySheet*>(window);
      if (sheet == nullptr || !sheet->IsModal() || !sheet->IsShownOnScreen()) continue;
      Stop();
      acted_ = true;
      act_(*sheet);
      return;
    }
  }
  std::function<void(CMySheet&)> act_;
  bool acted_ = false;
};

// Closes the next message the tool shows with OK and keeps its text.
class MessageAnswer : public wxTimer {
 public:
  MessageAnswer() { Start(50); }
  const std::string& text() const { return text_; }

 private:
  void Notify() override {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* message = dynamic_cast<AdminMessageDlg*>(window);
      if (message == nullptr || !message->IsModal() || !message->IsShownOnScreen()) continue;
      for (wxWindow* child : message->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child)) text_ += label->GetLabel().utf8_string();
      }
      Stop();
      message->EndModal(wxID_OK);
      return;
    }
  }
  std::string text_;
};

void SetEntry(CMySheet& sheet, const char* key, const std::string& text) {
  auto* edit = dynamic_cast<wxTextCtrl*>(sheet.FieldControl(key));
  ASSERT_NE(edit, nullptr) << key;
  edit->SetFocus();
  edit->SetValue(wxString::FromUTF8(text));
}

void Press(CMySheet& sheet, int id) {
  wxWindow* button = sheet.FindWindow(id);
  ASSERT_NE(button, nullptr);
  wxCommandEvent press(wxEVT_BUTTON, id);
  press.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(press);
}

// A photograph of every page of the sheet: <name>_<page>.png.
void PhotographPages(CMySheet& sheet, const std::string& name) {
  for (size_t page = 0; page < sheet.Pages()->GetPageCount(); ++page) {
    sheet.Pages()->SetSelection(page);
    sheet.Raise();
    RunEventsFor(200);
    EXPECT_TRUE(SaveScreenshot(name + "_" + std::to_string(page + 1)));
  }
  sheet.Pages()->SetSelection(0);
}

bool CanConnect(uint16_t port) {
  OwnedSocket client(CreateSocketV4(true));
  return ConnectSocket(client.get(), "127.0.0.1", port) == 0;
}

// One login at the authentication server on 127.0.0.1: the reply line, ""
// when none came.
std::string AuthLogin(const std::string& user, const std::string& password) {
  OwnedSocket socket(CreateSocketV4(false));
  if (ConnectSocket(socket.get(), "127.0.0.1", kAuthPort) != 0) return "";
  const auto send_datagram = [&](const std::vector<uint8_t>& datagram) {
    return send(socket.get(), datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
  };
  const auto receive = [&] {
    std::vector<uint8_t> buffer(2000);
    pollfd ready = {socket.get(), POLLIN, 0};
    const ssize_t n = poll(&ready, 1, 5000) == 1 ? recv(socket.get(), buffer.data(), buffer.size(), 0) : -1;
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  };
  auth_test::ClientSession session;
  if (!send_datagram(session.Hello()) || !session.TakeHelloReply(receive())) return "";
  if (!send_datagram(session.Login(user, password)) || receive().empty()) return "";  // the request's ack
  const std::string reply = session.ReplyText(receive());
  send_datagram(session.Signal(AuthPacketType::kAck));
  return reply;
}

TEST_F(AdminWindow, NodeSettingsSheetSetsTheCommandPortAndRefusesATooLongPassword) {
  if (dialog_ == nullptr) return;
  const fs::path config = folder_.path() / "services/nimbsvr/home/Config";
  CommandAnswering(ID_NIMB_INSTALL, wxID_CANCEL);
  // The first start fills the home with the sample settings.
  Command(ID_NIMB_START);
  ASSERT_TRUE(admin_test::WaitFor([&] { return CanConnect(kNodePort); })) << StatusText();
  Command(ID_NIMB_STOP);
  ASSERT_EQ(dialog_->NimbState(), kServiceStopped) << StatusText();
  const std::string accounts = admin_test::ReadFile(config / "rootuser.ini");
  ASSERT_FALSE(accounts.empty());

  std::string refusal;
  bool stayed_open = false;
  {
    SheetDriver driver([&](CMySheet& sheet) {
      SetEntry(sheet, "Admin_pass", std::string(33, 'x'));
      MessageAnswer answer;
      Press(sheet, wxID_OK);
      refusal = answer.text();
      stayed_open = sheet.IsModal();
      Press(sheet, wxID_CANCEL);
    });
    Command(ID_NIMB_SETTING);
    ASSERT_TRUE(driver.acted()) << "the node's settings sheet did not open";
  }
  EXPECT_NE(refusal.find("Administrator password must have 1 to 32 bytes"), std::string::npos) << refusal;
  EXPECT_TRUE(stayed_open) << "a refused entry closed the sheet";
  EXPECT_EQ(admin_test::ReadFile(config / "rootuser.ini"), accounts) << "a refused password was written";

  const std::string server_ini = admin_test::ReadFile(config / "server.ini");
  {
    SheetDriver driver([&](CMySheet& sheet) {
      EXPECT_EQ(sheet.GetTitle().utf8_string(), "Serving node settings") << "the language file was not applied";
      EXPECT_EQ(sheet.Pages()->GetPageText(2).utf8_string(), "Overlay core");
      PhotographPages(sheet, "admin_nimb_settings");
      SetEntry(sheet, "Zt_CmdServicePort", "2828");
      Press(sheet, wxID_OK);
    });
    Command(ID_NIMB_SETTING);
    ASSERT_TRUE(driver.acted());
  }
  EXPECT_TRUE(Shows("Settings of NimbServer saved")) << StatusText();
  std::string expected = server_ini;
  const size_t port_line = expected.find("Zt_CmdServicePort=");
  ASSERT_NE(port_line, std::string::npos);
  expected.replace(port_line, expected.find('\n', port_line) - port_line, "Zt_CmdServicePort=2828");
  EXPECT_EQ(admin_test::ReadFile(config / "server.ini"), expected) << "more than the port was rewritten";

  Command(ID_NIMB_START);
  EXPECT_TRUE(admin_test::WaitFor([&] { return CanConnect(2828); })) << "the node does not listen on its new port";
  EXPECT_FALSE(CanConnect(kNodePort)) << "the node still listens on its old port";
  Command(ID_NIMB_STOP);
}

TEST_F(AdminWindow, AuthSettingsSheetChangesTheLoginStatementTheServerUses) {
  if (dialog_ == nullptr) return;
  CommandAnswering(ID_AUTH_INSTALL, wxID_CANCEL);
  Command(ID_AUTH_START);
  // The example user with a wrong password: refused by the shipped statement.
  std::string before;
  ASSERT_TRUE(admin_test::WaitFor([&] { return !(before = AuthLogin("alice", "not her password")).empty(); }))
      << StatusText();
  EXPECT_EQ(before.substr(0, 4), "550 ") << before;
  CommandAnswering(ID_AUTH_STOP, wxID_YES);
  ASSERT_EQ(dialog_->AuthState(), kServiceStopped) << StatusText();

  // A statement that asks for the name only.
  const std::string statement =
      "SELECT userid, attribute, credit, groupid, download, upload, jfile FROM auth_users WHERE username = "
      "'?_username?'";
  {
    SheetDriver driver([&](CMySheet& sheet) {
      PhotographPages(sheet, "admin_auth_settings");
      SetEntry(sheet, "Sql_LoginStr", statement);
      Press(sheet, wxID_OK);
    });
    Command(ID_AUTH_SETTING);
    ASSERT_TRUE(driver.acted()) << "the authentication server's settings sheet did not open";
  }
  const std::string ini = admin_test::ReadFile(folder_.path() / "services/torvaneauth/home/Config/torvaneauth.ini");
  const size_t line = ini.find("\nSql_LoginStr=" + statement);
  ASSERT_NE(line, std::string::npos) << ini;
  const char after_statement = ini[line + 14 + statement.size()];
  EXPECT_TRUE(after_statement == '\r' || after_statement == '\n') << ini;
  EXPECT_NE(ini.find("\nAdminUser="), std::string::npos) << "the server's own section was lost";

  Command(ID_AUTH_START);
  std::string after;
  ASSERT_TRUE(admin_test::WaitFor([&] { return !(after = AuthLogin("alice", "not her password")).empty(); }))
      << StatusText();
  EXPECT_EQ(after.substr(0, 4), "220 ") << "the next login did not use the new statement: " << after;
  CommandAnswering(ID_AUTH_STOP, wxID_YES);
}

}  // namespace

namespace {

// Runs `step` on the modal dialog of type D each time the timer finds one
// shown, until `step` returns true.
template <typename D>
class OnModal : public wxTimer {
 public:
  explicit OnModal(std::function<bool(D&)> step) : step_(std::move(step)) { Start(20); }
  bool done() const { return done_; }

 private:
  void Notify() override {
    for (wxWindow* window : wxTopLevelWindows) {
      auto* dialog = dynamic_cast<D*>(window);
      if (dialog == nullptr || !dialog->IsModal()) continue;
      if (step_(*dialog)) {
        done_ = true;
        Stop();
      }
      return;
    }
  }
  std::function<bool(D&)> step_;
  bool done_ = false;
};

void Press(wxWindow& dialog, int id) {
  wxWindow* button = dialog.FindWindow(id);
  ASSERT_NE(button, nullptr) << "no button " << id;
  wxCommandEvent press(wxEVT_BUTTON, id);
  press.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(press);
}

std::string ClipboardText() {
  std::string text;
  if (!wxTheClipboard->Open()) return text;
  wxTextDataObject data;
  if (wxTheClipboard->GetData(data)) text = data.GetText().utf8_string();
  wxTheClipboard->Close();
  return text;
}

std::string FileOfBytes(size_t count, int seed) {
  std::string bytes(count, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return bytes;
}

}  // namespace

// Run by a user who cannot bind the node's port 28: the node the tool
// installs serves on 2828, and the links the tab makes name that port
// without the operator setting it.
TEST_F(AdminWindowOfAUser, ServedFolderIsProcessedSavedAndServedByTheRunningNode) {
  if (dialog_ == nullptr) return;
  CommandAnswering(ID_NIMB_INSTALL, wxID_CANCEL);
  EXPECT_TRUE(Shows("so its new home uses port 2828")) << StatusText();
  // Setting shows the port the links name; OK with it unchanged leaves the
  // port to follow the installed node.
  std::string shown_port;
  {
    OnModal<CProgSetDlg> look([&](CProgSetDlg& dialog) {
      auto* port = dynamic_cast<wxTextCtrl*>(dialog.FindWindow(IDC_SET_EDIT_PORT));
      if (port == nullptr) return false;
      shown_port = port->GetValue().utf8_string();
      Press(dialog, wxID_OK);
      return true;
    });
    Command(ID_MENU_SETTING);
    EXPECT_TRUE(look.done()) << "no settings dialog";
  }
  EXPECT_EQ(shown_port, "2828");
  EXPECT_FALSE(dialog_->Settings().nimb_port_set);
  Command(ID_NIMB_START);
  ASSERT_EQ(dialog_->NimbState(), kServiceRunning) << StatusText();
  dialog_->Tabs()->SetSelection(1);
  RunEventsFor(200);

  // A folder of files, one of them with a name the list cannot hold.
  const fs::path served = folder_.path() / "served";
  fs::create_directories(served / "sub");
  const std::vector<std::pair<fs::path, size_t>> files = {
      {served / "first.bin", 9 * 1024 * 1024 + 11}, {served / "second file.bin", 700001},
      {served / "sub" / "third.bin", 5 * 1024 * 1024}};
  for (size_t i = 0; i < files.size(); ++i) WriteFile(files[i].first, FileOfBytes(files[i].second, int(i)));
  WriteFile(served / "bad?name.bin", "cannot be served");
  ServedFileTab& tab = *dialog_->ServedTab();
  tab.pick_folder = [&](std::string* folder) {
    *folder = served.string() + "/";
    return true;
  };
  {
    ModalAnswer refused(wxID_OK);
    wxCommandEvent click(wxEVT_BUTTON, IDC_BUTTON3);
    click.SetEventObject(dialog_->Button(IDC_BUTTON3));
    dialog_->Button(IDC_BUTTON3)->GetEventHandler()->ProcessEvent(click);
    EXPECT_TRUE(refused.answered()) << "the unservable name was not reported";
    EXPECT_NE(refused.text().find("bad?name.bin"), std::string::npos) << refused.text();
  }
  ASSERT_EQ(tab.List().Items().size(), 3u);
  EXPECT_EQ(dialog_->ResourceList()->GetItemCount(), 3);

  // Save: yes to processing; the worker is held before it hashes the first
  // file until the operator cancels, which the dialog shows meanwhile.
  std::string counter_line, item_line;
  tab.processing_hook = [](const ProcWaitJob& job, uint64_t) {
    admin_test::WaitFor([&] { return job.StopRequested(); });
  };
  {
    ModalAnswer process(wxID_YES);
    OnModal<CProcWaitDlg> cancel([&](CProcWaitDlg& processing) {
      if (processing.CounterLine()->GetLabel().empty()) return false;
      counter_line = processing.CounterLine()->GetLabel().utf8_string();
      item_line = processing.ItemLine()->GetLabel().utf8_string();
      Press(processing, wxID_CANCEL);
      return true;
    });
    Command(ID_SHARE_SAVE);
    EXPECT_TRUE(cancel.done()) << "the processing dialog was not shown";
  }
  tab.processing_hook = nullptr;
  EXPECT_EQ(counter_line.rfind("---->1 : Total: 3", 0), 0u) << counter_line;
  EXPECT_NE(item_line.find("first.bin"), std::string::npos) << item_line;
  EXPECT_NE(item_line.find(":19]"), std::string::npos) << "the block count of the file is shown: " << item_line;
  EXPECT_FALSE(fs::exists(folder_.path() / "services/nimbsvr/home/nimb8.txt")) << "a cancelled save wrote the list";
  ASSERT_EQ(tab.List().CountWaiting(), 3u) << "a cancelled run leaves the hashed file waiting";
  EXPECT_EQ(tab.List().Items()[0].name, "first.bin");
  EXPECT_TRUE(tab.List().Items()[0].link.empty());

  // Save again: the processing resumes and ends by itself, the list is
  // written and read back.
  {
    ModalAnswer process(wxID_YES);
    Command(ID_SHARE_SAVE);
    EXPECT_TRUE(process.answered());
  }
  ASSERT_EQ(tab.List().Items().size(), 3u);
  for (const KX_ResData& item : tab.List().Items()) {
    EXPECT_EQ(item.state, kResMade) << item.name;
    EXPECT_TRUE(fs::exists(item.HashFilePath())) << item.name;
  }
  EXPECT_EQ(dialog_->ResourceList()->GetItemText(0, 7).utf8_string(), tab.List().Items()[0].link);
  RunEventsFor(300);
  EXPECT_TRUE(SaveScreenshot("admin_served_files"));

  // The node takes the new list on the reload command and resolves a nimb
  // link copied from the tab into the file's hashes.
  Command(ID_SHARE_SERVICE_RELOAD);
  dialog_->Tabs()->SetSelection(0);
  EXPECT_TRUE(WaitForStatus("files in use 3", kNodeFiguresMs)) << "the node did not reload:\n" << StatusText();
  dialog_->Tabs()->SetSelection(1);
  // Read back from the node's file, as on the next run: the nimb links are
  // made again and shown. The node listens on every address; the links
  // name the address the tool found for the host.
  Command(ID_SHARE_RELOAD);
  ASSERT_EQ(tab.List().Items().size(), 3u);
  wxListCtrl& view = *dialog_->ResourceList();
  RunEventsFor(200);
  for (long row = 0; row < 3; ++row) {
    const KX_ResData& shown = tab.List().Items()[static_cast<size_t>(row)];
    EXPECT_NE(shown.nimb_link, "") << shown.name;
    EXPECT_EQ(view.GetItemText(row, 8).utf8_string(), shown.nimb_link) << "the nimb link column is blank";
    // A right-click on the row, where the list draws it, is for that row,
    // and both copy entries are offered.
    wxRect rect;
    ASSERT_TRUE(view.GetItemRect(row, rect));
    const wxPoint click = view.ClientToScreen(wxPoint(rect.x + 20, rect.y + rect.height / 2));
    EXPECT_EQ(tab.PopupRow(click), row);
    const std::unique_ptr<wxMenu> popup = tab.BuildSharePopup(tab.PopupRow(click));
    EXPECT_TRUE(popup->IsEnabled(WxCommandId(ID_SHARE_COPY_URL))) << "row " << row;
    EXPECT_TRUE(popup->IsEnabled(WxCommandId(ID_SHARE_COPY_NIMB))) << "row " << row;
  }
  view.SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  Command(ID_SHARE_COPY_NIMB);
  const std::string copied = ClipboardText();
  const KX_ResData item = tab.List().Items()[0];
  ASSERT_EQ(copied, item.nimb_link + "\r\n");
  char host[ztp2p::kLinkHostBufferBytes], text1[ztp2p::kNimbText1BufferBytes], text2[ztp2p::kNimbText2BufferBytes];
  char name[ztp2p::kZtNameBufferBytes];
  uint16_t port = 0;
  int64_t size = 0;
  uint64_t word1 = 0, word2 = 0;
  ASSERT_EQ(ztp2p::SplitNimbLinkStd(item.nimb_link.c_str(), host, &port, text1, text2, &size, &word1, &word2, name,
                                    nullptr, nullptr),
            ztp2p::kNimbOk)
      << item.nimb_link;
  EXPECT_STREQ(host, "127.0.0.1") << "the link does not name the host's address";
  EXPECT_EQ(port, 2828) << "the link does not name the installed node's port";
  ZtHash3 quick{}, total{};
  int64_t resolved_size = 0;
  EXPECT_EQ(ztp2p::TranslateSimpleNimbUlr2("127.0.0.1", port, false, size, word1, word2, name, &quick, &total,
                                           &resolved_size, nullptr, 3),
            ztp2p::kNimbDone)
      << "the node does not serve " << item.nimb_link;
  ztp2p::ZtLinkPara para;
  ASSERT_TRUE(ztp2p::SplitZtlText(item.link.c_str(), &para));
  EXPECT_EQ(resolved_size, item.size);
  EXPECT_EQ(total.word[2], para.total_hash.word[2]);
  EXPECT_EQ(quick.word[0], para.quick_hash.word[0]);

  // Folder compare: one file added and one removed since the list was made.
  WriteFile(served / "new.bin", "added later");
  fs::remove(files[1].first);
  std::vector<std::string> shown;
  {
    OnModal<CFolderCompare> compare([&](CFolderCompare& dialog) {
      wxListCtrl* rows = dialog.List();
      for (long row = 0; row < rows->GetItemCount(); ++row) {
        const std::string path = rows->GetItemText(row, 1).utf8_string();
        shown.push_back(fs::path(path).filename().string() + " " + rows->GetItemText(row, 3).utf8_string());
        if (path.ends_with("new.bin")) rows->CheckItem(row, true);
      }
      Press(dialog, wxID_OK);
      return true;
    });
    Command(ID_ACCEL_COMPARE_PICKED);
    EXPECT_TRUE(compare.done()) << "no compare dialog";
  }
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"bad?name.bin No", "first.bin Yes", "new.bin No",
                                             "second file.bin Removed", "third.bin Yes"}));
  ASSERT_EQ(tab.List().Items().size(), 4u);
  EXPECT_EQ(tab.List().Items()[3].name, "new.bin");
  EXPECT_EQ(tab.List().Items()[3].state, kResWaiting);
}

TEST_F(AdminWindow, ServedFileTabSearchesSelectsGreysAndRemoves) {
  if (dialog_ == nullptr) return;
  dialog_->Tabs()->SetSelection(1);
  ServedFileTab& tab = *dialog_->ServedTab();
  struct Row {
    const char* name;
    int64_t size;
    const char* link;
    uint8_t jfile_only;
  };
  const Row rows[] = {{"xabcx.bin", 10, "zt:|8|same link", 0},  {"ABC.bin", 10, "ZT:|8|SAME LINK", 0},
                      {"other.bin", 10, "zt:|8|other link", 0}, {"small.txt", 3, "Jfile:|8|1|3|1|1|*small.txt", 1},
                      {"waiting.bin", 4, "", 0},                {"last.bin", 5, "zt:|8|last", 0}};
  for (const Row& row : rows) {
    bool added = false;
    tab.List().AddServedFile("/srv/files/", row.name, row.size, row.jfile_only, &added);
    KX_ResData& item = tab.List().Items().back();
    item.link = row.link;
    item.state = item.link.empty() ? kResWaiting : kResMade;
  }
  tab.FillResourceListView();
  wxListCtrl& view = *dialog_->ResourceList();
  const auto selected = [&] {
    std::string names;
    for (int32_t row : tab.GetSelectedRows()) names += tab.List().Items()[static_cast<size_t>(row)].name + " ";
    return names;
  };

  auto* edit = dynamic_cast<wxTextCtrl*>(dialog_->FindWindow(IDC_EDIT_SEARCH));
  ASSERT_NE(edit, nullptr);
  edit->SetValue("  abc ");
  tab.OnSearch();
  EXPECT_EQ(selected(), "xabcx.bin ") << "the search is case-sensitive and trims the text";
  EXPECT_EQ(dynamic_cast<wxStaticText*>(dialog_->FindWindow(IDC_STATIC_SEARCH_RESULT))->GetLabel(),
            "Total 1 selected!");

  Command(ID_SHARE_FILTER_SAME);
  EXPECT_EQ(selected(), "xabcx.bin ABC.bin ") << "the same link in other letter case counts as the same";
  Command(ID_SHARE_SELECT_ZT);
  EXPECT_EQ(selected(), "xabcx.bin ABC.bin other.bin waiting.bin last.bin ");
  Command(ID_SHARE_SELECT_GOOD);
  EXPECT_EQ(selected(), "xabcx.bin ABC.bin other.bin small.txt last.bin ");

  // Grey items: beside the rows, on a row without link, on a Jfile row.
  const auto enabled = [&](long row, int id) { return tab.BuildSharePopup(row)->IsEnabled(WxCommandId(id)); };
  for (int id : {ID_SHARE_REMOVE, ID_SHARE_DELETE, ID_SHARE_COPY_URL, ID_SHARE_COPY_NIMB, ID_SHARE_CHANGE_MODE,
                 ID_SHARE_COMPARE})
    EXPECT_FALSE(enabled(-1, id)) << id;
  EXPECT_TRUE(enabled(-1, ID_SHARE_ADD_DIR));
  EXPECT_FALSE(enabled(4, ID_SHARE_COPY_URL));
  EXPECT_FALSE(enabled(3, ID_SHARE_COPY_NIMB));
  EXPECT_TRUE(enabled(3, ID_SHARE_COPY_URL));

  // Ctrl+1 copies the stored links of the selection, one per line.
  for (long row = 0; row < view.GetItemCount(); ++row)
    view.SetItemState(row, row == 2 || row == 5 ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
  Command(ID_ACCEL_COPY_LINKS);
  EXPECT_EQ(ClipboardText(), "zt:|8|other link\r\nzt:|8|last\r\n");
  // Remove share takes rows 5 and 2 off the list, files untouched.
  Command(ID_SHARE_REMOVE);
  std::string left;
  for (const KX_ResData& item : tab.List().Items()) left += item.name + " ";
  EXPECT_EQ(left, "xabcx.bin ABC.bin small.txt waiting.bin ");
  EXPECT_EQ(view.GetItemCount(), 4);
}

namespace {

// Presses Return where the keyboard focus is.
void PressReturn() {
  wxUIActionSimulator input;
  input.Char(WXK_RETURN);
  RunEventsFor(100);
}

TEST_F(AdminWindow, ToolbarSaveWritesTheListLogAndEnterWorkOnTheServedFileTab) {
  if (dialog_ == nullptr) return;
  dialog_->Tabs()->SetSelection(1);
  RunEventsFor(200);
  ServedFileTab& tab = *dialog_->ServedTab();
  const fs::path served = folder_.path() / "served";
  fs::create_directories(served);
  WriteFile(served / "alpha.bin", FileOfBytes(300000, 1));
  WriteFile(served / "beta.bin", FileOfBytes(200000, 2));
  tab.pick_folder = [&](std::string* folder) {
    *folder = served.string() + "/";
    return true;
  };
  Command(ID_SHARE_ADD_DIR);
  ASSERT_EQ(tab.List().Items().size(), 2u);

  // The Save button on the tab's toolbar, clicked: yes to processing, and
  // the list is written where the node reads it.
  {
    ModalAnswer process(wxID_YES);
    // A message that the save failed is read and closed.
    std::string failure;
    OnModal<AdminMessageDlg> failed([&](AdminMessageDlg& message) {
      if (message.FindWindow(wxID_YES) != nullptr) return false;
      for (wxWindow* child : message.GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child)) failure += label->GetLabel().utf8_string();
      }
      message.EndModal(wxID_OK);
      return true;
    });
    dialog_->Raise();
    ClickAt(ScreenCentre(*dialog_->Button(IDC_BUTTON5)));
    EXPECT_TRUE(RunEventsUntil([&] { return process.answered(); })) << "the Save button asked nothing";
    EXPECT_EQ(failure, "");
  }
  const fs::path list = folder_.path() / "services/nimbsvr/home/nimb8.txt";
  ASSERT_TRUE(RunEventsUntil([&] { return fs::exists(list); }, 30000)) << "Save wrote no list";
  KX_ZtListTask read;
  ASSERT_TRUE(read.LoadFile(list.c_str()));
  ASSERT_EQ(read.Count(), 2u) << admin_test::ReadFile(list);
  std::vector<std::string> paths = read.paths;
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths[0], (served / "alpha.bin").string());
  EXPECT_EQ(paths[1], (served / "beta.bin").string());

  // Log opens the log folder on this tab too, from the menu.
  std::vector<std::string> opened;
  dialog_->SetFolderOpenerForTest([&](const std::string& folder) {
    opened.push_back(folder);
    return true;
  });
  Command(ID_MENU_LOG);
  EXPECT_EQ(opened, std::vector<std::string>{folder_.Folder() + "services/"});
  // Button 4 here is Verify, not Log.
  wxCommandEvent verify(wxEVT_BUTTON, IDC_BUTTON4);
  verify.SetEventObject(dialog_->Button(IDC_BUTTON4));
  dialog_->Button(IDC_BUTTON4)->GetEventHandler()->ProcessEvent(verify);
  EXPECT_EQ(opened.size(), 1u);

  // Enter in the search field searches.
  auto* edit = dynamic_cast<wxTextCtrl*>(dialog_->FindWindow(IDC_EDIT_SEARCH));
  ASSERT_NE(edit, nullptr);
  TypeInto(*edit, "beta");
  PressReturn();
  EXPECT_TRUE(RunEventsUntil([&] {
    return dynamic_cast<wxStaticText*>(dialog_->FindWindow(IDC_STATIC_SEARCH_RESULT))->GetLabel() ==
           "Total 1 selected!";
  })) << "Enter did not search";
}

TEST_F(AdminWindow, EnterInTheNumberDialogSends) {
  if (dialog_ == nullptr) return;
  bool typed = false;
  bool left_open = false;
  std::chrono::steady_clock::time_point pressed;
  OnModal<CInputsDlg> type([&](CInputsDlg& input) {
    if (!input.IsShownOnScreen()) return false;
    if (!typed) {
      auto* edit = dynamic_cast<wxTextCtrl*>(input.FindWindow(IDC_INPUTS_EDIT));
      TypeInto(*edit, "-2");
      typed = true;
      pressed = std::chrono::steady_clock::now();
      PressReturn();
      return false;
    }
    // Still open long after Enter: close it, so that the test ends.
    if (std::chrono::steady_clock::now() - pressed < std::chrono::seconds(20)) return false;
    left_open = true;
    input.EndModal(wxID_CANCEL);
    return true;
  });
  Command(ID_AUTH_COMMAND);
  EXPECT_TRUE(typed);
  EXPECT_FALSE(left_open) << "Enter did not send";
  // The server does not run here: the row says that the number went out of
  // the dialog and could not be sent.
  EXPECT_TRUE(Shows("Torvane auth service is not running; no command was sent"))
      << StatusText();
}

}  // namespace

namespace {

// The image of each row of a list view.
std::vector<int> RowImages(wxListCtrl& list) {
  std::vector<int> images;
  for (long row = 0; row < list.GetItemCount(); ++row) {
    wxListItem item;
    item.SetId(row);
    item.SetMask(wxLIST_MASK_IMAGE);
    list.GetItem(item);
    images.push_back(item.GetImage());
  }
  return images;
}

TEST_F(AdminWindow, BothListViewsShowFileTypeIconsAndThePopupTakesItsTextsFromTheLanguageFile) {
  if (dialog_ == nullptr) return;
  dialog_->Tabs()->SetSelection(1);
  ServedFileTab& tab = *dialog_->ServedTab();
  const fs::path served = folder_.path() / "typed";
  fs::create_directories(served);
  for (const char* name : {"notes.txt", "page.html", "picture.png", "no_extension"}) {
    WriteFile(served / name, std::string("content of ") + name);
    bool added = false;
    tab.List().AddServedFile(served.string() + "/", name, 20, false, &added);
  }
  tab.FillResourceListView();
  RunEventsFor(300);
  wxListCtrl& view = *dialog_->ResourceList();
  const std::vector<int> images = RowImages(view);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_GE(images[0], 1) << "a text file shows the default icon";
  EXPECT_GE(images[1], 1);
  EXPECT_NE(images[0], images[1]) << "two file types share an icon";
  EXPECT_EQ(images[3], 0) << "a name without extension shows the program's icon";
  ASSERT_NE(view.GetImageList(wxIMAGE_LIST_SMALL), nullptr);
  EXPECT_GT(view.GetImageList(wxIMAGE_LIST_SMALL)->GetImageCount(), *std::max_element(images.begin(), images.end()));
  dialog_->Raise();
  RunEventsFor(200);
  EXPECT_TRUE(SaveScreenshot("admin_served_file_icons"));

  // The folder compare lists the same files with their icons.
  std::vector<int> compare_images;
  OnModal<CFolderCompare> look([&](CFolderCompare& compare) {
    if (!compare.IsShownOnScreen() || compare.List()->GetItemCount() < 4) return false;
    compare_images = RowImages(*compare.List());
    RunEventsFor(300);
    SaveScreenshot("admin_compare_icons");
    compare.EndModal(wxID_CANCEL);
    return true;
  });
  tab.CompareFolder(served.string() + "/");
  ASSERT_GE(compare_images.size(), 4u) << "the compare dialog was not shown";
  EXPECT_GE(std::count_if(compare_images.begin(), compare_images.end(), [](int image) { return image >= 1; }), 3)
      << "the three typed files do not show their types' icons";

  // The popup's texts come from the language file (the English one words
  // them otherwise than the built-in texts).
  const std::unique_ptr<wxMenu> popup = tab.BuildSharePopup(0);
  EXPECT_EQ(popup->GetLabelText(WxCommandId(ID_SHARE_RELOAD)).utf8_string(), "Reload list");
  EXPECT_EQ(popup->GetLabelText(WxCommandId(ID_SHARE_SAVE)).utf8_string(), "Save list");
  EXPECT_EQ(popup->GetLabelText(WxCommandId(ID_SHARE_SELECT_ALL)).utf8_string(), "All items");
}

}  // namespace

namespace {

TEST_F(AdminWindow, SaveChosenFromThePopupWritesTheListAndThePopupDoesNotOpenAgain) {
  if (dialog_ == nullptr) return;
  dialog_->Tabs()->SetSelection(1);
  ServedFileTab& tab = *dialog_->ServedTab();
  for (const char* name : {"one.bin", "two.bin"}) {
    bool added = false;
    tab.List().AddServedFile("/srv/popup/", name, 100000, false, &added);
  }
  tab.FillResourceListView();
  dialog_->Raise();
  RunEventsFor(300);
  const fs::path list = folder_.path() / "services/nimbsvr/home/nimb8.txt";
  ASSERT_FALSE(fs::exists(list));

  int opened = 0, closed = 0;
  int lit = 0;  // the popup entry the keys have reached
  const auto popup = [](wxMenuEvent& event) {
    return event.GetMenu() != nullptr && event.GetMenu()->GetParent() == nullptr &&
           event.GetMenu()->GetMenuBar() == nullptr;
  };
  dialog_->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& event) {
    if (popup(event)) {
      ++opened;
      lit = 0;
    }
    event.Skip();
  });
  dialog_->Bind(wxEVT_MENU_CLOSE, [&](wxMenuEvent& event) {
    closed += popup(event);
    event.Skip();
  });
  dialog_->Bind(wxEVT_MENU_HIGHLIGHT, [&](wxMenuEvent& event) {
    lit = event.GetMenuId();
    event.Skip();
  });
  // The operator's hand: in the first popup, Down until "Save list" is lit,
  // then Enter; any further popup is left with Esc, and counted. The
  // question whether to process the waiting files first is answered No.
  ModalAnswer no_processing(wxID_NO);
  int keys_in_first = 0;
  wxTimer operator_hand;
  operator_hand.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (closed >= opened) return;
    wxUIActionSimulator keys;
    if (opened > 1) {
      keys.Char(WXK_ESCAPE);
    } else if (lit == WxCommandId(ID_SHARE_SAVE)) {
      keys.Char(WXK_RETURN);
    } else if (keys_in_first++ < 40) {
      keys.Char(WXK_DOWN);
    } else {
      keys.Char(WXK_ESCAPE);  // the entry was never reached: the check below says so
    }
  });
  operator_hand.Start(100);

  wxListCtrl& view = *dialog_->ResourceList();
  wxRect rect;
  ASSERT_TRUE(view.GetItemRect(1, rect));
  const wxPoint at = view.ClientToScreen(rect.GetPosition() + wxPoint(40, rect.height / 2));
  wxUIActionSimulator input;
  input.MouseMove(at);
  RunEventsUntil([&] { return wxGetMousePosition() == at; }, 3000);
  RunEventsFor(100);
  input.MouseClick(wxMOUSE_BTN_RIGHT);
  ASSERT_TRUE(RunEventsUntil([&] { return opened >= 1 && closed >= opened; }, 30000)) << "no popup was shown";
  EXPECT_TRUE(RunEventsUntil([&] { return fs::exists(list); }, 30000)) << "Save list chosen in the popup wrote nothing";
  EXPECT_TRUE(no_processing.answered()) << "the save did not ask about the waiting files";
  const std::string saved = admin_test::ReadFile(list);
  EXPECT_NE(saved.find("/srv/popup/two.bin"), std::string::npos) << saved;
  // Time for a second popup of the same click to show, if one were coming.
  RunEventsFor(1500);
  operator_hand.Stop();
  EXPECT_EQ(opened, 1) << "the popup opened again by itself";
  EXPECT_EQ(closed, opened);
}

}  // namespace

namespace {

// Presses Escape every half second while started: the toolkit's own
// choosers are no windows of the program, the key reaches them as the
// operator's would.
class EscapePresser : public wxTimer {
 public:
  EscapePresser() { Start(1500); }
  int presses() const { return presses_; }

 private:
  void Notify() override {
    ++presses_;
    wxUIActionSimulator().Char(WXK_ESCAPE);
  }
  int presses_ = 0;
};

// The tab's own folder and file choosers open and are cancelled; the
// toolkit may not complain meanwhile (the test environment fails a test on
// any critical message).
TEST_F(AdminWindow, TheFolderAndFileChoosersOpenAndCancelCleanly) {
  if (dialog_ == nullptr) return;
  dialog_->Tabs()->SetSelection(1);
  RunEventsFor(200);
  ServedFileTab& tab = *dialog_->ServedTab();
  {
    EscapePresser cancel;
    std::string folder;
    EXPECT_FALSE(tab.pick_folder(&folder));
    EXPECT_GT(cancel.presses(), 0) << "no folder chooser was shown";
  }
  {
    EscapePresser cancel;
    std::vector<std::string> paths;
    EXPECT_FALSE(tab.pick_files(&paths));
    EXPECT_GT(cancel.presses(), 0) << "no file chooser was shown";
  }
}

}  // namespace

namespace {

// A first run (no layout kept yet): each column of the served-file list is
// as wide as what a usual row shows in it.
TEST_F(AdminWindow, ServedFileColumnsOfAFirstRunShowTheirContent) {
  if (dialog_ == nullptr) return;
  dialog_->Tabs()->SetSelection(1);
  ServedFileTab& tab = *dialog_->ServedTab();
  bool added = false;
  tab.List().AddServedFile("/srv/files/photos/2026/", "holiday photos 2026.zip", 734003200, 0, &added);
  tab.List().Items().back().bad = kResSizeChanged;
  tab.FillResourceListView();
  RunEventsFor(100);
  wxListCtrl& view = *dialog_->ResourceList();
  for (int column : {1, 2, 3, 4, 6}) {
    const wxString text = view.GetItemText(0, column);
    EXPECT_GE(view.GetColumnWidth(column), view.GetTextExtent(text).GetWidth() + 8)
        << "column " << column << " cuts \"" << text.utf8_string() << "\"";
  }
}

}  // namespace

namespace {

// The status rows as one text, continued rows joined to the row before.
std::string JoinedRows(const wxListBox& list) {
  std::string text;
  for (const wxString& row : list.GetStrings()) {
    const std::string line = row.utf8_string();
    if (line.starts_with(kWrapIndent) && !text.empty()) {
      text.back() = ' ';
      text += line.substr(std::string(kWrapIndent).size());
    } else {
      text += line;
    }
    text += "\n";
  }
  return text;
}

// Both servers with their ports taken: Start says why in the server's own
// words, and the status tab keeps saying it after each refresh while they
// stay stopped; the node, tried by the supervisor until it gives up, shows
// that line. At the window's first size each reason shows whole, in rows
// no wider than the list, and a refresh leaves the list where the operator
// scrolled it.
TEST_F(AdminWindow, StartsThatFailShowTheServersLinesWholeOnTheStatusTab) {
  if (dialog_ == nullptr) return;
  dialog_->SetSize(wxSize(900, 520));
  RunEventsFor(200);
  OwnedSocket taken(CreateSocketV4(true));
  ASSERT_TRUE(taken.valid());
  ASSERT_TRUE(BindSocketV4(taken.get(), kNodePort));
  ASSERT_EQ(listen(taken.get(), 1), 0);
  OwnedSocket auth_taken(CreateSocketV4(false));
  ASSERT_TRUE(auth_taken.valid());
  ASSERT_TRUE(BindSocketV4(auth_taken.get(), kAuthPort));
  CommandAnswering(ID_NIMB_INSTALL, wxID_OK);
  CommandAnswering(ID_AUTH_INSTALL, wxID_CANCEL);
  Command(ID_NIMB_START);
  const std::string line = "Error: the command port 28 (IPv4) cannot be bound: Address already in use";
  EXPECT_TRUE(Shows("NimbServer ended during its start: " + line)) << StatusText();
  EXPECT_EQ(dialog_->NimbState(), kServiceStopped);
  Command(ID_AUTH_START);
  EXPECT_EQ(dialog_->AuthState(), kServiceStopped) << StatusText();
  dialog_->RefreshStatus();
  EXPECT_TRUE(Shows(line)) << "the refresh lost the reason:\n" << StatusText();

  // The supervisor of the operator's session tries the node until it gives
  // up.
  SupervisorSetup quick;
  quick.state_folder = folder_.Folder() + "services/";
  quick.first_restart_delay_ms = 20;
  quick.longest_restart_delay_ms = 40;
  quick.watch_step_ms = 20;
  quick.quick_ends_to_give_up = 3;
  std::atomic<bool> stop{false};
  std::thread supervisor([&] { RunServiceSupervisor(quick, stop); });
  const bool ended = admin_test::WaitFor(
      [&] { return admin_test::ReadFile(quick.state_folder + kSupervisorLogFile).find("Supervisor ends") != std::string::npos; },
      std::chrono::seconds(60));
  stop.store(true);
  supervisor.join();
  ASSERT_TRUE(ended) << admin_test::ReadFile(quick.state_folder + kSupervisorLogFile);
  dialog_->RefreshStatus();
  RunEventsFor(200);

  wxListBox& list = *dialog_->StatusList();
  const std::string joined = JoinedRows(list);
  EXPECT_NE(joined.find("it is left stopped: " + line), std::string::npos) << StatusText();
  EXPECT_NE(joined.find("AuthServer ended during its start: "), std::string::npos) << StatusText();
  for (const wxListBox* shown : {&list, dialog_->MessageList()}) {
    const int width = shown->GetClientSize().GetWidth();
    for (const wxString& row : shown->GetStrings()) {
      EXPECT_LE(shown->GetTextExtent(row).GetWidth(), width) << "cut at the list's edge: " << row.utf8_string();
    }
  }
  // The last row with a reason is in view.
  int last_reason = -1;
  for (unsigned i = 0; i < list.GetCount(); ++i) {
    const std::string row = list.GetString(i).utf8_string();
    if (row.find("AuthServer ended") != std::string::npos || row.starts_with(kWrapIndent)) last_reason = int(i);
  }
  ASSERT_GE(last_reason, 0) << StatusText();
  const int bottom_row = list.HitTest(wxPoint(10, list.GetClientSize().GetHeight() - 3));
  EXPECT_EQ(list.GetTopItem(), 0);
  EXPECT_TRUE(bottom_row == wxNOT_FOUND || bottom_row >= last_reason)
      << "row " << last_reason << " is below the visible list, which ends at row " << bottom_row << ":\n" << StatusText();
  EXPECT_TRUE(SaveScreenshot("admin_failure_rows"));

  // Scrolled down in a lower window, a refresh leaves it there, also one
  // that breaks the rows anew for a wider window.
  dialog_->SetSize(wxSize(700, 300));
  RunEventsFor(200);
  dialog_->RefreshStatus();
  const wxArrayString narrow_rows = list.GetStrings();
  // The messages are broken anew to the narrower list at once.
  const wxListBox& messages = *dialog_->MessageList();
  for (const wxString& row : messages.GetStrings()) {
    EXPECT_LE(messages.GetTextExtent(row).GetWidth(), messages.GetClientSize().GetWidth())
        << "cut at the narrower list's edge: " << row.utf8_string();
  }
  list.SetFirstItem(3);
  ASSERT_TRUE(RunEventsUntil([&] { return list.GetTopItem() == 3; }, 5000)) << list.GetTopItem();
  dialog_->RefreshStatus();
  RunEventsFor(100);
  EXPECT_EQ(list.GetTopItem(), 3) << "the refresh scrolled the list";
  dialog_->SetSize(wxSize(900, 300));
  RunEventsFor(200);
  dialog_->RefreshStatus();
  ASSERT_FALSE(list.GetStrings() == narrow_rows) << "the rows were not broken anew";
  const int top = 3;
  RunEventsFor(100);
  EXPECT_EQ(list.GetTopItem(), top) << "the refresh scrolled the list";
}


// With both servers running, their figures fill the status list at the
// window's first size: what each command says (Start, the node's reload,
// Stop) is in view as soon as it is said and stays so, whole, after the
// next refreshes.
TEST_F(AdminWindow, CommandResultsStayInViewAtTheFirstSizeWithBothServersRunning) {
  if (dialog_ == nullptr) return;
  dialog_->SetSize(wxSize(900, 520));
  RunEventsFor(200);
  CommandAnswering(ID_NIMB_INSTALL, wxID_CANCEL);
  CommandAnswering(ID_AUTH_INSTALL, wxID_CANCEL);
  Command(ID_NIMB_START);
  Command(ID_AUTH_START);
  ASSERT_EQ(Enabled(ID_NIMB_INSTALL), "0011") << StatusText();
  ASSERT_EQ(Enabled(ID_AUTH_INSTALL), "0011") << StatusText();
  ASSERT_TRUE(WaitForStatus("Users online: 0")) << StatusText();
  ASSERT_TRUE(WaitForStatus("Serving node version", kNodeFiguresMs)) << StatusText();
  const auto stays_in_view = [&](const std::string& part) {
    EXPECT_TRUE(RunEventsUntil([&] { return InView(part); }, 3000)) << "not in view: " << part << "\n" << StatusText();
    for (int refresh = 0; refresh < 2; ++refresh) {
      dialog_->RefreshStatus();
      RunEventsFor(100);
      EXPECT_TRUE(InView(part)) << "out of view after a refresh: " << part << "\n" << StatusText();
    }
  };
  stays_in_view("Started AuthServer (pid");

  PressKeys('e', wxMOD_CONTROL | wxMOD_ALT);
  stays_in_view("Success send remote command for nimbsvr to reload seed file");
  EXPECT_TRUE(SaveScreenshot("admin_command_rows"));

  Command(ID_NIMB_STOP);
  stays_in_view("Stopped NimbServer (pid");
  // The figures of the server still running were not pushed aside.
  EXPECT_TRUE(InView("Torvane auth service already started")) << StatusText();
}

// What a service call waits on, opened by the test.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Opens after `wait` unless opened before.
  void OpenAfter(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return open_; })) open_ = true;
    changed_.notify_all();
  }
  bool entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  bool open() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// A back end whose Start waits at a gate: a start that takes as long as the
// test wants.
class GatedStartControl : public ServiceControl {
 public:
  explicit GatedStartControl(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  const char* BackEndName() const override { return "supervisor"; }
  int32_t QueryServiceState(const ServiceDefinition&) override { return started_ ? kServiceRunning : kServiceStopped; }
  ServiceCallResult InstallServiceByName(const ServiceDefinition&, bool) override {
    return {kServiceCallWrongState, "installed already"};
  }
  ServiceCallResult StartServiceByName(const ServiceDefinition& service) override {
    gate_->Enter();
    started_ = true;
    return {kServiceCallDone, "Started " + service.service_name};
  }
  ServiceCallResult StopServiceByName(const ServiceDefinition&) override { return {kServiceCallDone, "Stopped"}; }
  ServiceCallResult UninstallServiceByName(const ServiceDefinition&) override { return {kServiceCallDone, "Removed"}; }
  int64_t ServiceProcessOwner(const ServiceDefinition&) override { return -1; }
  std::string ServiceHome(const ServiceDefinition&) const override { return "/nonexistent/"; }

 private:
  std::shared_ptr<Gate> gate_;
  std::atomic<bool> started_{false};
};

// Calls `tick` every 20 ms while the event loop runs.
class Ticker : public wxTimer {
 public:
  explicit Ticker(std::function<void()> tick) : tick_(std::move(tick)) { Start(20); }

 private:
  void Notify() override { tick_(); }
  std::function<void()> tick_;
};

bool IsOpenWindow(const wxWindow* window) {
  return std::find(wxTopLevelWindows.begin(), wxTopLevelWindows.end(), window) != wxTopLevelWindows.end();
}

// Exit while a Start waits for its server: the window goes on handling
// events, says that it waits, and the program ends once the start has
// ended; it is neither cut short nor waited for on the window thread.
TEST_F(AdminWindow, ExitDuringAStartLeavesTheWindowAtWorkAndEndsOnceTheStartHasEnded) {
  if (dialog_ == nullptr) return;
  Command(ID_MENU_EXIT);
  RunEventsFor(100);
  auto gate = std::make_shared<Gate>();
  AdminSetup setup = TestSetup();
  setup.services = std::make_unique<GatedStartControl>(gate);
  dialog_ = new CTorvaneAdminDlg(std::move(setup));
  dialog_->Show();
  RunEventsFor(200);
  // Should the window wait on its own thread, the start still ends, so that
  // the test can tell.
  std::thread watchdog([gate] { gate->OpenAfter(std::chrono::seconds(20)); });

  wxCommandEvent start(wxEVT_MENU, WxCommandId(ID_NIMB_START));
  dialog_->ProcessWindowEvent(start);
  ASSERT_TRUE(RunEventsUntil([&] { return gate->entered(); }, 10000));
  wxCommandEvent exit(wxEVT_MENU, WxCommandId(ID_MENU_EXIT));
  dialog_->ProcessWindowEvent(exit);
  int ticks_while_starting = 0;
  {
    Ticker ticker([&] { ticks_while_starting += gate->open() ? 0 : 1; });
    RunEventsUntil([&] { return ticks_while_starting >= 5 || gate->open(); }, 30000);
  }
  const bool still_open = IsOpenWindow(dialog_);
  EXPECT_GE(ticks_while_starting, 5) << "the window handled no events while the start went on";
  if (!still_open) {
    dialog_ = nullptr;
    gate->Open();
    watchdog.join();
    FAIL() << "the program ended before the start had ended";
  }
  EXPECT_TRUE(Shows("The tool ends once the service call at work has ended")) << StatusText();
  EXPECT_TRUE(dialog_->ServiceCallBusy());

  gate->Open();
  watchdog.join();
  EXPECT_TRUE(RunEventsUntil([&] { return !IsOpenWindow(dialog_); }, 10000))
      << "the program did not end once the start had ended";
  if (!IsOpenWindow(dialog_)) dialog_ = nullptr;
}

}  // namespace
