// The administration tool: one main window; the program ends when it ends.
#include <string>

#include "TorvaneAdmin/CTorvaneAdminDlg.h"
#include "base/file_helpers.h"
#include "base/socket_helpers.h"
#include "platform/paths.h"
#include "window_layer/window_program.h"

class CTorvaneAdminApp : public WindowProgramApp {
 protected:
  bool OnProgramInit() override {
    StartWinsock();
    std::string program_folder;
    GetProgramDirectory(program_folder);
    AdminSetup setup;
    setup.data_folder = GetUserDataFolder();
    setup.program_folder = program_folder;
    setup.nimb = NimbServiceDefinition(TORVANE_SERVER_FOLDER);
    setup.auth = AuthServiceDefinition(TORVANE_SERVER_FOLDER);
    // Without systemd the supervisor keeps the servers' homes in the
    // operator's own data folder.
    const std::string state_folder =
        (setup.data_folder.empty() ? program_folder : setup.data_folder + "TorvaneAdmin/") + "services/";
    setup.services = MakeServiceControl(SupervisorSetup{state_folder});
    const bool systemd = std::string(setup.services->BackEndName()) == "systemd";
    setup.log_folder = systemd ? "/var/lib/" : state_folder;
    // The served-file list is written where the serving node reads it: its
    // home, the state folder of its unit or of the supervisor.
    setup.served_list_folder = systemd ? "/var/lib/nimbsvr/" : state_folder + "nimbsvr/home/";
    auto* dialog = new CTorvaneAdminDlg(std::move(setup));
    dialog->Show();
    return true;
  }

  int OnExit() override {
    StopWinsock();
    return WindowProgramApp::OnExit();
  }
};

wxIMPLEMENT_APP(CTorvaneAdminApp);
