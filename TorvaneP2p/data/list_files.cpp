#include "TorvaneP2p/data/list_files.h"

#include <array>
#include <cstdio>
#include <set>

#include "TorvaneP2p/data/CLineDb.h"
#include "share/file_store.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "transfer_formats/zt_link.h"
#include "transfer_formats/zt_types.h"
#include "base/file_helpers.h"
#include "base/text_numbers.h"

namespace {

constexpr size_t kMinNumbersLineBytes = 8;
constexpr size_t kMinSaveFolderBytes = 3;
constexpr size_t kTaskNumberCount = 17;
constexpr size_t kMaxResolvedLinkIgnored = 8;
constexpr size_t kPendingLineMaxBytes = 5000;
constexpr size_t kMinPendingLineBytes = 4;
constexpr char kPendingLinePrefix[] = "0*";
constexpr size_t kMaxListFileBytes = 64 * 1024 * 1024;

std::string Format(const char* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

// Reads numbers as a run of "%d"/"%u" conversions separated by blanks.
bool ScanNumbers(std::string_view text, std::array<int64_t, kTaskNumberCount>& out) {
  for (int64_t& value : out) {
    const std::optional<int64_t> number = ScanSigned(text);
    if (!number) return false;
    value = *number;
  }
  return true;
}

bool LinkFitsType(std::string_view link, uint8_t type) {
  if (type == kTaskTypeZt) return StartsWithNoCase(link, "Zt:");
  return StartsWithNoCase(link, "Nimb:") || StartsWithNoCase(link, "ztp:");
}

bool NameUsable(std::string_view name) { return !name.empty() && !ztp2p::IsForbiddenLinkName(name); }

// Applies the load rules of a stored state: a task that was working waits
// again, paused; so does a waiting task; done and failed tasks keep their
// pause. A state the client never writes reads as waiting, paused.
void RestoreTaskState(KX_TorvaneUnionTaskClass& task, uint32_t stored_state, bool stored_paused) {
  if (stored_state == kTaskDone || stored_state == kTaskFailed) {
    task.state = static_cast<uint8_t>(stored_state);
    task.paused = stored_paused;
  } else {
    task.state = kTaskWaiting;
    task.paused = 1;
  }
}

std::string FileLines(const std::vector<std::vector<std::string>>& records) {
  std::string text;
  for (const std::vector<std::string>& fields : records) {
    const std::optional<std::string> line = CLineDb::EncodeRecord(fields);
    if (!line) continue;  // over the size limit, or a field that would split
    text += *line;
    text += kTextLineEnd;
  }
  return text;
}

std::string PendingLine(const std::string& full_path) { return kPendingLinePrefix + full_path + kTextLineEnd; }

// The paths "tmpshare.txt" already lists, so that a load queues a file once.
std::set<std::string> PendingPaths(const std::string& path) {
  std::set<std::string> paths;
  std::string text;
  if (!ReadFileBytes(path, text, kMaxListFileBytes)) return paths;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(start, end - start);
    line = line.substr(0, line.find('\r'));
    const size_t star = line.find('*');
    if (star != std::string_view::npos) paths.emplace(line.substr(star + 1));
    start = end + 1;
  }
  return paths;
}

}  // namespace

std::vector<std::string> EncodeTaskRecord(const KX_TorvaneUnionTaskClass& t) {
  std::string numbers = Format("%d %u %lld %lld %u %u %u %u %lld %d %u %u %u 0 0 0 0", kTaskRecordKind,
                               unsigned{t.number}, static_cast<long long>(t.size), static_cast<long long>(t.reserved15),
                               unsigned{t.state}, unsigned{t.ipv6}, unsigned{t.break_continue},
                               unsigned{t.reserved_flag7}, static_cast<long long>(t.added_time), int{t.reserved14},
                               unsigned{t.paused}, unsigned{t.type}, unsigned{t.verify});
  return {std::move(numbers), t.name, t.folder, t.link, t.resolved_link};
}

