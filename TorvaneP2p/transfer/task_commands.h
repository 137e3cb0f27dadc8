// The task commands as operations of the client state, without their menus
// and dialogs: links and search results become tasks; tasks are started,
// stopped, removed, deleted (partial files to the Trash), numbered,
// inspected and verified. Window thread; the task list only under its lock.
#pragma once

#include <cstdint>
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

// Candidate links (Zt or nimb) become waiting tasks; the task file is
// written. The number of tasks added.
int AddTasksFromLinks(TorvaneClientState& state, const std::vector<std::string>& links,
                      const DownloadOptions& options);
// The search results of those rows become tasks, links kept as they are.
int AddTasksFromResults(TorvaneClientState& state, const std::vector<int>& rows, const DownloadOptions& options);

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
