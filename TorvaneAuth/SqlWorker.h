// One SQL worker thread: it owns one database connection, made when a
// message first needs it, and handles its thread messages one at a time:
// 1174 checks a slot's login with the operator's login statement, 1175 runs
// the queued statements (traffic bookings and logouts), oldest first, until
// none is left or, after a few, another message waits (a login check then
// goes first and the worker posts itself another 1175), 1176 drops the connection once it
// has been idle for Auth_SqlKeepTime seconds, WM_USER makes it look at its
// stop flag. All database waiting happens here, never in the receive or
// service thread.
//
// Every message the worker writes to the information log costs one unit of
// its log budget (1 at start, raised through the status block's control
// word); with none left it stays silent.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "TorvaneAuth/AuthContext.h"
#include "TorvaneAuth/KX_SqlBase.h"
#include "platform/thread_messages.h"
#include "platform/threads.h"

class SqlWorker {
 public:
  // Longest salt the type-10 login reads.
  static constexpr size_t kMaxSaltBytes = 129;
  static constexpr uint32_t kStopPauseMs = 20;

  // Statements a transaction holds at most.
  static constexpr size_t kMostInTransaction = 256;
  // Statements a run handles before a login check that waits goes first:
  // the check waits for a few statements, and a burst of logins does not
  // cut the queue into transactions of one statement each (each commit
  // costs the database's locks and log write).
  static constexpr size_t kRunBeforeYield = 32;

  SqlWorker(AuthContext& context, AuthLink& link, int32_t index)
      : c_(context), link_(link), index_(index), write_turn_(context.write_turn, std::defer_lock) {}
  ~SqlWorker();
  SqlWorker(const SqlWorker&) = delete;
  SqlWorker& operator=(const SqlWorker&) = delete;

  // Starts the thread; false when it cannot be made.
  bool Start();
  // Sets the stop flag and wakes the thread (WM_USER).
  void RequestStop();
  // Joins the thread once it has ended.
  void Join();

  // The message handlers, run on the worker's thread (or a test's).
  void CheckLogin(uint16_t token, int32_t slot_index);
  // Runs the queued statements, oldest first, until none is left or, after
  // kRunBeforeYield of them, another message waits.
  void RunStatements();
  void Tick();
  // Gives the worker's budget its start value (the thread does at its start).
  void ResetLogBudget() { Slot().log_budget.store(SqlWorkerSlot::kStartBudget, std::memory_order_relaxed); }
  bool Connected() const { return db_.IsConnected(); }
  // Statements prepared on the worker's connection.
  size_t PreparedStatements() const { return db_.PreparedCount(); }

 private:
  struct LoginRow {
    uint64_t user_id = 0;
    uint64_t attribute = 0;
    int64_t credit = 0;
    int32_t group = 0;
    int64_t download = 0;
    int64_t upload = 0;
    int64_t file_value = 0;
  };

  // The worker's shared part (the table is allocated before any use).
  SqlWorkerSlot& Slot() { return c_.workers[index_]; }
  void Run();
  void Dispatch(const MSG& message);
  // One information-log message when the budget allows.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool EnsureConnected();
  // Writes the verdict into the slot while it still waits for it.
  void SetVerdict(int32_t slot_index, uint16_t token, uint8_t verdict, const LoginRow* row = nullptr);
  // The password value of the login statement by the login type; empty
  // optional-style false with the verdict already written.
  bool LoginPassword(int32_t slot_index, uint16_t token, const std::string& user, const std::string& password,
                     std::string* out);
  bool ReadSalt(int32_t slot_index, uint16_t token, const std::string& user, std::string* salt);
  bool ReadLoginRow(LoginRow* row);
  // The login statement with its values, in a command kept across logins
  // (its buffers are reused).
  const SqlCommand& LoginCommand(const std::string& user, const std::string& password, int32_t group);
  void NoteActivity();
  // One queued statement of RunStatements, and the transaction around them.
  void RunQueued(SqlCommand command);
  void RunAlone(const SqlCommand& command);
  void LogUpdateError(const SqlCommand& command);
  // The statements of a transaction that did not take effect, each on its
  // own.
  void ReplayTransaction();
  void EndTransaction();

  AuthContext& c_;
  AuthLink& link_;
  int32_t index_;
  KX_SqlBase db_;
  SqlCommand login_command_;
  SqlCommand salt_command_;
  // The login's values, kept across logins for the same reason.
  std::string user_;
  std::string password_;
  std::string password_value_;
  std::string salt_;
  uint64_t idle_since_ms_ = 0;  // worker thread only
  // The workers' turn to write, held through a transaction (SingleWriter).
  std::unique_lock<std::mutex> write_turn_;
  // The statements run in the open transaction, kept until it commits.
  std::vector<SqlCommand> transaction_;
  PlatformThread thread_;
};
