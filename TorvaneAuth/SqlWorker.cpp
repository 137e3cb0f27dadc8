#include "TorvaneAuth/SqlWorker.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <malloc.h>
#include <mutex>

#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr size_t kLogLineBytes = 2048;
constexpr int kLoginColumns = 7;

// The column names of "error at getdata", as each login type writes them.
constexpr const char* kPlainColumnNames[kLoginColumns] = {"userid ", "attribute ", "credit ", "group",
                                                          "download ", "upload", "jfile "};
constexpr const char* kMd5ColumnNames[kLoginColumns] = {"userid ", "attribute ", "credit ", "group ",
                                                        "download ", "upload ", "jfile "};
constexpr const char* kSaltedColumnNames[kLoginColumns] = {"userid", "attribute", "credit", "group",
                                                           "download", "upload", "jfile"};

}  // namespace

SqlWorker::~SqlWorker() {
  RequestStop();
  Join();
}

bool SqlWorker::Start() {
  Slot().stop.store(0, std::memory_order_relaxed);
  return thread_.Start(kStack1MB, [this] { Run(); });
}

void SqlWorker::RequestStop() {
  Slot().stop.store(1, std::memory_order_release);
  const uint32_t id = Slot().thread_id.load(std::memory_order_acquire);
  if (id != 0) PostThreadMessage(id, WM_USER, 0, 0);
}

void SqlWorker::Join() { thread_.Join(); }

void SqlWorker::Run() {
  EnsureMessageQueue();
  Slot().thread_id.store(GetCurrentThreadId(), std::memory_order_release);
  Slot().started.store(1, std::memory_order_release);
  Slot().running.store(1, std::memory_order_release);
  ResetLogBudget();
  // A stop requested before the id was published posted nothing.
  while (Slot().stop.load(std::memory_order_acquire) == 0) {
    MSG message;
    if (!WaitMessageFor(200)) continue;
    if (!GetMessage(&message)) break;
    if (Slot().stop.load(std::memory_order_acquire) != 0) break;
    Dispatch(message);
  }
  SleepMs(kStopPauseMs);
  db_.Disconnect();
  Slot().running.store(0, std::memory_order_release);
}

void SqlWorker::Dispatch(const MSG& message) {
  switch (message.message) {
    case kMsgCheckLogin:
      CheckLogin(static_cast<uint16_t>(message.wParam), static_cast<int32_t>(message.lParam));
      break;
    case kMsgRunStatement: RunStatements(); break;
    case kMsgWorkerTick: Tick(); break;
    default: break;
  }
}

