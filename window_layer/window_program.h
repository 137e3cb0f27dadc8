// Start-up of every window program. wx would show logged errors and failed
// asserts in modal message boxes; a program that runs unattended (or under a
// test's simulated input) must never stop on one, so both go to stderr.
#pragma once

#include <wx/app.h>

// Sends wx logs to stderr and installs an assert handler that prints the
// assert and lets the program go on. Call once, first, on the window thread.
void InitWindowProgram();

// Base of the window programs' application objects: OnInit runs the start-up
// above, then the program's own OnProgramInit (which makes the main window).
class WindowProgramApp : public wxApp {
 public:
  bool OnInit() final;

 protected:
  virtual bool OnProgramInit() = 0;
};
