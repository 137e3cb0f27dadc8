// Support for tests that show real windows: the test executable's main starts
// wx once on the virtual display (run_with_display), and tests wait for what
// the window thread does by running its event loop until a condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include <wx/window.h>

#include "tests/rig/progress_deadline.h"

// Runs the window thread's pending events until `done` holds or `timeout_ms`
// passes; the result of `done` at the end.
bool RunEventsUntil(const std::function<bool()>& done, int timeout_ms = 8000);
// Runs the window thread's pending events until `done` holds, for as long as
// `mark` keeps changing (a download's per cent, the lines of a log): false
// once it has stood still for `stall_ms` and `done` still does not hold.
template <typename Done, typename MarkOf>
bool RunEventsWhileMoving(Done&& done, MarkOf&& mark, int stall_ms) {
  rig::ProgressDeadline<decltype(mark())> deadline(std::chrono::milliseconds(stall_ms), mark());
  RunEventsUntil([&] { return done() || !deadline.Moving(mark()); }, std::numeric_limits<int>::max());
  return done();
}
// Runs pending events for about `ms` milliseconds (for the toolkit to settle
// after a window was shown, before simulated input reaches it).
void RunEventsFor(int ms);

// The centre of a window in screen coordinates.
wxPoint ScreenCentre(const wxWindow& window);
// Simulated mouse click (or double click) at a screen point.
void ClickAt(const wxPoint& point, bool double_click = false);
// Clicks the centre of `window` until `effect` holds, waiting `wait_ms`
// after each click: a click lost on a loaded display is made again, and none
// is made once the first has taken effect. At most `clicks` clicks; true
// when the effect held.
bool ClickUntil(const wxWindow& window, const std::function<bool()>& effect, int clicks = 10, int wait_ms = 3000);
// Clicks into a control and types `text` with simulated keys.
void TypeInto(wxWindow& control, const std::string& text);

// From now on every critical message of the toolkit (GTK, GLib and the
// libraries under them) fails the test that runs, or the run outside a
// test: a layout or a call the toolkit complains about is a fault. The
// message is printed as before.
void FailOnToolkitCriticals();

// Saves the whole screen as <build tree>/screenshots/<name>.png; false when
// it could not be made.
bool SaveScreenshot(const std::string& name);
