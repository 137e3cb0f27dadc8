// What the authentication server's threads share: the configuration and
// keys, the slot table, the SQL workers' statement queues, the traffic
// totals, the thread records and the two logs; and AuthLink, everything the
// protocol does to the world (time, sending, waking workers), so that the
// same logic runs against the real socket and clock or against a test's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings_readers/AuthConfig.h"
#include "TorvaneAuth/AuthUserSlot.h"
#include "TorvaneAuth/LoginGuard.h"
#include "TorvaneAuth/hello_cookie.h"
#include "settings_readers/sql_template.h"
#include "base/AuthStatusBlock.h"
#include "base/KX_Lock.h"
#include "base/KX_LogFile.h"
#include "base/endpoint.h"
#include "platform/compat.h"
#include "platform/reusing_queue.h"

// Thread messages of an SQL worker.
inline constexpr uint32_t kMsgCheckLogin = 1174;  // wParam login token, lParam slot index
inline constexpr uint32_t kMsgRunStatement = 1175;
inline constexpr uint32_t kMsgWorkerTick = 1176;

// The record of the receive and the service thread. Each field is written by
// one side (stop by the stopper, the rest by the thread) and read by others.
struct AuthThreadRecord {
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> started{0};
  std::atomic<uint8_t> stop{0};
  std::atomic<uint32_t> thread_id{0};
  std::atomic<uint64_t> datagrams{0};  // receive thread only
  std::atomic<uint64_t> counters[2] = {};

  void Clear() {
    running = 0;
    started = 0;
    stop = 0;
    thread_id = 0;
    datagrams = 0;
    counters[0] = 0;
    counters[1] = 0;
  }
};

// One SQL worker's shared part: its flags, its log budget and its statement
// queue. The worker thread itself is SqlWorker.
struct SqlWorkerSlot {
  static constexpr uint8_t kStartBudget = 1;
  static constexpr uint8_t kBudgetStep = 10;
  static constexpr uint8_t kBudgetRaiseBelow = 80;
  // Spent commands kept for reuse at most, and queue places kept once the
  // queue is empty: a burst's thousands of statements give their memory
  // back when they have run.
  static constexpr size_t kMostSpare = 1024;
  static constexpr size_t kMostKeptPlaces = 1024;

  std::atomic<uint8_t> started{0};
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> log_budget{0};
  // Messages not written for want of budget since the last one written,
  // and in all.
  std::atomic<uint64_t> withheld_since{0};
  std::atomic<uint64_t> withheld_total{0};
  std::atomic<uint32_t> thread_id{0};

  // Appends a statement (receive and service threads); true when the
  // caller is to post the worker a "run a statement" message. While
  // statements wait, one such message is posted or in the worker's hands
  // (it posts the next to itself while more remain), so a statement queued
  // behind others posts nothing: the worker's messages never hold more than
  // that one ahead of the login checks, however many statements a closing
  // scan queues at once.
  bool Push(SqlCommand command);
  // Takes the oldest statement; `more` tells whether others wait (the
  // worker then posts itself the next message).
  bool Pop(SqlCommand* out, bool* more);
  // The message Push asked for could not be posted: the next Push asks
  // again.
  void WakeNotPosted();
  // A command the worker has run, to be filled anew with its buffers kept
  // (an empty one when none is spare), and its return by the worker: the
  // statements of each logout and booking then cost no allocation. Up to
  // kMostSpare are kept: enough for the logouts of a closing scan in
  // ordinary times, while a burst's many more are freed once run.
  SqlCommand TakeSpare();
  void Recycle(SqlCommand command);
  size_t QueueLength();
  // The same without the lock, for a look that may be a moment old.
  size_t QueuedNow() const { return queued_.load(std::memory_order_relaxed); }
  // Spent commands kept and queue places held: what the queue holds on to.
  size_t HeldCommands();
  // True once after the queue, emptied, gave back the storage of a burst.
  bool TakeGaveBack();
  // The control word's raise: +10 while the budget is below 80.
  void RaiseLogBudget();

 private:
  // Guards the queue and the spare commands; taken by the receive and
  // service threads (Push, TakeSpare) and the worker (Pop, Recycle).
  KX_Lock lock_;
  ReusingQueue<SqlCommand> queue_;
  bool wake_posted_ = false;  // a "run a statement" message is on its way
  std::vector<SqlCommand> spare_;
  std::atomic<size_t> queued_{0};  // queue_'s length, written under lock_
  bool gave_back_ = false;
};

