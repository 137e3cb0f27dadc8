#include "TorvaneP2p/window/window_icons.h"

#include <sys/stat.h>

#include "window_layer/CSmartImageList.h"

namespace {

constexpr int kWebsiteRowType = 4;
constexpr int kWebsiteImage = 1;

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

WindowIconFiles FindWindowIconFiles(const std::string& program_folder) {
  const std::string folder = program_folder + kIconFolder;
  WindowIconFiles files;
  bool all_tabs = true;
  for (const char* name : kTabIconNames) all_tabs = all_tabs && IsFile(folder + name);
  if (all_tabs) {
    for (const char* name : kTabIconNames) files.tabs.push_back(folder + name);
    for (const char* name : kActionIconNames) files.actions.push_back(folder + name);
  }
  for (const char* name : kNodeIconNames)
    if (IsFile(folder + name)) files.nodes.push_back(folder + name);
  if (IsFile(folder + kUnknownFileIconName)) files.unknown_file = folder + kUnknownFileIconName;
  if (IsFile(folder + kWebsiteIconName)) files.website = folder + kWebsiteIconName;
  return files;
}

int ResultRowImage(const KX_TorvaneUnionResClass& record, CSmartImageList* file_icons) {
  if (file_icons == nullptr) return -1;
  if (record.type == kWebsiteRowType) {
    // Image 1 is the web-site icon only when it was added under the
    // client's own key right after the default; otherwise it would be
    // whichever extension was looked up first.
    const bool has_website_icon =
        file_icons->Count() > kWebsiteImage && file_icons->KeyAt(kWebsiteImage) == CSmartImageList::kDefaultKey;
    return has_website_icon ? kWebsiteImage : 0;
  }
  return file_icons->GetFileIcon(record.name.c_str());
}

int TaskRowImage(const KX_TorvaneUnionTaskClass& task, CSmartImageList* file_icons) {
  return file_icons == nullptr ? -1 : file_icons->GetFileIcon(task.name.c_str());
}

bool ActionButtonEnabled(int tab, bool started, int k) {
  switch (tab) {
    case 0:  // nodes: only while started
      return started;
    case 2:  // tasks: starting and stopping need a running client
      return started || (k != 1 && k != 2);
    case 3:  // log: start and settings only while stopped
      return !started || k >= 2;
    case 4:  // web: the last two do nothing
      return k <= 2;
    default:  // results
      return true;
  }
}