std::optional<KX_TorvaneUnionTaskClass> DecodeTaskRecord(const std::vector<std::string>& fields) {
  if (fields.size() < kTaskRecordFields) return std::nullopt;
  const std::string& numbers = fields[0];
  const std::string& name = fields[1];
  const std::string& folder = fields[2];
  if (numbers.size() < kMinNumbersLineBytes || !NameUsable(name) || folder.size() < kMinSaveFolderBytes) {
    return std::nullopt;
  }
  std::array<int64_t, kTaskNumberCount> n{};
  if (!ScanNumbers(numbers, n) || n[0] != kTaskRecordKind) return std::nullopt;
  const uint32_t type = static_cast<uint32_t>(n[11]);
  if (type != kTaskTypeZt && type != kTaskTypeNimb) return std::nullopt;
  if (!LinkFitsType(fields[3], static_cast<uint8_t>(type))) return std::nullopt;

  KX_TorvaneUnionTaskClass task;
  task.in_use = 1;
  task.number = static_cast<uint8_t>(n[1]);
  task.size = n[2];
  task.reserved15 = n[3];
  task.ipv6 = static_cast<uint32_t>(n[5]) != 0;
  task.break_continue = static_cast<uint32_t>(n[6]) != 0;
  task.reserved_flag7 = static_cast<uint32_t>(n[7]) != 0;
  task.added_time = n[8];
  task.reserved14 = static_cast<int16_t>(n[9]);
  task.type = static_cast<uint8_t>(type);
  task.verify = static_cast<uint32_t>(n[12]) != 0;
  RestoreTaskState(task, static_cast<uint32_t>(n[4]), static_cast<uint32_t>(n[10]) != 0);
  task.loop_count = 0;
  task.last_end_time = 0;
  task.slot = -1;
  task.reserved_flag12 = 1;
  task.name = name;
  task.folder = WithFinalSeparator(folder);
  task.link = fields[3];
  if (fields[4].size() > kMaxResolvedLinkIgnored) task.resolved_link = fields[4];
  return task;
}

std::vector<std::string> EncodeShareRecord(const KX_UResourceClass& s) {
  return {Format("%d", kShareRecordKind),
          s.name,
          Format("%llX", static_cast<unsigned long long>(s.size)),
          s.folder,
          Format("%u", unsigned{s.type}),
          s.link,
          "0",
          "0",
          Format("%u", s.reserved),
          "0"};
}

std::optional<KX_UResourceClass> DecodeShareRecord(const std::vector<std::string>& fields) {
  if (fields.size() < kShareRecordFields) return std::nullopt;
  for (size_t i = 1; i <= 4; ++i) {
    if (fields[i].empty()) return std::nullopt;
  }
  std::string_view kind = fields[0], size = fields[2], type = fields[4], reserved = fields[8];
  const std::optional<int64_t> kind_value = ScanSigned(kind);
  const std::optional<uint64_t> size_value = ScanUnsigned(size, 16);
  const std::optional<uint64_t> type_value = ScanUnsigned(type, 10);
  if (!kind_value || *kind_value != kShareRecordKind || !size_value || !type_value) return std::nullopt;
  if (!NameUsable(fields[1])) return std::nullopt;
  KX_UResourceClass share;
  share.name = fields[1];
  share.size = static_cast<int64_t>(*size_value);
  share.folder = fields[3];
  share.type = static_cast<uint8_t>(*type_value);
  share.link = fields[5];
  share.reserved = static_cast<uint32_t>(ScanUnsigned(reserved, 10).value_or(0));
  return share;
}

std::optional<PendingSharePath> DecodePendingShareLine(std::string_view line) {
  line = line.substr(0, line.find_first_of("\r\n"));
  if (line.size() < kMinPendingLineBytes) return std::nullopt;
  const size_t star = line.find('*');
  if (star == std::string_view::npos) return std::nullopt;
  const std::string_view path = line.substr(star + 1);
  const size_t separator = path.find_last_of("\\/");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  PendingSharePath result{std::string(path.substr(0, separator + 1)), std::string(path.substr(separator + 1))};
  if (!NameUsable(result.name)) return std::nullopt;
  return result;
}

