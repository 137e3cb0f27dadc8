// The client's main window on the virtual display, with real clients in the
// rig: client A is a TorvaneP2p program in rig host 0 that shares two
// files; client B is the window made in this process, whose window thread
// works inside rig host 1. The test drives B with simulated clicks and keys:
// it searches, downloads one result through the result popup and the other
// through Ctrl+N with the link on the clipboard, and checks the task, node
// and log lists, the files, and takes a screenshot of each tab.
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <optional>
#include <fstream>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "base/file_helpers.h"
#include "platform/clock.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSearchMs = 60000;
// The longest a download may stand still (its state and per cent unchanged):
// it asks its first seed only after the settings' shortest wait.
constexpr int kDownloadStallMs = 120000;
// The longest the log may stay as it is while the client starts.
constexpr int kStartStallMs = 30000;
constexpr int64_t kFileOneSize = 3 * 1048576 + 17;
constexpr int64_t kFileTwoSize = 1048576 + 5;
constexpr int64_t kFileThreeSize = 70000;

// Two minutes under the sanitizers: it runs in the long lane.
class ClientWindowRigLong : public ClientWindowTest {
 protected:
  void SetUp() override {
    if (!MakeRigAndWork(2, "client_window")) return;
    fs::create_directories(work_ / "shared");
  }

  // B's runtime folder goes back to the test's, then A ends.
  void StopExtras() override {
    if (saved_runtime_) {
      setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    client_a_.Stop();
  }

  std::string UserFolder(const char* name) const { return (work_ / name / "user").string(); }
  // A runtime folder of its own for each client, closed to others.
  std::string RuntimeFolder(const char* name) const {
    const fs::path folder = work_ / name / "run";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder.string();
  }
  static std::string ProgramPath() {
    std::string program;
    GetProgramDirectory(program);
    return program + "/TorvaneP2p";
  }

  // Writes the data folder of a client as its first run would, with the
  // test network's settings and the given peer.
  bool PrepareClient(const char* name, int peer_host, bool auto_start, const std::vector<std::string>& shares,
                     std::vector<std::string>* links = nullptr) {
    headless::ClientOptions options;
    options.user_name = name;
    options.hobby = {12, 22, 32};
    options.peers = {Peer(peer_host)};
    return PrepareClientFolder(UserFolder(name), options, [&](headless::HeadlessClient& client) {
      for (const std::string& path : shares) {
        const std::string link = client.ShareFile(path);
        if (link.empty()) return false;
        if (links != nullptr) links->push_back(link);
      }
      client.state().client_settings.Sys_AutoConnect = auto_start ? 1 : 0;
      // B, the window under test, sounds its finished downloads.
      client.state().client_settings.Sys_FinishSound = auto_start ? 0 : 1;
      return true;
    });
  }

  // Client A: the program itself in host 0, started at once by its
  // settings.
  void StartClientA() {
    const std::string program = ProgramPath();
    const std::string runtime = RuntimeFolder("alpha");
    const std::vector<std::string> argv = {"env", "XDG_DATA_HOME=" + UserFolder("alpha"), "XDG_RUNTIME_DIR=" + runtime,
                                           program};
    std::string why;
    ASSERT_TRUE(rig_->StartProgramIn(0, client_a_, argv, (work_ / "alpha.log").string(), &why)) << why;
    // B's window goes on top of A's: without a window manager the window
    // shown last is on top.
    ASSERT_TRUE(RunEventsUntil([] { return TopWindowsNamed("\"TorvaneP2p\"") >= 1; }, 30000))
        << "A's window never showed";
    RunEventsFor(500);
  }

  // How many top-level windows of the display have this name.
  static int TopWindowsNamed(const std::string& quoted_name) {
    FILE* pipe = popen("xwininfo -root -children 2>/dev/null", "r");
    if (pipe == nullptr) return 0;
    int count = 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) count += std::strstr(line, quoted_name.c_str()) != nullptr;
    pclose(pipe);
    return count;
  }

  // Client B: this process's window, its thread inside host 1.
  void OpenClientB() {
    // B takes hand-overs in a runtime folder of its own.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    saved_runtime_ = runtime ? std::optional<std::string>(runtime) : std::nullopt;
    setenv("XDG_RUNTIME_DIR", RuntimeFolder("bravo").c_str(), 1);
    OpenWindowIn(1, UserFolder("bravo"), wxPoint(60, 170), wxSize(1000, 600));
  }

  void ClickTab(int tab) {
    window_->SelectTab(tab);
    RunEventsFor(100);
  }

  void Press(int key, int modifiers) {
    window_->Raise();
    window_->SetFocus();
    RunEventsFor(50);
    wxUIActionSimulator input;
    input.Char(key, modifiers);
    RunEventsFor(100);
  }

