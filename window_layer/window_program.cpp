#include "window_layer/window_program.h"

#include <cstdio>
#include <string_view>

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

int CheckNoArguments(int argc, const char* const* argv, const char* usage) {
  if (argc <= 1) return -1;
  const std::string_view first = argv[1];
  if (argc == 2 && (first == "--help" || first == "-h")) {
    std::fputs(usage, stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown argument: %s\n%s", argv[1], usage);
  return 2;
}
