#include "TorvaneAuth/AuthServiceThread.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/program_files.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The address part of a dump line: "a.b.c.d:port", or for IPv6 the
// address's groups and the port.
std::string DumpAddress(const Endpoint& peer) {
  char text[64];
  if (!peer.IsV6()) {
    const uint32_t a = peer.Ipv4();
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
                  peer.port);
  } else {
    std::snprintf(text, sizeof text, "%s:%u", SlotAddressText(peer).c_str(), peer.port);
  }
  return text;
}

}  // namespace

// ---- AuthServiceCycle --------------------------------------------------------------

void AuthServiceCycle::RunCycle(uint64_t number) {
  if (block_ != nullptr) {
    const int64_t command = AuthStatusTakeControl(*block_);
    if (command != 0) CarryOut(command);
  }
  for (int32_t i = 0; i < c_.worker_count; ++i) {
    if (c_.workers[i].thread_id.load(std::memory_order_relaxed) != 0) link_.PostToWorker(i, kMsgWorkerTick, 0, 0);
  }
  c_.cookies.Expire(HelloCookies::PeriodOf(link_.NowSeconds()));
  if (number % kCheckEvery == 0) {
    PublishFigures();
    CheckSlots();
  }
  if (number % kBookEvery == 0) BookTraffic();
}

void AuthServiceCycle::CarryOut(int64_t command) {
  if (command == kAuthControlCloseAll) {
    for (int32_t i = 0; i < c_.slots.Count(); ++i) c_.slots[i].closing.store(1, std::memory_order_relaxed);
  } else if (command == kAuthControlDumpSessions) {
    DumpSessions();
  } else if (command == kAuthControlRaiseLogBudget) {
    for (int32_t i = 0; i < c_.worker_count; ++i) c_.workers[i].RaiseLogBudget();
  } else if (command > 0) {
    CloseUser(command);
  }
}

void AuthServiceCycle::CloseUser(int64_t user_id) {
  for (int32_t i = 0; i < c_.slots.Count(); ++i) {
    AuthUserSlot& slot = c_.slots[i];
    if (slot.used.load(std::memory_order_relaxed) == 0 ||
        slot.state.load(std::memory_order_relaxed) != kSlotLoggedIn || !slot.lock.TryLock()) {
      continue;
    }
    if (slot.user_id == user_id) slot.closing.store(1, std::memory_order_relaxed);
    slot.lock.Unlock();
  }
}

void AuthServiceCycle::DumpSessions() {
  std::unique_ptr<FILE, CloseFile> file(std::fopen(HomeFile(c_.home, program_files::kAuthSessionDump).c_str(), "a"));
  if (!file) return;
  std::fprintf(file.get(), "\n\n===========New dump , current time=%" PRId64 "===========\n", link_.NowSeconds());
  for (int32_t i = 0; i < c_.slots.Count(); ++i) {
    AuthUserSlot& slot = c_.slots[i];
    if (slot.used.load(std::memory_order_relaxed) == 0 || !slot.lock.TryLock()) continue;
    std::fprintf(file.get(),
                 "[%d:%c] State=%u Attribute=%" PRIu64 " Userid=%" PRId64 " Login time=%" PRId64
                 " Add download=%" PRId64 " upload=%" PRId64 " Share=%" PRId64 " Credit=%" PRId64
                 " Noop time=%" PRId64 " [%s]\n",
                 i, slot.closing.load(std::memory_order_relaxed) != 0 ? 'X' : '0',
                 slot.state.load(std::memory_order_relaxed), slot.attribute, slot.user_id, slot.login_time,
                 slot.unbooked_download, slot.unbooked_upload, slot.share, slot.credit, slot.last_activity_time,
                 DumpAddress(slot.peer).c_str());
    slot.lock.Unlock();
  }
}

