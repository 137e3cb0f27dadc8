#include "window_layer/user_folder.h"

#include <filesystem>
#include <system_error>

#include "base/file_helpers.h"

namespace {

void CopyIfMissing(const std::string& from, const std::string& to) {
  if (FileExistsUtf8(to.c_str())) return;
  std::error_code ignored;  // a shipped file that cannot be copied leaves the defaults in force
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::skip_existing, ignored);
}

}  // namespace

std::string PrepareUserFolder(const UserFolderPlan& plan, const std::function<void(const std::string&)>& list) {
  if (plan.data_folder.empty() ||
      (!FileExistsUtf8(plan.data_folder.c_str()) && !CreateDirectoryPath(plan.data_folder.c_str()))) {
    list(plan.no_data_folder_text);
    return {};
  }
  const std::string folder = plan.data_folder + plan.folder_name + "/";
  if (!FileExistsUtf8(folder.c_str())) {
    list(plan.creating_text);
    if (!CreateDirectoryUtf8(folder.c_str())) {
      list(plan.create_failed_text);
      return folder;  // formed but missing: every file read from it gives the defaults
    }
  }
  for (const std::string& sub : plan.sub_folders) {
    const std::string path = folder + sub;
    if (!FileExistsUtf8(path.c_str())) CreateDirectoryUtf8(path.c_str());
  }
  for (const std::string& file : plan.shipped_files) CopyIfMissing(plan.program_folder + file, folder + file);
  return folder;
}
