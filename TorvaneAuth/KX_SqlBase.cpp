#include "TorvaneAuth/KX_SqlBase.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>

#include <sqlext.h>

KX_SqlBase::~KX_SqlBase() { Disconnect(); }

bool KX_SqlBase::Succeeded(SQLRETURN result) {
  last_result_ = static_cast<int16_t>(result);
  return result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO;
}

void KX_SqlBase::NoteError(SQLSMALLINT handle_type, SQLHANDLE handle) {
  last_error_.clear();
  if (handle == nullptr) return;
  SQLCHAR state[6] = {};
  SQLCHAR message[512] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (SQLGetDiagRec(handle_type, handle, 1, state, &native, message, sizeof message, &length) == SQL_SUCCESS ||
      length > 0) {
    last_error_ = std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(message);
  }
}

bool KX_SqlBase::AllocateHandles() {
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment_))) {
    environment_ = nullptr;
    return false;
  }
  SQLSetEnvAttr(environment_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_DBC, environment_, &connection_))) {
    connection_ = nullptr;
    FreeHandles();
    return false;
  }
  return true;
}

void KX_SqlBase::FreeHandles() {
  if (statement_ != nullptr) SQLFreeHandle(SQL_HANDLE_STMT, statement_);
  if (connection_ != nullptr) SQLFreeHandle(SQL_HANDLE_DBC, connection_);
  if (environment_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, environment_);
  statement_ = nullptr;
  connection_ = nullptr;
  environment_ = nullptr;
}

void KX_SqlBase::NoteDatabaseKind() {
  SQLCHAR name[64] = {};
  SQLSMALLINT length = 0;
  single_writer_ = false;
  if (!Succeeded(SQLGetInfo(connection_, SQL_DBMS_NAME, name, sizeof name, &length))) return;
  std::string kind(reinterpret_cast<const char*>(name));
  for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  single_writer_ = kind.starts_with("sqlite");
}

bool KX_SqlBase::DriverConnect(const char* connection, uint16_t completion) {
  if (connected_ || connection == nullptr) return false;
  if (std::strlen(connection) > kMaxConnectionChars || !AllocateHandles()) return false;
  SQLCHAR completed[kConnectionTextChars + 1] = {};
  SQLSMALLINT completed_length = 0;
  std::string text(connection);
  if (!Succeeded(SQLDriverConnect(connection_, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS, completed,
                                  sizeof completed, &completed_length, completion))) {
    NoteError(SQL_HANDLE_DBC, connection_);
    FreeHandles();
    return false;
  }
  connection_text_ = reinterpret_cast<char*>(completed);
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection_, &statement_))) {
    statement_ = nullptr;
    NoteError(SQL_HANDLE_DBC, connection_);
    SQLDisconnect(connection_);
    FreeHandles();
    return false;
  }
  NoteDatabaseKind();
  connected_ = true;
  return true;
}

bool KX_SqlBase::Connect(const char* dsn, const char* user, const char* password) {
  if (connected_ || dsn == nullptr) return false;
  const auto fits = [](const char* text, size_t limit) { return text == nullptr || std::strlen(text) <= limit; };
  if (!fits(dsn, kMaxConnectionChars) || !fits(user, kMaxCredentialChars) || !fits(password, kMaxCredentialChars)) {
    return false;
  }
  if (!AllocateHandles()) return false;
  std::string name(dsn);
  std::string user_text(user != nullptr ? user : "");
  std::string password_text(password != nullptr ? password : "");
  SQLCHAR* user_arg = user != nullptr ? reinterpret_cast<SQLCHAR*>(user_text.data()) : nullptr;
  SQLCHAR* password_arg = password != nullptr ? reinterpret_cast<SQLCHAR*>(password_text.data()) : nullptr;
  if (!Succeeded(SQLConnect(connection_, reinterpret_cast<SQLCHAR*>(name.data()), SQL_NTS, user_arg,
                            user_arg != nullptr ? SQL_NTS : 0, password_arg, password_arg != nullptr ? SQL_NTS : 0))) {
    NoteError(SQL_HANDLE_DBC, connection_);
    FreeHandles();
    return false;
  }
  if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection_, &statement_))) {
    statement_ = nullptr;
    SQLDisconnect(connection_);
    FreeHandles();
    return false;
  }
  NoteDatabaseKind();
  connected_ = true;
  return true;
}