bool SaveTaskConfig(KX_Lock& lock, const std::vector<KX_TorvaneUnionTaskClass>& tasks, const std::string& path) {
  KX_LockGuard guard(lock);
  std::vector<std::vector<std::string>> records;
  for (const KX_TorvaneUnionTaskClass& task : tasks) {
    if (task.type != kTaskTypeJfile) records.push_back(EncodeTaskRecord(task));
  }
  return ReplaceFileContents(path, FileLines(records));
}

int LoadTasks(KX_Lock& lock, std::vector<KX_TorvaneUnionTaskClass>& tasks, const std::string& path,
              std::atomic<int64_t>& serial_counter) {
  RestoreFromBackupIfMissing(path);
  CLineDb db;
  if (!db.OpenRead(path)) return 0;
  KX_LockGuard guard(lock);
  tasks.clear();
  std::vector<std::string> fields;
  // A record that fails its checks costs that record only: the tasks after
  // it still load.
  while (db.ReadRecord(fields) >= 0) {
    std::optional<KX_TorvaneUnionTaskClass> task = DecodeTaskRecord(fields);
    fields.clear();
    if (!task) continue;
    task->serial = static_cast<uint64_t>(++serial_counter);
    tasks.push_back(std::move(*task));
  }
  return 0;
}

bool SaveShareConfig(const std::vector<KX_UResourceClass>& shares, const std::string& path) {
  std::vector<std::vector<std::string>> records;
  for (const KX_UResourceClass& share : shares) {
    if (share.type == kShareTypeZt && !share.name.empty() && !share.folder.empty() && !share.link.empty()) {
      records.push_back(EncodeShareRecord(share));
    }
  }
  return ReplaceFileContents(path, FileLines(records));
}

bool LoadShares(std::vector<KX_UResourceClass>& shares, const std::string& path, const std::string& pending_path) {
  shares.clear();
  CLineDb db;
  if (!db.OpenRead(path)) return false;
  std::optional<std::set<std::string>> pending;
  std::vector<std::string> fields;
  while (db.ReadRecord(fields) >= 0) {
    std::optional<KX_UResourceClass> share = DecodeShareRecord(fields);
    fields.clear();
    if (!share || share->type != kShareTypeZt) continue;
    if (FindShareRecord(shares, share->name, share->folder, share->size, share->type)) continue;
    const std::string full_path = share->folder + share->name;
    uint64_t size = 0;
    if (!GetFileSizeUtf8(full_path.c_str(), &size)) {
      share->unavailable = 1;
      shares.push_back(std::move(*share));
      continue;
    }
    if (size != static_cast<uint64_t>(share->size)) continue;
    const std::string hash_path = full_path + ztp2p::kZtHashExt;
    if (FileExistsUtf8(hash_path.c_str())) {
      shares.push_back(std::move(*share));
      continue;
    }
    if (!pending) pending = PendingPaths(pending_path);
    if (pending->insert(full_path).second) AppendToFile(pending_path, PendingLine(full_path));
  }
  return true;
}

int ReadPendingShares(std::vector<KX_UResourceClass>& shares, const std::string& path) {
  FILE* file = OpenFileUtf8(path.c_str(), "rt");
  if (file == nullptr) return 0;
  int added = 0;
  std::vector<char> buffer(kPendingLineMaxBytes + 1);
  while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), file) != nullptr) {
    const std::optional<PendingSharePath> pending = DecodePendingShareLine(buffer.data());
    if (!pending) continue;
    const std::string full_path = pending->folder + pending->name;
    uint64_t size = 0;
    if (!GetFileSizeUtf8(full_path.c_str(), &size) || size == 0) continue;
    if (FindShareRecord(shares, pending->name, pending->folder, static_cast<int64_t>(size), kShareTypeZt)) continue;
    KX_UResourceClass share;
    share.name = pending->name;
    share.folder = pending->folder;
    share.size = static_cast<int64_t>(size);
    share.type = kShareTypeZt;
    share.pending = 1;
    shares.push_back(std::move(share));
    ++added;
  }
  std::fclose(file);
  return added;
}
