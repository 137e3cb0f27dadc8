#include "TorvaneP2p/tests/window/window_rig_support.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <wx/menu.h>
#include <wx/uiaction.h>

#include <gtest/gtest.h>

#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "transfer_formats/zt_link.h"
#include "platform/clock.h"
#include "tests/rig/net_rig.h"
#include "tests/rig/rig_gtest.h"
#include "window_layer/popup_place.h"
#include "window_layer/window_ids.h"
#include "window_layer/tests/window_test_support.h"

std::string MadeUpLink(const char* name, int64_t size) {
  const ztp2p::ZtHash3 quick{{1, 2, 3}};
  const ztp2p::ZtHash3 total{{4, 5, static_cast<uint64_t>(size)}};
  char link[ztp2p::kZtLinkBufferBytes];
  ztp2p::MakeZtlText(name, size, 0, quick, total, 0, false, link, sizeof link, true, true);
  return link;
}

void MakeFile(const std::string& path, int64_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<char> bytes(static_cast<size_t>(size));
  for (char& b : bytes) b = static_cast<char>(random());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

NamespaceReturn::NamespaceReturn() : fd_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}

NamespaceReturn::~NamespaceReturn() {
  if (fd_ >= 0) {
    setns(fd_, CLONE_NEWNET);
    close(fd_);
  }
}

ModalScript::ModalScript(std::vector<Step> steps, std::function<void()> on_stuck)
    : steps_(std::move(steps)), on_stuck_(std::move(on_stuck)), since_(GetTickCount64()) {
  timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
  timer_.Start(150);
}

ModalScript::~ModalScript() { timer_.Stop(); }

void ModalScript::Tick() {
  if (Done() || running_) return;
  running_ = true;
  if (steps_[next_].ready()) {
    steps_[next_++].act();
    since_ = GetTickCount64();
  } else if (GetTickCount64() - since_ > kStepWaitMs) {
    if (!stuck_) on_stuck_();
    stuck_ = true;
    wxUIActionSimulator().Char(WXK_ESCAPE);
    since_ = GetTickCount64();
  }
  running_ = false;
}

wxDialog* ShownModalDialog() {
  for (wxWindow* window : wxTopLevelWindows) {
    auto* dialog = dynamic_cast<wxDialog*>(window);
    if (dialog != nullptr && dialog->IsShown() && dialog->IsModal()) return dialog;
  }
  return nullptr;
}

ModalScript::Step ClickDialogButton(int button_id, std::string* seen) {
  return {[] { return ShownModalDialog() != nullptr; },
          [button_id, seen] {
            wxDialog* dialog = ShownModalDialog();
            if (seen != nullptr) *seen = dialog->GetTitle().ToStdString(wxConvUTF8);
            RunEventsFor(200);
            wxWindow* button = dialog->FindWindow(button_id);
            if (button != nullptr) {
              ClickUntil(*button, [dialog] { return ShownModalDialog() != dialog; });
            } else {
              dialog->EndModal(button_id);
            }
          }};
}

void ScreenshotFromRig(const NamespaceReturn& back, const std::string& host_ns, const std::string& name) {
  RunEventsFor(300);
  setns(back.fd(), CLONE_NEWNET);
  EXPECT_TRUE(SaveScreenshot(name)) << name;
  std::string why;
  EXPECT_TRUE(rig::EnterNetNamespace(host_ns, &why)) << why;
}

bool PrepareClientFolder(const std::string& folder, const headless::ClientOptions& options,
                         const std::function<bool(headless::HeadlessClient&)>& adjust) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  headless::HeadlessClient client(folder, TORVANEP2P_SHIPPED_DIR);
  if (!client.Prepare(options)) return false;
  if (adjust && !adjust(client)) return false;
  return client.state().WriteSettings();
}

CTorvaneP2pDlg* OpenClientWindow(const std::string& folder, const wxPoint& at, const wxSize& size) {
  auto* window = new CTorvaneP2pDlg(folder, TORVANEP2P_SHIPPED_DIR);
  window->SetPosition(at);
  if (size != wxDefaultSize) window->SetSize(size);
  window->Show();
  window->Raise();
  RunEventsFor(400);
  return window;
}

bool LogListHas(const CTorvaneP2pDlg& window, const std::string& text) {
  for (const std::vector<std::string>& row : window.LogList()->rows)
    if (row[0].find(text) != std::string::npos) return true;
  return false;
}

void ExitWindow(CTorvaneP2pDlg& window) {
  wxCommandEvent exit(wxEVT_MENU, WxCommandId(ID_MENU_EXIT));
  window.ProcessWindowEvent(exit);
  RunEventsFor(100);
}

std::vector<int> PopupSeen::EnabledIds() const {
  std::vector<int> ids;
  for (const auto& [id, on] : enabled)
    if (on) ids.push_back(id);
  return ids;
}

