// The node's figures for the status block, read as they stand from the
// threads and tables that keep them.
#include "Nimbsvr/NimbServer.h"
#include "Nimbsvr/node_queries.h"
#include "platform/memory_status.h"
#include "platform/threads.h"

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
  f.subsites_in_use = sub_sites_.CountSubSites();
  f.subsite_probes = sub_sites_.ValidProbes();
  MemoryStatus memory;
  GetMemoryStatus(&memory);
  f.free_physical = static_cast<int64_t>(memory.physical_free);
  f.free_virtual = static_cast<int64_t>(memory.virtual_free);
  f.core_runs = CoreRunning();
  f.jfile_send_slots = config_.client.Max_UploadSession;
  f.max_pasv_channel = config_.core.MaxPasvChannel;
  f.overlay_logins = core_msg_thread_.Logins();
  f.pasv_sessions = core_msg_thread_.CurrentPasvConnections();
  f.stzt_requests = core_msg_thread_.TransferRequests();
  for (int32_t i = 0; i < files_.Size(); ++i) {
    const NimbFileTask& entry = files_.Entry(i);
    if (!entry.InUse()) continue;
    f.bytes_sent += std::atomic_ref<int64_t>(const_cast<int64_t&>(entry.bytes_sent)).load(std::memory_order_relaxed);
  }
  return f;
}

NimbStatusSources NimbServer::StatusSources() {
  NimbStatusSources s;
  s.values = &config_.server;
  s.sessions = &sessions_;
  s.files = &files_;
  s.slots = work_slots_.get();
  s.slot_count = work_slot_count_;
  s.overlay_thread = &core_msg_thread_.Record();
  s.daemon_thread = &daemon_thread_.Record();
  s.listen_thread = &listen_thread_.Record();
  s.command_thread = &command_thread_.Record();
  s.alive_thread = &alive_thread_.Record();
  const NimbStatusFigures f = StatusFigures();
  s.start_time = f.start_time;
  s.accepted_connections = f.accepted_connections;
  s.file_requests = f.file_requests;
  s.stzt_requests = f.stzt_requests;
  s.pasv_sessions = f.pasv_sessions;
  s.pasv_channels = config_.core.PasvSlotCount();
  s.bytes_sent = f.bytes_sent;
  s.core_threads = [this] {
    KX_LockGuard hold(core_use_lock_);
    if (!CoreRunning() || !core_) return std::string();
    char text[kCoreThreadsTextBytes] = {};
    TorvaneCore_GetThreadsDebugInfo(core_.get(), text);
    return std::string(text);
  };
  s.dump_core_sessions = [this](const std::string& path) {
    KX_LockGuard hold(core_use_lock_);
    if (CoreRunning() && core_) TorvaneCore_DumpSessions(core_.get(), path.c_str(), 1);
  };
  return s;
}

bool NimbServer::SetPriority(NimbPriorityThread thread, bool raise) {
  const NimbThread* target = nullptr;
  switch (thread) {
    case NimbPriorityThread::kListen: target = &listen_thread_; break;
    case NimbPriorityThread::kCommand: target = &command_thread_; break;
    case NimbPriorityThread::kAlive: target = &alive_thread_; break;
  }
  return target != nullptr && target->Running() && SetThreadAboveNormal(target->SystemThreadId(), raise);
}

NimbAdminEnvironment NimbServer::AdminEnvironment() {
  NimbAdminEnvironment a;
  a.values = &config_.server;
  a.start_values[0] = start_values_[0];
  a.start_values[1] = start_values_[1];
  a.program_folder = home_;
  a.adverts = &adverts_;
  a.reload_list = [this] { return ReloadNimbList(); };
  a.reload_walls = [this] { ip_guard_.LoadWalls(home_); };
  a.set_priority = [this](NimbPriorityThread thread, bool raise) { return SetPriority(thread, raise); };
  a.sources = [this] { return StatusSources(); };
  a.broadcast = [this](const std::string& text) {
    KX_LockGuard hold(core_use_lock_);
    return CoreRunning() && core_ ? TorvaneCore_ExtBroadCastMessages(core_.get(), text.c_str(), 0) : -1;
  };
  return a;
}
