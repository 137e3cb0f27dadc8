// The main window as a user meets it: Enter in the key words, the window
// answering during a start and a stop or exit then, widths kept over a
// restart, the selection through a sort, the auto-share choice over a
// restart, a crash report, and the minimum size. The window runs alone in a
// rig host, so its start binds its port there.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/dialogs/option_pages.h"
#include "TorvaneP2p/dialogs/share_editor_dlg.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "TorvaneP2p/window/client_dialogs.h"
#include "base/KX_IniRW.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "transfer_formats/zt_link.h"
#include "base/file_helpers.h"
#include "platform/clock.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class MainWindow : public ClientWindowTest {
 protected:
  void SetUp() override {
    if (!MakeRigAndWork(1, "main_window")) return;
    fs::create_directories(work_ / "files");
    headless::ClientOptions client_options;
    client_options.user_name = "main";
    ASSERT_TRUE(PrepareClientFolder(User(), client_options, [this](headless::HeadlessClient& client) {
      // A shared file chosen for auto-share.
      const std::string path = (work_ / "files" / "auto one.bin").string();
      MakeFile(path, 300000, 5);
      const std::string link = client.ShareFile(path);
      if (link.empty()) return false;
      for (const KX_UResourceClass& share : client.state().shares.items)
        if (share.link == link) client.state().ChooseAutoShareFile(share, 0, GetTimeOfDay());
      return true;
    }));
    EnterHost(0);
  }

  void Open(const wxSize& size = wxDefaultSize) { window_ = OpenClientWindow(User(), wxPoint(40, 40), size); }
  void Restart() {
    ExitWindow(*window_);
    window_ = nullptr;
    Open();
  }
  void Keys(wxWindow& target, int key, int modifiers) {
    window_->Raise();
    target.SetFocus();
    RunEventsFor(50);
    wxUIActionSimulator().Char(key, modifiers);
    RunEventsFor(150);
  }
  std::vector<std::string> TaskNames() {
    KX_LockGuard guard(window_->State().tasks.lock);
    std::vector<std::string> names;
    for (const KX_TorvaneUnionTaskClass& t : window_->State().tasks.items) names.push_back(t.name);
    return names;
  }
};

TEST_F(MainWindow, EnterInTheKeyWordsSearchesAndCtrlASelectsTheirText) {
  Open();
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 20000));
  window_->SelectTab(kTabLog);
  wxTextCtrl& words = *window_->KeyWordEdit();
  TypeInto(words, "needle");
  Keys(words, WXK_RETURN, wxMOD_NONE);
  EXPECT_TRUE(RunEventsUntil([&] { return window_->SelectedTab() == kTabResults; }, 5000)) << "Enter did not search";
  EXPECT_TRUE(LogHas("key=needle"));

  // Ctrl+A in the box selects the box's text, not the rows of a list.
  Keys(words, 'A', wxMOD_CONTROL);
  long from = 0, to = 0;
  words.GetSelection(&from, &to);
  EXPECT_EQ(from, 0);
  EXPECT_EQ(to, 6);
}

// Holds the core's start of a client where the test wants it: each start
// that reaches the gate waits there until the test lets it go, so the test
// acts while the start is certainly under way, however fast the machine and
// its network would have ended it.
class StartGate {
 public:
  // The hook for the client's start (it keeps the gate alive).
  static std::function<void()> HookOf(const std::shared_ptr<StartGate>& gate) {
    return [gate] { gate->Wait(); };
  }
  // True while a start waits at the gate.
  bool Holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_ > 0;
  }
  // Lets the waiting start (and every later one) go on.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Holds the next start again.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }

 private:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [this] { return open_; });
    --waiting_;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// The window's part of a start, with the core's start held at the gate.
