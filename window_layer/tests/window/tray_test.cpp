#include "window_layer/JqTrayDialog.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <wx/artprov.h>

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

}  // namespace
