#include "TorvaneP2p/dialogs/share_folder_walk.h"

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

void WalkInto(const fs::path& dir, int depth, int max_depth, ShareFolderWalk& walk) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) {
    ++walk.unreadable;
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code type_error;
    // is_directory follows a link, so a link to a folder is told apart here.
    const bool folder = entry.is_directory(type_error);
    if (!folder) {
      walk.files.push_back(entry.path().string());
    } else if (entry.is_symlink(type_error)) {
      ++walk.skipped_links;
    } else if (depth >= max_depth) {
      ++walk.skipped_deep;
    } else {
      WalkInto(entry.path(), depth + 1, max_depth, walk);
    }
  }
  if (error) ++walk.unreadable;
}

}  // namespace

ShareFolderWalk WalkShareFolder(const std::string& folder, int max_depth) {
  ShareFolderWalk walk;
  walk.max_depth = max_depth;
  WalkInto(fs::path(folder), 0, max_depth, walk);
  return walk;
}

std::string ShareFolderWalkSkipLine(const std::string& folder, const ShareFolderWalk& walk) {
  if (walk.skipped_links == 0 && walk.skipped_deep == 0 && walk.unreadable == 0) return {};
  return "Add dir " + folder + ": " + std::to_string(walk.skipped_links) + " linked folder(s) not followed, " +
         std::to_string(walk.skipped_deep) + " folder(s) deeper than " + std::to_string(walk.max_depth) +
         " levels not entered, " + std::to_string(walk.unreadable) + " folder(s) unreadable";
}
