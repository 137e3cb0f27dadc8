#include "TorvaneP2p/transfer/task_commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "share/file_attributes.h"
#include "TorvaneP2p/data/list_files.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "share/share_links.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "Ztp2p/include/ztp2p.h"
#include "transfer_formats/zt_link.h"
#include "base/file_helpers.h"
#include "base/host_resolution.h"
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

// A nimb task's server is offered to the running core as a serving peer.
// The caller holds the task list's lock.
void AddNimbServerAsPeer(TorvaneClientState& state, const KX_TorvaneUnionTaskClass& task) {
  constexpr uint8_t kServerPeerType = 1;
  constexpr int32_t kServerPeerValue = 0;
  if (!state.started || !state.core || task.type != kTaskTypeNimb) return;
  const std::string host = NimbServerHost(task.link);
  if (host.empty()) return;
  uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
  int found = state.dns_cache.Lookup(host.c_str(), &ipv4, &ipv6);
  if (found != kResolvedIpv4 && found != kResolvedIpv6 && found != kResolvedBoth) {
    found = ResolveHost(host.c_str(), &ipv4, &ipv6);
    if (found > 0) state.dns_cache.Insert(host.c_str(), ipv4, ipv6, found);
  }
  const bool ipv6_client = state.core_settings.NetProtocol == 6;
  if ((found == kResolvedIpv4 || found == kResolvedBoth) && !ipv6_client)
    state.core->AppendIpv4PeerToList(ipv4, kNimbServerPeerPort, true, kServerPeerType, kServerPeerValue);
  else if (found == kResolvedIpv6 && ipv6_client)
    state.core->AppendIpv6PeerToList(ipv6.data(), kNimbServerPeerPort, true, kServerPeerType, kServerPeerValue);
}

// A language text; leading blanks skipped, `fallback` when the key is
// missing.
std::string LanguageString(const TorvaneClientState& state, const char* section, const char* key,
                           const char* fallback) {
  std::string text;
  if (!state.language_file.GetStringTo(section, key, text)) return fallback;
  const size_t first = text.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first);
}

constexpr char kDownSection[] = "TorvaneP2p-DownloadOptDlg";

// The dialog's fields for the accepted links or results.
template <typename Item>
DownloadDialogFill FillFor(const TorvaneClientState& state, const std::vector<Item>& items) {
  constexpr size_t kMaxManyNameChars = 800;
  DownloadDialogFill fill;
  if (items.size() == 1) {
    fill.name = items.front().name;
    fill.link = items.front().link;
    fill.size = items.front().size;
    return fill;
  }
  fill.name = CutToUtf16Units(LanguageString(state, kDownSection, "DownDlg_ManyResource", kManyResourcesName),
                              kMaxManyNameChars);
  fill.link = "--";
  for (const Item& item : items) {
    fill.names.push_back(item.name);
    fill.links.push_back(item.link);
    fill.sizes.push_back(item.size);
  }
  return fill;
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

std::string NimbServerHost(std::string_view link) {
  constexpr size_t kPrefixChars = 5, kMinHostChars = 4, kMaxHostChars = 219;
  if (link.size() <= kPrefixChars) return {};
  std::string_view host = link.substr(kPrefixChars);
  host = host.substr(0, host.find('|'));
  if (host.size() < kMinHostChars || host.size() > kMaxHostChars) return {};
  return std::string(host.substr(0, host.find('?')));
}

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

std::vector<AcceptedLink> CheckLinks(TorvaneClientState& state, const std::vector<std::string>& links) {
  std::vector<AcceptedLink> accepted;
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
  return accepted;
}

int AddTasksFromLinks(TorvaneClientState& state, const std::vector<std::string>& links,
                      const DownloadOptions& options) {
  return AddAcceptedLinks(state, CheckLinks(state, links), options);
}

int AddAcceptedLinks(TorvaneClientState& state, const std::vector<AcceptedLink>& accepted,
                     const DownloadOptions& options) {
  int added = 0;
  {
    KX_LockGuard guard(state.tasks.lock);
    for (const AcceptedLink& a : accepted) {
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
      AddNimbServerAsPeer(state, t);
      state.tasks.items.push_back(std::move(t));
      ++added;
    }
  }
  SaveTasks(state);
  return added;
}

std::vector<KX_TorvaneUnionResClass> DownloadableResults(TorvaneClientState& state, const std::vector<int>& rows) {
  std::vector<KX_TorvaneUnionResClass> taken;
  for (int row : rows) {
    bool valid = false;
    if (row < 0) continue;
    KX_TorvaneUnionResClass r = state.results.At(static_cast<size_t>(row), &valid);
    if (valid && r.type <= kTaskTypeNimb) taken.push_back(std::move(r));
  }
  return taken;
}

int AddTasksFromResults(TorvaneClientState& state, const std::vector<int>& rows, const DownloadOptions& options) {
  return AddResultTasks(state, DownloadableResults(state, rows), options);
}

int AddResultTasks(TorvaneClientState& state, const std::vector<KX_TorvaneUnionResClass>& taken,
                   const DownloadOptions& options) {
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
      AddNimbServerAsPeer(state, t);
      state.tasks.items.push_back(std::move(t));
      ++added;
    }
  }
  SaveTasks(state);
  return added;
}

int RunNewTask(TorvaneClientState& state, std::string_view clipboard, const NewTaskViews& views) {
  constexpr size_t kMinTypedChars = 8;
  std::vector<std::string> candidates = ClipboardLinks(clipboard);
  // Links handed over by another program are taken without asking.
  if (!candidates.empty() && !state.hand_over &&
      !state.Sink().AskOkCancel(LanguageString(state, kDownSection, "DownDlg_ReadFromClipBoard", "")))
    candidates.clear();
  state.hand_over = 0;
  if (candidates.empty()) {
    const std::optional<std::string> typed = views.ask_link ? views.ask_link() : std::nullopt;
    if (!typed) return -1;
    const std::string_view link = TrimSpace(*typed);
    if (CutToUtf16Units(link, kMinTypedChars - 1).size() == link.size()) return -1;
    candidates.emplace_back(link);
  }
  const std::vector<AcceptedLink> accepted = CheckLinks(state, candidates);
  if (accepted.empty()) {
    state.Sink().ShowMessage(LanguageString(state, kDownSection, "DownDlg_NoUrl", ""));
    return -1;
  }
  const std::optional<DownloadOptions> options = views.ask_options(FillFor(state, accepted));
  if (!options) return -1;
  const int added = AddAcceptedLinks(state, accepted, *options);
  if (!state.started &&
      state.Sink().AskOkCancel(
          LanguageString(state, "TorvaneP2p-StringLines", "SLine_StartRunNow", "Do you want to run torvane core now?")))
    state.Sink().PostWindowMessage(WM_START_CORE, 0, 0);
  return added;
}

int RunResultDownload(TorvaneClientState& state, const std::vector<int>& rows, const DownloadAsker& ask_options) {
  const std::vector<KX_TorvaneUnionResClass> taken = DownloadableResults(state, rows);
  if (taken.empty()) return -1;
  const std::optional<DownloadOptions> options = ask_options(FillFor(state, taken));
  if (!options) return -1;
  return AddResultTasks(state, taken, *options);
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
  if (!t.last_cause.empty()) text += "\r\nCause=" + t.last_cause;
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