void AuthServiceCycle::InitializeBlock(int64_t now) {
  if (block_ == nullptr) return;
  std::memset(static_cast<void*>(block_), 0, sizeof *block_);
  AuthStatusStore(block_->version, kAuthStatusVersion);
  AuthStatusStore(block_->start_time, now);
  AuthStatusStore(block_->max_users, c_.config.max_online_user);
  AuthStatusStore(block_->port, c_.config.service_port);
  AuthStatusStore(block_->ip_version, c_.config.ip_protocol == 6 ? 6 : 4);
  AuthStatusStore(block_->min_share_size, c_.config.min_share_size);
  AuthStatusStore(block_->guest_login, c_.config.allow_guest_login);
  AuthStatusStore(block_->sql_workers, c_.config.sql_thread_num);
  AuthStatusStore(block_->login_type, c_.config.sql_login_type);
  AuthStatusStore(block_->warning_speed, c_.config.warning_speed);
  AuthStatusStore(block_->running, 1);
}

void AuthServiceCycle::PublishFigures() {
  if (block_ == nullptr) return;
  AuthStatusStore(block_->online_users, c_.slots.UsedCount());
  AuthStatusStore(block_->datagrams, static_cast<int64_t>(c_.receive_record.datagrams.load()));
  AuthStatusStore(block_->download_total, c_.download_total.load(std::memory_order_relaxed));
  AuthStatusStore(block_->upload_total, c_.upload_total.load(std::memory_order_relaxed));
}

bool AuthServiceCycle::TryLockLiveSlot(AuthUserSlot& slot) {
  return slot.used.load(std::memory_order_relaxed) != 0 && slot.closing.load(std::memory_order_relaxed) == 0 &&
         slot.lock.TryLock();
}

void AuthServiceCycle::CheckSlots() {
  const int64_t now = link_.NowSeconds();
  for (int32_t i = 0; i < c_.slots.Count(); ++i) {
    AuthUserSlot& slot = c_.slots[i];
    if (!TryLockLiveSlot(slot)) continue;
    if (slot.used.load(std::memory_order_relaxed) != 0 && slot.closing.load(std::memory_order_relaxed) == 0) {
      if (slot.state.load(std::memory_order_relaxed) == kSlotLoginPending) {
        AnswerVerdictLocked(slot, i);
      } else {
        CheckTimeouts(slot, now);
      }
    }
    slot.lock.Unlock();
  }
}

void AuthServiceCycle::CheckTimeouts(AuthUserSlot& slot, int64_t now) {
  if (slot.state.load(std::memory_order_relaxed) == kSlotLoggedIn) {
    if (slot.last_activity_time > now) {
      slot.last_activity_time = now;
    } else if (now - slot.last_activity_time > c_.config.noop_timeout) {
      slot.closing.store(1, std::memory_order_relaxed);
    }
    return;
  }
  if (slot.login_time > now) slot.login_time = now;
  if (now - slot.login_time > c_.config.login_timeout) slot.closing.store(1, std::memory_order_relaxed);
}

void AuthServiceCycle::AnswerVerdict(int32_t index) {
  if (index < 0 || index >= c_.slots.Count()) return;
  AuthUserSlot& slot = c_.slots[index];
  if (!slot.lock.TryLock()) return;  // the two-second pass answers it
  if (slot.used.load(std::memory_order_relaxed) != 0 && slot.closing.load(std::memory_order_relaxed) == 0 &&
      slot.state.load(std::memory_order_relaxed) == kSlotLoginPending) {
    AnswerVerdictLocked(slot, index);
  }
  slot.lock.Unlock();
}

bool AuthServiceCycle::LoggedInElsewhere(int64_t user_id, int32_t except, int32_t replaced) {
  for (int32_t i = 0; i < c_.slots.Count(); ++i) {
    AuthUserSlot& other = c_.slots[i];
    if (i == except || i == replaced || other.used.load(std::memory_order_relaxed) == 0 ||
        other.state.load(std::memory_order_relaxed) != kSlotLoggedIn ||
        other.closing.load(std::memory_order_relaxed) != 0) {
      continue;
    }
    // The one place the service thread waits for a slot: skipping a busy
    // one would let a second session through. No holder of a slot's lock
    // ever waits for another slot, so this cannot deadlock.
    KX_LockGuard hold(other.lock);
    if (other.user_id == user_id) return true;
  }
  return false;
}

