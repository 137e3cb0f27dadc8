#include "TorvaneAdmin/served_file_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "served_list/nimb_list_file.h"
#include "TorvaneAdmin/address_text.h"
#include "share/file_store.h"
#include "share/share_links.h"
#include "Ztp2p/include/ztp2p.h"
#include "base/KX_Base64.h"
#include "base/KX_JfileUrlClass.h"
#include "base/file_helpers.h"
#include "base/text_format.h"

namespace {

// Longest line of the list the tool reads; longer ones are no lines of it.
constexpr size_t kMaxReadLine = 3499;
// The separators of the list's line format, and the folder separator of the
// node's file calls ("\" is read as "/" there, so a name holding one would
// name another file).
constexpr std::string_view kLineSeparators("?*\\", 3);
constexpr size_t kZtNameBuffer = 512;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsZtLink(std::string_view link) {
  return link.size() >= kServedMinZtLink && link.size() <= kServedMaxLink && strncasecmp(link.data(), "zt:", 3) == 0;
}

bool IsJfileLink(const std::string& link) {
  std::string name;
  uint64_t size = 0, hash1 = 0, hash2 = 0, extra = 0;
  return KX_JfileUrlClass().ParseUrl(link.c_str(), name, &size, &hash1, &hash2, &extra);
}

bool DataFileSize(const std::string& path, int64_t* size) {
  uint64_t bytes = 0;
  if (!GetFileSizeUtf8(path.c_str(), &bytes)) return false;
  *size = static_cast<int64_t>(bytes);
  return true;
}

// The link a record is written with: only a made, good record keeps its
// link; the others are written waiting, to be checked by the next run.
std::string SavedLinkOf(const KX_ResData& item) {
  if (item.bad != kResGood || item.state != kResMade) return {};
  return item.link;
}

template <typename Key>
bool Ordered(const Key& a, const Key& b, bool descending) {
  return descending ? b < a : a < b;
}

// The node reads the list under its own account: the new file belongs to
// the owner of the folder it lies in (the node's home) and is readable by
// all (it names files, nothing secret). Failures leave the file as made.
void GiveToListReader(const std::string& path, const std::string& temp_path) {
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  struct stat home {};
  if (!folder.empty() && ::stat(folder.c_str(), &home) == 0 && ::geteuid() == 0)
    (void)!::chown(temp_path.c_str(), home.st_uid, home.st_gid);
  ::chmod(temp_path.c_str(), 0644);
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

ServedNameCheck CheckServedName(std::string_view folder, std::string_view name) {
  if (folder.empty() || folder.front() != '/' || folder.back() != '/') return ServedNameCheck::kNotAbsolute;
  if (name.empty()) return ServedNameCheck::kEmptyName;
  for (std::string_view part : {folder, name}) {
    if (part.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return ServedNameCheck::kLineBreak;
    if (part.find_first_of(kLineSeparators) != std::string_view::npos) return ServedNameCheck::kSeparator;
  }
  if (name.find('/') != std::string_view::npos) return ServedNameCheck::kSeparator;
  if (folder.size() + name.size() > kMaxPathBytes) return ServedNameCheck::kTooLong;
  return ServedNameCheck::kOk;
}

const char* ServedNameMessage(ServedNameCheck check) {
  switch (check) {
    case ServedNameCheck::kOk: return "";
    case ServedNameCheck::kNotAbsolute: return "The path is not an absolute path.";
    case ServedNameCheck::kEmptyName: return "The file has no name.";
    case ServedNameCheck::kLineBreak: return "A file name or folder holds a line break and cannot be served.";
    case ServedNameCheck::kSeparator:
      return "A file name or folder holds one of the characters ? * \\ and cannot be served.";
    case ServedNameCheck::kTooLong: return "The path is too long.";
  }
  return "";
}

bool SplitServedPath(std::string_view path, std::string* folder, std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= path.size()) return false;
  folder->assign(path.substr(0, slash + 1));
  name->assign(path.substr(slash + 1));
  return true;
}

bool MakeNimbLink(const std::string& zt_link, const NimbLinkPlace& place, std::string* out) {
  out->clear();
  char name[kZtNameBuffer] = {};
  ZtHash3 quick{}, total{};
  int64_t size = 0, reserved1 = 0;
  uint64_t reserved2 = 0;
  if (!TZT2_SPilitZtlToPara2(zt_link.c_str(), name, &quick, &total, &size, &reserved1, &reserved2)) return false;
  // A link must name a host that peers can reach.
  if (place.host.empty() || IsUnspecifiedAddress(place.host)) return false;
  KX_Base64 base64;
  base64.EncodeText(name);
  const std::string& host = place.host;
  *out = FormatText("nimb:%s|%u%s|%s|0||68|%lld|%llx|%llx*%s", host.c_str(), static_cast<unsigned>(place.port),
                    place.url_protocol == 6 ? "P" : "T", "0", static_cast<long long>(size),
                    static_cast<unsigned long long>(quick.word[0] ^ quick.word[1] ^ quick.word[2]),
                    static_cast<unsigned long long>(total.word[2]), base64.GetText());
  return true;
}

std::string RebuiltLinkOf(const KX_ResData& item) {
  std::string out;
  if (item.link.size() < kServedMinRebuildLink) return out;
  const bool built = item.jfile_only ? RebuildJfileLink(item.link.c_str(), out) : RebuildZtLink(item.link.c_str(), out);
  if (!built) out.clear();
  return out;
}

bool AppendTextToFileUtf8(const std::string& path, std::string_view text) {
  if (path.size() > kMaxPathBytes) return false;
  FILE* file = OpenFileUtf8(path.c_str(), "ab");
  if (file == nullptr) return false;
  std::string bytes(kTextLineEnd);
  for (char c : text) {
    if (c == '\n')
      bytes += kTextLineEnd;
    else
      bytes += c;
  }
  bytes += kTextLineEnd;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

bool ServedFileList::Load(const std::string& path) {
  if (path.size() > kMaxPathBytes) return false;
  FILE* file = OpenFileUtf8(path.c_str(), "rb");
  if (file == nullptr) return false;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  while ((length = getline(&buffer, &capacity, file)) > 0) {
    std::string_view line(buffer, static_cast<size_t>(length));
    line = line.substr(0, line.find_first_of("\r\n"));
    if (line.size() > kMaxReadLine) continue;
    NimbListLine record;
    KX_ResData item;
    if (!DecodeNimbListRecord(line, &record) || !SplitServedPath(record.path, &item.folder, &item.name) ||
        CheckServedName(item.folder, item.name) != ServedNameCheck::kOk || record.link.size() > kServedMaxLink)
      continue;
    item.link = std::move(record.link);
    item.stamp = static_cast<int32_t>(record.stamp);
    item.size = record.size;
    TakeLoadedRecord(std::move(item));
  }
  std::free(buffer);
  std::fclose(file);
  return true;
}

void ServedFileList::TakeLoadedRecord(KX_ResData item) {
  int64_t current = 0;
  if (!DataFileSize(item.FullPath(), &current)) return;
  if (item.link.empty()) {
    item.state = kResWaiting;
    item.jfile_only = item.size < 1 ? 1 : 0;
  } else if (IsZtLink(item.link)) {
    if (item.size < 1 || !FileExistsUtf8(item.HashFilePath().c_str())) return;
    if (current != item.size) {
      DeleteFileUtf8(item.HashFilePath().c_str());
      return;
    }
    item.state = kResMade;
  } else if (IsJfileLink(item.link)) {
    item.jfile_only = 1;
    item.state = kResMade;
  } else {
    return;
  }
  if (IsResourceListed(item.FullPath(), item.size)) return;
  items_.push_back(std::move(item));
}

std::string ServedFileList::SaveText() const {
  std::string text(kTextLineEnd);
  std::vector<const KX_ResData*> written;
  for (const KX_ResData& item : items_) {
    const std::string full = item.FullPath();
    const bool again = std::any_of(written.begin(), written.end(), [&](const KX_ResData* earlier) {
      return earlier->size == item.size && EqualNoCase(earlier->FullPath(), full);
    });
    if (again) continue;
    written.push_back(&item);
    NimbListLine line;
    line.stamp = 0;
    line.size = item.size;
    line.path = full;
    line.link = SavedLinkOf(item);
    std::string encoded = line.Encode();
    encoded.pop_back();
    text += encoded;
    text += kTextLineEnd;
  }
  return text;
}

ServedSaveResult ServedFileList::Save(const std::string& path) const {
  if (path.empty() || path.size() + sizeof(kServedListBackupSuffix) > kMaxPathBytes)
    return ServedSaveResult::kPathInvalid;
  AtomicFileWriter writer(path);
  if (!writer.Open() || !writer.Write(SaveText())) return ServedSaveResult::kWriteFailed;
  GiveToListReader(path, writer.TempPath());
  // The old file stays reachable under the backup name while it is
  // replaced; a hard link, so the list's own name never goes missing.
  const std::string backup = path + kServedListBackupSuffix;
  DeleteFileUtf8(backup.c_str());
  if (FileExistsUtf8(path.c_str()) && ::link(path.c_str(), backup.c_str()) != 0) return ServedSaveResult::kBackupFailed;
  const bool committed = writer.Commit();
  DeleteFileUtf8(backup.c_str());
  return committed ? ServedSaveResult::kSaved : ServedSaveResult::kWriteFailed;
}

bool ServedFileList::IsResourceListed(std::string_view full_path, int64_t size) const {
  return std::any_of(items_.begin(), items_.end(), [&](const KX_ResData& item) {
    return item.bad != kResMissing && item.size == size && item.folder.size() + item.name.size() == full_path.size() &&
           EqualNoCase(item.FullPath(), full_path);
  });
}

ServedNameCheck ServedFileList::AddServedFile(const std::string& folder, const std::string& name, int64_t size,
                                              bool jfile_only, bool* added) {
  *added = false;
  const ServedNameCheck check = CheckServedName(folder, name);
  if (check != ServedNameCheck::kOk) return check;
  if (IsResourceListed(folder + name, size)) return check;
  KX_ResData item;
  item.folder = folder;
  item.name = name;
  item.size = size;
  item.jfile_only = jfile_only ? 1 : 0;
  item.state = kResWaiting;
  items_.push_back(std::move(item));
  *added = true;
  return check;
}

size_t ServedFileList::RebuildNimbLinks(const NimbLinkPlace& place) {
  size_t count = 0;
  for (KX_ResData& item : items_) {
    item.nimb_link.clear();
    if (item.link.empty() || item.jfile_only) continue;
    ++count;
    if (item.link.size() >= kServedMinRebuildLink) MakeNimbLink(item.link, place, &item.nimb_link);
  }
  return count;
}

std::string ServedFileList::NimbLinksOf(const std::vector<int32_t>& rows, const NimbLinkPlace& place) {
  std::string text;
  for (int32_t row : rows) {
    if (row < 0 || static_cast<size_t>(row) >= items_.size()) continue;
    KX_ResData& item = items_[static_cast<size_t>(row)];
    if (item.link.empty() || item.jfile_only) continue;
    if (item.nimb_link.empty() && item.link.size() >= kServedMinRebuildLink)
      MakeNimbLink(item.link, place, &item.nimb_link);
    text += item.nimb_link;
    text += '\n';
  }
  return text;
}

std::string ServedFileList::RebuiltLinksOf(const std::vector<int32_t>& rows) const {
  std::string text;
  for (int32_t row : rows) {
    if (row < 0 || static_cast<size_t>(row) >= items_.size()) continue;
    const KX_ResData& item = items_[static_cast<size_t>(row)];
    if (item.link.empty()) continue;
    text += RebuiltLinkOf(item);
    text += '\n';
  }
  return text;
}

bool CompareResData(const KX_ResData& a, const KX_ResData& b, int32_t column, bool descending) {
  switch (column) {
    case 1: return Ordered(a.name, b.name, descending);
    case 2: return Ordered(a.size, b.size, descending);
    case 3: return Ordered(a.jfile_only, b.jfile_only, descending);
    case 4: return Ordered(a.bad, b.bad, descending);
    case 5: return Ordered(a.stamp, b.stamp, descending);
    case 6: return Ordered(a.folder, b.folder, descending);
    case 7: return Ordered(a.link, b.link, descending);
    case 8: return Ordered(a.nimb_link, b.nimb_link, descending);
    default: return false;
  }
}

void ServedFileList::Sort(int32_t column, bool descending) {
  std::sort(items_.begin(), items_.end(),
            [&](const KX_ResData& a, const KX_ResData& b) { return CompareResData(a, b, column, descending); });
}

size_t ServedFileList::CountWaiting() const {
  return static_cast<size_t>(
      std::count_if(items_.begin(), items_.end(), [](const KX_ResData& item) { return item.state == kResWaiting; }));
}