bool KX_SqlBase::Bind(SQLHSTMT handle, std::span<const SqlParameter> parameters, std::vector<SQLLEN>& lengths,
                      std::vector<int64_t>& numbers) {
  SQLFreeStmt(handle, SQL_CLOSE);
  SQLFreeStmt(handle, SQL_RESET_PARAMS);
  lengths.resize(parameters.size());
  numbers.resize(parameters.size());
  for (size_t i = 0; i < parameters.size(); ++i) {
    const SqlParameter& p = parameters[i];
    const SQLUSMALLINT index = static_cast<SQLUSMALLINT>(i + 1);
    bool bound = false;
    if (p.number) {
      numbers[i] = p.integer;
      lengths[i] = 0;
      bound = Succeeded(SQLBindParameter(handle, index, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                         &numbers[i], 0, &lengths[i]));
    } else {
      lengths[i] = static_cast<SQLLEN>(p.text.size());
      const SQLULEN column_size = p.text.empty() ? 1 : p.text.size();
      bound = Succeeded(SQLBindParameter(handle, index, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, column_size, 0,
                                         const_cast<char*>(p.text.data()), lengths[i], &lengths[i]));
    }
    if (!bound) return false;
  }
  return true;
}

void KX_SqlBase::Drop(SQLHSTMT failed) {
  NoteError(SQL_HANDLE_STMT, failed);
  Disconnect();
}

