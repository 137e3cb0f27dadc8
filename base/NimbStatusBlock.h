// The serving node's status block: a 32 KB named shared-memory block that
// the node's daemon thread creates, refreshes about every six seconds and
// reads a command from, and that the administration tool opens to show the
// node's state and to leave a command in the command word. The block is an
// array of signed 64-bit little-endian words; words not named stay 0.
//
// Both sides access the words through NimbStatusLoad and NimbStatusStore
// (atomic, relaxed): the block is shared by two processes, so a plain access
// would be a data race. The node writes every word but the command word; the
// tool writes only the command word, and the node takes it with an exchange
// (NimbStatusTakeCommand), so a command written while the node handles the
// previous one is never lost.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr const char* kNimbStatusBlockName = "Global\\Torvane_NimbSvr_Utf8_File";
inline constexpr uint32_t kNimbStatusBlockBytes = 32768;
// The version word of a ready block (1.50); 0 means the node is not ready.
inline constexpr int64_t kNimbStatusVersion = 150;

// Values of the command word.
inline constexpr int64_t kNimbCommandNone = 0;
inline constexpr int64_t kNimbCommandReloadList = 1;  // reload "nimb8.txt"

struct NimbStatusBlock {
  int64_t version;                // word 0: kNimbStatusVersion, 0 when not running
  int64_t build_64bit;            // word 1: 1 for a 64-bit build
  int64_t start_time;             // word 2: seconds since 1970
  int64_t unused_3[7];            // words 3..9
  int64_t sessions;               // word 10: Maximum_session + Extension_session
  int64_t file_table_size;        // word 11: Zt_PrepareNimbFilesNum
  int64_t work_slots;             // word 12: Zt_MaxStartTask
  int64_t ip_protocol;            // word 13: Cmd_ip_protocol, 4 or 6
  int64_t pool_maximum;           // word 14: Zt_ThreadPoolMaximum
  int64_t pool_minimum;           // word 15: Zt_ThreadPoolMinimum
  int64_t unused_16[4];           // words 16..19
  int64_t commands_all;           // word 20: commands received
  int64_t commands_failed;        // word 21
  int64_t command_counter_22;     // word 22: further command-thread counters
  int64_t command_counter_23;     // word 23
  int64_t open_sessions;          // word 24: command sessions now open
  int64_t accepted_connections;   // word 25: command connections in total
  int64_t private_mode;           // word 26: 1 in private mode
  int64_t unused_27[3];           // words 27..29
  int64_t active_threads;         // word 30: work threads alive, not asked to exit
  int64_t busy_threads;           // word 31
  int64_t waiting_threads;        // word 32
  int64_t files_in_use;           // word 33: served files in use
  int64_t subsites_in_use;        // word 34
  int64_t subsite_probes;         // word 35: valid sub-site probes of the alive service
  int64_t file_requests;          // word 36: file requests accepted by the command protocol
  int64_t external_seeds;         // word 37: always 0
  int64_t free_physical;          // word 38: free physical memory, bytes
  int64_t free_virtual;           // word 39: free virtual memory, bytes
  int64_t unused_40;              // word 40
  int64_t jfile_send_slots;       // word 41: only while the overlay core runs
  int64_t max_pasv_channel;       // word 42
  int64_t overlay_logins;         // word 43
  int64_t pasv_sessions;          // word 44
  int64_t stzt_requests;          // word 45
  int64_t unused_46[52];          // words 46..97
  int64_t bytes_sent;             // word 98: sum over the served files in use
  int64_t unused_99;              // word 99
  int64_t command;                // word 100: written by the administration tool
  int64_t unused_101[3995];       // words 101..4095
};

