#include "window_layer/tests/window_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "platform/clock.h"
#include "window_layer/window_program.h"

namespace {

class TestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// GTK writes its messages structured, past the classic handlers: they are
// seen by the writer, which passes every message on to the default one.
GLogWriterOutput FailOnCritical(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  if ((level & G_LOG_LEVEL_CRITICAL) != 0) {
    std::string domain, message;
    for (gsize i = 0; i < count; ++i) {
      const std::string key = fields[i].key;
      if (fields[i].length >= 0 || fields[i].value == nullptr) continue;  // not text
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
    }
    ADD_FAILURE() << "toolkit critical message: " << domain << ": " << message;
  }
  return g_log_writer_default(level, fields, count, data);
}

}  // namespace

void FailOnToolkitCriticals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_log_set_writer_func(FailOnCritical, nullptr, nullptr);
}

bool RunEventsUntil(const std::function<bool()>& done, int timeout_ms) {
  const uint64_t deadline = GetTickCount64() + static_cast<uint64_t>(timeout_ms);
  while (!done()) {
    if (GetTickCount64() > deadline) return done();
    wxTheApp->Yield(true);
    wxMilliSleep(5);
  }
  return true;
}

void RunEventsFor(int ms) {
  const uint64_t until = GetTickCount64() + static_cast<uint64_t>(ms);
  RunEventsUntil([&] { return GetTickCount64() >= until; }, ms + 1000);
}

wxPoint ScreenCentre(const wxWindow& window) {
  const wxRect rect = window.GetScreenRect();
  return {rect.x + rect.width / 2, rect.y + rect.height / 2};
}

void ClickAt(const wxPoint& point, bool double_click) {
  wxUIActionSimulator input;
  input.MouseMove(point);
  // On a loaded machine the server may take a while to move the pointer; a
  // click sent before the toolkit saw the pointer enter is lost.
  RunEventsUntil([&] { return wxGetMousePosition() == point; }, 3000);
  RunEventsFor(100);
  if (double_click) {
    input.MouseDblClick();
  } else {
    input.MouseClick();
  }
  RunEventsFor(50);
}

bool ClickUntil(const wxWindow& window, const std::function<bool()>& effect, int clicks, int wait_ms) {
  for (int click = 0; click < clicks && !effect(); ++click) {
    ClickAt(ScreenCentre(window));
    RunEventsUntil(effect, wait_ms);
  }
  return effect();
}

void TypeInto(wxWindow& control, const std::string& text) {
  ClickAt(ScreenCentre(control));
  control.SetFocus();
  RunEventsFor(50);
  wxUIActionSimulator input;
  input.Text(text.c_str());
  RunEventsFor(50);
}

bool SaveScreenshot(const std::string& name) {
  const std::filesystem::path folder = TORVANE_SCREENSHOT_DIR;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string command = "import -window root '" + (folder / (name + ".png")).string() + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(folder / (name + ".png"));
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  wxApp::SetInstance(new TestApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "window tests: no display to start wx on\n");
    return 1;
  }
  InitWindowProgram();
  wxTheApp->CallOnInit();
  const int result = RUN_ALL_TESTS();
  wxEntryCleanup();
  return result;
}
