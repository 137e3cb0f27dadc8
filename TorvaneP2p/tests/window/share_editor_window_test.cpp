// The share editor and its dialogs in a real window, driven by simulated
// clicks: Share opens the editor, Add file and Add dir (a folder holding a
// symbolic link loop) add pending records, OK runs the processing dialog,
// which shows its progress and stops cleanly on Cancel, and a second OK
// saves the shares, which a second client in another rig host then finds.
// Ctrl+S while running opens the share report, whose Auto share picks the
// automatically shared file; the editor's Auto ends it again. Screenshots
// of the editor and of the processing dialog are kept in the build tree.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "TorvaneP2p/data/auto_share.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/dialogs/share_editor_dlg.h"
#include "TorvaneP2p/dialogs/share_processing_dlg.h"
#include "TorvaneP2p/dialogs/share_report_dlg.h"
#include "share/share_processing.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "window_layer/tests/window_test_support.h"
#include "window_layer/window_ids.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sparse (it costs no disk) and so large that its blocks, all holes that
// read fast, still take minutes to hash: Cancel lands while it is hashed.
constexpr int64_t kBigFileSize = int64_t{1} << 40;

// The shown dialog of that class, the innermost when several are open.
template <class Dialog>
Dialog* Shown() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<Dialog*>(window);
    if (dialog != nullptr && dialog->IsShown()) return dialog;
  }
  return nullptr;
}

void Click(wxWindow* dialog, int id) {
  wxWindow* button = dialog->FindWindow(id);
  ASSERT_NE(button, nullptr) << "no control " << id;
  ClickAt(ScreenCentre(*button));
}

// A click that opens a modal dialog: made from the event loop, not from
// inside a script step, so that the script goes on in the new dialog's loop.
void ClickLater(wxWindow* dialog, int id) {
  dialog->CallAfter([dialog, id] { Click(dialog, id); });
}

std::string Label(wxWindow* dialog, int id) {
  auto* text = dynamic_cast<wxStaticText*>(dialog->FindWindow(id));
  return text != nullptr ? text->GetLabel().ToStdString(wxConvUTF8) : std::string();
}

