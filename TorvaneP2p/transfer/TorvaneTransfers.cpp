// The slot arrays, their initialisation, stop and count operations, the
// scheduler and the look-ups of running transfers. The request handlers are
// in transfer_requests.cpp, the threads in DownloadThread.cpp and
// UploadThreads.cpp.
#include "TorvaneP2p/transfer/TorvaneTransfers.h"

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "TorvaneP2p/transfer/DownloadThread.h"
#include "TorvaneP2p/transfer/UploadThreads.h"
#include "platform/clock.h"

namespace {

constexpr int32_t kSmallBufferSize = 65536;
constexpr int32_t kLargeBufferSize = 655360;
constexpr uint32_t kStopPollMs = 50;
constexpr uint32_t kAutoShareStartPollMs = 20;
constexpr int64_t kRetrySecondsPerLoop = 3;
constexpr size_t kSlotThreadStack = kStack1MB;
constexpr int kMinLinkChars = 5;

bool StartSlotThread(TorvaneTransfers& transfers, TaskSlotContext& slot,
                     void (*body)(TorvaneTransfers&, TaskSlotContext&)) {
  slot.thread.Join();
  return slot.thread.Start(kSlotThreadStack, [&transfers, &slot, body] { body(transfers, slot); });
}

}  // namespace

TorvaneTransfers::TorvaneTransfers() : TorvaneTransfers(TransferEnv{}) {}

TorvaneTransfers::TorvaneTransfers(TransferEnv env) : env_(std::move(env)) {
  if (!env_.now) env_.now = GetTimeOfDay;
  if (!env_.start_download)
    env_.start_download = [this](TaskSlotContext& s) { return StartSlotThread(*this, s, RunDownloadThread); };
  if (!env_.start_upload)
    env_.start_upload = [this](TaskSlotContext& s) { return StartSlotThread(*this, s, RunUploadServeThread); };
  if (!env_.start_auto_share)
    env_.start_auto_share = [this](TaskSlotContext& s) { return StartSlotThread(*this, s, RunAutoShareThread); };
}

TorvaneTransfers::~TorvaneTransfers() { FreeSlots(); }

bool TorvaneTransfers::BuildSlots(TorvaneClientState& state) {
  FreeSlots();
  state_ = &state;
  const ClientSettings& s = state.client_settings;
  const size_t download_count = static_cast<size_t>(std::max(s.Max_DownloadSession, 1));
  const size_t upload_count = static_cast<size_t>(std::max(s.Max_UploadSession, 0)) + 1;
  for (size_t i = 0; i < download_count; ++i) {
    downloads_.push_back(std::make_unique<TaskSlotContext>());
    downloads_.back()->slot_number = static_cast<int32_t>(i);
  }
  for (size_t i = 0; i < upload_count; ++i) {
    uploads_.push_back(std::make_unique<TaskSlotContext>());
    uploads_.back()->slot_number = static_cast<int32_t>(i);
  }
  KX_LockGuard guard(jfile_lock_);
  jfile_sessions_.assign(upload_count, -1);
  return true;
}

void TorvaneTransfers::InitSlot(TaskSlotContext* slot) {
  if (slot == nullptr) return;
  KX_LockGuard guard(slot->lock);
  slot->running = 0;
  slot->stop = 0;
  slot->accepting = 0;
  slot->busy = 0;
  slot->stage = kStageIdle;
  slot->result = 0;
  slot->port = 0;
  slot->speed = 0;
  slot->percent = 0;
  slot->seeds = 0;
  slot->channels = 0;
  slot->uploaded = 0;
  slot->downloaded = 0;
  slot->lost = 0;
  slot->extra_seeds = {};
  slot->asker_slot = 0;
  slot->request_id = 0;
  slot->core.reset();
  const uint32_t net_type = state_ != nullptr ? state_->core_settings.MyNetType : 0;
  slot->buffer_size = net_type <= 2 ? kSmallBufferSize : kLargeBufferSize;
  slot->queue_size = state_ != nullptr ? state_->client_settings.Max_MaxPeerPerTask : 0;
  slot->answers.assign(static_cast<size_t>(std::max(slot->queue_size, 0)), KX_SubMsgData{});
  slot->pending.used = 0;
  slot->task.last_error.clear();
  slot->task.last_cause.clear();
}

void TorvaneTransfers::StopAllTransferSlots() {
  for (;;) {
    bool still_busy = false;
    auto ask = [&](TaskSlotContext& slot) {
      KX_LockGuard guard(slot.lock);
      if (slot.busy.load() == 0) return;
      slot.stop = 1;
      still_busy = true;
    };
    for (auto& slot : downloads_) ask(*slot);
    for (size_t i = 0; i + 1 < uploads_.size(); ++i) ask(*uploads_[i]);
    if (!still_busy) return;
    SleepMs(kStopPollMs);
  }
}

