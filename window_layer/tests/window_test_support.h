// Support for tests that show real windows: the test executable's main starts
// wx once on the virtual display (run_with_display), and tests wait for what
// the window thread does by running its event loop until a condition holds.
#pragma once

#include <functional>
#include <string>

#include <wx/window.h>

// Runs the window thread's pending events until `done` holds or `timeout_ms`
// passes; the result of `done` at the end.
bool RunEventsUntil(const std::function<bool()>& done, int timeout_ms = 8000);
// Runs pending events for about `ms` milliseconds (for the toolkit to settle
// after a window was shown, before simulated input reaches it).
void RunEventsFor(int ms);

// The centre of a window in screen coordinates.
wxPoint ScreenCentre(const wxWindow& window);
// Simulated mouse click (or double click) at a screen point.
void ClickAt(const wxPoint& point, bool double_click = false);
// Clicks into a control and types `text` with simulated keys.
void TypeInto(wxWindow& control, const std::string& text);

// Saves the whole screen as <build tree>/screenshots/<name>.png; false when
// it could not be made.
bool SaveScreenshot(const std::string& name);