void AuthServiceCycle::AnswerVerdictLocked(AuthUserSlot& slot, int32_t index) {
  const uint8_t verdict = slot.verdict.load(std::memory_order_acquire);
  char line[kAuthMaxReplyLine + 1];
  if (verdict == kVerdictAccepted) {
    c_.login_guard.Succeeded(slot.peer, slot.user_name, link_.NowSeconds());
    if (c_.config.disable_multi_login != 0 && LoggedInElsewhere(slot.user_id, index, slot.replaces)) {
      std::snprintf(line, sizeof line, "555 Login failed [no multi login] :%u", verdict);
      // A refused login ends without a logout statement.
      slot.user_id = kUserIdNone;
      slot.state.store(kSlotLoggedIn, std::memory_order_relaxed);
      c_.Reply(link_, slot, line, true);
      return;
    }
    AuthLoginReply reply = c_.LoginReplyBase(220, slot);
    reply.user_id = slot.user_id;
    reply.download = static_cast<uint64_t>(slot.download_amount);
    reply.upload = static_cast<uint64_t>(slot.upload_amount);
    reply.attribute = slot.attribute;
    reply.credit = static_cast<uint64_t>(slot.credit);
    slot.last_activity_time = link_.NowSeconds();
    c_.Reply(link_, slot, reply.Encode());
    c_.EnterLoggedIn(slot);
  } else if (verdict >= kVerdictFirstRefusal) {
    // A name or password the database does not know is a guess; a failing
    // database is not.
    if (verdict == kVerdictNoRow || verdict == kVerdictNoSalt) {
      std::string guard_line;
      c_.login_guard.Failed(slot.peer, slot.user_name, link_.NowSeconds(), &guard_line);
      c_.GuardLog(guard_line);
    }
    std::snprintf(line, sizeof line, "550 Login failed [bad username or password]:%u", verdict);
    slot.user_id = kUserIdNone;
    slot.state.store(kSlotLoggedIn, std::memory_order_relaxed);
    c_.Reply(link_, slot, line, true);
  }
}

void AuthServiceCycle::BookTraffic() {
  const int64_t now = link_.NowSeconds();
  for (int32_t i = 0; i < c_.slots.Count(); ++i) {
    AuthUserSlot& slot = c_.slots[i];
    if (TryLockLiveSlot(slot)) BookSlot(slot, i, now);  // releases the lock
  }
}

void AuthServiceCycle::BookSlot(AuthUserSlot& slot, int32_t index, int64_t now) {
  if (slot.used.load(std::memory_order_relaxed) == 0 || slot.closing.load(std::memory_order_relaxed) != 0 ||
      slot.state.load(std::memory_order_relaxed) != kSlotLoggedIn || slot.user_id < 0 ||
      now - slot.last_update_time < c_.config.min_update_time) {
    slot.lock.Unlock();
    return;
  }
  slot.last_update_time = now;
  const int64_t block = c_.config.count_block_bytes;
  const int64_t download = slot.unbooked_download / block;
  const int64_t upload = slot.unbooked_upload / block;
  const bool small = slot.unbooked_download < c_.config.min_update_bytes &&
                     slot.unbooked_upload < c_.config.min_update_bytes;
  if (small || (download <= 0 && upload <= 0)) {
    slot.lock.Unlock();
    return;
  }
  slot.unbooked_download %= block;
  slot.unbooked_upload %= block;
  const int64_t user_id = slot.user_id;
  const int32_t group = slot.group;
  slot.lock.Unlock();
  const SqlTemplate& statement = c_.config.update_down_up;
  if (!statement.Usable()) return;
  SqlCommand command = c_.CommandFor(index, statement);
  for (size_t i = 0; i < command.parameters.size(); ++i) {
    const SqlValue value = statement.parameters[i];
    command.parameters[i].number = true;
    command.parameters[i].integer = value == SqlValue::kDownload ? download
                                    : value == SqlValue::kUpload ? upload
                                    : value == SqlValue::kUserId ? user_id
                                                                 : group;
  }
  c_.QueueStatement(link_, index, std::move(command));
}