void TorvaneTransfers::StopAutoShareThread() {
  TaskSlotContext* slot = AutoShareSlot();
  if (slot == nullptr || state_ == nullptr) return;
  slot->stop = 1;
  while (slot->running.load() != 0) SleepMs(kStopPollMs);
  slot->thread.Join();
  {
    KX_LockGuard guard(state_->auto_share_lock);
    state_->auto_share.running = 0;
    state_->auto_share.transfer_port = 0;
  }
  state_->AddLogLine("Success stop auto share thread...");
}

void TorvaneTransfers::FreeSlots() {
  for (auto& slot : downloads_) {
    slot->stop = 1;
    slot->thread.Join();
    FreeSlotCore(*slot);
  }
  for (auto& slot : uploads_) {
    slot->stop = 1;
    slot->thread.Join();
    FreeSlotCore(*slot);
  }
  downloads_.clear();
  uploads_.clear();
  KX_LockGuard guard(jfile_lock_);
  jfile_sessions_.clear();
}

int TorvaneTransfers::CountBusyUploadSlots() {
  if (state_ == nullptr || !state_->core) return 0;
  int count = 0;
  for (auto& slot : uploads_) count += slot->running.load() != 0 ? 1 : 0;
  return count;
}

bool TorvaneTransfers::StopTaskSlot(uint64_t serial) {
  for (auto& slot : downloads_) {
    KX_LockGuard guard(slot->lock);
    if (slot->busy.load() != 0 && slot->serial == serial) {
      slot->stop = 1;
      return true;
    }
  }
  return false;
}

void TorvaneTransfers::ScheduleTasks(WPARAM) {
  if (state_ == nullptr || !state_->core || !state_->started) return;
  TorvaneClientState& st = *state_;
  const int64_t retry_gap = st.client_settings.Task_RetryTimeGap;
  const int64_t now = env_.now();
  if (st.client_settings.Auth_EnablePrivateMode != 0 &&
      (st.download_permitted == 0 || st.authentication == nullptr || st.authentication->GetState() < 10))
    return;
  TaskSlotContext* slot = nullptr;
  for (auto& s : downloads_) {
    if (s->busy.load() == 0 && s->running.load() == 0) {
      slot = s.get();
      break;
    }
  }
  if (slot == nullptr) return;
  uint64_t serial = 0;
  {
    KX_LockGuard guard(st.tasks.lock);
    KX_TorvaneUnionTaskClass* chosen = nullptr;
    for (KX_TorvaneUnionTaskClass& t : st.tasks.items) {
      if (t.paused || t.type == kTaskTypeJfile || t.slot >= 0 || t.state == kTaskWorking || t.state == kTaskDone ||
          t.state == kTaskTargetExists)
        continue;
      if (now - t.last_end_time < kRetrySecondsPerLoop * t.loop_count + retry_gap && t.last_end_time != 0) continue;
      chosen = &t;
      break;
    }
    if (chosen == nullptr) return;
    InitSlot(slot);
    chosen->slot = static_cast<int16_t>(slot->slot_number);
    chosen->loop_count = static_cast<uint8_t>(chosen->loop_count + 1);
    {
      KX_LockGuard slot_guard(slot->lock);
      slot->task = *chosen;
      slot->serial = chosen->serial;
    }
    chosen->state = kTaskWorking;
    slot->busy = 1;
    serial = chosen->serial;
  }
  if (env_.start_download(*slot)) {
    st.Sink().PostWindowMessage(WM_SCHEDULE_TASKS, kScheduleFromTimer, kScheduleFromTimer);
    return;
  }
  KX_LockGuard guard(st.tasks.lock);
  slot->busy = 0;
  for (KX_TorvaneUnionTaskClass& t : st.tasks.items) {
    if (t.serial != serial) continue;
    t.slot = -1;
    t.state = kTaskFailed;
    t.last_error = "Error: failed to start download thread";
  }
}

TransferThreads TorvaneTransfers::Threads() {
  TransferThreads out;
  out.slots_built = !uploads_.empty();
  for (size_t i = 0; i + 1 < uploads_.size(); ++i)
    if (uploads_[i]->running.load() != 0) out.uploads.push_back(static_cast<int>(i));
  for (size_t i = 0; i < downloads_.size(); ++i)
    if (downloads_[i]->running.load() != 0) out.downloads.push_back(static_cast<int>(i));
  if (TaskSlotContext* slot = AutoShareSlot()) out.auto_share_started = slot->start_time.load();
  return out;
}

