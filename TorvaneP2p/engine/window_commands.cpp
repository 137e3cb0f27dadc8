#include "TorvaneP2p/engine/window_commands.h"

#include "TorvaneCore/include/torvane_core.h"
#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "Ztp2p/include/ztp2p.h"
#include "base/text_format.h"

namespace {

constexpr int kResultNameColumn = 2;
constexpr size_t kMaxCopiedLogChars = 3000;
constexpr uint8_t kWebSiteResult = 4;

bool Running(const TorvaneClientState& state) { return state.started && state.core; }

std::string Ipv6Text(const uint8_t* a) {
  // Each group is two bytes read as a little-endian 16-bit value.
  auto group = [a](int k) { return static_cast<unsigned>(a[2 * k] | (a[2 * k + 1] << 8)); };
  return FormatText("%x.%x.%x.%x.%x.%x.%x.%x", group(0), group(1), group(2), group(3), group(4), group(5), group(6),
                group(7));
}

}  // namespace

void LogVersionLines(TorvaneClientState& state) {
  state.AddLogLine("Torvane protocol version:1.50 [release:1], basic version allowed:1.00");
  const unsigned v = static_cast<unsigned>(TZT2_GetSDKVersion());
  const unsigned w = static_cast<unsigned>(TorvaneCore_GetCurrentVersion());
  state.AddLogLine(FormatText("Ztp2p.dll version: %04u.%02u.%02u", v / 10000, (v % 10000) / 100, v % 100));
  state.AddLogLine(FormatText("TorvaneCore.dll version: %u.%02u", w / 100, w % 100));
}

bool KeepNatAlive(TorvaneClientState& state, int64_t now) {
  const int32_t gap = state.client_settings.Nat_Timegap;
  if (!state.core || gap <= kMinNatKeepSeconds || now - state.last_keep_alive_time < gap) return false;
  const bool was_set = state.keep_alive_toggle != 0;
  state.keep_alive_toggle = was_set ? 0 : 1;
  const int32_t sent = state.core->KeepNatBroad(was_set ? 2 : 1);
  state.last_keep_alive_time = now;
  state.AddLogLine(FormatText("Keep nat alive broadcast:%d", sent));
  return true;
}

std::string ShowLocalAddress(TorvaneClientState& state) {
  if (!Running(state)) return {};
  uint16_t port = 0, mapped_port = 0;
  std::string line;
  if (state.core_settings.NetProtocol == 6) {
    uint8_t local[16] = {}, mapped[16] = {};
    state.core->GetLocalIpv6(local, mapped, &port, &mapped_port);
    line = "Local : " + Ipv6Text(local) + FormatText(" Port=%u", port) + " Mapped : " + Ipv6Text(mapped) +
           FormatText(" Port=%u", mapped_port);
  } else {
    uint32_t local = 0, mapped = 0;
    state.core->GetLocalIpv4(&local, &mapped, &port, &mapped_port);
    line = FormatText("Local : %u.%u.%u.%u Port=%u , Mapped : %u.%u.%u.%u. Port=%u", local >> 24, (local >> 16) & 255,
                  (local >> 8) & 255, local & 255, port, mapped >> 24, (mapped >> 16) & 255, (mapped >> 8) & 255,
                  mapped & 255, mapped_port);
  }
  state.AddLogLine(line);
  return line;
}

void ShowAutoShareInfo(TorvaneClientState& state) {
  KX_LockGuard guard(state.auto_share_lock);
  const AutoShareState& a = state.auto_share;
  if (!a.enabled) {
    state.AddLogLine("Auto resource not ready now");
    return;
  }
  state.AddLogLine(FormatText("Auto resource size:%lld Bytes", static_cast<long long>(a.file.size)));
  state.AddLogLine(a.file.folder + a.file.name);
  state.AddLogLine(a.file.link);
}

void KillAutoShare(TorvaneClientState& state, int64_t now) {
  if (!state.started || !state.transfers) return;
  const TransferThreads threads = state.transfers->Threads();
  {
    KX_LockGuard guard(state.auto_share_lock);
    if (!threads.slots_built || !state.auto_share.enabled || !state.auto_share.running) return;
  }
  if (now - threads.auto_share_started < kKillAutoShareAfterSeconds) {
    state.AddLogLine("Please wait 300 seconds after auto share thread start");
    return;
  }
  state.transfers->StopAutoShareThread();
  {
    KX_LockGuard guard(state.auto_share_lock);
    state.auto_share.enabled = 0;
    state.SaveAutoShare();
  }
  state.AddLogLine("Success kill the auto share thread, and delete auto share file");
}

