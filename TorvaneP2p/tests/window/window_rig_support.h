// Shared pieces of the client window's tests: test files, the switch back
// to the test's own network namespace, scripted answers to the modal loops
// (dialogs, message boxes) that the window opens, and the fixture of a
// window run in a host of the test rig.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/gdicmn.h>
#include <wx/timer.h>

#include "TorvaneP2p/tests/tool/tool_session.h"
#include "tests/rig/net_rig.h"

namespace headless {
class HeadlessClient;
struct ClientOptions;
}  // namespace headless

// A made-up link of a file nobody shares: tasks for it stay waiting.
std::string MadeUpLink(const char* name, int64_t size);
// A file of `size` bytes of seeded random content.
void MakeFile(const std::string& path, int64_t size, uint32_t seed);
std::string ReadAll(const std::string& path);

// The thread's network namespace while it lives; the one it had before
// afterwards.
class NamespaceReturn {
 public:
  NamespaceReturn();
  ~NamespaceReturn();
  NamespaceReturn(const NamespaceReturn&) = delete;
  NamespaceReturn& operator=(const NamespaceReturn&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Actions run from a timer while the window sits in a modal loop that the
// test cannot leave by itself: each step waits for its condition, then acts
// once.
class ModalScript {
 public:
  struct Step {
    std::function<bool()> ready;
    std::function<void()> act;
  };
  // Guards against a modal loop that nothing answers, not against a slow
  // machine: a dialog that another program's start brings (a hand-over)
  // may take most of a minute on a loaded one.
  static constexpr uint64_t kStepWaitMs = 60000;

  // `on_stuck` runs once when a step waits too long; the script then sends
  // Escape to close what is open, so the test fails instead of hanging.
  ModalScript(std::vector<Step> steps, std::function<void()> on_stuck);
  ~ModalScript();
  bool Done() const { return next_ >= steps_.size(); }
  // How many steps have acted: it grows while the script gets on.
  size_t StepsDone() const { return next_; }
  bool Stuck() const { return stuck_; }

 private:
  void Tick();
  std::vector<Step> steps_;
  std::function<void()> on_stuck_;
  uint64_t since_;
  size_t next_ = 0;
  bool running_ = false;
  bool stuck_ = false;
  wxTimer timer_;
};

// Saves a screenshot of the display (SaveScreenshot) from the namespace
// `back` returns to, where the helper program reaches the X server, then
// enters the rig namespace `host_ns` again.
void ScreenshotFromRig(const NamespaceReturn& back, const std::string& host_ns, const std::string& name);

class CTorvaneP2pDlg;
// Writes the data folder `folder` (made when missing) as a client's first
// run would with `options`; `adjust` may then change that client (its
// settings, its shares) and answers whether it could; the settings are
// written last.
bool PrepareClientFolder(const std::string& folder, const headless::ClientOptions& options,
                         const std::function<bool(headless::HeadlessClient&)>& adjust = {});
// The client window over the data folder `folder`, shown and raised at `at`
// (with `size` unless that is the default) and given time to settle.
CTorvaneP2pDlg* OpenClientWindow(const std::string& folder, const wxPoint& at, const wxSize& size = wxDefaultSize);
// True when a line of the window's log list holds `text`.
bool LogListHas(const CTorvaneP2pDlg& window, const std::string& text);
// Exits the window by its menu command and lets it go.
void ExitWindow(CTorvaneP2pDlg& window);

// The shown modal dialog, if any.
wxDialog* ShownModalDialog();
// Waits for a modal dialog and clicks its button `button_id` (wxID_OK,
// wxID_CANCEL) until the dialog closes; `seen` (optional) gets the dialog's
// title first.
ModalScript::Step ClickDialogButton(int button_id, std::string* seen = nullptr);
inline ModalScript::Step ClickOkOfDialog() { return ClickDialogButton(wxID_OK); }

// What a real right click opened: the enabled state of every entry of its
// popup by command id, where the popup was on the screen and where the
// pointer was. `opened` is false when no popup came.
struct PopupSeen {
  bool opened = false;
  std::map<int, bool> enabled;
  wxRect rect;
  wxPoint at;
  // The ids of the enabled entries, ascending.
  std::vector<int> EnabledIds() const;
};
// Right-clicks at `at` (screen) over `window` and closes the popup that
// opens with Escape; `while_open` (optional) runs while it is shown. A
// click the display lost is sent again.
PopupSeen RightClickPopup(CTorvaneP2pDlg& window, const wxPoint& at, const std::function<void()>& while_open = {});
// Command ids as their menu items carry them, ascending.
std::vector<int> MenuIds(std::vector<int> ids);

// A client window run in a host of the test rig: the rig, a work folder
// named after the test and this process, the switch into a host's network
// namespace and back, and a helper tool (a headless client) in a host.
// TearDown exits the window, returns to the test's own namespace, stops
// the fixture's extras (StopExtras), the tool and the rig, then removes the
// work folder.
class ClientWindowTest : public testing::Test {
 protected:
  // Brings up `hosts` hosts and an empty work folder
  // "<temp>/torvane_<name>_<pid>"; false when the test was skipped (no
  // network namespaces here) or failed.
  bool MakeRigAndWork(int hosts, const std::string& name);
  // Enters the network namespace of rig host `host`; the test's own is
  // entered again at TearDown. False (with a failure) when it could not.
  bool EnterHost(int host);
  // Enters host `host` and opens the window over the data folder `folder`
  // there (OpenClientWindow).
  void OpenWindowIn(int host, const std::string& folder, const wxPoint& at, const wxSize& size = wxDefaultSize);
  // The window's data folder, "user" in the work folder.
  std::string User() const { return (work_ / "user").string(); }
  // "ADDRESS PORT" of the client core of rig host `host`.
  static std::string Peer(int host);
  // Starts the helper tool in host `host` with the work folder's "tool"
  // as its folder, the name `name` and `more` options, and has it start
  // its client (fatal failures when it does not).
  void StartTool(int host, const std::string& name, const std::vector<std::string>& more = {});

  // Queues the command of a chosen menu item as the menu queues it.
  void QueueCommand(int id);
  // The same, then gives the window time to handle it.
  void Choose(int id);
  bool LogHas(const std::string& text) const;
  // Saves a screenshot from the test's own namespace, where the helper
  // program reaches the X server, and enters the host again.
  void Screenshot(const std::string& name);

  void TearDown() override;
  // What the fixture started besides the window and the tool (a program, a
  // changed environment variable), stopped or undone once the window has
  // gone and the thread is back in its own namespace, before the tool and
  // the rig go.
  virtual void StopExtras() {}

  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path work_;
  std::unique_ptr<NamespaceReturn> ns_return_;
  CTorvaneP2pDlg* window_ = nullptr;
  std::unique_ptr<headless::ToolSession> tool_;

 private:
  void MakeRig(int hosts);
  void EnterHostOrFail(int host);
  int host_ = -1;
};