class StartingWindow : public MainWindow {
 protected:
  static constexpr int kStartStallMs = 30000;  // the longest step, with room
  void TearDown() override {
    gate_->Open();  // a start held by a failed test ends, so the window can
    ClientWindowTest::TearDown();
  }
  void Open() {
    MainWindow::Open();
    window_->State().before_network_core_start = StartGate::HookOf(gate_);
  }
  std::string Status() const { return window_->StatusLine1() + "|" + window_->StatusLine2(); }
  // Progress of a start: its status line and its log.
  std::pair<std::string, size_t> Mark() const { return {Status(), window_->State().log.Lines().size()}; }
  // Asks for a start and waits until the core's start waits at the gate.
  void StartUntilTheCoreStarts() {
    gate_->Close();
    Choose(ID_MENU_START);
    ASSERT_TRUE(RunEventsWhileMoving([&] { return gate_->Holding(); }, [&] { return Mark(); }, kStartStallMs))
        << Status();
    EXPECT_EQ(window_->State().start_step.load(), StartStep::kStartNetworkCore);
    ASSERT_TRUE(window_->StartUnderWay());
    EXPECT_EQ(window_->StatusLine1().rfind("Starting, step 7 of 8:", 0), 0u) << window_->StatusLine1();
  }
  // A menu command handled now, without running other events first.
  void RunCommand(int id) {
    wxCommandEvent command(wxEVT_MENU, WxCommandId(id));
    window_->ProcessWindowEvent(command);
  }
  bool WaitForTheStartToEnd() {
    return RunEventsWhileMoving([&] { return !window_->StartUnderWay(); }, [&] { return Mark(); }, kStartStallMs);
  }
  std::shared_ptr<StartGate> gate_ = std::make_shared<StartGate>();
};

TEST_F(StartingWindow, TheWindowAnswersAKeyWhileTheCoreStartsAndTheStartEnds) {
  Open();
  StartUntilTheCoreStarts();
  wxTextCtrl& words = *window_->KeyWordEdit();
  words.ChangeValue(wxString());
  // Clicked into and typed as a user would; a click or key lost by a loaded
  // display server is made again. A window that does not answer while the
  // core starts answers none of them.
  bool answered = false;
  for (int key = 0; key < 5 && !answered; ++key) {
    window_->Raise();
    ClickAt(ScreenCentre(words));
    words.SetFocus();
    RunEventsFor(50);
    wxUIActionSimulator().Char('q');
    answered = RunEventsUntil([&] { return !words.GetValue().empty(); }, 2000);
  }
  EXPECT_TRUE(answered) << "a key typed while the core starts was not answered";
  EXPECT_EQ(words.GetValue().ToStdString().find_first_not_of('q'), std::string::npos) << words.GetValue();
  EXPECT_TRUE(gate_->Holding()) << "the start went on before the key was answered";

  gate_->Open();
  ASSERT_TRUE(WaitForTheStartToEnd()) << Status();
  EXPECT_NE(window_->State().started, 0) << Status();
  EXPECT_EQ(window_->State().start_step.load(), StartStep::kStarted);
  EXPECT_EQ(window_->StatusLine1().rfind("Node:", 0), 0u) << window_->StatusLine1();
  EXPECT_TRUE(LogHas("TorvaneP2p success start"));
}

TEST_F(StartingWindow, AStopOrTheExitDuringTheStartLeavesTheClientStoppedWhole) {
  Open();
  StartUntilTheCoreStarts();
  // Start again and Stop while the core starts: one start, then stopped.
  RunCommand(ID_MENU_START);
  RunCommand(ID_MENU_STOP);
  EXPECT_NE(window_->StatusLine2().find("Stopping"), std::string::npos) << Status();
  RunEventsFor(100);
  EXPECT_TRUE(window_->StartUnderWay()) << "the stop did not wait for the core's start";
  gate_->Open();
  ASSERT_TRUE(WaitForTheStartToEnd()) << Status();
  EXPECT_TRUE(LogHas("The start was stopped before it ended"));
  TorvaneClientState& state = window_->State();
  EXPECT_EQ(state.started, 0);
  EXPECT_EQ(state.core, nullptr);
  EXPECT_EQ(state.start_step.load(), StartStep::kStopped);
  EXPECT_EQ(window_->StatusLine1(), "Waiting...");
  EXPECT_EQ(state.log.Lines().back(), "TorvaneP2p success stopped");
  size_t starts = 0;
  for (const std::string& line : state.log.Lines()) starts += line == "TorvaneP2p now to start msg thread" ? 1 : 0;
  EXPECT_EQ(starts, 1u) << "a Start during the start ran a second one";

  // The exit during a start waits for the core's start, stops and ends the
  // window.
  StartUntilTheCoreStarts();
  CTorvaneP2pDlg* leaving = window_;
  RunCommand(ID_MENU_EXIT);
  const auto shown = [leaving] {
    return std::find(wxTopLevelWindows.begin(), wxTopLevelWindows.end(), leaving) != wxTopLevelWindows.end();
  };
  RunEventsFor(100);
  EXPECT_TRUE(shown() && leaving->StartUnderWay()) << "the exit did not wait for the core's start";
  window_ = nullptr;
  gate_->Open();
  EXPECT_TRUE(RunEventsWhileMoving([&] { return !shown(); }, [&] { return shown() ? leaving->StatusLine1() : ""; },
                                   kStartStallMs));
}

