// The client program: one main window over the client state; the program
// ends when the window ends. Started with a link ("1 <link>") while a client
// of the same user runs, it hands the link to that client and ends at once,
// before any window is made. A start on the data folder of a running client
// ends too. Otherwise it is the client and takes the command line itself.
#include <cstdio>
#include <string>

#include "TorvaneP2p/data/DataFolderLock.h"
#include "TorvaneP2p/data/command_line.h"
#include "TorvaneP2p/data/data_folder.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/link_handover.h"
#include "base/file_helpers.h"
#include "platform/paths.h"
#include "window_layer/window_program.h"

namespace {

CommandLineRequest g_request;

}  // namespace

class CTorvaneP2pApp : public WindowProgramApp {
 protected:
  bool OnProgramInit() override {
    std::string program_folder;
    GetProgramDirectory(program_folder);
    if (!program_folder.empty() && program_folder.back() != '/') program_folder += '/';
    auto* dialog = new CTorvaneP2pDlg(GetUserDataFolder(), program_folder);
    dialog->Show();
    HandleCommandLine(g_request, *dialog);
    return true;
  }
};

wxIMPLEMENT_APP_NO_MAIN(CTorvaneP2pApp);

int main(int argc, char** argv) {
  const int refused = CheckProgramArguments(argc, argv);
  if (refused >= 0) return refused;
  g_request = ParseProgramArguments(argc, argv);
  const std::string socket_path = HandOverSocketPath();
  if (g_request.kind == CommandLineRequest::kLink) {
    if (!socket_path.empty() && HandLinkToRunningClient(socket_path, g_request.text)) return 0;
  }
  // One client per data folder: the folder's lock says whether one runs; a
  // second start brings it forward where it can be reached, or ends.
  const std::string data_folder = DataFolderFor(GetUserDataFolder());
  DataFolderLock lock;
  std::string why;
  switch (lock.Take(data_folder, &why)) {
    case DataFolderLock::kTaken:
      break;
    case DataFolderLock::kHeldByAnother:
      if (argc == 1 && !socket_path.empty() && ShowRunningClient(socket_path, data_folder)) {
        std::printf("TorvaneP2p already runs on the data folder %s: its window is brought forward\n",
                    data_folder.c_str());
        return 0;
      }
      std::fprintf(stderr, "TorvaneP2p already runs on the data folder %s: this start ends%s\n", data_folder.c_str(),
                   g_request.kind == CommandLineRequest::kLink
                       ? " without its link (the running client takes links only through XDG_RUNTIME_DIR)"
                       : "");
      return 1;
    case DataFolderLock::kFailed:
      // The client's own start-up explains a data folder it cannot use.
      std::fprintf(stderr, "TorvaneP2p: %s\n", why.c_str());
      break;
  }
  return wxEntry(argc, argv);
}
