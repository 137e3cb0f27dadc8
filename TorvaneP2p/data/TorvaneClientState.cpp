#include "TorvaneP2p/data/TorvaneClientState.h"

#include <cerrno>
#include <cstring>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/deny_list.h"
#include "TorvaneP2p/data/list_files.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "TorvaneP2p/engine/core_adapter.h"
#include "base/KX_IniRW.h"
#include "platform/clock.h"

TorvaneClientState* g_pMainDlg = nullptr;

namespace {

constexpr size_t kAdvertisementQueueRoom = 256;

std::string TaskListNotSavedText(const std::string& path, int error) {
  return "The task list could not be saved to " + path + " (" + std::strerror(error) +
         "): its tasks are kept until the next change or the exit saves them";
}

}  // namespace

TorvaneClientState::TorvaneClientState(ClientWindowSink& sink, std::string program_folder_path)
    : program_folder(std::move(program_folder_path)),
      log(sink),
      core_factory(NewClientCore),
      command_pause(SleepMs),
      sink_(sink) {
  advertisement_queue.items.reserve(kAdvertisementQueueRoom);
  g_pMainDlg = this;
}

TorvaneClientState::~TorvaneClientState() {
  // The window stops the client before it ends; a state that is dropped
  // while started still ends its threads before its lists go.
  if (started || core) StopCore();
  StopShareProcessing();
  if (g_pMainDlg == this) g_pMainDlg = nullptr;
}

std::string TorvaneClientState::PeerCachePath() const {
  const bool private_mode = client_settings.Auth_EnablePrivateMode != 0;
  const bool ipv6 = core_settings.NetProtocol == 6;
  if (private_mode) return DataPath(ipv6 ? kPeerCachePrivateFile6 : kPeerCachePrivateFile4);
  return DataPath(ipv6 ? kPeerCacheFile6 : kPeerCacheFile4);
}

bool TorvaneClientState::IsInDenyList(std::string_view text) const { return ::IsInDenyList(deny_list, text); }

void TorvaneClientState::OnShowDenyList() {
  constexpr size_t kMaxEntryUnits = 980;
  for (const std::string& entry : deny_list) log.AddLine(CutToUtf16Units(entry, kMaxEntryUnits));
}

bool TorvaneClientState::ReadSettings(bool tell_warnings) {
  KX_LockGuard guard(settings_lock);
  if (settings_file.empty()) {
    ReadClientSettings(client_settings, settings_file, data_folder);
    return false;
  }
  KX_IniRW ini;
  ini.Open(settings_file.c_str());
  LoadClientSettings(client_settings, ini, data_folder);
  LoadCoreSettings(core_settings, ini);
  // A file that cannot be read, or a value that is no number, is named in
  // the log; the file itself is left alone.
  if (tell_warnings) {
    for (const std::string& warning : ini.SettingsWarnings()) AddLogLine(warning);
  }
  return true;
}

bool TorvaneClientState::WriteSettings() {
  KX_LockGuard guard(settings_lock);
  return WriteAllSettings(client_settings, core_settings, settings_file);
}

int TorvaneClientState::LoadTaskList() {
  return LoadTasks(tasks.lock, tasks.items, DataPath(kTaskFile), task_serial_counter);
}

bool TorvaneClientState::SaveTaskList() {
  const std::string path = DataPath(kTaskFile);
  task_list_saved = SaveTaskConfig(tasks.lock, tasks.items, path);
  if (!task_list_saved) AddLogLine(TaskListNotSavedText(path, errno));
  return task_list_saved;
}

bool TorvaneClientState::SaveTaskListFromWorker() {
  // The data folder is set at start-up, before any worker runs.
  if (data_folder.empty()) return true;
  const std::string path = DataPath(kTaskFile);
  if (SaveTaskConfig(tasks.lock, tasks.items, path)) return true;
  QueueLogLine(TaskListNotSavedText(path, errno));
  return false;
}

bool TorvaneClientState::LoadShareList() {
  KX_LockGuard guard(shares.lock);
  return LoadShares(shares.items, DataPath(kShareFile), DataPath(kPendingShareFile));
}

bool TorvaneClientState::SaveShareList() {
  KX_LockGuard guard(shares.lock);
  return SaveShareConfig(shares.items, DataPath(kShareFile));
}

bool TorvaneClientState::SaveShareListFromWorker() {
  if (data_folder.empty()) return true;
  const std::string path = DataPath(kShareFile);
  if (SaveShareList()) return true;
  QueueLogLine("The share list could not be saved to " + path + " (" + std::strerror(errno) +
               "): its shares are kept until the next change or the exit saves them");
  return false;
}

int TorvaneClientState::ReadPendingShareList() {
  KX_LockGuard guard(shares.lock);
  return ReadPendingShares(shares.items, DataPath(kPendingShareFile));
}

bool TorvaneClientState::LoadAutoShare() { return LoadAutoShareFile(auto_share, DataPath(kAutoShareFile)); }

bool TorvaneClientState::SaveAutoShare() { return SaveAutoShareFile(auto_share, DataPath(kAutoShareFile)); }

void TorvaneClientState::LoadHobbyTable() { LoadHobbies(hobbies, ProgramPath(kHobbyFile)); }

void TorvaneClientState::LoadListColumnWidths() { LoadColumnWidths(column_widths, DataPath(kColumnWidthFile)); }

bool TorvaneClientState::SaveListColumnWidths() { return SaveColumnWidths(column_widths, DataPath(kColumnWidthFile)); }

void TorvaneClientState::ScheduleTasks(WPARAM wparam) {
  if (transfers != nullptr) transfers->ScheduleTasks(wparam);
}
