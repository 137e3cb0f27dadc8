#include "TorvaneP2p/data/data_folder.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/crash_report.h"
#include "TorvaneP2p/data/deny_list.h"
#include "share/file_attributes.h"
#include "share/file_store.h"
#include "base/file_helpers.h"
#include "base/network_kind.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

constexpr char kLanguageSection[] = "TorvaneP2p-StringLines";
constexpr const char* kNeedAdminKeys[] = {"SLine_NeedAdmin1", "SLine_NeedAdmin2", "SLine_NeedAdmin3"};
constexpr char kNeedAdminDefault[] = "Need administrator account";
// A pending-share file of this size or less lists nothing.
constexpr uint64_t kEmptyPendingFileBytes = 4;
// The day of the week (Sunday 0) on which pending shares open the editor.
constexpr int kPendingShareWeekday = 2;
// Web addresses this short are no address.
constexpr size_t kMinWebUrlBytes = 6;

// The settings files made writable before the write test.
constexpr const char* kWritableSettingsFiles[] = {kShareFile, kColumnWidthFile, kSettingsFile,
                                                  kAutoBroadcastFile, kTaskFile, kDenyFile};
// Copied on every start when missing, even into an existing settings folder.
constexpr const char* kAlwaysCopiedFiles[] = {kColumnWidthFile, kSettingsFile};

std::string CollapseDoubledSeparators(const std::string& path) {
  std::string out;
  for (char c : path) {
    const bool separator = c == '/' || c == '\\';
    if (separator && !out.empty() && (out.back() == '/' || out.back() == '\\')) continue;
    out += c;
  }
  return out;
}

void SetDataPaths(TorvaneClientState& state, const std::string& folder) {
  state.data_folder = folder;
  state.settings_file = folder + kSettingsFile;
  state.static_peer_file = folder + kStaticPeerFile;
  state.user_peer_file = folder + kUserPeerFile;
  state.static_broadcast_file = folder + kStaticBroadcastFile;
  state.auto_broadcast_file = folder + kAutoBroadcastFile;
}

void CopyShipped(const TorvaneClientState& state, const char* name) {
  CopyFileIfMissing(state.ProgramPath(name), state.DataPath(name));
}

// The language file's explanation, then the folder it is about.
std::string NeedAdminText(const KX_IniRW& language, const std::string& folder) {
  std::string text;
  for (const char* key : kNeedAdminKeys) {
    std::string line;
    if (language.GetStringTo(kLanguageSection, key, line)) text += line + "\r\n";
  }
  if (text.empty()) text = kNeedAdminDefault + std::string(folder.empty() ? "" : "\r\n");
  return text + folder;
}

bool SettingsFolderWritable(const TorvaneClientState& state) {
  // Opened for appending and closed at once: nothing in it changes.
  return !state.data_folder.empty() && AppendToFile(state.DataPath(kShareFile), "");
}

bool PendingSharesWaiting(const TorvaneClientState& state) {
  uint64_t size = 0;
  return GetFileSizeUtf8(state.DataPath(kPendingShareFile).c_str(), &size) && size > kEmptyPendingFileBytes;
}

bool IsPendingShareDay() {
  std::tm now{};
  return !GetLocalTimeOfDay(&now) || now.tm_wday == kPendingShareWeekday;
}

}  // namespace

std::string DataFolderFor(const std::string& user_folder) {
  return CollapseDoubledSeparators(user_folder + "/") + kDataFolderName;
}

std::string CanonicalFolder(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  if (error) canonical = std::filesystem::absolute(path, error).lexically_normal();
  std::string text = canonical.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool SameFolder(const std::string& a, const std::string& b) {
  return !a.empty() && !b.empty() && CanonicalFolder(a) == CanonicalFolder(b);
}

bool PrepareDataFolder(TorvaneClientState& state) { return PrepareDataFolderAt(state, GetUserDataFolder()); }

bool PrepareDataFolderAt(TorvaneClientState& state, const std::string& user_folder) {
  if (user_folder.empty() || !CreateDirectoryPath(user_folder.c_str())) {
    const int error = errno;
    state.AddLogLine("Failed to get application data floder");
    state.AddLogLine(user_folder.empty() ? std::string("Error: no user data folder: neither XDG_DATA_HOME nor HOME is set")
                                         : "Error: the folder " + user_folder + " cannot be made: " + std::strerror(error));
    return false;
  }
  const std::string folder = DataFolderFor(user_folder);
  if (!FileExistsUtf8(folder.c_str())) {
    state.AddLogLine("Now will create private application data folder");
    if (!CreateDirectoryUtf8(folder.c_str())) {
      const int error = errno;
      state.AddLogLine("Failed to create application data folder");
      state.AddLogLine("Error: the folder " + folder + " cannot be made: " + std::strerror(error));
      return false;
    }
  }
  SetDataPaths(state, folder);
  SetCrashReportFolder(folder);
  const std::string downloads = state.DataPath(kDownloadFolderName);
  if (!FileExistsUtf8(downloads.c_str())) CreateDirectoryUtf8(downloads.c_str());
  const std::string pending = state.DataPath(kPendingShareFile);
  if (FileExistsUtf8(pending.c_str())) SetNormalAttributesUtf8(pending.c_str(), false, false);
  const bool settings_new = !FileExistsUtf8(state.settings_file.c_str());
  const std::string settings_folder = state.DataPath(kSettingsFolderName);
  if (!FileExistsUtf8(settings_folder.c_str()) && CreateDirectoryUtf8(settings_folder.c_str())) {
    for (const char* name : kShippedSettingsFiles) CopyShipped(state, name);
  }
  for (const char* name : kAlwaysCopiedFiles) CopyShipped(state, name);
  if (settings_new) {
    const std::string note = SetNetworkKindOfNewSettings(state.settings_file);
    if (!note.empty()) state.AddLogLine(note);
  }
  return true;
}

bool CheckConfigFiles(TorvaneClientState& state) {
  state.deny_list = LoadDenyList(state.DataPath(kDenyFile));
  std::string& web_url = state.client_settings.Sys_DefaultUrl;
  if (web_url.size() >= kMinWebUrlBytes && state.IsInDenyList(web_url)) {
    web_url.clear();
    state.web_button_enabled = 0;
  }
  for (const char* name : kWritableSettingsFiles) {
    const std::string path = state.DataPath(name);
    bool read_only = false;
    if (GetAttributeFlagsUtf8(path.c_str(), &read_only, nullptr, nullptr) && read_only) {
      SetNormalAttributesUtf8(path.c_str(), true, false);
    }
  }
  if (!SettingsFolderWritable(state)) {
    const std::string folder = state.data_folder.empty() ? std::string() : state.DataPath(kSettingsFolderName);
    state.Sink().ShowMessage(NeedAdminText(state.language_file, folder));
    state.Sink().PostQuit(0);
    return false;
  }
  if (state.client_settings.Sys_AutoConnect) {
    state.Sink().PostWindowMessage(WM_START_CORE, 0, 0);
  } else if (PendingSharesWaiting(state) && IsPendingShareDay()) {
    state.Sink().PostWindowMessage(WM_OPEN_SHARE_DIALOG, 0, 0);
  }
  return true;
}