TEST_F(MainWindow, WidthsSurviveARestartAndTheSelectionFollowsTheSortedTask) {
  Open();
  window_->SelectTab(kTabTasks);
  window_->TaskList()->SetColumnWidth(3, 333);
  Restart();
  EXPECT_EQ(window_->TaskList()->GetColumnWidth(3), 333);

  DownloadOptions options;
  options.folder = window_->State().DataPath(kDownloadFolderName);
  ASSERT_EQ(AddTasksFromLinks(window_->State(), {MadeUpLink("b.bin", 100), MadeUpLink("a.bin", 200),
                                                  MadeUpLink("c.bin", 300)},
                              options),
            3);
  Choose(ID_TASK_REFRESH);
  ClientListView* list = window_->TaskList();
  list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);  // b.bin
  // A click on the name head sorts (descending first): c b a.
  wxListEvent click(wxEVT_LIST_COL_CLICK, list->GetId());
  click.SetEventObject(list);
  click.m_col = 3;
  list->GetEventHandler()->ProcessEvent(click);
  RunEventsFor(100);
  ASSERT_EQ(TaskNames(), (std::vector<std::string>{"c.bin", "b.bin", "a.bin"}));
  EXPECT_EQ(list->Selected(), std::vector<int>{1}) << "the selection stayed on the row number";
  Choose(ID_TASK_REMOVE);
  EXPECT_TRUE(RunEventsUntil([&] { return TaskNames().size() == 2; }, 3000));
  EXPECT_EQ(TaskNames(), (std::vector<std::string>{"c.bin", "a.bin"})) << "Remove acted on another task";
}

TEST_F(MainWindow, ShareEditorOkBeforeTheFirstStartKeepsTheAutoShare) {
  const std::string auto_file = (work_ / "user" / kDataFolderName).string() + "/" + kAutoShareFile;
  ASSERT_TRUE(fs::exists(auto_file));
  Open();
  ModalScript script({ClickOkOfDialog()}, [] { ADD_FAILURE() << "the share editor was not answered"; });
  Choose(ID_MENU_SHARE);
  ASSERT_TRUE(RunEventsUntil([&] { return script.Done() && ShownModalDialog() == nullptr; }, 20000));
  EXPECT_TRUE(fs::exists(auto_file)) << "OK in the untouched editor deleted the auto-share choice";
  EXPECT_EQ(window_->State().auto_share.enabled, 1);
}

