#include "window_layer/window_program.h"

#include <cstdio>

#include <wx/log.h>

namespace {

void PrintAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  std::fprintf(stderr, "wx assert: %s:%d %s: %s %s\n", file.utf8_str().data(), line, func.utf8_str().data(),
               cond.utf8_str().data(), msg.utf8_str().data());
}

}  // namespace

void InitWindowProgram() {
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxLog::SetTimestamp("%H:%M:%S");
  wxSetAssertHandler(PrintAssert);
}

bool WindowProgramApp::OnInit() {
  InitWindowProgram();
  return OnProgramInit();
}