std::vector<RunningResource> TorvaneTransfers::RunningUploads(size_t max) {
  std::vector<RunningResource> out;
  for (size_t i = 0; i + 1 < uploads_.size() && out.size() < max; ++i) {
    TaskSlotContext& slot = *uploads_[i];
    KX_LockGuard guard(slot.lock);
    if (slot.busy.load() != 0 && slot.core && slot.task.type == kUploadZt)
      out.push_back({slot.share.size, slot.share.link});
  }
  return out;
}

std::vector<RunningResource> TorvaneTransfers::RunningDownloads(size_t max) {
  std::vector<RunningResource> out;
  for (auto& s : downloads_) {
    if (out.size() >= max) break;
    KX_LockGuard guard(s->lock);
    if (s->busy.load() == 0 || !s->core) continue;
    const std::string& link = s->task.type == kTaskTypeNimb ? s->task.resolved_link : s->task.link;
    out.push_back({s->task.size, link});
  }
  return out;
}

// The Zt link a download slot works with, empty when it has none yet.
static const std::string& SlotZtLink(const TaskSlotContext& slot) {
  return slot.task.type == kTaskTypeNimb ? slot.task.resolved_link : slot.task.link;
}

static bool SlotServesPartial(const TaskSlotContext& slot) {
  return slot.running.load() != 0 && slot.busy.load() != 0 && slot.stop.load() == 0 && slot.port.load() != 0 &&
         slot.core && SlotZtLink(slot).size() >= kMinLinkChars &&
         (slot.task.type == kTaskTypeZt || slot.task.type == kTaskTypeNimb);
}

bool TorvaneTransfers::FindPartialSeedByHash(int64_t size, uint64_t quick_fold, uint64_t total_fold,
                                             uint32_t name_hash) {
  for (auto& s : downloads_) {
    if (!s->lock.TryLock()) continue;
    bool found = false;
    if (SlotServesPartial(*s) && s->task.size == size && StdGetStringHash32Value(s->task.name) == name_hash) {
      const std::optional<ZtLinkFields> f = SplitZtLink(SlotZtLink(*s));
      found = f && f->QuickFold() == quick_fold && f->TotalFold() == total_fold;
    }
    s->lock.Unlock();
    if (found) return true;
  }
  return false;
}

bool TorvaneTransfers::FindPartialSeedSlot(int64_t size, const ztp2p::ZtHash3& total, const ztp2p::ZtHash3& quick,
                                           const std::string& name, uint16_t* port, int32_t* slot_number) {
  constexpr uint32_t kLowestPercent = 2;
  constexpr uint32_t kHighestPercent = 98;
  for (auto& s : downloads_) {
    if (!s->lock.TryLock()) continue;
    bool matches = false, serves = false;
    if (SlotServesPartial(*s) && s->task.size == size) {
      const std::optional<ZtLinkFields> f = SplitZtLink(SlotZtLink(*s));
      matches = f && f->quick == quick && f->total == total && f->name == name;
      if (matches) {
        ZtCoreHandle* core = s->core.get();
        const uint32_t count = std::max<uint32_t>(TZT2_GetTotalBlocks(core), 1);
        const uint32_t percent = TZT2_GetFinishedBlocks(core) * 100 / count;
        serves = percent >= kLowestPercent && percent <= kHighestPercent;
        if (serves) {
          *port = s->port.load();
          if (slot_number != nullptr) *slot_number = s->slot_number;
        }
      }
    }
    s->lock.Unlock();
    if (matches) return serves;
  }
  return false;
}

void TorvaneTransfers::StartAutoShare(TorvaneClientState& state) {
  // BuildSlots binds the state before the message thread runs; writing it
  // again here would race that thread's reads of it.
  if (state_ == nullptr) state_ = &state;
  StartAutoShareThread();
}

int TorvaneTransfers::StartAutoShareThread() {
  TaskSlotContext* slot = AutoShareSlot();
  if (state_ == nullptr || slot == nullptr) return -1;
  TorvaneClientState& st = *state_;
  {
    KX_LockGuard guard(st.auto_share_lock);
    if (!st.data_folder.empty()) st.LoadAutoShare();
    st.auto_share.transfer_port = 0;
  }
  slot->running = 0;
  slot->stop = 0;
  bool chosen = false;
  {
    KX_LockGuard guard(st.auto_share_lock);
    chosen = st.auto_share.enabled != 0;
  }
  if (!chosen) return 0;
  InitSlot(slot);
  slot->busy = 1;
  if (!env_.start_auto_share(*slot)) {
    slot->stop = 1;
    slot->busy = 0;
    st.AddLogLine("Warning: Failed to start auto share thread ...");
    return -1;
  }
  while (slot->running.load() == 0 && slot->accepting.load() == 0 && slot->busy.load() != 0)
    SleepMs(kAutoShareStartPollMs);
  st.AddLogLine("Success start auto share thread...");
  return 1;
}