  // Selects exactly the result row whose name is `name`; its index.
  long SelectResult(const std::string& name) {
    ClientListView* list = window_->ResultList();
    long found = -1;
    for (size_t i = 0; i < list->rows.size(); ++i) {
      const bool match = list->rows[i][2] == name;
      list->SetItemState(static_cast<long>(i), match ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
      if (match) found = static_cast<long>(i);
    }
    return found;
  }

  int TaskRowOf(const std::string& name) const {
    const ClientListView* list = window_->TaskList();
    for (size_t i = 0; i < list->rows.size(); ++i)
      if (list->rows[i][3] == name) return static_cast<int>(i);
    return -1;
  }

  // The state and per cent of every task row: what moves while they
  // download.
  std::vector<std::pair<std::string, std::string>> TaskProgress() const {
    std::vector<std::pair<std::string, std::string>> progress;
    for (const std::vector<std::string>& row : window_->TaskList()->rows) progress.emplace_back(row[1], row[8]);
    return progress;
  }

  static std::string ClipboardText() {
    std::string text;
    if (!wxTheClipboard->Open()) return text;
    wxTextDataObject data;
    if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data))
      text = data.GetText().ToStdString(wxConvUTF8);
    wxTheClipboard->Close();
    return text;
  }

  std::string LogText() const {
    std::string text;
    for (const std::vector<std::string>& row : window_->LogList()->rows) text += row[0] + "\n";
    return text;
  }

  // True once A is in B's node list, which follows the node count by itself.
  bool WaitForNodeAlpha() {
    return RunEventsUntil(
        [&] {
          for (const std::vector<std::string>& row : window_->NodeList()->rows)
            if (row[4] == "alpha") return true;
          return false;
        },
        kSearchMs);
  }

  rig::NsProcess client_a_;
  std::optional<std::string> saved_runtime_;
  std::atomic<int> second_status_{-1};
};