bool KX_SqlBase::ExecDirect(const std::string& statement, std::span<const SqlParameter> parameters) {
  if (!connected_ || statement.size() > kMaxStatementChars) return false;
  current_ = statement_;
  const bool bound = Bind(statement_, parameters, direct_lengths_, direct_numbers_);
  std::string text(statement);
  if (bound && Succeeded(SQLExecDirect(statement_, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) return true;
  // SQL_NO_DATA: a searched UPDATE or DELETE that matched no row ran fine.
  if (bound && last_result_ == SQL_NO_DATA) return true;
  Drop(statement_);
  return false;
}

bool KX_SqlBase::Execute(const SqlCommand& command) {
  const std::string& statement = command.statement->statement;
  if (!connected_ || statement.size() > kMaxStatementChars) return false;
  Prepared* found = nullptr;
  for (Prepared& p : prepared_) {
    if (p.text == statement) {
      found = &p;
      break;
    }
  }
  if (found == nullptr) {
    SQLHSTMT handle = nullptr;
    if (!Succeeded(SQLAllocHandle(SQL_HANDLE_STMT, connection_, &handle))) {
      NoteError(SQL_HANDLE_DBC, connection_);
      Disconnect();
      return false;
    }
    std::string text(statement);
    if (!Succeeded(SQLPrepare(handle, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) {
      NoteError(SQL_HANDLE_STMT, handle);
      SQLFreeHandle(SQL_HANDLE_STMT, handle);
      Disconnect();
      return false;
    }
    prepared_.push_back({std::move(text), handle, {}, {}});
    found = &prepared_.back();
  }
  current_ = found->handle;
  const bool bound = Bind(found->handle, command.parameters, found->lengths, found->numbers);
  if (bound && Succeeded(SQLExecute(found->handle))) return true;
  if (bound && last_result_ == SQL_NO_DATA) return true;
  Drop(found->handle);
  return false;
}

namespace {

SQLPOINTER AutocommitValue(bool on) {
  return reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF));
}

}  // namespace

bool KX_SqlBase::BeginTransaction() {
  if (!connected_) return false;
  in_transaction_ = Succeeded(SQLSetConnectAttr(connection_, SQL_ATTR_AUTOCOMMIT, AutocommitValue(false), 0));
  if (!in_transaction_) NoteError(SQL_HANDLE_DBC, connection_);
  return in_transaction_;
}

bool KX_SqlBase::CommitTransaction() {
  if (!connected_) return false;
  CloseCursor();
  const bool committed = Succeeded(SQLEndTran(SQL_HANDLE_DBC, connection_, SQL_COMMIT));
  if (!committed) NoteError(SQL_HANDLE_DBC, connection_);
  // Back to autocommit; a connection that cannot say for sure that nothing
  // of the transaction stays open is given up (Disconnect undoes it).
  if ((committed || Succeeded(SQLEndTran(SQL_HANDLE_DBC, connection_, SQL_ROLLBACK))) &&
      Succeeded(SQLSetConnectAttr(connection_, SQL_ATTR_AUTOCOMMIT, AutocommitValue(true), 0))) {
    in_transaction_ = false;
  } else {
    Disconnect();
  }
  return committed;
}

bool KX_SqlBase::Fetch() {
  if (!connected_) return false;
  return Succeeded(SQLFetch(current_));
}

bool KX_SqlBase::GetColumn(int column, SQLSMALLINT c_type, void* out, SQLLEN size) {
  if (!connected_) return false;
  SQLLEN indicator = 0;
  if (!Succeeded(SQLGetData(current_, static_cast<SQLUSMALLINT>(column), c_type, out, size, &indicator))) {
    NoteError(SQL_HANDLE_STMT, current_);
    return false;
  }
  return indicator != SQL_NULL_DATA;
}

bool KX_SqlBase::GetInt64(int column, int64_t* out) { return GetColumn(column, SQL_C_SBIGINT, out, sizeof *out); }

bool KX_SqlBase::GetUInt64(int column, uint64_t* out) { return GetColumn(column, SQL_C_UBIGINT, out, sizeof *out); }

bool KX_SqlBase::GetInt32(int column, int32_t* out) { return GetColumn(column, SQL_C_SLONG, out, sizeof *out); }

bool KX_SqlBase::GetText(int column, size_t max_bytes, std::string* out) {
  if (!connected_) return false;
  text_buffer_.resize(max_bytes + 1);
  SQLLEN indicator = 0;
  const SQLRETURN result = SQLGetData(current_, static_cast<SQLUSMALLINT>(column), SQL_C_CHAR, text_buffer_.data(),
                                      static_cast<SQLLEN>(text_buffer_.size()), &indicator);
  // SQL_SUCCESS_WITH_INFO here means the text was cut: too long.
  last_result_ = static_cast<int16_t>(result);
  if (result != SQL_SUCCESS || indicator == SQL_NULL_DATA) return false;
  out->assign(text_buffer_.data());
  return true;
}

void KX_SqlBase::CloseCursor() {
  if (connected_ && current_ != nullptr) SQLFreeStmt(current_, SQL_CLOSE);
}

void KX_SqlBase::FreePrepared() {
  for (Prepared& p : prepared_) SQLFreeHandle(SQL_HANDLE_STMT, p.handle);
  prepared_.clear();
}

void KX_SqlBase::Disconnect() {
  if (!connected_) return;
  FreePrepared();
  SQLFreeStmt(statement_, SQL_DROP);
  statement_ = nullptr;
  current_ = nullptr;
  // A driver may refuse to disconnect inside a transaction (and keep its
  // locks): what the transaction did is undone first.
  if (in_transaction_) SQLEndTran(SQL_HANDLE_DBC, connection_, SQL_ROLLBACK);
  in_transaction_ = false;
  SQLDisconnect(connection_);
  FreeHandles();
  connected_ = false;
}
