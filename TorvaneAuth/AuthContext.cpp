#include "TorvaneAuth/AuthContext.h"

#include <cstdarg>
#include <cstdio>
#include <new>

namespace {

constexpr size_t kLogLineBytes = 2048;

void WriteLog(KX_LogFile& log, const char* format, va_list args) {
  char line[kLogLineBytes];
  std::vsnprintf(line, sizeof line, format, args);
  log.Write(line, 0, KX_LogFile::kTimeText);
}

}  // namespace

bool SqlWorkerSlot::Push(SqlCommand command) {
  KX_LockGuard hold(lock_);
  queue_.push(std::move(command));
  queued_.store(queue_.size(), std::memory_order_relaxed);
  if (wake_posted_) return false;
  wake_posted_ = true;
  return true;
}

bool SqlWorkerSlot::Pop(SqlCommand* out, bool* more) {
  KX_LockGuard hold(lock_);
  if (queue_.empty()) {
    *more = false;
    wake_posted_ = false;
    return false;
  }
  *out = queue_.take();
  queued_.store(queue_.size(), std::memory_order_relaxed);
  if (queue_.shrink_if_empty(kMostKeptPlaces)) gave_back_ = true;
  *more = !queue_.empty();
  wake_posted_ = *more;
  return true;
}

void SqlWorkerSlot::WakeNotPosted() {
  KX_LockGuard hold(lock_);
  wake_posted_ = false;
}

SqlCommand SqlWorkerSlot::TakeSpare() {
  KX_LockGuard hold(lock_);
  if (spare_.empty()) return {};
  SqlCommand command = std::move(spare_.back());
  spare_.pop_back();
  return command;
}

void SqlWorkerSlot::Recycle(SqlCommand command) {
  KX_LockGuard hold(lock_);
  if (spare_.size() < kMostSpare) spare_.push_back(std::move(command));
}

size_t SqlWorkerSlot::QueueLength() {
  KX_LockGuard hold(lock_);
  return queue_.size();
}

bool SqlWorkerSlot::TakeGaveBack() {
  KX_LockGuard hold(lock_);
  const bool gave_back = gave_back_;
  gave_back_ = false;
  return gave_back;
}

size_t SqlWorkerSlot::HeldCommands() {
  KX_LockGuard hold(lock_);
  return spare_.size() + queue_.places();
}

void SqlWorkerSlot::RaiseLogBudget() {
  uint8_t budget = log_budget.load(std::memory_order_relaxed);
  while (budget < kBudgetRaiseBelow &&
         !log_budget.compare_exchange_weak(budget, static_cast<uint8_t>(budget + kBudgetStep),
                                           std::memory_order_relaxed)) {
  }
}

bool AuthContext::AllocateTables() {
  FreeTables();
  receive_record.Clear();
  service_record.Clear();
  LoginGuard::Limits limits;
  limits.per_address = static_cast<uint32_t>(config.address_failed_logins);
  login_guard.SetLimits(limits);
  if (!slots.Allocate(config.max_online_user)) return false;
  workers.reset(new (std::nothrow) SqlWorkerSlot[static_cast<size_t>(config.sql_thread_num)]);
  if (!workers) {
    slots.Free();
    return false;
  }
  worker_count = config.sql_thread_num;
  return true;
}

void AuthContext::FreeTables() {
  slots.Free();
  workers.reset();
  worker_count = 0;
}

size_t AuthContext::QueuedStatements() const {
  size_t queued = 0;
  for (int32_t i = 0; i < worker_count; ++i) queued += workers[i].QueuedNow();
  return queued;
}

void AuthContext::QueueStatement(AuthLink& link, int32_t slot, SqlCommand command) {
  const int32_t worker = WorkerOf(slot);
  if (workers[worker].Push(std::move(command)) && !link.PostToWorker(worker, kMsgRunStatement, 0, 0)) {
    workers[worker].WakeNotPosted();
  }
}

SqlCommand AuthContext::CommandFor(int32_t slot, const SqlTemplate& statement) {
  SqlCommand command = workers[WorkerOf(slot)].TakeSpare();
  command.statement = &statement;
  command.parameters.resize(statement.parameters.size());
  return command;
}

