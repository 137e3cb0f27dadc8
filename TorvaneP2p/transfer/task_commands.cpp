#include "TorvaneP2p/transfer/task_commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/file_attributes.h"
#include "TorvaneP2p/data/list_files.h"
#include "TorvaneP2p/share/share_links.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "Ztp2p/include/ztp2p.h"
#include "Ztp2p/zt_link.h"
#include "base/file_helpers.h"
#include "base/text_numbers.h"
#include "platform/clock.h"
#include "TorvaneP2p/data/utf8_text.h"

namespace {

constexpr size_t kMinLinkChars = 8;
constexpr size_t kMinZtLinkChars = 10;
constexpr size_t kMinJfileLinkChars = 10;
constexpr double kMiB = 1048576.0;

KX_TorvaneUnionTaskClass NewTask(TorvaneClientState& state, const DownloadOptions& options) {
  KX_TorvaneUnionTaskClass t;
  t.in_use = 1;
  t.break_continue = options.break_continue ? 1 : 0;
  t.verify = options.verify ? 1 : 0;
  t.reserved_flag7 = 1;
  t.reserved_flag12 = 1;
  t.ipv6 = state.core_settings.NetProtocol == 6 ? 1 : 0;
  t.state = kTaskWaiting;
  t.slot = -1;
  t.added_time = GetTimeOfDay();
  t.serial = static_cast<uint64_t>(++state.task_serial_counter);
  t.folder = options.folder;
  return t;
}

// The caller holds the task list's lock.
bool IsDuplicate(const std::vector<KX_TorvaneUnionTaskClass>& tasks, const KX_TorvaneUnionTaskClass& t) {
  return std::any_of(tasks.begin(), tasks.end(), [&](const KX_TorvaneUnionTaskClass& o) {
    return o.size == t.size && o.type == t.type && EqualsNoCase(o.link, t.link);
  });
}

// The name and size a link gives, nullopt when it does not split or names
// no plain file.
struct LinkName {
  std::string name;
  int64_t size = 0;
};
std::optional<LinkName> ReadNimbLink(const std::string& link) {
  char host[ztp2p::kLinkHostBufferBytes] = {}, text1[ztp2p::kNimbText1BufferBytes] = {},
       text2[ztp2p::kNimbText2BufferBytes] = {}, name[ztp2p::kZtNameBufferBytes] = {};
  uint16_t port = 0;
  int64_t size = 0;
  uint64_t w1 = 0, w2 = 0;
  if (ztp2p::SplitNimbLinkStd(link.c_str(), host, &port, text1, text2, &size, &w1, &w2, name, nullptr, nullptr) <= 0)
    return std::nullopt;
  return LinkName{name, size};
}

// The link again with its name in plain UTF-8; empty when it does not
// split or the library refuses the name.
std::string RebuildZtLinkPlainName(const std::string& link) {
  const std::optional<ZtLinkFields> f = SplitZtLink(link);
  if (!f) return {};
  char out[ztp2p::kZtLinkBufferBytes] = {};
  ztp2p::MakeZtlText(f->name.c_str(), f->size, 0, f->quick, f->total, 0, false, out, sizeof out, true, true);
  const std::string rebuilt(out);
  return rebuilt.size() > kMinZtLinkChars ? rebuilt : std::string();
}

void SaveTasks(TorvaneClientState& state) {
  if (!state.data_folder.empty()) state.SaveTaskList();
}

bool InList(const std::vector<KX_TorvaneUnionTaskClass>& tasks, int row) {
  return row >= 0 && static_cast<size_t>(row) < tasks.size();
}

// The length of a UTF-8 text in UTF-16 units, as the clipboard measures it.
size_t Utf16Units(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}

std::string_view TrimSpace(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> ClipboardLinks(std::string_view text) {
  constexpr size_t kMinTextUnits = 10;
  constexpr size_t kMinLineUnits = 9;
  constexpr size_t kMaxLineUnits = 1499;
  std::vector<std::string> links;
  text = TrimSpace(text);
  if (Utf16Units(text) < kMinTextUnits) return links;
  while (!text.empty()) {
    const size_t end = text.find_first_of("\r\n");
    const std::string_view line = TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t units = Utf16Units(line);
    if (units >= kMinLineUnits && units <= kMaxLineUnits &&
        (StartsWithNoCase(line, "nimb:") || StartsWithNoCase(line, "zt:")))
      links.emplace_back(line);
  }
  return links;
}

std::string CopyableLink(uint8_t type, const std::string& link) {
  std::string out;
  if (type == kTaskTypeZt) {
    if (!RebuildZtLink(link.c_str(), out)) out.clear();
  } else if (type == kTaskTypeJfile) {
    if (!RebuildJfileLink(link.c_str(), out)) out.clear();
  } else {
    out = link;
  }
  return out;
}

std::string LinksOfResults(const std::vector<KX_TorvaneUnionResClass>& results) {
  constexpr size_t kMinCopiedLinkChars = 10;
  std::string text;
  for (const KX_TorvaneUnionResClass& r : results) {
    if (r.type > kTaskTypeNimb) continue;
    if (!text.empty()) text += "\r\n";
    // A nimb link is never a Jfile link: it rebuilds to nothing.
    if (r.link.size() >= kMinCopiedLinkChars)
      text += CopyableLink(r.type == kTaskTypeZt ? kTaskTypeZt : kTaskTypeJfile, r.link);
  }
  return text;
}

int AddTasksFromLinks(TorvaneClientState& state, const std::vector<std::string>& links,
                      const DownloadOptions& options) {
  struct Accepted {
    std::string link, name;
    int64_t size;
    uint8_t type;
  };
  std::vector<Accepted> accepted;
  for (const std::string& link : links) {
    std::optional<LinkName> read;
    uint8_t type = kTaskTypeZt;
    if (StartsWithNoCase(link, "nimb:")) {
      read = ReadNimbLink(link);
      type = kTaskTypeNimb;
    } else if (StartsWithNoCase(link, "zt:")) {
      if (const std::optional<ZtLinkFields> f = SplitZtLink(link); f && f->size >= 1) read = LinkName{f->name, f->size};
    } else {
      continue;
    }
    // The name becomes a file in the save folder.
    if (!read || IsUnsafeFileName(read->name)) {
      state.AddLogLine("Refused link: not a link of a plain file name (no path characters): " + link);
      continue;
    }
    accepted.push_back({link, read->name, read->size, type});
  }
  int added = 0;
  {
    KX_LockGuard guard(state.tasks.lock);
    for (const Accepted& a : accepted) {
      KX_TorvaneUnionTaskClass t = NewTask(state, options);
      t.type = a.type;
      t.name = a.name;
      t.size = a.size;
      t.link = a.link;
      if (a.type == kTaskTypeNimb && state.IsInDenyList(a.link)) {
        state.AddLogLine("Found nimb link in bad list , will skip");
        continue;
      }
      if (IsDuplicate(state.tasks.items, t)) {
        state.AddLogLine("[Report:] Found same task already exist , will skip");
        continue;
      }
      if (a.link.size() < kMinLinkChars) continue;
      if (a.type == kTaskTypeZt) {
        if (a.link.size() < kMinZtLinkChars || (t.link = RebuildZtLinkPlainName(a.link)).empty()) continue;
      } else if (!StartsWithNoCase(a.link, "nimb:")) {
        continue;
      }
      state.tasks.items.push_back(std::move(t));
      ++added;
    }
  }
  SaveTasks(state);
  return added;
}

int AddTasksFromResults(TorvaneClientState& state, const std::vector<int>& rows, const DownloadOptions& options) {
  std::vector<KX_TorvaneUnionResClass> taken;
  for (int row : rows) {
    bool valid = false;
    if (row < 0) continue;
    KX_TorvaneUnionResClass r = state.results.At(static_cast<size_t>(row), &valid);
    if (valid && r.type <= kTaskTypeNimb) taken.push_back(std::move(r));
  }
  if (taken.empty()) return 0;
  int added = 0;
  {
    KX_LockGuard guard(state.tasks.lock);
    for (const KX_TorvaneUnionResClass& r : taken) {
      KX_TorvaneUnionTaskClass t = NewTask(state, options);
      t.type = r.type;
      t.name = r.name;
      t.link = r.link;
      t.size = r.size;
      if (IsDuplicate(state.tasks.items, t)) {
        state.AddLogLine("[Report:] Found same resource already exist , will skip");
        continue;
      }
      if (IsUnsafeFileName(r.name)) {
        state.AddLogLine("Refused resource: its file name holds a path character: " + r.name);
        continue;
      }
      bool ok = false;
      if (r.type == kTaskTypeZt) ok = r.link.size() >= kMinLinkChars && StartsWithNoCase(r.link, "zt:");
      if (r.type == kTaskTypeJfile) ok = r.link.size() >= kMinJfileLinkChars && r.link.rfind("Jfile:", 0) == 0;
      if (r.type == kTaskTypeNimb) {
        ok = r.link.size() >= kMinLinkChars && StartsWithNoCase(r.link, "nimb:");
        if (ok && state.IsInDenyList(r.link)) {
          state.AddLogLine("Found nimb link in bad list , will skip it");
          continue;
        }
      }
      if (!ok) continue;
      state.tasks.items.push_back(std::move(t));
      ++added;
    }
  }
  SaveTasks(state);
  return added;
}

void StartTasks(TorvaneClientState& state, const std::vector<int>& rows) {
  if (!state.core) return;
  KX_LockGuard guard(state.tasks.lock);
  for (int row : rows) {
    if (!InList(state.tasks.items, row)) continue;
    KX_TorvaneUnionTaskClass& t = state.tasks.items[static_cast<size_t>(row)];
    if (t.state == kTaskWorking || !(t.state == kTaskFailed || t.state == kTaskTargetExists || t.paused)) continue;
    t.paused = 0;
    t.state = kTaskWaiting;
    t.added_time = GetTimeOfDay();
    t.last_end_time = 0;
  }
}

bool StopTask(TorvaneClientState& state, TorvaneTransfers& transfers, const std::vector<int>& rows) {
  if (rows.size() != 1) return false;
  KX_LockGuard guard(state.tasks.lock);
  if (!InList(state.tasks.items, rows[0])) return false;
  KX_TorvaneUnionTaskClass& t = state.tasks.items[static_cast<size_t>(rows[0])];
  if (t.state != kTaskWorking || t.slot < 0 || static_cast<size_t>(t.slot) >= transfers.DownloadSlotCount())
    return false;
  transfers.DownloadSlot(static_cast<size_t>(t.slot)).stop = 1;
  t.paused = 1;
  return true;
}

int RemoveTasks(TorvaneClientState& state, const std::vector<int>& rows, bool delete_files) {
  std::vector<int> order = rows;
  std::sort(order.rbegin(), order.rend());
  int removed = 0;
  std::vector<std::string> trash;
  {
    KX_LockGuard guard(state.tasks.lock);
    for (int row : order) {
      if (!InList(state.tasks.items, row)) continue;
      const KX_TorvaneUnionTaskClass& t = state.tasks.items[static_cast<size_t>(row)];
      if (t.state == kTaskWorking) continue;
      if (delete_files && t.state != kTaskDone) {
        const std::string base = t.folder + t.name;
        if (t.type == kTaskTypeJfile) trash.push_back(base + ".jf$");
        if (t.type == kTaskTypeZt || t.type == kTaskTypeNimb)
          for (const char* ext : {".zt$", ".zc$", ".zt"}) trash.push_back(base + ext);
      }
      state.tasks.items.erase(state.tasks.items.begin() + row);
      ++removed;
    }
  }
  // The Trash is slow next to the list: the files go after the lock.
  for (const std::string& path : trash)
    if (FileExistsUtf8(path.c_str())) DeleteFilesToRecycleBin(path.c_str(), path.size() + 1);
  SaveTasks(state);
  return removed;
}

std::string TaskDetail(TorvaneClientState& state, int row) {
  KX_LockGuard guard(state.tasks.lock);
  if (!InList(state.tasks.items, row)) return {};
  const KX_TorvaneUnionTaskClass& t = state.tasks.items[static_cast<size_t>(row)];
  char line[160];
  std::string text = t.name + "\r\n";
  std::snprintf(line, sizeof line, "File size:%.2fMB [%lld]\r\n", static_cast<double>(t.size) / kMiB,
                static_cast<long long>(t.size));
  text += line;
  std::snprintf(line, sizeof line, "Paused=%s ,Status=%u , Loop times=%u\r\nSave to:", t.paused ? "Yes" : "No",
                unsigned{t.state}, unsigned{t.loop_count});
  text += line;
  text += t.folder + "\r\nUrl=" + t.link;
  if (t.last_error.size() >= 2) text += "\r\nLast error=" + t.last_error;
  if (!t.link.empty()) {
    const std::string copied = CopyableLink(t.type, t.link);
    state.Sink().SetClipboardText(copied.empty() ? t.link : copied);
  }
  return text;
}

std::string VerifyTask(TorvaneClientState& state, int row) {
  KX_TorvaneUnionTaskClass t;
  {
    KX_LockGuard guard(state.tasks.lock);
    if (!InList(state.tasks.items, row) || state.tasks.items[static_cast<size_t>(row)].state != kTaskDone) return {};
    t = state.tasks.items[static_cast<size_t>(row)];
  }
  std::string link;
  if (t.type == kTaskTypeZt) link = t.link;
  if (t.type == kTaskTypeNimb) link = t.resolved_link;
  if (link.empty()) return {};
  const std::string path = t.folder + t.name;
  const char* message = "Success, quick verify passed OK!\r\n";
  const std::optional<ZtLinkFields> f = SplitZtLink(link);
  uint64_t size = 0;
  ztp2p::ZtHash3 quick{};
  if (!f)
    message = "Warning: Failed to spilit zt url\r\n";
  else if (!GetFileSizeUtf8(path.c_str(), &size))
    message = "Warning: Failed to get file size, maybe not exist\r\n";
  else if (static_cast<int64_t>(size) != f->size)
    message = "Warning: Bad file size\r\n";
  else if (!TZT2_Get3QuickHashFromFile2(path.c_str(), &quick))
    message = "Warning: Failed to get hash from file\r\n";
  else if (!(quick == f->quick))
    message = "Warning: Bad quick hash found\r\n";
  return std::string(message) + path + "\r\n" + t.link;
}

void SetTaskNumber(TorvaneClientState& state, const std::vector<int>& rows, const std::string& text) {
  size_t start = 0;
  while (start < text.size() && IsScanBlank(text[start])) ++start;
  if (start == text.size()) return;
  const int64_t value = ScanSaturated<int64_t>(std::string_view(text).substr(start));
  const auto number = static_cast<uint8_t>(std::clamp<int64_t>(value, 0, 255));
  KX_LockGuard guard(state.tasks.lock);
  for (int row : rows)
    if (InList(state.tasks.items, row)) state.tasks.items[static_cast<size_t>(row)].number = number;
}