void SelectOnly(wxListCtrl* list, long row) {
  for (long i = 0; i < list->GetItemCount(); ++i)
    list->SetItemState(i, i == row ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
}

// Ends every shown modal dialog, innermost first, so that a test that
// waited in vain fails instead of hanging in their loops.
void CloseShownDialogs() {
  ADD_FAILURE() << "a dialog step waited in vain";
  for (wxDialog* dialog; (dialog = ShownModalDialog()) != nullptr;) {
    dialog->EndModal(wxID_CANCEL);
    dialog->Hide();
  }
}

CResourceDlg* ShownEditor() { return Shown<CResourceDlg>(); }

std::string LastLine(const std::vector<std::string>& lines) { return lines.empty() ? std::string() : lines.back(); }

class ShareEditorWindow : public ClientWindowTest {
 protected:
  void SetUp() override {
    if (!MakeRigAndWork(2, "share_editor")) return;
    fs::create_directories(work_ / "files");
    fs::create_directories(work_ / "tree/sub");
    fs::create_directories(work_ / "user");
    fs::create_directories(work_ / "tool/user");
  }

  // The window's client in host 1, stopped, with host 0 as its peer.
  void OpenWindow() {
    headless::ClientOptions client_options;
    client_options.user_name = "sharer";
    client_options.peers = {Peer(0)};
    ASSERT_TRUE(PrepareClientFolder(User(), client_options, [](headless::HeadlessClient& client) {
      client.state().client_settings.Sys_AutoConnect = 0;
      return true;
    }));
    OpenWindowIn(1, User(), wxPoint(20, 20));
  }

  const KX_UResourceClass* Share(const std::string& name) const {
    for (const KX_UResourceClass& share : window_->State().shares.items)
      if (share.name == name) return &share;
    return nullptr;
  }

  std::string File(const std::string& relative) const { return (work_ / relative).string(); }

  // Two files and a folder tree whose symbolic link leads back to its top.
  void MakeFiles() {
    MakeFile(File("files/share_test_one.bin"), 1048576 + 3, 1);
    MakeFile(File("files/share_test_two.bin"), 70000, 2);
    MakeFile(File("tree/share_test_three.bin"), 4096, 3);
    MakeFile(File("tree/sub/share_test_four.bin"), 600000, 4);
    fs::create_directory_symlink(work_ / "tree", work_ / "tree/sub/loop");
  }

  // Steps in the open editor: Add file with the two files, then Add dir
  // with the tree, each by its button; the list then shows four rows.
  std::vector<ModalScript::Step> AddFilesAndFolderSteps() {
    return {{[] { return ShownEditor() != nullptr; },
             [this] {
               RunEventsFor(200);
               ShownEditor()->pick_files = [this] {
                 return std::vector<std::string>{File("files/share_test_one.bin"), File("files/share_test_two.bin")};
               };
               Click(ShownEditor(), IDC_SHARE_ADD_FILE);
             }},
            {[] { return ShownEditor()->List()->GetItemCount() == 2; },
             [this] {
               ShownEditor()->pick_folder = [this] { return File("tree"); };
               Click(ShownEditor(), IDC_SHARE_ADD_DIR);
             }}};
  }

};

TEST_F(ShareEditorWindow, AddsFilesAndALoopedFolderProcessesThemAndCancelsCleanly) {
  MakeFiles();
  { std::ofstream(File("files/share_test_big.bin")); }
  fs::resize_file(File("files/share_test_big.bin"), kBigFileSize);
  OpenWindow();
  if (HasFatalFailure()) return;
  TorvaneClientState& state = window_->State();
  const std::vector<std::string> kDone = {"share_test_one.bin", "share_test_two.bin", "share_test_three.bin",
                                          "share_test_four.bin"};

  // Stopped, the Share entry is there to choose.
  wxMenuBar* bar = window_->GetMenuBar();
  ASSERT_TRUE(bar->IsEnabled(WxCommandId(ID_MENU_SHARE)));
  bool processing_seen = false;
  std::string progress_seen;
  const auto editor = [] { return ShownEditor(); };
  const auto processing = [] { return Shown<CWaitProcDlg>(); };
  std::vector<ModalScript::Step> steps = AddFilesAndFolderSteps();
  steps.insert(
      steps.end(),
      {
          // Add file with the big one.
          {[&] { return editor()->List()->GetItemCount() == 4; },
           [&] {
             editor()->pick_files = [&] { return std::vector<std::string>{File("files/share_test_big.bin")}; };
             Click(editor(), IDC_SHARE_ADD_FILE);
           }},
          {[&] { return editor()->List()->GetItemCount() == 5; },
           [&] {
             Screenshot("share_editor_added");
             ClickLater(editor(), wxID_OK);
           }},
          // Processing: the big file's blocks move; Cancel stops them.
          {[&] {
             CWaitProcDlg* dialog = processing();
             if (dialog == nullptr) return false;
             processing_seen = true;
             const uint32_t done = dialog->Block().DoneBlocks();
             // The block count follows the name at the dialog's next timer
             // tick: until then it may still show the file before.
             return Label(dialog, IDC_PROC_NAME) == "share_test_big.bin" && done >= 4 &&
                    Label(dialog, IDC_PROC_BLOCKS).find(":2097152") != std::string::npos;
           },
           [&] {
             progress_seen = Label(processing(), IDC_PROC_BLOCKS);
             Screenshot("share_processing_dialog");
             Click(processing(), wxID_CANCEL);
           }},
          // Back in the editor, still open: the big file is removed and OK
          // pressed again.
          {[&] { return processing() == nullptr && editor() != nullptr; },
           [&] {
             // What the cancelled run left, checked while the editor is open.
             for (const std::string& name : kDone) {
               const KX_UResourceClass* share = Share(name);
               ASSERT_NE(share, nullptr) << name;
               EXPECT_EQ(share->result_code, 0) << name;
               EXPECT_EQ(share->pending, 0) << name;
               EXPECT_EQ(share->link.rfind("Zt:", 0) == 0 || share->link.rfind("zt:", 0) == 0, true)
                   << name << ": " << share->link;
               EXPECT_TRUE(fs::exists(share->folder + name + ".zt")) << name;
             }
             const KX_UResourceClass* big = Share("share_test_big.bin");
             ASSERT_NE(big, nullptr);
             EXPECT_EQ(big->result_code, kShareZtFailed);
             EXPECT_EQ(big->link, kShareFailedLink);
             EXPECT_FALSE(fs::exists(File("files/share_test_big.bin.zt"))) << "a stopped hash left a hash file";
             const wxListCtrl* list = editor()->List();
             for (long row = 0; row < list->GetItemCount(); ++row) {
               const bool failed = list->GetItemText(row, 1) == "share_test_big.bin";
               EXPECT_EQ(list->GetItemText(row, 0) == "-Error-", failed) << row;
             }
             // A click on a done row shows its name, size and the link in
             // the form users copy (the name in Base64).
             for (long row = 0; row < list->GetItemCount(); ++row)
               if (list->GetItemText(row, 1) == "share_test_one.bin") SelectOnly(editor()->List(), row);
             RunEventsFor(100);
             const std::string summary = editor()->Summary()->GetValue().ToStdString(wxConvUTF8);
             EXPECT_EQ(summary.rfind("share_test_one.bin  1.00MB [1048579] \t\t\t\t Zt:", 0), 0u) << summary;
             auto* shown = dynamic_cast<wxTextCtrl*>(editor()->FindWindow(IDC_SHARE_LINK));
             ASSERT_NE(shown, nullptr);
             EXPECT_FALSE(shown->GetValue().empty());
             EXPECT_NE(shown->GetValue().ToStdString(wxConvUTF8), Share("share_test_one.bin")->link);
             for (long row = 0; row < list->GetItemCount(); ++row)
               if (list->GetItemText(row, 1) == "share_test_big.bin") SelectOnly(editor()->List(), row);
             Click(editor(), IDC_SHARE_DELETE);
           }},
          {[&] { return editor()->List()->GetItemCount() == 4; }, [&] { ClickLater(editor(), wxID_OK); }},
      });
  ModalScript script(std::move(steps), [&] {
    Screenshot("share_editor_stuck");
    std::string records;
    for (const KX_UResourceClass& share : state.shares.items)
      records += share.name + " code " + std::to_string(share.result_code) + " link " + share.link + "\n";
    ADD_FAILURE() << "a step waited in vain; the records:\n" << records;
    CloseShownDialogs();
  });
  Choose(ID_MENU_SHARE);
  ASSERT_TRUE(RunEventsWhileMoving([&] { return script.Done() && editor() == nullptr; },
                                   [&] { return script.StepsDone(); }, 60000))
      << "the editor did not close";
  EXPECT_FALSE(script.Stuck());
  EXPECT_TRUE(processing_seen);
  EXPECT_NE(progress_seen.find(":2097152"), std::string::npos) << "blocks shown: " << progress_seen;
  EXPECT_TRUE(LogListHas(*window_, "1 linked folder(s) not followed"));

  // OK saved the four shares; reading the file back gives them again.
  ASSERT_EQ(state.shares.items.size(), 4u);
  std::map<std::string, std::string> links;
  for (const KX_UResourceClass& share : state.shares.items) links[share.name] = share.link;
  state.shares.items.clear();
  ASSERT_TRUE(state.LoadShareList());
  ASSERT_EQ(state.shares.items.size(), 4u);
  for (const KX_UResourceClass& share : state.shares.items) EXPECT_EQ(share.link, links[share.name]) << share.name;
  EXPECT_FALSE(fs::exists(state.DataPath(kPendingShareFile)));
}

// Two clients and their searches: the long lane.
using ShareEditorWindowLong = ShareEditorWindow;

TEST_F(ShareEditorWindowLong, SharesAreFoundByASecondClientAndTheReportChoosesTheAutoShare) {
  MakeFiles();
  OpenWindow();
  if (HasFatalFailure()) return;
  TorvaneClientState& state = window_->State();
  const auto editor = [] { return ShownEditor(); };
  {
    std::vector<ModalScript::Step> steps = AddFilesAndFolderSteps();
    steps.push_back({[&] { return editor()->List()->GetItemCount() == 4; }, [&] { ClickLater(editor(), wxID_OK); }});
    ModalScript script(std::move(steps), [this] {
      Screenshot("share_editor_long_stuck");
      CloseShownDialogs();
    });
    Choose(ID_MENU_SHARE);
    ASSERT_TRUE(RunEventsWhileMoving([&] { return script.Done() && editor() == nullptr; },
                                     [&] { return script.StepsDone(); }, 60000))
        << "the editor did not close";
  }
  std::map<std::string, std::string> links;
  for (const KX_UResourceClass& share : state.shares.items) links[share.name] = share.link;
  ASSERT_EQ(links.size(), 4u);

  // Started, the entry is greyed; a second client in host 0 finds every
  // share by a key word.
  wxMenuBar* bar = window_->GetMenuBar();
  Choose(ID_MENU_START);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started != 0; }, 30000));
  EXPECT_FALSE(bar->IsEnabled(WxCommandId(ID_MENU_SHARE)));
  ASSERT_NO_FATAL_FAILURE(StartTool(0, "searcher", {"--peer", Peer(1)}));
  ASSERT_TRUE(RunEventsUntil([&] { return LastLine(tool_->Command("wait-nodes 1 1", 5s)) == "ok 1"; }, 40000))
      << tool_->Log();
  std::set<std::string> found;
  ASSERT_TRUE(RunEventsUntil(
      [&] {
        tool_->Command("search share_test", 10s);
        RunEventsFor(300);
        for (const std::string& line : tool_->Command("list", 10s)) {
          // "result <i>|<type>|<size>|<hits>|<name>|<link>"; the link holds
          // "|" of its own.
          std::vector<std::string> fields;
          size_t at = 0;
          for (int field = 0; field < 5 && at <= line.size(); ++field) {
            const size_t end = std::min(line.find('|', at), line.size());
            fields.push_back(line.substr(at, end - at));
            at = end + 1;
          }
          if (fields.size() == 5 && at < line.size() && links.count(fields[4]) != 0 &&
              line.substr(at) == links[fields[4]]) {
            found.insert(fields[4]);
          }
        }
        return found.size() == links.size();
      },
      60000))
      << found.size() << " of the shares found\n" << tool_->Log();

  // Ctrl+S while running: the share report, in choose mode as no file is
  // shared automatically; Auto share on one row, 100 seconds, OK.
  const auto report = [] { return Shown<CResReportDlg>(); };
  const auto auto_share = [] { return Shown<CAutoShareDlg>(); };
  const auto type_share_time = [&](const char* seconds) {
    auto* edit = dynamic_cast<wxTextCtrl*>(auto_share()->FindWindow(IDC_AUTO_SHARE_TIME));
    ASSERT_NE(edit, nullptr);
    edit->ChangeValue("");
    TypeInto(*edit, seconds);
  };
  {
    ModalScript script(
        {{[&] { return report() != nullptr; },
          [&] {
            RunEventsFor(200);
            EXPECT_TRUE(report()->AutoButton()->IsShown());
            wxListCtrl* list = report()->List();
            for (long row = 0; row < list->GetItemCount(); ++row)
              if (list->GetItemText(row, 1) == "share_test_one.bin") SelectOnly(list, row);
            ClickLater(report(), IDC_REPORT_AUTO);
          }},
         {[&] { return auto_share() != nullptr; },
          [&] {
            RunEventsFor(200);
            EXPECT_TRUE(auto_share()->FindWindow(wxID_OK)->IsShown());
            EXPECT_FALSE(auto_share()->FindWindow(IDC_AUTO_DELETE)->IsShown());
            EXPECT_EQ(Label(auto_share(), IDC_AUTO_FILE), File("files/share_test_one.bin"));
            EXPECT_EQ(Label(auto_share(), IDC_AUTO_STATUS).rfind("File size:1048579 [1.00MB] SeedTime:0 seconds", 0), 0u)
                << Label(auto_share(), IDC_AUTO_STATUS);
            type_share_time("100");
            Click(auto_share(), wxID_OK);
          }}},
        [this] {
          Screenshot("share_report_stuck");
          CloseShownDialogs();
        });
    window_->Raise();
    window_->SetFocus();
    RunEventsFor(50);
    wxUIActionSimulator().Char('S', wxMOD_CONTROL);
    ASSERT_TRUE(RunEventsWhileMoving([&] { return script.Done() && report() == nullptr; },
                                     [&] { return script.StepsDone(); }, 30000))
        << "the share report did not close";
    EXPECT_FALSE(script.Stuck());
  }
  // The report's time is written as chosen; reading the file back (as the
  // auto-share thread's start does) raises it to the minimum.
  EXPECT_EQ(state.auto_share.enabled, 1);
  EXPECT_EQ(state.auto_share.file.name, "share_test_one.bin");
  AutoShareLine line;
  std::string text = ReadAll(state.DataPath(kAutoShareFile));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  ASSERT_TRUE(DecodeAutoShareLine(text, line)) << text;
  EXPECT_EQ(line.seed_seconds, 100);
  EXPECT_EQ(line.path, File("files/share_test_one.bin"));

  // Stopped again, the editor's Auto with no row chosen shows the automatic
  // sharing in Delete mode; Delete and OK end it.
  Choose(ID_MENU_STOP);
  ASSERT_TRUE(RunEventsUntil([&] { return state.started == 0; }, 30000));
  {
    ModalScript script(
        {{[&] { return editor() != nullptr; },
          [&] {
            RunEventsFor(200);
            ClickLater(editor(), IDC_SHARE_AUTO);
          }},
         {[&] { return auto_share() != nullptr; },
          [&] {
            RunEventsFor(200);
            EXPECT_FALSE(auto_share()->FindWindow(wxID_OK)->IsShown());
            EXPECT_TRUE(auto_share()->FindWindow(IDC_AUTO_DELETE)->IsShown());
            EXPECT_EQ(Label(auto_share(), IDC_AUTO_FILE), File("files/share_test_one.bin"));
            Click(auto_share(), IDC_AUTO_DELETE);
          }},
         {[&] { return auto_share() == nullptr; }, [&] { Click(editor(), wxID_OK); }}},
        [this] {
          Screenshot("share_editor_auto_stuck");
          CloseShownDialogs();
        });
    Choose(ID_MENU_SHARE);
    ASSERT_TRUE(RunEventsWhileMoving([&] { return script.Done() && editor() == nullptr; },
                                     [&] { return script.StepsDone(); }, 30000))
        << "the editor did not close";
    EXPECT_FALSE(script.Stuck());
  }
  EXPECT_EQ(state.auto_share.enabled, 0);
  EXPECT_FALSE(fs::exists(state.DataPath(kAutoShareFile)));
}

}  // namespace