TEST_F(MainWindow, AClientEndedBySigsegvLeavesAReportTheNextStartNames) {
  std::string program;
  GetProgramDirectory(program);
  program += "/TorvaneP2p";
  const std::string data_home = "XDG_DATA_HOME=" + User();
  std::vector<std::string> env_texts;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0 && std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0)
      env_texts.emplace_back(*e);
  env_texts.push_back(data_home);
  std::vector<char*> envp;
  for (std::string& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  char* argv[] = {program.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  // Its main window shows once the handler is in place.
  const auto shown = [] {
    FILE* pipe = popen("xwininfo -root -children 2>/dev/null", "r");
    if (pipe == nullptr) return false;
    bool found = false;
    char line[512];
    // The toolkit's hidden leader window carries the name too: the main
    // window is the large one.
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
      const char* name = std::strstr(line, "\"TorvaneP2p\"");
      const char* geometry = name ? std::strstr(name, ")  ") : nullptr;
      int width = 0, height = 0;
      if (geometry && std::sscanf(geometry + 3, "%dx%d", &width, &height) == 2 && width > 200) found = true;
    }
    pclose(pipe);
    return found;
  };
  const bool up = RunEventsUntil(shown, 60000);
  kill(child, SIGSEGV);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(up) << "the program's window never showed";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::string report;
  for (const auto& entry : fs::directory_iterator(work_ / "user" / kDataFolderName))
    if (entry.path().filename().string().starts_with("torvanep2p-crash-")) report = entry.path().string();
  ASSERT_FALSE(report.empty()) << "no report was left";
  Open();
  EXPECT_TRUE(LogHas(report)) << "the next start did not name the report";
}

// Toolkit assertions raised while the test holds one of these.
class AssertionRecorder {
 public:
  AssertionRecorder() {
    messages_ = &seen;
    previous_ = wxSetAssertHandler([](const wxString& file, int line, const wxString&, const wxString& cond,
                                      const wxString& msg) {
      messages_->push_back(file.ToStdString() + ":" + std::to_string(line) + " " + cond.ToStdString() + " " +
                           msg.ToStdString());
    });
  }
  ~AssertionRecorder() {
    wxSetAssertHandler(previous_);
    messages_ = nullptr;
  }
  std::vector<std::string> seen;

 private:
  static inline std::vector<std::string>* messages_ = nullptr;
  wxAssertHandler_t previous_;
};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST_F(MainWindow, PopupsOfTheShareEditorAndThePeerPageRaiseNoAssertion) {
  Open();
  AssertionRecorder recorder;
  // The share editor's list popup, built as a right click on a row builds
  // it.
  const auto editor = [] { return dynamic_cast<CResourceDlg*>(ShownModalDialog()); };
  size_t entries = 0;
  ModalScript script({{[&] { return editor() != nullptr && editor()->List()->GetItemCount() > 0; },
                       [&] { entries = editor()->MakeListMenu()->GetMenuItemCount(); }},
                      ClickDialogButton(wxID_CANCEL)},
                     [] { ADD_FAILURE() << "the share editor was not answered"; });
  Choose(ID_MENU_SHARE);
  ASSERT_TRUE(RunEventsUntil([&] { return script.Done() && ShownModalDialog() == nullptr; }, 30000));
  EXPECT_GT(entries, 0u);

  // The peer page's two popups.
  auto* frame = new wxFrame(nullptr, wxID_ANY, "peer page", wxPoint(60, 60), wxSize(500, 400));
  PeerPageValues values;
  auto* page = new CPageServerPeer(frame, nullptr, values);
  frame->Show();
  RunEventsFor(100);
  EXPECT_EQ(page->MakeStaticPeerMenu()->GetMenuItemCount(), 3u);
  EXPECT_EQ(page->MakeBroadRangeMenu()->GetMenuItemCount(), 3u);
  frame->Destroy();
  RunEventsFor(50);
  EXPECT_TRUE(recorder.seen.empty()) << Joined(recorder.seen);
}

// The shown message box, if any.
wxGenericMessageDialog* ShownMessageBox() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* box = dynamic_cast<wxGenericMessageDialog*>(window);
    if (box != nullptr && box->IsShown()) return box;
  }
  return nullptr;
}