std::vector<int> MenuIds(std::vector<int> ids) {
  for (int& id : ids) id = WxCommandId(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

PopupSeen RightClickPopup(CTorvaneP2pDlg& window, const wxPoint& at, const std::function<void()>& while_open) {
  PopupSeen seen;
  seen.at = at;
  wxMenu* shown = nullptr;
  auto record = [&](wxMenuEvent& event) {
    event.Skip();
    wxMenu* menu = event.GetMenu();
    if (menu == nullptr || shown != nullptr) return;
    shown = menu;
    for (const wxMenuItem* item : menu->GetMenuItems()) seen.enabled[item->GetId()] = item->IsEnabled();
  };
  window.Bind(wxEVT_MENU_OPEN, record);
  ModalScript script({{[&] { return shown != nullptr && !ShownPopupRect(*shown).IsEmpty(); },
                       [&] {
                         RunEventsFor(300);
                         seen.rect = ShownPopupRect(*shown);
                         if (while_open) while_open();
                         wxUIActionSimulator().Char(WXK_ESCAPE);
                       }}},
                     [] {});
  // A click the display lost opens nothing: it is sent again, up to three
  // times, each given time to open its popup on a loaded machine.
  for (int attempt = 0; attempt < 3 && shown == nullptr; ++attempt) {
    window.Raise();
    RunEventsFor(100);
    wxUIActionSimulator mouse;
    mouse.MouseMove(at);
    RunEventsFor(50);
    mouse.MouseClick(wxMOUSE_BTN_RIGHT);
    RunEventsUntil([&] { return shown != nullptr; }, 10000);
  }
  seen.opened = shown != nullptr && RunEventsUntil([&] { return script.Done(); }, 25000);
  RunEventsFor(300);
  window.Unbind(wxEVT_MENU_OPEN, record);
  return seen;
}

void ClientWindowTest::MakeRig(int hosts) {
  rig::RigOptions options;
  options.hosts = hosts;
  TV_MAKE_RIG_OR_SKIP(made, options);
  rig_ = std::move(made);
}

bool ClientWindowTest::MakeRigAndWork(int hosts, const std::string& name) {
  MakeRig(hosts);
  if (IsSkipped() || HasFatalFailure()) return false;
  work_ = std::filesystem::temp_directory_path() / ("torvane_" + name + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(work_);
  return true;
}

void ClientWindowTest::EnterHostOrFail(int host) {
  ns_return_ = std::make_unique<NamespaceReturn>();
  host_ = host;
  std::string why;
  ASSERT_TRUE(rig::EnterNetNamespace(rig_->HostNs(host), &why)) << why;
}

bool ClientWindowTest::EnterHost(int host) {
  EnterHostOrFail(host);
  return !HasFatalFailure();
}

void ClientWindowTest::OpenWindowIn(int host, const std::string& folder, const wxPoint& at, const wxSize& size) {
  if (EnterHost(host)) window_ = OpenClientWindow(folder, at, size);
}

std::string ClientWindowTest::Peer(int host) { return rig::NetRig::Ipv4Text(host) + " 65108"; }

void ClientWindowTest::StartTool(int host, const std::string& name, const std::vector<std::string>& more) {
  std::filesystem::create_directories(work_ / "tool" / "user");
  tool_ = std::make_unique<headless::ToolSession>();
  std::vector<std::string> args = {"--user-folder", (work_ / "tool" / "user").string(), "--program-folder",
                                   TORVANEP2P_SHIPPED_DIR, "--name", name};
  args.insert(args.end(), more.begin(), more.end());
  std::string why;
  ASSERT_TRUE(tool_->Start(*rig_, host, TORVANE_HEADLESS_PATH, args, (work_ / "tool").string(), &why)) << why;
  const std::vector<std::string> started = tool_->Command("start", std::chrono::seconds(30));
  ASSERT_FALSE(started.empty());
  ASSERT_EQ(started.back(), "ok started") << tool_->Log();
}

void ClientWindowTest::QueueCommand(int id) {
  window_->GetEventHandler()->QueueEvent(new wxCommandEvent(wxEVT_MENU, WxCommandId(id)));
}

void ClientWindowTest::Choose(int id) {
  QueueCommand(id);
  RunEventsFor(150);
}

bool ClientWindowTest::LogHas(const std::string& text) const { return LogListHas(*window_, text); }

void ClientWindowTest::Screenshot(const std::string& name) {
  ScreenshotFromRig(*ns_return_, rig_->HostNs(host_), name);
}

void ClientWindowTest::TearDown() {
  if (window_ != nullptr) ExitWindow(*window_);
  ns_return_.reset();
  StopExtras();
  tool_.reset();
  rig_.reset();
  if (!work_.empty()) std::filesystem::remove_all(work_);
}