bool AuthContext::BuildReply(AuthUserSlot& slot, std::string_view line) {
  if (line.empty() || line.size() > kAuthMaxReplyLine) return false;
  const size_t size = BuildAuthPacket(slot.pending_packet, AuthPacketType::kData, slot.sequence,
                                      slot.wire_slot.load(std::memory_order_relaxed),
                                      {reinterpret_cast<const uint8_t*>(line.data()), line.size()},
                                      slot.client_value, slot.sequence);
  slot.pending_length = static_cast<uint16_t>(size);
  slot.pending = true;
  slot.acknowledged = false;
  slot.send_count = 0;
  slot.last_send_tick = 0;
  return true;
}

void AuthContext::SendReply(AuthLink& link, AuthUserSlot& slot) {
  if (slot.pending_length == 0) return;
  const bool whole = link.SendDatagram(slot.peer, {slot.pending_packet, slot.pending_length});
  ++slot.send_count;
  if (whole) slot.last_send_tick = link.Tick();
}

void AuthContext::Reply(AuthLink& link, AuthUserSlot& slot, std::string_view line, bool close) {
  if (BuildReply(slot, line)) SendReply(link, slot);
  if (close) slot.closing.store(1, std::memory_order_relaxed);
}

AuthLoginReply AuthContext::LoginReplyBase(uint16_t code, AuthUserSlot& slot) {
  const uint32_t wire = slot.wire_slot.load(std::memory_order_relaxed);
  slot.updt_reply_value = AuthFirstReplyValue(wire);
  AuthLoginReply reply;
  reply.code = code;
  reply.slot = static_cast<int32_t>(wire);
  reply.group = slot.group;
  reply.block_bytes = static_cast<int32_t>(config.count_block_bytes);
  reply.noop_seconds = config.noop_timeout;
  reply.update_seconds = config.update_time_sec;
  reply.login_key[0] = keys.login_key[0];
  reply.login_key[1] = keys.login_key[1];
  reply.transfer_key[0] = keys.transfer_key[0];
  reply.transfer_key[1] = keys.transfer_key[1];
  reply.identity_check = keys.identity_check;
  reply.identity = keys.identity;
  return reply;
}

void AuthContext::EnterLoggedIn(AuthUserSlot& slot) {
  slot.state.store(kSlotLoggedIn, std::memory_order_relaxed);
  if (slot.replaces < 0) return;
  // The replaced session is told by its slot number: its slot may have been
  // freed and taken by another session meanwhile.
  AuthUserSlot& old = slots[slot.replaces];
  if (old.used.load(std::memory_order_relaxed) != 0 &&
      old.wire_slot.load(std::memory_order_relaxed) == slot.replaces_wire) {
    old.closing.store(1, std::memory_order_relaxed);
  }
  slot.replaces = -1;
}

void AuthContext::InfoLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLog(info_log, format, args);
  va_end(args);
}

void AuthContext::GuardLog(const std::string& line) {
  if (line.empty()) return;
  InfoLog("%s", line.c_str());
  info_log.Flush();
}

void AuthContext::LoadLoginGuard(int64_t now) {
  if (guard_state.empty()) return;
  std::string why;
  if (!login_guard.Load(guard_state, now, &why)) InfoLog("Login guard warning: %s\n", why.c_str());
  const LoginGuard::Sizes sizes = login_guard.TableSizes();
  InfoLog("Login guard: read %zu own addresses and %zu spent budgets from %s\n", sizes.own, sizes.budgets,
          guard_state.c_str());
}

void AuthContext::SaveLoginGuard() {
  if (guard_state.empty()) return;
  std::string why;
  if (!login_guard.Save(guard_state, &why)) {
    InfoLog("Login guard warning: %s; own addresses and spent budgets would not outlive a restart\n", why.c_str());
  }
}

void AuthContext::CreditLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLog(credit_log, format, args);
  va_end(args);
}

uint16_t NonzeroRandom16(AuthLink& link) {
  for (;;) {
    const uint16_t value = static_cast<uint16_t>(link.Random32());
    if (value != 0) return value;
  }
}