TEST_F(MainWindow, ANonNumberInTheSearchOptionsIsRefusedAndTheDialogStays) {
  Open();
  SearchOptions& options = window_->State().search_options;
  const int64_t min_before = options.min_size;
  std::string said;
  bool open_after = false;
  const auto options_dialog = [] { return dynamic_cast<COptDlg*>(ShownModalDialog()); };
  ModalScript script(
      {{[&] { return options_dialog() != nullptr; },
        [&] {
          auto* field = dynamic_cast<wxTextCtrl*>(options_dialog()->FindWindow(IDC_DLG_EDIT1));
          field->ChangeValue("twelve");
          // Pressed from the dialog's own loop: the box it opens is modal.
          wxWindow* ok = options_dialog()->FindWindow(wxID_OK);
          auto* press = new wxCommandEvent(wxEVT_BUTTON, wxID_OK);
          press->SetEventObject(ok);
          ok->GetEventHandler()->QueueEvent(press);
        }},
       {[] { return ShownMessageBox() != nullptr; },
        [&] {
          said = ShownMessageBox()->GetMessage().ToStdString(wxConvUTF8);
          ShownMessageBox()->EndModal(wxID_OK);
        }},
       {[] { return ShownMessageBox() == nullptr; },
        [&] {
          open_after = options_dialog() != nullptr;
          if (open_after) options_dialog()->EndModal(wxID_CANCEL);
        }}},
      [] { ADD_FAILURE() << "the search options were not answered"; });
  ClickAt(ScreenCentre(*window_->MoreButton()));
  ASSERT_TRUE(RunEventsUntil([&] { return script.Done() && ShownModalDialog() == nullptr; }, 30000));
  EXPECT_EQ(said, "Enter an integer.");
  EXPECT_TRUE(open_after) << "the refusal closed the dialog";
  EXPECT_EQ(options.min_size, min_before);
}

// Every tab at 1600x1000 and at the least size: the top row's buttons stay
// on the window and whole. The pictures serve the documentation (on a screen
// of 1600x1000 the picture is the window).
TEST_F(MainWindow, TheTopRowStaysWholeAtFullAndAtTheLeastSize) {
  Open(wxSize(1600, 1000));
  window_->Move(0, 0);
  DownloadOptions options;
  options.folder = window_->State().DataPath(kDownloadFolderName);
  ASSERT_EQ(AddTasksFromLinks(window_->State(), {MadeUpLink("holiday film.mkv", 734003200),
                                                  MadeUpLink("album track 01.flac", 31457280),
                                                  MadeUpLink("manual.pdf", 2097152)},
                              options),
            3);
  Choose(ID_TASK_REFRESH);
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 20000));
  const char* const kNames[kTabCount] = {"nodes", "results", "tasks", "log"};
  const auto check_tab = [&](int tab, const std::string& picture) {
    window_->SelectTab(tab);
    RunEventsFor(400);
    const wxRect inside(wxPoint(0, 0), window_->GetClientSize());
    for (wxButton* button : {window_->WebButton(), window_->GoButton(), window_->MoreButton()}) {
      const wxRect at(window_->ScreenToClient(button->GetScreenPosition()), button->GetSize());
      EXPECT_TRUE(inside.Contains(at)) << picture << ": " << button->GetLabel() << " off the window";
    }
    for (int k = 0; k < kActionButtons; ++k) {
      wxButton* button = window_->ActionButton(k);
      EXPECT_GE(button->GetSize().x, button->GetBestSize().x) << picture << ": button " << k << " cut";
    }
    SaveScreenshot(picture);
  };
  for (int tab = 0; tab < kTabCount; ++tab) check_tab(tab, std::string("client-tab-") + kNames[tab]);
  // Asked to be smaller than it may be, the window keeps its least size.
  window_->SetClientSize(wxSize(100, 100));
  for (int tab = 0; tab < kTabCount; ++tab) check_tab(tab, std::string("client-least-") + kNames[tab]);
  const wxSize least = window_->GetSize();
  std::printf("least size %dx%d\n", least.x, least.y);
}

// The shipped widths show every heading whole, in every shipped language.
class ShippedWidths : public MainWindow, public testing::WithParamInterface<const char*> {};

