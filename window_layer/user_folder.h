// The per-user folder of a window program: a folder of its own in the user's
// application data folder, filled at each start with the shipped files it is
// missing (copied from the program folder; existing files are never
// replaced). Nothing here stops a program: each failure is listed as a
// message and the program goes on with its defaults.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct UserFolderPlan {
  std::string data_folder;     // the user's application data folder, "/" at its end; empty when unknown
  std::string program_folder;  // where the shipped files lie, "/" at its end
  std::string folder_name;     // the program's own folder in the data folder
  std::vector<std::string> sub_folders;   // made inside the program's folder
  std::vector<std::string> shipped_files; // relative paths, the same in both folders
  // The program's messages for the three failures and the first start.
  std::string no_data_folder_text;
  std::string creating_text;
  std::string create_failed_text;
};

// The per-user folder ("/" at its end); empty when the data folder is
// unknown (files are then read relative to the current folder).
// `list` receives the messages.
std::string PrepareUserFolder(const UserFolderPlan& plan, const std::function<void(const std::string&)>& list);
