// Folder scans: Add dir over a tree with hash files, empty files, links and
// a name that cannot be served; the compare against the list; the question
// every 5000 files.
#include "TorvaneAdmin/folder_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "TorvaneAdmin/tests/admin_test_support.h"

namespace fs = std::filesystem;
using admin_test::TempFolder;
using admin_test::WriteFile;

namespace {

std::set<std::string> Paths(const ServedFileList& list) {
  std::set<std::string> paths;
  for (const KX_ResData& item : list.Items()) paths.insert(item.FullPath());
  return paths;
}

}  // namespace

TEST(FolderScan, AddDirTakesServableFilesOnceAndFollowsNoFolderLink) {
  TempFolder dir("scan_add");
  TempFolder outside("scan_outside");
  const std::string top = dir.Folder();
  WriteFile(dir.path() / "a.bin", "data of a");
  WriteFile(dir.path() / "a.bin.zt", "hash file");
  WriteFile(dir.path() / "A.BIN.ZT", "hash file in capitals");
  WriteFile(dir.path() / ".zt", "a name of three bytes");
  WriteFile(dir.path() / "e.txt", "");
  WriteFile(dir.path() / "what?.bin", "cannot be a line of the list");
  fs::create_directories(dir.path() / "sub" / "deeper");
  WriteFile(dir.path() / "sub" / "deeper" / "b.bin", "data of b");
  WriteFile(outside.path() / "linked.bin", "reached through a file link");
  fs::create_symlink(outside.path() / "linked.bin", dir.path() / "sub" / "linked.bin");
  fs::create_directory_symlink(dir.path(), dir.path() / "sub" / "loop");
  fs::create_directory_symlink(outside.path(), dir.path() / "elsewhere");

  FolderScanResult scan;
  EXPECT_EQ(ScanFolderFiles(top, &scan), 8u);
  ServedFileList list;
  const AddDirOutcome first = AddScannedFiles(list, scan);
  EXPECT_EQ(Paths(list), (std::set<std::string>{top + "a.bin", top + ".zt", top + "sub/deeper/b.bin",
                                                 top + "sub/linked.bin"}));
  EXPECT_EQ(first.added, 4u);
  EXPECT_EQ(first.refused, std::vector<std::string>{top + "what?.bin"});
  for (const KX_ResData& item : list.Items()) EXPECT_EQ(item.state, kResWaiting) << item.name;

  FolderScanResult again;
  ScanFolderFiles(top, &again);
  EXPECT_EQ(AddScannedFiles(list, again).added, 0u) << "a second Add dir of the same folder adds nothing";
  EXPECT_EQ(ScanFolderFiles(top + "missing/", &again), 0u);
}

TEST(FolderScan, CompareShowsServedNewAndRemovedFilesAndAddsTheCheckedOnes) {
  TempFolder dir("scan_compare");
  const std::string top = dir.Folder();
  WriteFile(dir.path() / "a.bin", "0123456789");
  WriteFile(dir.path() / "a.bin.zt", "hash file");
  WriteFile(dir.path() / "e.txt", "");
  ServedFileList list;
  bool added = false;
  // Listed with its name in other letter case: still the same file.
  list.AddServedFile(top, "A.bin", 10, false, &added);
  list.Items()[0].link = "zt:served link";
  list.AddServedFile(top, "removed.bin", 5, false, &added);

  FolderScanResult scan;
  bool stop = false;
  ScanFolderForCompare(top, &scan, &stop, [](size_t) { return true; });
  std::vector<KX_ResData> items = BuildCompareItems(list, scan);
  AddGoneItems(list, top, scan, &items);
  std::sort(items.begin(), items.end(),
            [](const KX_ResData& a, const KX_ResData& b) { return CompareFolderItems(a, b, 5, false); });
  ASSERT_EQ(items.size(), 3u) << "the hash file is not listed";
  EXPECT_EQ(items[0].name, "a.bin");
  EXPECT_EQ(items[0].stamp, kCompareServed);
  EXPECT_EQ(items[0].link, "zt:served link");
  EXPECT_EQ(items[1].name, "e.txt");
  EXPECT_EQ(items[1].stamp, kCompareNew);
  EXPECT_EQ(items[2].name, "removed.bin");
  EXPECT_EQ(items[2].stamp, kCompareGone);

  for (KX_ResData& item : items) item.stamp = item.stamp == kCompareServed ? kCompareServed : kCompareChecked;
  const AddDirOutcome outcome = AddCheckedCompareItems(list, items, 1);
  EXPECT_EQ(outcome.added, 1u) << "only the new file is added; served and removed ones are not";
  ASSERT_EQ(list.Items().size(), 3u);
  EXPECT_EQ(list.Items()[2].name, "e.txt");
  EXPECT_EQ(list.Items()[2].jfile_only, 1) << "smaller than the Zt split size";
}

TEST(FolderScan, CompareAsksEveryFiveThousandFilesAndANoEndsTheScan) {
  TempFolder dir("scan_many");
  for (int i = 0; i < 12000; ++i) WriteFile(dir.path() / ("f" + std::to_string(i)), "");
  std::vector<size_t> asked;
  FolderScanResult scan;
  bool stop = false;
  ScanFolderForCompare(dir.Folder(), &scan, &stop, [&](size_t found) {
    asked.push_back(found);
    return asked.size() < 2;
  });
  EXPECT_EQ(asked, (std::vector<size_t>{4999, 9999}));
  EXPECT_TRUE(stop);
  EXPECT_EQ(scan.sizes.size(), 9999u) << "the scan ended at the No";
}