void SqlWorker::Log(const char* format, ...) {
  uint8_t budget = Slot().log_budget.load(std::memory_order_relaxed);
  do {
    if (budget == 0) {
      Slot().withheld_since.fetch_add(1, std::memory_order_relaxed);
      Slot().withheld_total.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } while (!Slot().log_budget.compare_exchange_weak(budget, static_cast<uint8_t>(budget - 1),
                                                   std::memory_order_relaxed));
  char line[kLogLineBytes];
  if (const uint64_t withheld = Slot().withheld_since.exchange(0, std::memory_order_relaxed)) {
    std::snprintf(line, sizeof line, "Database thread information:%" PRIu64 " messages were not written (log budget)\n",
                  withheld);
    c_.info_log.Write(line, 0, KX_LogFile::kTimeText);
  }
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  c_.info_log.Write(line, 0, KX_LogFile::kTimeText);
}

void SqlWorker::NoteActivity() { idle_since_ms_ = GetTickCount64(); }

bool SqlWorker::EnsureConnected() {
  if (db_.IsConnected()) return true;
  const bool connected = c_.config.sql_connect_type == 0
                             ? db_.DriverConnect(c_.config.driver_dsn.c_str(), 0)
                             : db_.Connect(c_.config.driver_dsn.c_str(), "", "");
  if (connected) NoteActivity();
  return connected;
}

void SqlWorker::SetVerdict(int32_t slot_index, uint16_t token, uint8_t verdict, const LoginRow* row) {
  AuthUserSlot& slot = c_.slots[slot_index];
  {
    KX_LockGuard hold(slot.lock);
    if (slot.used.load(std::memory_order_relaxed) == 0 ||
        slot.state.load(std::memory_order_relaxed) != kSlotLoginPending) {
      return;
    }
    if (slot.login_token != token) {
      verdict = kVerdictTokenChanged;
    } else if (verdict == kVerdictAccepted && row != nullptr) {
      slot.user_id = static_cast<int64_t>(row->user_id);
      slot.attribute = row->attribute;
      slot.credit = row->credit;
      slot.group = row->group;
      slot.download_amount = row->download;
      slot.upload_amount = row->upload;
      slot.file_value = row->file_value;
    }
    slot.verdict.store(verdict, std::memory_order_release);
  }
  link_.VerdictWritten(slot_index);
}

namespace {

void SetText(SqlParameter& parameter, const std::string& text) {
  parameter.number = false;
  parameter.text.assign(text);
}

}  // namespace

const SqlCommand& SqlWorker::LoginCommand(const std::string& user, const std::string& password, int32_t group) {
  login_command_.statement = &c_.config.login;
  login_command_.parameters.resize(c_.config.login.parameters.size());
  for (size_t i = 0; i < c_.config.login.parameters.size(); ++i) {
    SqlParameter& parameter = login_command_.parameters[i];
    switch (c_.config.login.parameters[i]) {
      case SqlValue::kUserName: SetText(parameter, user); break;
      case SqlValue::kPassword: SetText(parameter, password); break;
      default:
        parameter.number = true;
        parameter.integer = group;
        break;
    }
  }
  return login_command_;
}

bool SqlWorker::ReadSalt(int32_t slot_index, uint16_t token, const std::string& user, std::string* salt) {
  const SqlTemplate& statement = c_.config.get_random;
  if (!statement.Usable()) {
    Log("Database thread warning[b]:error of slq random string bad for utf8 discuz mode \n");
    SetVerdict(slot_index, token, kVerdictBadSaltStatement);
    return false;
  }
  salt_command_.statement = &statement;
  salt_command_.parameters.resize(statement.parameters.size());
  for (SqlParameter& parameter : salt_command_.parameters) SetText(parameter, user);
  if (!db_.Execute(salt_command_)) {
    Log("Database thread warning[b]:error at execsql:%s\n", statement.source.c_str());
    SetVerdict(slot_index, token, kVerdictStatementFailed);
    return false;
  }
  NoteActivity();
  salt->clear();
  if (!db_.Fetch()) {
    Log("Database thread warning[b]:error to call sql fetch for random string\n");
  } else if (!db_.GetText(1, kMaxSaltBytes, salt)) {
    Log("Database thread warning[b]:sqlgetdata error for random string\n");
    salt->clear();
  }
  db_.CloseCursor();
  if (salt->empty()) {
    Log("Database thread warning[b]:error to get random string for discuz mode\n");
    SetVerdict(slot_index, token, kVerdictNoSalt);
    return false;
  }
  return true;
}

bool SqlWorker::LoginPassword(int32_t slot_index, uint16_t token, const std::string& user,
                              const std::string& password, std::string* out) {
  switch (c_.config.sql_login_type) {
    case kLoginPlain: *out = password; return true;
    case kLoginMd5: *out = Md5Hex(password, true); return true;
    case kLoginSaltedMd5: {
      if (!ReadSalt(slot_index, token, user, &salt_)) return false;
      *out = Md5Hex(Md5Hex(password, true) + salt_, true);
      return true;
    }
    default:
      Log("Database thread warning[b]:unknown login type found , will fail\n");
      SetVerdict(slot_index, token, kVerdictBadLoginType);
      return false;
  }
}

bool SqlWorker::ReadLoginRow(LoginRow* row) {
  const int32_t type = c_.config.sql_login_type;
  const char* const* names = type == kLoginPlain ? kPlainColumnNames
                             : type == kLoginMd5 ? kMd5ColumnNames
                                                 : kSaltedColumnNames;
  const char* prefix = type == kLoginPlain ? "" : type == kLoginMd5 ? "[a]" : "[b]";
  const bool read[kLoginColumns] = {
      db_.GetUInt64(1, &row->user_id),  db_.GetUInt64(2, &row->attribute), db_.GetInt64(3, &row->credit),
      db_.GetInt32(4, &row->group),     db_.GetInt64(5, &row->download),   db_.GetInt64(6, &row->upload),
      db_.GetInt64(7, &row->file_value)};
  for (int i = 0; i < kLoginColumns; ++i) {
    if (!read[i]) {
      Log("Database thread warning%s:error at getdata %s\n", prefix, names[i]);
      return false;
    }
  }
  return true;
}

void SqlWorker::CheckLogin(uint16_t token, int32_t slot_index) {
  if (slot_index < 0 || slot_index >= c_.slots.Count()) return;
  std::string& user = user_;
  std::string& password = password_;
  int32_t group = 0;
  {
    AuthUserSlot& slot = c_.slots[slot_index];
    KX_LockGuard hold(slot.lock);
    if (slot.used.load(std::memory_order_relaxed) == 0) return;
    const uint8_t state = slot.state.load(std::memory_order_relaxed);
    if (slot.closing.load(std::memory_order_relaxed) != 0) {
      if (state == kSlotLoginPending) slot.verdict.store(kVerdictSlotClosing, std::memory_order_release);
      return;
    }
    if (state != kSlotLoginPending) return;
    if (slot.login_token != token) {
      slot.verdict.store(kVerdictWrongToken, std::memory_order_release);
      link_.VerdictWritten(slot_index);
      return;
    }
    user.assign(slot.user_name);
    password.assign(slot.password);
    group = slot.group;
  }
  if (c_.config.login.source.size() <= 5 || !c_.config.login.Usable()) {
    Log("Database thread warning:bad sql login string \n");
    SetVerdict(slot_index, token, kVerdictBadLoginStatement);
    return;
  }
  const bool was_connected = db_.IsConnected();
  if (!EnsureConnected()) {
    Log("Database thread warning:failed to connect sql database:%s\n",
        MaskConnectionSecrets(c_.config.driver_dsn).c_str());
    SetVerdict(slot_index, token, kVerdictNoConnection);
    return;
  }
  if (!was_connected) Log("Database thread information:success connect to sql database\n");
  std::string& password_value = password_value_;
  if (!LoginPassword(slot_index, token, user, password, &password_value)) return;

  const int32_t type = c_.config.sql_login_type;
  const char* statement_text = c_.config.login.source.c_str();
  if (!db_.Execute(LoginCommand(user, password_value, group))) {
    if (type == kLoginPlain) Log("Database thread warning:failed at:%s\n", statement_text);
    if (type == kLoginMd5) Log("Database thread warning[a]:failed at exec sql function \n");
    if (type == kLoginSaltedMd5) Log("Database thread warning[b]:error to call execsql:%s\n", statement_text);
    SetVerdict(slot_index, token, kVerdictStatementFailed);
    return;
  }
  NoteActivity();
  if (type == kLoginPlain) Log("Database thread information:success call exec sql function\n");
  LoginRow row;
  bool accepted = false;
  if (!db_.Fetch()) {
    if (type == kLoginPlain) Log("Database thread warning:failed to call sqlfetch function\n");
    if (type == kLoginMd5) Log("Database thread warning[a]:error at sqlfetch function \n");
    if (type == kLoginSaltedMd5) Log("Database thread warning[b]:error at sqlfetch function \n");
  } else {
    if (type == kLoginPlain) Log("Database thread information:success call sqlfetch fucntion \n");
    if (type == kLoginMd5) Log("Database thread information[a]:success call sqlfetch function \n");
    accepted = ReadLoginRow(&row);
  }
  // An open result would hold the database (a read lock in SQLite) until the
  // worker's next statement.
  db_.CloseCursor();
  SetVerdict(slot_index, token, accepted ? kVerdictAccepted : kVerdictNoRow, accepted ? &row : nullptr);
}

void SqlWorker::RunStatements() {
  for (size_t run = 1;; ++run) {
    SqlCommand command;
    bool more = false;
    if (!Slot().Pop(&command, &more)) break;
    RunQueued(std::move(command));
    if (!more) break;
    if (transaction_.size() >= kMostInTransaction) EndTransaction();
    // A login check waits: it goes first, the rest of the queue after it.
    if (run >= kRunBeforeYield && PendingMessageCount() > 0) {
      const uint32_t id = Slot().thread_id.load(std::memory_order_relaxed);
      if (id != 0 && PostThreadMessage(id, kMsgRunStatement, 0, 0)) break;
    }
  }
  EndTransaction();
  // The allocator keeps what threads freed for their next allocations; the
  // memory of a burst's statements goes back to the system once they ran.
  if (Slot().TakeGaveBack()) malloc_trim(0);
}

// On a database that admits one writer at a time (SQLite) the statements
// of a run take one turn among the workers and one transaction: each turn
// handed over wakes another thread and each commit costs the database's
// locks and log write, which one statement at a time the logouts of a busy
// server cannot keep up with.
void SqlWorker::RunQueued(SqlCommand command) {
  if (command.statement == nullptr || !command.statement->Usable() || !EnsureConnected()) {
    Slot().Recycle(std::move(command));
    return;
  }
  if (db_.SingleWriter()) {
    if (!write_turn_.owns_lock()) write_turn_.lock();
    if (!db_.InTransaction()) db_.BeginTransaction();
  }
  if (!db_.InTransaction()) {
    RunAlone(command);
    Slot().Recycle(std::move(command));
    return;
  }
  if (db_.Execute(command)) {
    db_.CloseCursor();
    NoteActivity();
    transaction_.push_back(std::move(command));
    return;
  }
  // The failure dropped the connection and with it the transaction: the
  // statements before this one run again, each on its own.
  LogUpdateError(command);
  Slot().Recycle(std::move(command));
  ReplayTransaction();
}

void SqlWorker::RunAlone(const SqlCommand& command) {
  if (EnsureConnected() && db_.Execute(command)) {
    db_.CloseCursor();
    NoteActivity();
  } else {
    LogUpdateError(command);
  }
}

void SqlWorker::LogUpdateError(const SqlCommand& command) {
  Log("Database thread warning :update error:%s\n", command.statement->source.c_str());
}

void SqlWorker::ReplayTransaction() {
  for (const SqlCommand& command : transaction_) RunAlone(command);
  for (SqlCommand& command : transaction_) Slot().Recycle(std::move(command));
  transaction_.clear();
}

void SqlWorker::EndTransaction() {
  if (db_.InTransaction() && !db_.CommitTransaction()) {
    Log("Database thread warning :commit error:%s\n", db_.LastError().c_str());
    ReplayTransaction();
  }
  for (SqlCommand& command : transaction_) Slot().Recycle(std::move(command));
  transaction_.clear();
  if (write_turn_.owns_lock()) write_turn_.unlock();
}

void SqlWorker::Tick() {
  if (!db_.IsConnected()) return;
  const uint64_t idle_ms = GetTickCount64() - idle_since_ms_;
  if (idle_ms > static_cast<uint64_t>(c_.config.sql_keep_time) * 1000) db_.Disconnect();
}