TEST_F(ClientWindowRigLong, SearchesDownloadsByMenuAndAcceleratorAndShowsEveryTab) {
  const std::string one = (work_ / "shared" / "alpha_song_one.bin").string();
  const std::string two = (work_ / "shared" / "alpha_song_two.bin").string();
  const std::string three = (work_ / "shared" / "handed_over.bin").string();
  MakeFile(one, kFileOneSize, 1);
  MakeFile(two, kFileTwoSize, 2);
  MakeFile(three, kFileThreeSize, 3);
  std::vector<std::string> links;
  ASSERT_TRUE(PrepareClient("alpha", 1, true, {one, two, three}, &links));
  ASSERT_TRUE(PrepareClient("bravo", 0, false, {}));
  StartClientA();
  OpenClientB();

  // Start: the first action button of the log tab, pressed. The test is
  // about what follows, not the click (a click can be lost on a display
  // that is slow to move the pointer), so the button's command is queued as
  // a click queues it. The start takes as long as its log keeps growing.
  ClickTab(kTabLog);
  ASSERT_TRUE(window_->ActionButton(0)->IsEnabled());
  Screenshot("client_window_before_start");
  window_->ActionButton(0)->GetEventHandler()->QueueEvent(
      new wxCommandEvent(wxEVT_BUTTON, window_->ActionButton(0)->GetId()));
  ASSERT_TRUE(RunEventsWhileMoving([&] { return window_->State().started != 0; },
                                   [&] { return window_->LogList()->rows.size(); }, kStartStallMs))
      << "the client did not start:\n" << LogText();
  EXPECT_TRUE(LogHas("TorvaneP2p now to start"));
  // Started, the log tab's first two buttons are disabled.
  EXPECT_FALSE(window_->ActionButton(0)->IsEnabled());
  EXPECT_FALSE(window_->ActionButton(1)->IsEnabled());

  // The node list shows A once it has logged in, by itself: it follows the
  // node count.
  ClickTab(kTabNodes);
  ASSERT_TRUE(WaitForNodeAlpha()) << "A never appeared in the node list";
  const std::vector<std::string>& node = window_->NodeList()->rows.front();
  EXPECT_EQ(node[0], "0");
  EXPECT_EQ(node[3], "PC");
  EXPECT_EQ(node[6], "Open mode");
  EXPECT_NE(node[7].find("12:"), std::string::npos) << node[7];
  // The status lines follow within two timer ticks.
  EXPECT_TRUE(RunEventsUntil([&] { return window_->StatusLine1().find("Node:1|") != std::string::npos; }, 5000))
      << window_->StatusLine1();
  Screenshot("client_window_nodes");

  // Key words typed, Go clicked: both of A's files are listed.
  ASSERT_TRUE(RunEventsUntil(
      [&] {
        window_->KeyWordEdit()->ChangeValue("");
        TypeInto(*window_->KeyWordEdit(), "alpha_song");
        ClickAt(ScreenCentre(*window_->GoButton()));
        RunEventsUntil([&] { return window_->ResultList()->rows.size() >= 2; }, 3000);
        return window_->ResultList()->rows.size() >= 2;
      },
      kSearchMs))
      << "the search found nothing";
  EXPECT_EQ(window_->SelectedTab(), kTabResults);
  ASSERT_GE(SelectResult("alpha_song_one.bin"), 0);
  const std::vector<std::string>& result = window_->ResultList()->rows[static_cast<size_t>(SelectResult("alpha_song_one.bin"))];
  EXPECT_EQ(result[1], "ZT");
  EXPECT_EQ(result[3], "3.00MB");
  EXPECT_EQ(result[4].rfind("Zt:", 0) == 0 || result[4].rfind("zt:", 0) == 0, true) << result[4];
  Screenshot("client_window_results");

  // Download by the menu: the result popup's first item, Download, chosen
  // (its command queued as the menu queues it); OK in the download options.
  {
    const long row = SelectResult("alpha_song_one.bin");
    ASSERT_GE(row, 0);
    std::unique_ptr<wxMenu> menu = window_->MakeResultMenu(static_cast<int>(row));
    wxMenuItem* download = menu->FindItemByPosition(0);
    ASSERT_EQ(download->GetId(), WxCommandId(ID_RES_DOWNLOAD));
    EXPECT_EQ(download->GetItemLabelText(), "Download");
    ASSERT_TRUE(download->IsEnabled());
    ModalScript script({ClickOkOfDialog()}, [this] { Screenshot("client_window_stuck_download"); });
    window_->GetEventHandler()->QueueEvent(new wxCommandEvent(wxEVT_MENU, download->GetId()));
    ASSERT_TRUE(RunEventsUntil([&] { return TaskRowOf("alpha_song_one.bin") >= 0; }, 60000))
        << "the popup's Download made no task";
    EXPECT_FALSE(script.Stuck());
  }
  EXPECT_EQ(window_->SelectedTab(), kTabTasks);

  // Download by the accelerator: the link copied by the result tab's third
  // button, then Ctrl+N takes it from the clipboard.
  ClickTab(kTabResults);
  ASSERT_GE(SelectResult("alpha_song_two.bin"), 0);
  const std::string clipboard_before = ClipboardText();
  ASSERT_TRUE(ClickUntil(*window_->ActionButton(2), [&] {
    const std::string now = ClipboardText();
    return !now.empty() && now != clipboard_before;
  })) << "the third button copied no link";
  {
    // First the question whether to take the clipboard's links.
    ModalScript script({ClickOkOfDialog(), ClickOkOfDialog()},
                       [this] { Screenshot("client_window_stuck_new_task"); });
    Press('N', wxMOD_CONTROL);
    ASSERT_TRUE(RunEventsUntil([&] { return TaskRowOf("alpha_song_two.bin") >= 0; }, 60000))
        << "Ctrl+N made no task";
    EXPECT_FALSE(script.Stuck());
  }

  // Both tasks reach 100%; the files equal A's.
  ClickTab(kTabTasks);
  ASSERT_TRUE(RunEventsWhileMoving(
      [&] {
        const int a = TaskRowOf("alpha_song_one.bin"), b = TaskRowOf("alpha_song_two.bin");
        return a >= 0 && b >= 0 && window_->TaskList()->rows[static_cast<size_t>(a)][8] == "100.00%" &&
               window_->TaskList()->rows[static_cast<size_t>(b)][8] == "100.00%";
      },
      [&] { return TaskProgress(); }, kDownloadStallMs))
      << "the downloads did not finish";
  for (const char* name : {"alpha_song_one.bin", "alpha_song_two.bin"}) {
    const std::vector<std::string>& row = window_->TaskList()->rows[static_cast<size_t>(TaskRowOf(name))];
    EXPECT_EQ(row[1], "Done") << name;
    EXPECT_EQ(row[2], "Zt") << name;
    const std::string downloaded = UserFolder("bravo") + "/TorvaneP2p/download/" + name;
    EXPECT_EQ(ReadAll(downloaded), ReadAll((work_ / "shared" / name).string())) << name;
  }
  const int finish_sounds = window_->SoundsAsked();
  EXPECT_GE(finish_sounds, 1);
  Screenshot("client_window_tasks");

  // A second start of the program with a link hands it to B and ends; B
  // makes the task (OK in its download options) and downloads the file.
  {
    ModalScript script({ClickOkOfDialog()}, [this] { Screenshot("client_window_stuck_hand_over"); });
    std::string output;
    rig::NsThread second(rig_->HostNs(1), [&] {
      second_status_ = rig::RunProgram({ProgramPath(), "1", links[2]}, &output);
    });
    ASSERT_TRUE(RunEventsUntil([&] { return TaskRowOf("handed_over.bin") >= 0; }, 60000))
        << "the handed-over link made no task";
    ASSERT_TRUE(second.Join());
    EXPECT_EQ(second_status_.load(), 0) << output;
    EXPECT_FALSE(script.Stuck());
  }
  ClickTab(kTabTasks);
  ASSERT_TRUE(RunEventsWhileMoving(
      [&] { return window_->TaskList()->rows[static_cast<size_t>(TaskRowOf("handed_over.bin"))][8] == "100.00%"; },
      [&] { return TaskProgress(); }, kDownloadStallMs));
  EXPECT_EQ(ReadAll(UserFolder("bravo") + "/TorvaneP2p/download/handed_over.bin"), ReadAll(three));
  // One more finished download, one more finish sound.
  EXPECT_TRUE(RunEventsUntil([&] { return window_->SoundsAsked() == finish_sounds + 1; }, 5000));

  // The start emptied the log; Ctrl+H lists the accelerators again.
  ClickTab(kTabLog);
  EXPECT_FALSE(LogHas("Ctrl H: show accelerator list"));
  Press('H', wxMOD_CONTROL);
  EXPECT_TRUE(LogHas("Ctrl H: show accelerator list"));
  EXPECT_TRUE(LogHas("TorvaneP2p success start"));
  Screenshot("client_window_log");
}

