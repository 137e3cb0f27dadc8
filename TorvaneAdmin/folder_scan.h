// Folder scans of the served-file tab: Add dir appends every file of a
// folder tree that is not listed yet; the folder compare shows each file of
// a tree against the list (served or not) and appends those the operator
// checks. Scans go depth first, enter real sub-folders only (a symbolic link
// to a folder is not followed, so a tree whose links lead back into itself
// ends) and take regular files (a link to a regular file counts as one),
// each folder's entries in byte order of their names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TorvaneAdmin/served_file_list.h"

// The compare asks whether to go on after every this many files.
inline constexpr size_t kCompareAskEvery = 5000;

// Entry i of each list describes one file found.
struct FolderScanResult {
  std::vector<std::string> folders;  // with "/" at the end
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
};

// Every file below `folder` ("/" at its end); the number found. A folder
// that cannot be read yields nothing.
uint64_t ScanFolderFiles(const std::string& folder, FolderScanResult* result);

// As ScanFolderFiles, leaving out hash files (names longer than 3 bytes
// ending ".zt" in any case); after the 4999th, 9999th, ... file `go_on`
// (the number found so far) is asked, and false sets `stop`, which ends the
// whole scan.
uint64_t ScanFolderForCompare(const std::string& folder, FolderScanResult* result, bool* stop,
                              const std::function<bool(size_t)>& go_on);

// True for a name longer than 3 bytes ending ".zt" in any letter case.
bool IsHashFileName(const std::string& name);

// What Add dir did with a scan.
struct AddDirOutcome {
  size_t added = 0;
  std::vector<std::string> refused;  // full paths whose names cannot be served
};
// Appends the scan's files that are not hash files, not empty and not
// listed, as waiting records.
AddDirOutcome AddScannedFiles(ServedFileList& list, const FolderScanResult& scan);

// Compare marks, kept in a compare item's stamp: served, new, new and
// checked to be added, and listed but no longer in the folder.
enum : int32_t { kCompareServed = 1, kCompareNew = 0, kCompareChecked = -1, kCompareGone = 2 };

// One compare item per file found: mark 1 (with the served record's link and
// Jfile flag) when the list holds a record of the same size whose folder and
// name are equal ignoring ASCII letter case, else 0.
std::vector<KX_ResData> BuildCompareItems(const ServedFileList& list, const FolderScanResult& scan);
// Appends an item (mark 2) for each record of the list below `folder`
// whose file the scan did not find: removed since the list was made.
void AddGoneItems(const ServedFileList& list, const std::string& folder, const FolderScanResult& scan,
                  std::vector<KX_ResData>* items);
// Appends the checked items (mark -1) as waiting records, Jfile-only when
// smaller than `zt_split_size`; the number appended.
AddDirOutcome AddCheckedCompareItems(ServedFileList& list, const std::vector<KX_ResData>& items,
                                     int64_t zt_split_size);

// The compare dialog's sort: 0 and 3 by mark, 1 by folder and name, 2 by
// size, 4 by Jfile flag, 5 by name; other columns order nothing.
bool CompareFolderItems(const KX_ResData& a, const KX_ResData& b, int32_t column, bool descending);
