#include "window_layer/JqTrayDialog.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <wx/artprov.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include "window_layer/tests/window_test_support.h"

extern char** environ;

namespace {

// A real XEmbed tray host on the test's display, in the top left corner.
class TrayHost {
 public:
  static constexpr int kSize = 32;
  TrayHost() {
    const char* argv[] = {"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "32",
                          "--heighttype", "pixel", "--height", "32", "--SetDockType", "false", "--SetPartialStrut",
                          "false", nullptr};
    if (posix_spawnp(&pid_, "trayer", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~TrayHost() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  wxPoint IconCentre() const { return {kSize / 2, kSize / 2}; }

  // Right-clicks the icon and, each time the menu it opens is on screen,
  // types `keys` into it, until the menu has closed again.
  static bool RightClickAndType(const wxPoint& at, const std::vector<int>& keys, const int& opened,
                                const int& closed) {
    const int closed_before = closed;
    wxTimer typist;
    int typed_for = opened;
    typist.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
      // Typed once per time the menu opened; the menu holds the keyboard.
      if (opened <= typed_for || closed > closed_before) return;
      typed_for = opened;
      wxUIActionSimulator input;
      for (int key : keys) input.Char(key);
    });
    typist.Start(100);
    // The pointer comes in from outside, as a hand would bring it: the icon
    // takes no click before it has seen the pointer enter.
    wxUIActionSimulator input;
    const wxPoint away = at + wxPoint(200, 200);
    input.MouseMove(away);
    RunEventsUntil([&] { return wxGetMousePosition() == away; }, 3000);
    input.MouseMove(at);
    RunEventsUntil([&] { return wxGetMousePosition() == at; }, 3000);
    RunEventsFor(100);
    input.MouseClick(wxMOUSE_BTN_RIGHT);
    const bool done = RunEventsUntil([&] { return closed > closed_before; });
    typist.Stop();
    return done;
  }

 private:
  pid_t pid_ = -1;
};

class TrayWindow : public JqTrayDialog {
 public:
  TrayWindow() : JqTrayDialog(nullptr, wxID_ANY, "tray test", wxPoint(300, 200), wxSize(320, 200)) {
    SetTrayIcon(wxArtProvider::GetIcon(wxART_INFORMATION, wxART_OTHER, wxSize(16, 16)));
    SetTrayTip("tray test");
  }
  int restores = 0;
  // The tray menu: one entry, counted when it runs; its openings and
  // closings are counted too.
  static constexpr int kEntryId = wxID_HIGHEST + 17;
  int entry_runs = 0;
  int menu_opened = 0;
  int menu_closed = 0;
  void UseCountingMenu() {
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { ++entry_runs; }, kEntryId);
    LoadTrayMenu([this] {
      auto menu = std::make_unique<wxMenu>();
      menu->Append(kEntryId, "Entry");
      menu->Bind(wxEVT_MENU_OPEN, [this](wxMenuEvent& event) {
        ++menu_opened;
        event.Skip();
      });
      menu->Bind(wxEVT_MENU_CLOSE, [this](wxMenuEvent& event) {
        ++menu_closed;
        event.Skip();
      });
      return menu;
    });
  }

 protected:
  void RestoreFromTray(const wxPoint& cursor) override {
    ++restores;
    JqTrayDialog::RestoreFromTray(cursor);
  }
};

TEST(TrayDialog, WithoutATrayHostMinimisingNeverHidesTheWindow) {
  auto* window = new TrayWindow;
  window->Show();
  RunEventsFor(100);
  ASSERT_FALSE(JqTrayDialog::TrayAvailable()) << "the bare virtual display has no tray";
  window->MinimizeToTray();
  RunEventsFor(100);
  EXPECT_TRUE(window->IsShown()) << "the window must stay reachable";
  EXPECT_FALSE(window->IsInTray());
  EXPECT_FALSE(window->ModifyTrayIcon());
  EXPECT_FALSE(window->RemoveTrayIcon());
  window->Destroy();
  RunEventsFor(50);
}

TEST(TrayDialog, UnderATrayHostMinimiseHidesBehindTheIconAndItsDoubleClickRestores) {
  TrayHost host;
  ASSERT_TRUE(host.started()) << "trayer could not be started";
  ASSERT_TRUE(RunEventsUntil([] { return JqTrayDialog::TrayAvailable(); })) << "the tray host never took the tray";
  auto* window = new TrayWindow;
  window->Show();
  RunEventsFor(100);

  window->MinimizeToTray();
  EXPECT_FALSE(window->IsShown());
  EXPECT_TRUE(window->IsInTray());
  window->MinimizeToTray();
  EXPECT_TRUE(window->IsInTray()) << "a second minimise changes nothing";
  RunEventsFor(500);  // the host embeds the icon
  SaveScreenshot("tray_icon");

  ClickAt(host.IconCentre(), true);
  EXPECT_TRUE(RunEventsUntil([&] { return window->IsShown(); })) << "the double-click did not restore the window";
  EXPECT_FALSE(window->IsInTray());
  EXPECT_GE(window->restores, 1);
  window->Destroy();
  RunEventsFor(50);
}

TEST(TrayDialog, TheTrayMenuLeavesAHiddenWindowHiddenAndRunsTheChosenEntry) {
  TrayHost host;
  ASSERT_TRUE(host.started()) << "trayer could not be started";
  ASSERT_TRUE(RunEventsUntil([] { return JqTrayDialog::TrayAvailable(); })) << "the tray host never took the tray";
  auto* window = new TrayWindow;
  window->UseCountingMenu();
  window->Show();
  RunEventsFor(100);
  window->MinimizeToTray();
  ASSERT_FALSE(window->IsShown());
  RunEventsFor(500);  // the host embeds the icon

  // Opened and left with Esc: nothing chosen.
  ASSERT_TRUE(TrayHost::RightClickAndType(host.IconCentre(), {WXK_ESCAPE}, window->menu_opened,
                                          window->menu_closed))
      << "the tray menu did not open and close";
  RunEventsFor(200);
  EXPECT_FALSE(window->IsShown()) << "the menu brought the hidden window back";
  EXPECT_TRUE(window->IsInTray());
  EXPECT_EQ(window->entry_runs, 0);

  // Opened and its entry chosen with the keyboard.
  ASSERT_TRUE(TrayHost::RightClickAndType(host.IconCentre(), {WXK_DOWN, WXK_RETURN}, window->menu_opened,
                                          window->menu_closed))
      << "the tray menu did not open and close";
  EXPECT_TRUE(RunEventsUntil([&] { return window->entry_runs == 1; })) << "the chosen entry did not run";
  EXPECT_FALSE(window->IsShown());

  // Hiding still works: back with a double-click, hidden again.
  ClickAt(host.IconCentre(), true);
  ASSERT_TRUE(RunEventsUntil([&] { return window->IsShown(); })) << "the double-click did not restore the window";
  window->MinimizeToTray();
  EXPECT_FALSE(window->IsShown());
  EXPECT_TRUE(window->IsInTray());
  window->Destroy();
  RunEventsFor(50);
}

}  // namespace
