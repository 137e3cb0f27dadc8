#include "Nimbsvr/nimb_status_block.h"

void WriteNimbStatusBlock(NimbStatusBlock& b, const NimbStatusFigures& f, bool with_bytes) {
  NimbStatusStore(b.build_64bit, sizeof(void*) == 8 ? 1 : 0);
  NimbStatusStore(b.start_time, f.start_time);
  NimbStatusStore(b.sessions, f.sessions);
  NimbStatusStore(b.file_table_size, f.file_table_size);
  NimbStatusStore(b.work_slots, f.work_slots);
  NimbStatusStore(b.ip_protocol, f.ip_protocol);
  NimbStatusStore(b.pool_maximum, f.pool_maximum);
  NimbStatusStore(b.pool_minimum, f.pool_minimum);
  NimbStatusStore(b.commands_all, f.commands_all);
  NimbStatusStore(b.commands_failed, f.commands_failed);
  NimbStatusStore(b.command_counter_22, f.command_counter_22);
  NimbStatusStore(b.command_counter_23, f.command_counter_23);
  NimbStatusStore(b.open_sessions, f.open_sessions);
  NimbStatusStore(b.accepted_connections, f.accepted_connections);
  NimbStatusStore(b.private_mode, f.private_mode ? 1 : 0);
  NimbStatusStore(b.active_threads, f.active_threads);
  NimbStatusStore(b.busy_threads, f.busy_threads);
  NimbStatusStore(b.waiting_threads, f.waiting_threads);
  NimbStatusStore(b.files_in_use, f.files_in_use);
  NimbStatusStore(b.subsites_in_use, f.subsites_in_use);
  NimbStatusStore(b.subsite_probes, f.subsite_probes);
  NimbStatusStore(b.file_requests, f.file_requests);
  NimbStatusStore(b.external_seeds, 0);
  NimbStatusStore(b.free_physical, f.free_physical);
  NimbStatusStore(b.free_virtual, f.free_virtual);
  if (f.core_runs) {
    NimbStatusStore(b.jfile_send_slots, f.jfile_send_slots);
    NimbStatusStore(b.max_pasv_channel, f.max_pasv_channel);
    NimbStatusStore(b.overlay_logins, f.overlay_logins);
    NimbStatusStore(b.pasv_sessions, f.pasv_sessions);
    NimbStatusStore(b.stzt_requests, f.stzt_requests);
  }
  if (with_bytes) NimbStatusStore(b.bytes_sent, f.bytes_sent);
  // The version word last: a reader that sees it sees a filled block.
  std::atomic_thread_fence(std::memory_order_release);
  NimbStatusStore(b.version, kNimbStatusVersion);
}