bool DumpSessions(TorvaneClientState& state) {
  if (!state.core) return false;
  state.core->DumpSessions(state.DataPath(kSessionDumpFile).c_str(), false);
  return true;
}

void ToggleDebugMode(TorvaneClientState& state) {
  state.debug_mode = state.debug_mode ? 0 : 1;
  LogVersionLines(state);
  state.AddLogLine(FormatText("Status=%s Acode=%d Broadcast=%s", "Normal", state.advertisement_switch,
                          state.client_settings.Broadcast_Disable ? "No" : "Yes"));
  if (!Running(state)) return;
  const TransferThreads threads = state.transfers ? state.transfers->Threads() : TransferThreads{};
  {
    KX_LockGuard guard(state.auto_share_lock);
    const AutoShareState& a = state.auto_share;
    state.AddLogLine(FormatText("Auto share thread :%s , filesize=%lld , port=%u",
                            a.running && a.enabled ? "Started" : "Stopped", static_cast<long long>(a.file.size),
                            static_cast<unsigned>(a.transfer_port)));
  }
  for (int i : threads.uploads) state.AddLogLine(FormatText("Upload thread %d is active now", i));
  for (int i : threads.downloads) state.AddLogLine(FormatText("Download thread %d is active now", i));
  state.AddLogLine(FormatText("Total active port session:%u", static_cast<unsigned>(state.core->GetTotalActivePortSessions())));
  state.AddLogLine(FormatText("Total active pasv session:%u", static_cast<unsigned>(state.core->GetTotalActivePasvSessions())));
  KX_LockGuard guard(state.advertisement_queue.lock);
  state.AddLogLine(FormatText("Total %u html adv in array ,black site :%u",
                          static_cast<unsigned>(state.advertisement_queue.items.size()),
                          static_cast<unsigned>(state.deny_list.size())));
}

std::optional<std::string> ResultNameClicked(TorvaneClientState& state, int row, int column) {
  if (column != kResultNameColumn || row < 0) return std::nullopt;
  bool valid = false;
  KX_TorvaneUnionResClass record = state.results.At(static_cast<size_t>(row), &valid);
  if (!valid) return std::nullopt;
  return std::move(record.name);
}

std::vector<std::string> WebsitesToOpen(TorvaneClientState& state, const std::vector<int>& rows) {
  std::vector<std::string> out;
  for (int row : rows) {
    bool valid = false;
    if (row < 0) continue;
    const KX_TorvaneUnionResClass record = state.results.At(static_cast<size_t>(row), &valid);
    if (valid && record.type == kWebSiteResult &&
        (StartsWithNoCase(record.link, "http:") || StartsWithNoCase(record.link, "https:")) &&
        !state.IsInDenyList(record.link))
      out.push_back(record.link);
  }
  return out;
}

std::string DefaultSaveFolder(const TorvaneClientState& state) {
  std::string folder = state.client_settings.Sys_DefaultSaveTo;
  if (folder.empty()) folder = state.DataPath(kDownloadFolderName);
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string TaskFolderToOpen(TorvaneClientState& state, const std::vector<int>& rows) {
  if (rows.empty()) return DefaultSaveFolder(state);
  KX_LockGuard guard(state.tasks.lock);
  const int row = rows.front();
  if (row < 0 || static_cast<size_t>(row) >= state.tasks.items.size()) return {};
  return state.tasks.items[static_cast<size_t>(row)].folder;
}

std::optional<std::string> LogLineToCopy(const std::vector<std::string>& lines, int row) {
  if (row < 0 || static_cast<size_t>(row) >= lines.size()) return std::nullopt;
  const std::string& line = lines[static_cast<size_t>(row)];
  if (line.empty() || CutToUtf16Units(line, kMaxCopiedLogChars).size() < line.size()) return std::nullopt;
  return line;
}

std::optional<std::string> NextAdvertisement(TorvaneClientState& state) {
  ++state.advertisement_ticks;
  if (state.advertisement_ticks <= 60 + static_cast<int32_t>(state.current_advertisement.size() % 30))
    return std::nullopt;
  state.advertisement_ticks = 0;
  state.current_advertisement.clear();
  std::string address;
  {
    KX_LockGuard guard(state.advertisement_queue.lock);
    if (state.advertisement_queue.items.empty()) return std::nullopt;
    address = state.advertisement_queue.items.front();
    state.advertisement_queue.items.erase(state.advertisement_queue.items.begin());
  }
  state.current_advertisement = address;
  if (state.IsInDenyList(address)) return std::nullopt;
  state.AddLogLine(address);
  return address;
}
