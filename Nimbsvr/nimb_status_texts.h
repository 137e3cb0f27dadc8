// The three text reports of the serving node that the administration verbs
// ask for: the snapshot file ("SNAP"), the download-count file ("SCNT") and
// the "INFO" reply. Each is built from the node's tables and counters as
// they stand; the caller is the command thread, which owns the sessions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Nimbsvr/nimb_lines.h"

class CmdSessionTable;
struct CmdSession;
class NimbFileTable;
class NimbThreadRecord;
struct NimbServerValues;
struct ZtWorkSlot;

struct NimbStatusSources {
  const NimbServerValues* values = nullptr;
  CmdSessionTable* sessions = nullptr;
  const NimbFileTable* files = nullptr;
  ZtWorkSlot* slots = nullptr;  // their locks are tried, never waited for
  int32_t slot_count = 0;
  // The long-running threads' records, in the snapshot's order (any may be
  // null).
  const NimbThreadRecord* overlay_thread = nullptr;
  const NimbThreadRecord* daemon_thread = nullptr;
  const NimbThreadRecord* listen_thread = nullptr;
  const NimbThreadRecord* command_thread = nullptr;
  const NimbThreadRecord* alive_thread = nullptr;
  int64_t start_time = 0;
  int64_t accepted_connections = 0;
  int64_t file_requests = 0;
  int64_t stzt_requests = 0;
  int64_t pasv_sessions = 0;
  int64_t pasv_channels = 0;
  int64_t bytes_sent = 0;
  // The overlay core's own diagnostics while it runs: its threads' line
  // (empty when it does not run) and the dump of its peers and sessions
  // appended to a file. Either may be null.
  std::function<std::string()> core_threads;
  std::function<void(const std::string& path)> dump_core_sessions;
};

// The log level from which the snapshot carries the overlay core's
// diagnostics.
inline constexpr int32_t kSnapshotCoreLogLevel = 6;

// A path of this many bytes or more is refused by the two file reports.
inline constexpr size_t kStatusPathLimit = 1280;
// The "INFO" reply fits in this many bytes.
inline constexpr size_t kInfoTextBytes = 2800;

// Appends the snapshot to the file at `path`; with `details` the sessions
// and served files too. False when the path is too long or the file does
// not open.
bool WriteSnapshot(const NimbStatusSources& sources, const std::string& path, bool details);
// Appends the download counts of the served files in `form` (0 to 3, other).
bool WriteDownloadCounts(const NimbStatusSources& sources, const std::string& path, int32_t form);
// The "INFO" reply, every line ended by CR LF.
std::string BuildInfoText(const NimbStatusSources& sources);
// One session's state line (GSES's reply, or the snapshot's line) at `now`.
NimbSessionStateLine SessionStateLine(const CmdSession& session, int64_t now, bool reply);
