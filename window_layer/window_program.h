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

// The command line of a window program that takes no arguments, checked
// before any window: --help (or -h) prints `usage` and gives 0, any other
// argument prints it and gives 2, no argument gives -1 (the program goes
// on).
int CheckNoArguments(int argc, const char* const* argv, const char* usage);