class AuthLink {
 public:
  virtual ~AuthLink() = default;
  // Seconds since 1970 and the 32-bit millisecond tick.
  virtual int64_t NowSeconds() = 0;
  virtual uint32_t Tick() = 0;
  // One datagram to a client; true when all of it went out.
  virtual bool SendDatagram(const Endpoint& to, std::span<const uint8_t> bytes) = 0;
  // A thread message to SQL worker `worker`; false when it cannot be posted.
  virtual bool PostToWorker(int32_t worker, uint32_t message, WPARAM wparam, LPARAM lparam) = 0;
  // A worker has written the verdict of slot `slot`'s database login.
  virtual void VerdictWritten(int32_t slot) = 0;
  // Unpredictable values for session keys and reply values.
  virtual uint32_t Random32() = 0;
};

struct AuthContext {
  std::string home;  // ends in "/"
  // The status block's name; tests that run several servers at once give
  // each its own.
  std::string status_block_name = kAuthStatusBlockName;
  AuthConfig config;
  AuthKeys keys;
  AuthSlotTable slots;
  // The secret behind the hello replies; random per process.
  HelloCookies cookies;
  std::unique_ptr<SqlWorkerSlot[]> workers;
  int32_t worker_count = 0;
  // The workers' queued statements (bookings and logouts, all writes) take
  // turns here on a database that admits one writer at a time.
  std::mutex write_turn;
  // Raised by traffic reports (receive thread), read by the service thread.
  std::atomic<int64_t> download_total{0};
  std::atomic<int64_t> upload_total{0};
  // Failed logins by address and account.
  LoginGuard login_guard;
  // The file that keeps the guard's own addresses and budgets across a
  // restart; empty keeps nothing.
  std::string guard_state;
  AuthThreadRecord receive_record;
  AuthThreadRecord service_record;
  KX_LogFile info_log;
  KX_LogFile credit_log;

  // Allocates the slot and worker tables as configured.
  bool AllocateTables();
  void FreeTables();
  int32_t WorkerOf(int32_t slot) const { return slot % worker_count; }
  // Statements waiting in every worker's queue (a look without locks).
  size_t QueuedStatements() const;

  // Appends a statement for slot `slot`'s worker and wakes it.
  void QueueStatement(AuthLink& link, int32_t slot, SqlCommand command);
  // A command for slot `slot`'s worker to fill: `statement` and as many
  // parameters as it has, their buffers reused from a spent command.
  SqlCommand CommandFor(int32_t slot, const SqlTemplate& statement);

  // Puts the reply line into the slot's pending packet (1..199 bytes; any
  // other length leaves the pending packet as it was and gives false). The
  // caller holds the slot's lock.
  bool BuildReply(AuthUserSlot& slot, std::string_view line);
  // Sends the pending packet; the caller holds the slot's lock.
  void SendReply(AuthLink& link, AuthUserSlot& slot);
  // Both, and the slot is marked closing when `close` is set.
  void Reply(AuthLink& link, AuthUserSlot& slot, std::string_view line, bool close = false);

  // The login reply of `slot` with this server's fixed values and the
  // slot's number and group filled in; sets the reply value that the first
  // traffic report must quote. The caller holds the slot's lock.
  AuthLoginReply LoginReplyBase(uint16_t code, AuthUserSlot& slot);
  // The slot is logged in; the live session of the same address and port
  // that it replaces ends now. The caller holds the slot's lock.
  void EnterLoggedIn(AuthUserSlot& slot);

  // One record in the information log (printf form; the text ends in "\n").
  void InfoLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void CreditLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // A line of the login guard (nothing when empty), in the file at once:
  // an operator watches it during an attack, and a killed server keeps it.
  void GuardLog(const std::string& line);
  // Reads the guard's file at start and writes it (every minute and at the
  // stop); a failure is written to the information log.
  void LoadLoginGuard(int64_t now);
  void SaveLoginGuard();
};

// A new nonzero 16-bit value (UPDT reply values).
uint16_t NonzeroRandom16(AuthLink& link);
