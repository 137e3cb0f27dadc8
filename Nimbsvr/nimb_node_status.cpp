// The node's figures for the status block, read as they stand from the
// threads and tables that keep them.
#include "Nimbsvr/NimbServer.h"
#include "Nimbsvr/node_queries.h"
#include "platform/memory_status.h"

NimbStatusFigures NimbServer::StatusFigures() const {
  const NimbServerValues& v = config_.server;
  NimbStatusFigures f;
  f.start_time = daemon_thread_.Record().start_time.load();
  f.sessions = v.SessionSlotCount();
  f.file_table_size = v.Zt_PrepareNimbFilesNum;
  f.work_slots = v.Zt_MaxStartTask;
  f.ip_protocol = v.Cmd_ip_protocol;
  f.pool_maximum = v.Zt_ThreadPoolMaximum;
  f.pool_minimum = v.Zt_ThreadPoolMinimum;
  if (protocol_) {
    f.commands_all = protocol_->Commands();
    f.file_requests = protocol_->FileRequests();
  }
  f.open_sessions = sessions_.current_sessions.load();
  f.accepted_connections = listen_thread_.Record().total.load();
  f.private_mode = v.Torvane_PrivateMode;
  const ZtWorkSlot* slots = work_slots_.get();
  f.active_threads = CountLiveWorkThreads(slots, work_slot_count_);
  f.busy_threads = CountBusyWorkThreads(slots, work_slot_count_);
  f.waiting_threads = CountWaitingWorkThreads(slots, work_slot_count_);
  f.files_in_use = files_.CountInUse();
  MemoryStatus memory;
  GetMemoryStatus(&memory);
  f.free_physical = static_cast<int64_t>(memory.physical_free);
  f.free_virtual = static_cast<int64_t>(memory.virtual_free);
  f.core_runs = CoreRunning();
  f.jfile_send_slots = config_.client.Max_UploadSession;
  f.max_pasv_channel = config_.core.MaxPasvChannel;
  f.overlay_logins = core_msg_thread_.PasvConnections();
  f.pasv_sessions = core_msg_thread_.CurrentPasvConnections();
  for (int32_t i = 0; i < files_.Size(); ++i) {
    const NimbFileTask& entry = files_.Entry(i);
    if (!entry.InUse()) continue;
    f.bytes_sent += std::atomic_ref<int64_t>(const_cast<int64_t&>(entry.bytes_sent)).load(std::memory_order_relaxed);
  }
  return f;
}