// ---- AuthServiceThread -------------------------------------------------------------

AuthServiceThread::~AuthServiceThread() {
  RequestStop();
  Join();
}

// The block is there before Start returns, so a server that tells it is
// ready can already be watched and controlled through it.
bool AuthServiceThread::Start() {
  c_.service_record.stop.store(0, std::memory_order_relaxed);
  OpenBlock();
  if (thread_.Start(kStack1MB, [this] { Run(); })) return true;
  CloseBlock();
  return false;
}

void AuthServiceThread::RequestStop() {
  {
    std::lock_guard<std::mutex> hold(ready_lock_);
    c_.service_record.stop.store(1, std::memory_order_release);
  }
  ready_wake_.notify_all();
}

void AuthServiceThread::Join() { thread_.Join(); }

void AuthServiceThread::VerdictWritten(int32_t slot) {
  {
    std::lock_guard<std::mutex> hold(ready_lock_);
    ready_.push_back(slot);
  }
  ready_wake_.notify_one();
}

namespace {
// The server's user and group may use the block; the group admits the
// operators of the administration tool.
const Jq_MapSecurity kBlockSecurity{kStatusBlockMode};
}  // namespace

void AuthServiceThread::OpenBlock() {
  block_file_.SetName(c_.status_block_name.c_str());
  block_file_.SetCreateMode(true);
  block_file_.SetProtect(Jq_WinMapFile::kDefaultProtect);
  block_file_.SetMaxSize(0, kAuthStatusBlockBytes);
  block_file_.SetAccess(Jq_WinMapFile::kFileMapWrite);
  block_file_.SetViewRange(0, 0, 0);
  block_file_.SetSecurity(&kBlockSecurity);
  if (!block_file_.Open()) {
    block_file_.Close();
    c_.InfoLog("Service warning: Failed to open global map file\n");
    c_.info_log.Flush();
    return;
  }
  block_ = static_cast<AuthStatusBlock*>(block_file_.GetView());
  cycle_.SetBlock(block_);
  cycle_.InitializeBlock(GetTimeOfDay());
}

void AuthServiceThread::CloseBlock() {
  if (block_ == nullptr) return;
  AuthStatusStore(block_->running, 0);
  cycle_.SetBlock(nullptr);
  block_ = nullptr;
  block_file_.Close();
}

void AuthServiceThread::SleepAnswering(uint32_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> hold(ready_lock_);
  for (;;) {
    const auto stopped = [this] { return c_.service_record.stop.load(std::memory_order_acquire) != 0; };
    ready_wake_.wait_until(hold, until, [&] { return stopped() || !ready_.empty(); });
    if (stopped()) return;
    if (ready_.empty()) return;  // the time is up
    std::vector<int32_t> ready;
    ready.swap(ready_);
    hold.unlock();
    for (const int32_t slot : ready) cycle_.AnswerVerdict(slot);
    hold.lock();
  }
}

void AuthServiceThread::Run() {
  c_.service_record.thread_id.store(GetCurrentThreadId(), std::memory_order_relaxed);
  c_.service_record.started.store(1, std::memory_order_release);
  c_.service_record.running.store(1, std::memory_order_release);
  for (uint64_t number = 1; c_.service_record.stop.load(std::memory_order_acquire) == 0; ++number) {
    const uint32_t start = GetTickCount();
    cycle_.RunCycle(number);
    const uint32_t took = GetTickCount() - start;
    SleepAnswering(took > kCycleMs ? kCycleMs : took == kCycleMs ? kExactCycleSleepMs : kCycleMs - took);
  }
  CloseBlock();
  c_.service_record.running.store(0, std::memory_order_release);
}
