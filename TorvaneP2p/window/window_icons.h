// Which icons the main window shows: the icon files of the program folder
// that each image list takes, the image of a list row and the enable state
// of an action button (which also picks its item's image in the action
// list). No display is needed; the window turns the files into wx images.
#pragma once

#include <string>
#include <vector>

#include "TorvaneP2p/data/client_records.h"

class CSmartImageList;

inline constexpr char kIconFolder[] = "icons/";
// The tab icons, one per tab in tab order; the action list's two images.
inline constexpr const char* kTabIconNames[] = {"tab_nodelist.svg", "tab_resource.svg", "tab_task.svg",
                                                "tab_log.svg", "tab_web.svg"};
inline constexpr const char* kActionIconNames[] = {"list_function.svg", "list_nofunction.svg"};
// The node list's images: guest, user, server.
inline constexpr const char* kNodeIconNames[] = {"std_guest.svg", "std_user.svg", "std_server.svg"};
inline constexpr char kUnknownFileIconName[] = "std_unknown.svg";
inline constexpr char kWebsiteIconName[] = "std_website.svg";

inline constexpr int kActionImageEnabled = 0;
inline constexpr int kActionImageDisabled = 1;

// Full paths of the icon files each image list is made from.
struct WindowIconFiles {
  // All five tab icons and both action icons, or none of either when any
  // tab icon is missing.
  std::vector<std::string> tabs;
  std::vector<std::string> actions;
  // The node icons that exist, in order: a missing one moves the next ones
  // up a place.
  std::vector<std::string> nodes;
  // The file-type list's default icon; empty when the file is missing, and
  // then the result and task lists have no images.
  std::string unknown_file;
  // The web-site rows' icon; empty when missing.
  std::string website;
};

// `program_folder` ends with a separator.
WindowIconFiles FindWindowIconFiles(const std::string& program_folder);

// The image of a result row: a web-site row shows the web-site icon (image
// 1 when the list holds it, else the default icon), any other row the icon
// of its name's extension. -1 (no image) without a file-type list.
int ResultRowImage(const KX_TorvaneUnionResClass& record, CSmartImageList* file_icons);
// The image of a task row: the icon of its file name's extension.
int TaskRowImage(const KX_TorvaneUnionTaskClass& task, CSmartImageList* file_icons);

// Whether action button k (0..4) of a tab is enabled.
bool ActionButtonEnabled(int tab, bool started, int k);
