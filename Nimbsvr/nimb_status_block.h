// What the daemon thread publishes in the status block: the node's figures
// as one record, gathered by the node and written into the block's words.
#pragma once

#include <cstdint>

#include "base/NimbStatusBlock.h"

struct NimbStatusFigures {
  int64_t start_time = 0;
  int64_t sessions = 0;
  int64_t file_table_size = 0;
  int64_t work_slots = 0;
  int64_t ip_protocol = 4;
  int64_t pool_maximum = 0;
  int64_t pool_minimum = 0;
  int64_t commands_all = 0;
  int64_t commands_failed = 0;
  int64_t command_counter_22 = 0;
  int64_t command_counter_23 = 0;
  int64_t open_sessions = 0;
  int64_t accepted_connections = 0;
  bool private_mode = false;
  int64_t active_threads = 0;
  int64_t busy_threads = 0;
  int64_t waiting_threads = 0;
  int64_t files_in_use = 0;
  int64_t subsites_in_use = 0;
  int64_t subsite_probes = 0;
  int64_t file_requests = 0;
  int64_t free_physical = 0;
  int64_t free_virtual = 0;
  // The overlay core's figures, published only while it runs.
  bool core_runs = false;
  int64_t jfile_send_slots = 0;
  int64_t max_pasv_channel = 0;
  int64_t overlay_logins = 0;
  int64_t pasv_sessions = 0;
  int64_t stzt_requests = 0;
  int64_t bytes_sent = 0;
};

// Writes the figures and the version words; the bytes-sent word only with
// `with_bytes`. The command word is left alone.
void WriteNimbStatusBlock(NimbStatusBlock& block, const NimbStatusFigures& figures, bool with_bytes);
