// The administration tool: one main window; the program ends when it ends.
// Run as "TorvaneAdmin --supervise [state folder]" it is the service
// supervisor instead, without a window (see service_control.h).
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

#include "TorvaneAdmin/CTorvaneAdminDlg.h"
#include "base/socket_helpers.h"
#include "platform/paths.h"
#include "window_layer/window_program.h"

namespace {

std::string ProgramFile() {
  std::string path;
  GetProgramFilePath(path);
  return path;
}

std::atomic<bool> g_stop_supervisor{false};

void OnSupervisorSignal(int) { g_stop_supervisor.store(true); }

int RunSupervisorMode(int argc, char** argv) {
  SupervisorSetup setup = MakeToolSupervisorSetup(ProgramFile(), GetUserDataFolder());
  if (argc >= 3 && argv[2][0] != '\0') {
    setup.state_folder = argv[2];
    if (setup.state_folder.back() != '/') setup.state_folder += '/';
  }
  // Run by Start, not by the login: only the services marked wanted run.
  if (argc >= 4 && std::strcmp(argv[3], kSupervisorWantedOnlyArgument) == 0) setup.session_start = false;
  struct sigaction action {};
  action.sa_handler = OnSupervisorSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return RunServiceSupervisor(setup, g_stop_supervisor);
}

}  // namespace

class CTorvaneAdminApp : public WindowProgramApp {
 protected:
  bool OnProgramInit() override {
    StartWinsock();
    auto* dialog = new CTorvaneAdminDlg(MakeAdminSetup(ProgramFile(), TORVANE_SERVER_FOLDER));
    dialog->Show();
    return true;
  }

  int OnExit() override {
    StopWinsock();
    return WindowProgramApp::OnExit();
  }
};

wxIMPLEMENT_APP_NO_MAIN(CTorvaneAdminApp);

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], kSupervisorArgument) == 0) return RunSupervisorMode(argc, argv);
  const int refused = CheckNoArguments(argc, argv,
                                       "usage: TorvaneAdmin                            the administration window\n"
                                       "       TorvaneAdmin --supervise [state folder]  the service supervisor, "
                                       "without a window,\n"
                                       "                                                as the login runs it\n"
                                       "       TorvaneAdmin --supervise state-folder --wanted-only\n"
                                       "                                                as Start runs it: the "
                                       "servers started only\n"
                                       "       TorvaneAdmin --help                     this text\n");
  if (refused >= 0) return refused;
  return wxEntry(argc, argv);
}