static_assert(std::endian::native == std::endian::little, "the block's words are little-endian");
static_assert(sizeof(NimbStatusBlock) == kNimbStatusBlockBytes);
static_assert(offsetof(NimbStatusBlock, version) == 0 * 8);
static_assert(offsetof(NimbStatusBlock, build_64bit) == 1 * 8);
static_assert(offsetof(NimbStatusBlock, start_time) == 2 * 8);
static_assert(offsetof(NimbStatusBlock, unused_3) == 3 * 8);
static_assert(offsetof(NimbStatusBlock, sessions) == 10 * 8);
static_assert(offsetof(NimbStatusBlock, file_table_size) == 11 * 8);
static_assert(offsetof(NimbStatusBlock, work_slots) == 12 * 8);
static_assert(offsetof(NimbStatusBlock, ip_protocol) == 13 * 8);
static_assert(offsetof(NimbStatusBlock, pool_maximum) == 14 * 8);
static_assert(offsetof(NimbStatusBlock, pool_minimum) == 15 * 8);
static_assert(offsetof(NimbStatusBlock, unused_16) == 16 * 8);
static_assert(offsetof(NimbStatusBlock, commands_all) == 20 * 8);
static_assert(offsetof(NimbStatusBlock, commands_failed) == 21 * 8);
static_assert(offsetof(NimbStatusBlock, command_counter_22) == 22 * 8);
static_assert(offsetof(NimbStatusBlock, command_counter_23) == 23 * 8);
static_assert(offsetof(NimbStatusBlock, open_sessions) == 24 * 8);
static_assert(offsetof(NimbStatusBlock, accepted_connections) == 25 * 8);
static_assert(offsetof(NimbStatusBlock, private_mode) == 26 * 8);
static_assert(offsetof(NimbStatusBlock, unused_27) == 27 * 8);
static_assert(offsetof(NimbStatusBlock, active_threads) == 30 * 8);
static_assert(offsetof(NimbStatusBlock, busy_threads) == 31 * 8);
static_assert(offsetof(NimbStatusBlock, waiting_threads) == 32 * 8);
static_assert(offsetof(NimbStatusBlock, files_in_use) == 33 * 8);
static_assert(offsetof(NimbStatusBlock, subsites_in_use) == 34 * 8);
static_assert(offsetof(NimbStatusBlock, subsite_probes) == 35 * 8);
static_assert(offsetof(NimbStatusBlock, file_requests) == 36 * 8);
static_assert(offsetof(NimbStatusBlock, external_seeds) == 37 * 8);
static_assert(offsetof(NimbStatusBlock, free_physical) == 38 * 8);
static_assert(offsetof(NimbStatusBlock, free_virtual) == 39 * 8);
static_assert(offsetof(NimbStatusBlock, unused_40) == 40 * 8);
static_assert(offsetof(NimbStatusBlock, jfile_send_slots) == 41 * 8);
static_assert(offsetof(NimbStatusBlock, max_pasv_channel) == 42 * 8);
static_assert(offsetof(NimbStatusBlock, overlay_logins) == 43 * 8);
static_assert(offsetof(NimbStatusBlock, pasv_sessions) == 44 * 8);
static_assert(offsetof(NimbStatusBlock, stzt_requests) == 45 * 8);
static_assert(offsetof(NimbStatusBlock, unused_46) == 46 * 8);
static_assert(offsetof(NimbStatusBlock, bytes_sent) == 98 * 8);
static_assert(offsetof(NimbStatusBlock, unused_99) == 99 * 8);
static_assert(offsetof(NimbStatusBlock, command) == 100 * 8);
static_assert(offsetof(NimbStatusBlock, unused_101) == 101 * 8);

inline int64_t NimbStatusLoad(const int64_t& word) {
  return std::atomic_ref<int64_t>(const_cast<int64_t&>(word)).load(std::memory_order_relaxed);
}
inline void NimbStatusStore(int64_t& word, int64_t value) {
  std::atomic_ref<int64_t>(word).store(value, std::memory_order_relaxed);
}
// Reads the command word and sets it to 0 in one step.
inline int64_t NimbStatusTakeCommand(NimbStatusBlock& block) {
  return std::atomic_ref<int64_t>(block.command).exchange(0, std::memory_order_relaxed);
}
