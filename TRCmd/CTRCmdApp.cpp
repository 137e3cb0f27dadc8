// The console program: one main window; the program ends when it ends.
#include <string>

#include "TRCmd/CTRCmdDlg.h"
#include "base/file_helpers.h"
#include "base/socket_helpers.h"
#include "platform/paths.h"
#include "window_layer/window_program.h"

class CTRCmdApp : public WindowProgramApp {
 protected:
  bool OnProgramInit() override {
    StartWinsock();
    std::string program_folder;
    GetProgramDirectory(program_folder);
    auto* dialog = new CTRCmdDlg(GetUserDataFolder(), program_folder);
    dialog->Show();
    return true;
  }

  int OnExit() override {
    StopWinsock();
    return WindowProgramApp::OnExit();
  }
};

wxIMPLEMENT_APP_NO_MAIN(CTRCmdApp);

int main(int argc, char** argv) {
  const int refused = CheckNoArguments(argc, argv,
                                       "usage: TRCmd          the remote command console's window\n"
                                       "       TRCmd --help   this text\n");
  if (refused >= 0) return refused;
  return wxEntry(argc, argv);
}