// A file whose name holds a blank: its task's link holds the blank too.
// Task detail puts the link on the clipboard in a form Ctrl+N takes whole,
// and the download through it gives the very file.
TEST_F(ClientWindowRigLong, ALinkWithABlankCopiedByTaskDetailDownloadsThroughCtrlN) {
  const std::string shared = (work_ / "shared" / "movie one.bin").string();
  MakeFile(shared, kFileTwoSize, 4);
  std::vector<std::string> links;
  ASSERT_TRUE(PrepareClient("alpha", 1, true, {shared}, &links));
  ASSERT_TRUE(PrepareClient("bravo", 0, false, {}));
  StartClientA();
  OpenClientB();

  // A task of the shared link, made while B is stopped.
  DownloadOptions options;
  options.folder = UserFolder("bravo") + "/TorvaneP2p/download/";
  ASSERT_EQ(AddTasksFromLinks(window_->State(), {links[0]}, options), 1);
  ClickTab(kTabTasks);
  Choose(ID_TASK_REFRESH);
  ASSERT_EQ(TaskRowOf("movie one.bin"), 0);
  {
    KX_LockGuard guard(window_->State().tasks.lock);
    EXPECT_NE(window_->State().tasks.items[0].link.find("movie one.bin"), std::string::npos)
        << window_->State().tasks.items[0].link;
  }
  window_->TaskList()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  {
    ModalScript script({ClickOkOfDialog()}, [this] { Screenshot("client_window_stuck_detail"); });
    Choose(ID_TASK_DETAIL);
    ASSERT_TRUE(RunEventsUntil([&] { return script.Done(); }, 20000)) << "Task detail showed nothing";
  }
  std::string copied;
  if (wxTheClipboard->Open()) {
    wxTextDataObject data;
    if (wxTheClipboard->GetData(data)) copied = data.GetText().ToStdString(wxConvUTF8);
    wxTheClipboard->Close();
  }
  ASSERT_EQ(copied.rfind("Zt:", 0) == 0 || copied.rfind("zt:", 0) == 0, true) << copied;
  Choose(ID_TASK_REMOVE);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->TaskList()->rows.empty(); }, 5000));

  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return window_->State().started != 0; }, 30000)) << LogText();
  // The task is made once A is a node of B, so that its first search finds A.
  ClickTab(kTabNodes);
  ASSERT_TRUE(WaitForNodeAlpha()) << "A never appeared in the node list";
  {
    ModalScript script({ClickOkOfDialog(), ClickOkOfDialog()},
                       [this] { Screenshot("client_window_stuck_blank_link"); });
    Press('N', wxMOD_CONTROL);
    ASSERT_TRUE(RunEventsUntil([&] { return TaskRowOf("movie one.bin") >= 0; }, 60000))
        << "Ctrl+N made no task of the copied link";
    EXPECT_FALSE(script.Stuck());
  }
  ClickTab(kTabTasks);
  ASSERT_TRUE(RunEventsWhileMoving(
      [&] {
        const int row = TaskRowOf("movie one.bin");
        return row >= 0 && window_->TaskList()->rows[static_cast<size_t>(row)][8] == "100.00%";
      },
      [&] { return TaskProgress(); }, kDownloadStallMs))
      << "the download did not finish:\n" << LogText();
  EXPECT_EQ(ReadAll(options.folder + "movie one.bin"), ReadAll(shared));
}

}  // namespace
