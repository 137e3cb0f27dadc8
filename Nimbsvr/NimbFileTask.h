// One served file and the entry of the served-file table that serves it.
//
// A ServedFile is what "nimb8.txt" and the file's Zt link say about it; it
// never changes once made. An entry (NimbFileTask) is the file's place in
// the table, fixed for the node's life: its index is the file's number in
// the command protocol and the work threads, and the transfer cores that
// seed the file add to its byte counters. An entry serves a file while its
// `live` pointer names that file; clearing the pointer frees the entry.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer_formats/zt_types.h"

// Display names: at most 200 bytes; local paths: below 600 bytes.
inline constexpr size_t kFileTaskNameMaxBytes = 200;
inline constexpr size_t kFileTaskPathLimit = 600;

// A text of a served file: a view of NUL-terminated text that the served
// file's owner keeps (the table's text block of the load that made the file,
// or a literal).
struct ServedText : std::string_view {
  using std::string_view::string_view;
  ServedText() = default;
  const char* c_str() const { return data() != nullptr ? data() : ""; }
};

struct ServedFile {
  int64_t size = 0;
  int64_t reserved = 0;  // the Zt link's first reserved number
  int64_t stamp = 0;     // the list line's stamp
  ztp2p::ZtHash3 quick{};
  ztp2p::ZtHash3 total{};
  uint64_t name_hash = 0;  // HashStringNoCase of the display name
  uint64_t path_hash = 0;  // HashStringNoCase of the local path
  ServedText name;         // the display name from the Zt link
  ServedText path;         // the local path from the list line
};

// The table's entries are written by the thread that reloads the list (the
// fields below `live`, before it publishes the file there) and by the
// command and work threads (hand-over fields); all are atomics or updated
// atomically, since readers take no lock.
struct NimbFileTask {
  std::atomic<const ServedFile*> live{nullptr};
  uint8_t ipv6 = 0;  // the command port's family was IPv6 when the table was made
  std::atomic<int32_t> work_slot_token{0};  // the token of the work slot last handed the file
  std::atomic<int32_t> work_slot{-1};       // the work slot that seeds the file, -1 none
  int32_t own_index = 0;
  std::atomic<int64_t> load_time{0};      // seconds since 1970
  std::atomic<int64_t> hand_out_time{0};  // the last hand-over to a work thread
  // The byte counters of the transfer cores that seed the file: received,
  // sent. Their net threads add to them through atomic references.
  alignas(8) int64_t bytes_received = 0;
  alignas(8) int64_t bytes_sent = 0;
  std::atomic<int64_t> download_requests{0};

  bool InUse() const { return live.load(std::memory_order_acquire) != nullptr; }
};

// Prepares entry `index` of a new table.
void InitNimbFileTask(NimbFileTask& task, int32_t index, bool ipv6);