TEST_P(ShippedWidths, EveryHeadingReadsWhole) {
  headless::ClientOptions client_options;
  client_options.user_name = "widths";
  const std::string folder = (work_ / "widths").string();
  ASSERT_TRUE(PrepareClientFolder(folder, client_options, [](headless::HeadlessClient& client) {
    client.state().client_settings.Sys_DefaultLanguageFile = GetParam();
    return true;
  }));
  window_ = OpenClientWindow(folder, wxPoint(0, 0), wxSize(1600, 1000));
  // The room a heading takes besides its text: the sort arrow's and the
  // borders' (measured on the toolkit's theme).
  constexpr int kHeadingPadding = 24;
  for (ClientListView* list : {window_->NodeList(), window_->ResultList(), window_->TaskList()}) {
    std::string needed;
    for (int column = 0; column < list->GetColumnCount(); ++column) {
      wxListItem item;
      item.SetMask(wxLIST_MASK_TEXT);
      list->GetColumn(column, item);
      const int text = list->GetTextExtent(item.GetText()).x + kHeadingPadding;
      if (list->GetColumnWidth(column) < text)
        needed += " " + std::to_string(column) + ":" + item.GetText().ToStdString(wxConvUTF8) + "=" + std::to_string(text);
    }
    EXPECT_TRUE(needed.empty()) << "list " << list->GetId() << " cuts:" << needed;
  }
  // The task list's values read whole too: a paused task's state, the
  // fastest speed it shows and a finished per cent with the longest stage
  // of the language.
  KX_IniRW language;
  language.Open((std::string(TORVANEP2P_SHIPPED_DIR) + "lang8/" + GetParam()).c_str());
  std::string longest_stage;
  for (const char* key : {"Status0_Prepare", "Status1_Nimb", "Status2_Prepare", "Status3_ResPick", "Status4_WaitRes",
                          "Status5_AskActive", "Status6_AskNewSeed", "Status7_Transfer"}) {
    std::string stage;
    language.GetStringTo("TorvaneP2p-StatusKey", key, stage);
    if (window_->TaskList()->GetTextExtent(wxString::FromUTF8(stage)).x >
        window_->TaskList()->GetTextExtent(wxString::FromUTF8(longest_stage)).x)
      longest_stage = stage;
  }
  ASSERT_FALSE(longest_stage.empty());
  // A paused task's state: waiting or failed, with the paused mark.
  std::string paused;
  language.GetStringTo("TorvaneP2p-ListTask", "ListTaskTxtPaused", paused);
  std::string longest_paused_state;
  for (const char* key : {"ListTaskTxtWait", "ListTaskTxtFailed"}) {
    std::string state;
    language.GetStringTo("TorvaneP2p-ListTask", key, state);
    state += " [" + paused + "]";
    if (window_->TaskList()->GetTextExtent(wxString::FromUTF8(state)).x >
        window_->TaskList()->GetTextExtent(wxString::FromUTF8(longest_paused_state)).x)
      longest_paused_state = state;
  }
  ASSERT_FALSE(paused.empty());
  constexpr int kCellPadding = 12;
  const struct {
    int column;
    std::string value;
  } values[] = {{1, longest_paused_state}, {8, "100.00% (" + longest_stage + ")"}, {9, "99999.99 KB/s"}};
  for (const auto& [column, value] : values) {
    const int text = window_->TaskList()->GetTextExtent(wxString::FromUTF8(value)).x + kCellPadding;
    EXPECT_GE(window_->TaskList()->GetColumnWidth(column), text) << value;
  }
  // A paused task, waiting and failed, to be seen in the picture.
  DownloadOptions options;
  options.folder = window_->State().DataPath(kDownloadFolderName);
  ASSERT_EQ(AddTasksFromLinks(window_->State(), {MadeUpLink("paused.bin", 1000), MadeUpLink("failed.bin", 2000)},
                              options),
            2);
  {
    KX_LockGuard guard(window_->State().tasks.lock);
    for (KX_TorvaneUnionTaskClass& task : window_->State().tasks.items) task.paused = 1;
    window_->State().tasks.items[1].state = kTaskFailed;
  }
  window_->SelectTab(kTabTasks);
  Choose(ID_TASK_REFRESH);
  RunEventsFor(300);
  const std::string file = GetParam();
  SaveScreenshot("client-paused-tasks-" + file.substr(5, file.size() - 9));
}

INSTANTIATE_TEST_SUITE_P(Languages, ShippedWidths, testing::Values("Lang_English.ini", "Lang_Deutsch.ini"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(5, std::string(info.param).size() - 9);
                         });

}  // namespace
