// The task list and share list files of the settings folder, and the list
// of files waiting for their hash file:
// - "taskcfg.ldb": one line record per task (Jfile tasks are not stored):
//   the numbers line "88 number size reserved64 state ipv6 breakcontinue
//   reservedflag addedtime reserved16 paused type verify 0 0 0 0", the name,
//   the save folder, the link, the resolved link;
// - "sharecfg.ldb": one line record per processed Zt share: "100", name,
//   size (hex), folder, type, link, "0", "0", reserved, "0";
// - "tmpshare.txt": lines "0*" followed by a file's full path.
// Writers replace their file whole (file_store.h); readers skip every record
// that fails a check. A name read from a file that would reach a path on
// disk with a separator, a control byte, "." or ".." is refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TorvaneP2p/data/client_records.h"
#include "base/KX_Lock.h"

inline constexpr int kTaskRecordKind = 88;
inline constexpr int kShareRecordKind = 100;
inline constexpr size_t kTaskRecordFields = 5;
inline constexpr size_t kShareRecordFields = 10;

// Fields of one record and back. Decoding checks everything that needs no
// disk and gives the record as the loader keeps it (a task's serial is left
// for the loader).
std::vector<std::string> EncodeTaskRecord(const KX_TorvaneUnionTaskClass& task);
std::optional<KX_TorvaneUnionTaskClass> DecodeTaskRecord(const std::vector<std::string>& fields);
std::vector<std::string> EncodeShareRecord(const KX_UResourceClass& share);
std::optional<KX_UResourceClass> DecodeShareRecord(const std::vector<std::string>& fields);
// The path of one "tmpshare.txt" line, split into folder and name; nullopt
// for a line without one.
struct PendingSharePath {
  std::string folder;  // ends with its separator
  std::string name;
};
std::optional<PendingSharePath> DecodePendingShareLine(std::string_view line);

// Holds the task list's lock while it writes. Records that cannot be stored
// are left out. False when the file could not be written (the old file then
// stays as it was).
bool SaveTaskConfig(KX_Lock& lock, const std::vector<KX_TorvaneUnionTaskClass>& tasks, const std::string& path);
// Replaces the task list under its lock with the file's tasks; each gets the
// next serial of `serial_counter`. Left unchanged when the file cannot be
// opened (its backup stands in for a missing file).
int LoadTasks(KX_Lock& lock, std::vector<KX_TorvaneUnionTaskClass>& tasks, const std::string& path,
              std::atomic<int64_t>& serial_counter);

// Writes the Zt shares whose name, folder and link are set. The caller holds
// the share list's lock or has stopped every thread that uses it.
bool SaveShareConfig(const std::vector<KX_UResourceClass>& shares, const std::string& path);
// Replaces the share list with the file's shares. A share whose file is
// missing is kept, marked unavailable; one whose file has another size is
// dropped; one whose hash file is missing goes to `pending_path`
// ("tmpshare.txt") instead of the list. The file is not rewritten here.
// False when the file cannot be opened (the list is then empty).
bool LoadShares(std::vector<KX_UResourceClass>& shares, const std::string& path, const std::string& pending_path);
// Adds the files of "tmpshare.txt" that exist and are not shared yet as
// pending Zt shares. The number added.
int ReadPendingShares(std::vector<KX_UResourceClass>& shares, const std::string& path);
