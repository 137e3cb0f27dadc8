// The files of a folder tree, for the share editor's Add dir. The walk goes
// depth first (a sub-folder is walked before its parent's listing goes on),
// takes every entry that is not a folder, enters real sub-folders only and
// stops at a fixed depth, so that a tree whose symbolic links lead back into
// itself, or a tree nested without end, still ends. What it left out is
// counted, so that the user can be told.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Folders nested deeper than this below the chosen one are not entered.
inline constexpr int kShareFolderMaxDepth = 32;

struct ShareFolderWalk {
  std::vector<std::string> files;  // full paths, in listing order
  size_t skipped_links = 0;        // symbolic links to folders, not followed
  size_t skipped_deep = 0;         // folders below the depth limit, not entered
  size_t unreadable = 0;           // folders whose listing failed
  int max_depth = kShareFolderMaxDepth;
};

// Every file below `folder` (with or without its final "/"); the chosen
// folder itself is depth 0, its sub-folders depth 1 and so on up to
// `max_depth`.
ShareFolderWalk WalkShareFolder(const std::string& folder, int max_depth = kShareFolderMaxDepth);

// One log line telling what the walk left out; empty when it left out
// nothing.
std::string ShareFolderWalkSkipLine(const std::string& folder, const ShareFolderWalk& walk);
