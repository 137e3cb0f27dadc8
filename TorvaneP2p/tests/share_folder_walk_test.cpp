// The share editor's folder walk: symbolic links to folders are not
// followed, nesting stops at the depth limit, and what was left out is
// counted.
#include "TorvaneP2p/dialogs/share_folder_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "TorvaneP2p/tests/test_support.h"

namespace {

using client_test::TempFolder;
namespace fs = std::filesystem;

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

std::vector<std::string> Sorted(std::vector<std::string> files) {
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ShareFolderWalk, FollowsNoLinkToAFolderSoALoopEnds) {
  TempFolder root;
  fs::create_directories(root / "sub/inner");
  Touch(root / "a.bin");
  Touch(root / "sub/b.bin");
  Touch(root / "sub/inner/c.bin");
  fs::create_directory_symlink(root.Path(), root / "sub/inner/back_to_top");  // the loop
  fs::create_directory_symlink(root / "sub", root / "side_door");
  fs::create_symlink(root / "a.bin", root / "file_link");  // a link to a file is a file
  fs::create_symlink(root / "gone.bin", root / "dangling");  // left for the file checks to refuse

  const ShareFolderWalk walk = WalkShareFolder(root.Path());
  EXPECT_EQ(Sorted(walk.files), Sorted({root / "a.bin", root / "dangling", root / "file_link", root / "sub/b.bin",
                                        root / "sub/inner/c.bin"}));
  EXPECT_EQ(walk.skipped_links, 2u);
  EXPECT_EQ(walk.skipped_deep, 0u);
  EXPECT_EQ(walk.unreadable, 0u);
  const std::string line = ShareFolderWalkSkipLine(root.Path(), walk);
  EXPECT_NE(line.find("2 linked folder(s) not followed"), std::string::npos) << line;
}

TEST(ShareFolderWalk, StopsAtTheDepthLimit) {
  // A chain of nested folders, one file in each: level 0 is the chosen folder.
  constexpr int kLevels = kShareFolderMaxDepth + 8;
  TempFolder root;
  std::string folder = root.Path();
  for (int level = 0; level < kLevels; ++level) {
    Touch(folder + "f.bin");
    folder += "d/";
    fs::create_directory(folder);
  }
  struct Case {
    int max_depth;
    size_t files;
    size_t skipped_deep;
  };
  for (const Case& c : {Case{0, 1, 1}, Case{3, 4, 1}, Case{kLevels, kLevels, 0},
                        Case{kShareFolderMaxDepth, kShareFolderMaxDepth + 1, 1}}) {
    const ShareFolderWalk walk = WalkShareFolder(root.Path(), c.max_depth);
    EXPECT_EQ(walk.files.size(), c.files) << "limit " << c.max_depth;
    EXPECT_EQ(walk.skipped_deep, c.skipped_deep) << "limit " << c.max_depth;
  }
  const ShareFolderWalk walk = WalkShareFolder(root.Path());
  EXPECT_EQ(walk.files.size(), static_cast<size_t>(kShareFolderMaxDepth + 1)) << "the default limit";
  const std::string line = ShareFolderWalkSkipLine(root.Path(), walk);
  EXPECT_NE(line.find("1 folder(s) deeper than 32 levels not entered"), std::string::npos) << line;
}

TEST(ShareFolderWalk, AMissingFolderYieldsNothingAndSaysSo) {
  TempFolder root;
  const ShareFolderWalk walk = WalkShareFolder(root / "missing/");
  EXPECT_TRUE(walk.files.empty());
  EXPECT_EQ(walk.unreadable, 1u);
  EXPECT_NE(ShareFolderWalkSkipLine(root / "missing/", walk).find("1 folder(s) unreadable"), std::string::npos);
}

}  // namespace
