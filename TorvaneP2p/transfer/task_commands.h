// The task commands as operations of the client state, without their menus
// and dialogs: links and search results become tasks; tasks are started,
// stopped, removed, deleted (partial files to the Trash), numbered,
// inspected and verified. Window thread; the task list only under its lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneP2p/data/client_records.h"

class TorvaneClientState;
class TorvaneTransfers;

// What the download options dialog gives.
struct DownloadOptions {
  std::string folder;  // ends with a separator
  bool break_continue = false;
  bool verify = false;
};

// The name field of the download options dialog when it lists several
// links (without a language text for it).
inline constexpr char kManyResourcesName[] = "Selected resources";

// What the download options dialog starts with: one link's name, link and
// size; for several, the name "Selected resources", the link "--" and the
// list of every one.
struct DownloadDialogFill {
  std::string name;
  std::string link;
  int64_t size = 0;
  std::vector<std::string> names;
  std::vector<std::string> links;
  std::vector<int64_t> sizes;
};
// Shows the download options dialog; nullopt for anything but OK.
using DownloadAsker = std::function<std::optional<DownloadOptions>(const DownloadDialogFill&)>;

// A link that passed the link check, with the name and size it gives.
struct AcceptedLink {
  std::string link, name;
  int64_t size = 0;
  uint8_t type = 0;
};
// The candidates that are Zt or nimb links of a plain file name, in order.
std::vector<AcceptedLink> CheckLinks(TorvaneClientState& state, const std::vector<std::string>& links);
// Accepted links become waiting tasks (deny list, duplicates and the Zt
// rebuild refuse some); while the client runs a nimb task's server is
// offered to the core as a peer. The task file is written. The number of
// tasks added.
int AddAcceptedLinks(TorvaneClientState& state, const std::vector<AcceptedLink>& accepted,
                     const DownloadOptions& options);
int AddTasksFromLinks(TorvaneClientState& state, const std::vector<std::string>& links,
                      const DownloadOptions& options);
// The file results (Zt, Jfile, nimb) of those rows, in row order.
std::vector<KX_TorvaneUnionResClass> DownloadableResults(TorvaneClientState& state, const std::vector<int>& rows);
// The results become tasks, links kept as they are.
int AddResultTasks(TorvaneClientState& state, const std::vector<KX_TorvaneUnionResClass>& taken,
                   const DownloadOptions& options);
int AddTasksFromResults(TorvaneClientState& state, const std::vector<int>& rows, const DownloadOptions& options);

// The new-task command's dialogs: the input dialog for a typed link
// (nullopt for Cancel) and the download options dialog.
struct NewTaskViews {
  std::function<std::optional<std::string>()> ask_link;
  DownloadAsker ask_options;
};
// New task over the clipboard's text: its link lines, after the question
// whether to take them (not asked for a link handed over), else a typed
// link; "no link" when none passes the check; the dialog; the tasks; and,
// while the client is stopped, the question whether to start it. The
// number of tasks added; -1 when the command ended before the tasks.
int RunNewTask(TorvaneClientState& state, std::string_view clipboard, const NewTaskViews& views);
// Download of the chosen search results (web sites are passed over): the
// dialog, then the tasks. The number added; -1 when it ended before.
int RunResultDownload(TorvaneClientState& state, const std::vector<int>& rows, const DownloadAsker& ask_options);
// The server host of a nimb link: the text after "nimb:" up to the first
// "|" (4 to 219 characters), cut at its first "?".
std::string NimbServerHost(std::string_view link);

// `rows` are indexes into the task list, ascending.
void StartTasks(TorvaneClientState& state, const std::vector<int>& rows);
// Exactly one row: asks its download slot to stop and pauses the task.
bool StopTask(TorvaneClientState& state, TorvaneTransfers& transfers, const std::vector<int>& rows);
// Removes the tasks that are not working; with `delete_files` the partial
// files of an unfinished task go to the Trash first. The number removed.
int RemoveTasks(TorvaneClientState& state, const std::vector<int>& rows, bool delete_files);
// The candidate links of a text taken from the clipboard: the text is cut
// into lines at CR and LF only (a file name may hold blanks); a trimmed line
// of 9 to 1499 UTF-16 units that begins with "zt:" or "nimb:" (any case) is
// a candidate. A whole text under 10 units offers none.
std::vector<std::string> ClipboardLinks(std::string_view text);
// A link as it is copied for the user: a Zt link with its name in Base64, a
// Jfile link rebuilt, any other as it is. Empty when a Zt or Jfile link does
// not rebuild.
std::string CopyableLink(uint8_t type, const std::string& link);
// Get url's text: the copyable links of the file results (web sites are
// passed over), joined by CR LF; a link of 9 characters or fewer adds
// nothing after its separator.
std::string LinksOfResults(const std::vector<KX_TorvaneUnionResClass>& results);

// The detail text of a task, empty when the row is not in the list. Its
// link goes on the clipboard in its copyable form.
std::string TaskDetail(TorvaneClientState& state, int row);
// The quick check of a finished task's file against its link: the message,
// the path and the link; empty when there is nothing to check.
std::string VerifyTask(TorvaneClientState& state, int row);
// Sets the number (the text read as a decimal, clamped to 0..255).
void SetTaskNumber(TorvaneClientState& state, const std::vector<int>& rows, const std::string& text);
