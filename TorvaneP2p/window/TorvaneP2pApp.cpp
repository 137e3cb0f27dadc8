// The client program: one main window over the client state; the program
// ends when the window ends. A start with a link on its command line while a
// client runs hands the link to that client and ends.
#include <string>

#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "base/file_helpers.h"
#include "platform/paths.h"
#include "window_layer/window_program.h"

class CTorvaneP2pApp : public WindowProgramApp {
 protected:
  bool OnProgramInit() override {
    std::string program_folder;
    GetProgramDirectory(program_folder);
    if (!program_folder.empty() && program_folder.back() != '/') program_folder += '/';
    auto* dialog = new CTorvaneP2pDlg(GetUserDataFolder(), program_folder);
    dialog->Show();
    return true;
  }
};

wxIMPLEMENT_APP(CTorvaneP2pApp);
