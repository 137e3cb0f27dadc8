// The share command and the operations of the share editor on the client
// state.
#include "TorvaneP2p/data/share_commands.h"

#include <algorithm>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/CLineDb.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/dialogs/share_folder_walk.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "transfer_formats/zt_link.h"
#include "base/file_helpers.h"
#include "platform/clock.h"

namespace {

// Separator of "autoshare.txt" between the path and the link.
constexpr std::string_view kAutoSharePathEnd = "*??*";
constexpr std::string_view kHashFileExt = ztp2p::kZtHashExt;

bool HoldsControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// Collapses doubled separators and splits at the last one.
bool SplitSharePath(std::string path, std::string& folder, std::string& name) {
  for (size_t at; (at = path.find("//")) != std::string::npos;) path.erase(at, 1);
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= path.size()) return false;
  folder = path.substr(0, slash + 1);
  name = path.substr(slash + 1);
  return true;
}

}  // namespace

std::string ShareFileRefusal(std::string_view folder, std::string_view name) {
  const std::string path = std::string(folder) + std::string(name);
  if (name.empty()) return "the path names no file";
  if (path.size() > kMaxPathBytes) return "the path is longer than 1279 bytes";
  if (HoldsControlByte(path)) return "the path holds a line break or another control byte";
  if (ztp2p::IsForbiddenLinkName(name)) return "the name is not one file name (it holds \"\\\" or is \".\" or \"..\")";
  if (path.find(CLineDb::kSeparator) != std::string::npos) {
    return std::string("the path holds the share list's separator \"") + CLineDb::kSeparator + "\"";
  }
  if (path.find(kAutoSharePathEnd) != std::string::npos) return "the path holds \"*??*\"";
  return {};
}

int64_t StoredEditorShareSeconds(int64_t chosen) {
  if (chosen < 0) return 0;
  if (chosen > 0 && chosen < kMinAutoShareSeconds) return kMinAutoShareSeconds;
  return chosen;
}

void TorvaneClientState::OnShare(const ShareEditorView& editor) {
  if (started || ShareProcessingRunning()) return;
  LoadShareList();
  const int waiting = ReadPendingShareList();
  ShareEditorState state;
  state.dirty = waiting > 0 ? 1 : 0;
  if (auto_share.enabled) {
    state.auto_share_on = 1;
    state.auto_share_start = auto_share.start_time;
    state.auto_share_seconds = auto_share.seed_seconds;
    state.auto_share_file = auto_share.file;
  }
  if (!editor || !editor(state)) return;
  AcceptShareEditor(state);
}

void TorvaneClientState::OnShareKey(const ShareEditorView& editor, const ShareReportView& report) {
  if (!core) return OnShare(editor);
  std::vector<KX_UResourceClass> copy;
  {
    KX_LockGuard guard(shares.lock);
    copy = shares.items;
  }
  const int choose_mode = auto_share.enabled ? 0 : 1;
  const std::optional<ShareReportChoice> choice = report ? report(copy, choose_mode) : std::nullopt;
  if (!choice || choice->file.name.empty()) return;
  ChooseAutoShareFile(choice->file, choice->share_seconds, GetTimeOfDay());
}

int TorvaneClientState::OnOpenShareDialogMsg(const ShareEditorView& editor) {
  if (!started) OnShare(editor);
  return 0;
}

void TorvaneClientState::AcceptShareEditor(const ShareEditorState& choice) {
  SaveShareList();
  DeleteFileUtf8(DataPath(kPendingShareFile).c_str());
  KX_LockGuard guard(auto_share_lock);
  auto_share.enabled = choice.auto_share_on;
  auto_share.loaded = 1;
  auto_share.seed_seconds = StoredEditorShareSeconds(choice.auto_share_seconds);
  auto_share.start_time = choice.auto_share_start;
  auto_share.file = choice.auto_share_file;
  SaveAutoShare();
}

void TorvaneClientState::ChooseAutoShareFile(const KX_UResourceClass& file, int64_t share_seconds, int64_t now) {
  // The report's time is kept as chosen; reading the file back raises a
  // short one to the minimum. The auto-share thread reads these fields.
  {
    KX_LockGuard guard(auto_share_lock);
    auto_share.seed_seconds = share_seconds;
    auto_share.start_time = now;
    auto_share.reserved = 0;
    auto_share.file = file;
    ztp2p::ZtLinkPara link;
    if (ztp2p::SplitZtlText(file.link.c_str(), &link)) {
      auto_share.quick_hash = link.quick_hash;
      auto_share.total_hash = link.total_hash;
    }
    auto_share.running = 0;
    auto_share.enabled = 1;
    auto_share.transfer_port = 0;
    SaveAutoShare();
  }
  if (started && transfers != nullptr) transfers->StartAutoShare(*this);
}

int TorvaneClientState::AddShareFiles(const std::vector<std::string>& paths, bool skip_zt_files) {
  if (started || ShareProcessingRunning()) return -1;
  int added = 0;
  KX_LockGuard guard(shares.lock);
  for (const std::string& given : paths) {
    std::string folder, name;
    // A "\" stays a byte of the name here: on this system it names no
    // folder, and the file layer would read it as one.
    const std::string& path = given;
    uint64_t size = 0;
    if (!SplitSharePath(path, folder, name) || path.size() > kMaxPathBytes) continue;
    const std::string refusal = ShareFileRefusal(folder, name);
    if (!refusal.empty()) {
      AddLogLine("Share refused: " + path + ": " + refusal);
      continue;
    }
    if (!GetFileSizeUtf8(path.c_str(), &size)) continue;
    const uint8_t type = size == 0 ? kShareTypeJfile : kShareTypeZt;
    const auto file_size = static_cast<int64_t>(size);
    if (FindShareRecord(shares.items, name, folder, file_size, type)) continue;
    if (skip_zt_files && name.size() > kHashFileExt.size() && ztp2p::EndsWithNoCase(name, kHashFileExt)) continue;
    KX_UResourceClass share;
    share.name = name;
    share.folder = folder;
    share.size = file_size;
    share.type = type;
    share.pending = 1;
    shares.items.push_back(std::move(share));
    ++added;
  }
  return added;
}

int TorvaneClientState::AddShareFolder(const std::string& folder, bool skip_zt_files) {
  if (started || ShareProcessingRunning()) return -1;
  const ShareFolderWalk walk = WalkShareFolder(folder);
  const std::string skipped = ShareFolderWalkSkipLine(folder, walk);
  if (!skipped.empty()) AddLogLine(skipped);
  return walk.files.empty() ? 0 : AddShareFiles(walk.files, skip_zt_files);
}

bool TorvaneClientState::RemoveShares(std::vector<int> rows) {
  if (started || ShareProcessingRunning()) return false;
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  KX_LockGuard guard(shares.lock);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (*it >= 0 && static_cast<size_t>(*it) < shares.items.size()) shares.items.erase(shares.items.begin() + *it);
  }
  return true;
}

bool TorvaneClientState::StartShareProcessing(uint8_t check_mode) {
  if (started || ShareProcessingRunning()) return false;
  share_worker_.Join();
  share_process.shares = &shares.items;
  share_process.check_mode = check_mode;
  return share_worker_.Start(share_process, [this](uint64_t index) {
    sink_.PostWindowMessage(WM_PROC_PROGRESS, static_cast<WPARAM>(index), static_cast<LPARAM>(index));
  });
}

void TorvaneClientState::StopShareProcessing() { share_worker_.Stop(); }

void TorvaneClientState::WaitShareProcessing() { share_worker_.Join(); }
