#include "TorvaneAdmin/folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <strings.h>

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

enum class EntryKind { kOther, kFolder, kFile };

// A real folder, a regular file (also through a link), or anything else.
EntryKind KindOf(int dir_fd, const char* name, int64_t* size) {
  struct stat own {};
  if (fstatat(dir_fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kOther;
  if (S_ISDIR(own.st_mode)) return EntryKind::kFolder;
  struct stat target = own;
  if (S_ISLNK(own.st_mode) && fstatat(dir_fd, name, &target, 0) != 0) return EntryKind::kOther;
  if (!S_ISREG(target.st_mode)) return EntryKind::kOther;
  *size = static_cast<int64_t>(target.st_size);
  return EntryKind::kFile;
}

struct ScanRules {
  bool skip_hash_files = false;
  bool* stop = nullptr;
  const std::function<bool(size_t)>* go_on = nullptr;
};

// The names of one folder in byte order, so that a scan appends files in
// the order the operator sees them listed.
std::vector<std::string> SortedNames(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

uint64_t Scan(const std::string& folder, FolderScanResult* result, const ScanRules& rules) {
  if (rules.stop != nullptr && *rules.stop) return 0;
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) return 0;
  uint64_t count = 0;
  for (const std::string& name : SortedNames(dir.get())) {
    if (rules.stop != nullptr && *rules.stop) break;
    int64_t size = 0;
    switch (KindOf(dirfd(dir.get()), name.c_str(), &size)) {
      case EntryKind::kFolder: count += Scan(folder + name + "/", result, rules); break;
      case EntryKind::kFile:
        if (rules.skip_hash_files && IsHashFileName(name)) break;
        result->folders.push_back(folder);
        result->names.push_back(name);
        result->sizes.push_back(size);
        ++count;
        if (rules.go_on != nullptr && (result->sizes.size() + 1) % kCompareAskEvery == 0 &&
            !(*rules.go_on)(result->sizes.size()))
          *rules.stop = true;
        break;
      case EntryKind::kOther: break;
    }
  }
  return count;
}

template <typename Key>
bool Ordered(const Key& a, const Key& b, bool descending) {
  return descending ? b < a : a < b;
}

KX_ResData NewRecord(const std::string& folder, const std::string& name, int64_t size) {
  KX_ResData item;
  item.folder = folder;
  item.name = name;
  item.size = size;
  item.state = kResWaiting;
  return item;
}

}  // namespace

bool IsHashFileName(const std::string& name) {
  return name.size() > 3 && strcasecmp(name.c_str() + name.size() - 3, ".zt") == 0;
}

uint64_t ScanFolderFiles(const std::string& folder, FolderScanResult* result) { return Scan(folder, result, {}); }

uint64_t ScanFolderForCompare(const std::string& folder, FolderScanResult* result, bool* stop,
                              const std::function<bool(size_t)>& go_on) {
  return Scan(folder, result, ScanRules{true, stop, &go_on});
}

AddDirOutcome AddScannedFiles(ServedFileList& list, const FolderScanResult& scan) {
  AddDirOutcome outcome;
  for (size_t i = 0; i < scan.sizes.size(); ++i) {
    if (IsHashFileName(scan.names[i]) || scan.sizes[i] <= 0) continue;
    bool added = false;
    if (list.AddServedFile(scan.folders[i], scan.names[i], scan.sizes[i], false, &added) != ServedNameCheck::kOk)
      outcome.refused.push_back(scan.folders[i] + scan.names[i]);
    outcome.added += added;
  }
  return outcome;
}

std::vector<KX_ResData> BuildCompareItems(const ServedFileList& list, const FolderScanResult& scan) {
  std::vector<KX_ResData> items;
  items.reserve(scan.sizes.size());
  for (size_t i = 0; i < scan.sizes.size(); ++i) {
    KX_ResData item = NewRecord(scan.folders[i], scan.names[i], scan.sizes[i]);
    item.stamp = kCompareNew;
    for (const KX_ResData& served : list.Items()) {
      if (served.size != item.size || !EqualNoCase(served.name, item.name) || !EqualNoCase(served.folder, item.folder))
        continue;
      item.stamp = kCompareServed;
      item.link = served.link;
      item.jfile_only = served.jfile_only;
      break;
    }
    items.push_back(std::move(item));
  }
  return items;
}

void AddGoneItems(const ServedFileList& list, const std::string& folder, const FolderScanResult& scan,
                  std::vector<KX_ResData>* items) {
  for (const KX_ResData& served : list.Items()) {
    if (served.folder.size() < folder.size() || !EqualNoCase(served.folder.substr(0, folder.size()), folder)) continue;
    bool found = false;
    for (size_t i = 0; i < scan.sizes.size() && !found; ++i)
      found = scan.sizes[i] == served.size && EqualNoCase(scan.names[i], served.name) &&
              EqualNoCase(scan.folders[i], served.folder);
    if (found) continue;
    KX_ResData gone = served;
    gone.stamp = kCompareGone;
    items->push_back(std::move(gone));
  }
}

AddDirOutcome AddCheckedCompareItems(ServedFileList& list, const std::vector<KX_ResData>& items,
                                     int64_t zt_split_size) {
  AddDirOutcome outcome;
  for (const KX_ResData& item : items) {
    if (item.stamp != kCompareChecked) continue;
    bool added = false;
    if (list.AddServedFile(item.folder, item.name, item.size, item.size < zt_split_size, &added) !=
        ServedNameCheck::kOk)
      outcome.refused.push_back(item.FullPath());
    outcome.added += added;
  }
  return outcome;
}

bool CompareFolderItems(const KX_ResData& a, const KX_ResData& b, int32_t column, bool descending) {
  switch (column) {
    case 0:
    case 3: return Ordered(a.stamp, b.stamp, descending);
    case 1: return Ordered(a.FullPath(), b.FullPath(), descending);
    case 2: return Ordered(a.size, b.size, descending);
    case 4: return Ordered(a.jfile_only, b.jfile_only, descending);
    case 5: return Ordered(a.name, b.name, descending);
    default: return false;
  }
}
