// The client program: one main window over the client state; the program
// ends when the window ends. Started with a link ("1 <link>") while a client
// of the same user runs, it hands the link to that client and ends at once,
// before any window is made; otherwise it is the client and takes the
// command line itself.
#include <cstdio>
#include <string>

#include "TorvaneP2p/data/command_line.h"
#include "TorvaneP2p/data/data_folder.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/link_handover.h"
#include "base/file_helpers.h"
#include "platform/paths.h"
#include "window_layer/window_program.h"

namespace {

std::string g_command_line;

std::string JoinArguments(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

}  // namespace

class CTorvaneP2pApp : public WindowProgramApp {
 protected:
  bool OnProgramInit() override {
    std::string program_folder;
    GetProgramDirectory(program_folder);
    if (!program_folder.empty() && program_folder.back() != '/') program_folder += '/';
    auto* dialog = new CTorvaneP2pDlg(GetUserDataFolder(), program_folder);
    dialog->Show();
    HandleCommandLine(g_command_line, *dialog);
    return true;
  }
};

wxIMPLEMENT_APP_NO_MAIN(CTorvaneP2pApp);

int main(int argc, char** argv) {
  const int refused = CheckProgramArguments(argc, argv);
  if (refused >= 0) return refused;
  g_command_line = JoinArguments(argc, argv);
  const CommandLineRequest request = ParseCommandLine(g_command_line);
  const std::string socket_path = HandOverSocketPath();
  if (request.kind == CommandLineRequest::kLink) {
    if (!socket_path.empty() && HandLinkToRunningClient(socket_path, request.text)) return 0;
  }
  // One client per data folder: a second start brings the first forward.
  const std::string data_folder = DataFolderFor(GetUserDataFolder());
  if (argc == 1 && !socket_path.empty() && ShowRunningClient(socket_path, data_folder)) {
    std::printf("TorvaneP2p already runs on the data folder %s: its window is brought forward\n",
                data_folder.c_str());
    return 0;
  }
  return wxEntry(argc, argv);
}
