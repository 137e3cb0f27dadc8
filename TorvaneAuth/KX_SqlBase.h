// One database connection over ODBC (unixODBC): its environment, connection
// and statement handles. Texts are UTF-8 throughout and go through the
// narrow ODBC calls, which unixODBC and the drivers take as UTF-8 on Linux
// (the SQLite driver has no other kind).
//
// Statements run with their values bound as parameters; the cursor of the
// previous statement is closed and its bindings reset first, so a driver
// that refuses a new statement while a result is open never sees one. A
// failed statement drops the connection (the next use connects again).
// One object belongs to one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <sql.h>

#include "settings_readers/sql_template.h"

class KX_SqlBase {
 public:
  // The completed connection text the driver returns: at most this many
  // characters.
  static constexpr size_t kConnectionTextChars = 500;
  static constexpr size_t kMaxConnectionChars = 1000;
  static constexpr size_t kMaxStatementChars = 8000;
  static constexpr size_t kMaxCredentialChars = 128;

  KX_SqlBase() = default;
  KX_SqlBase(const KX_SqlBase&) = delete;
  KX_SqlBase& operator=(const KX_SqlBase&) = delete;
  virtual ~KX_SqlBase();

  bool IsConnected() const { return connected_; }
  // The connected database lets one connection write at a time (SQLite):
  // another writer waits in the driver's busy loop, which sleeps. Writers of
  // one process do better to take turns before they reach it.
  bool SingleWriter() const { return connected_ && single_writer_; }
  // Connects with a connection string, no prompt (completion 0). Refused
  // when connected already or without a string.
  bool DriverConnect(const char* connection, uint16_t completion);
  // Connects to a data source name; user and password may be null.
  bool Connect(const char* dsn, const char* user, const char* password);
  // Runs one statement with its parameters bound in order.
  bool ExecDirect(const std::string& statement, std::span<const SqlParameter> parameters);
  bool ExecDirect(const SqlCommand& command) { return ExecDirect(command.statement->statement, command.parameters); }
  // Runs a command's statement prepared on this connection: prepared at its
  // first use and kept, with its bound buffers, until the connection ends,
  // so that a statement that runs again is neither parsed nor planned anew.
  // The results read as those of ExecDirect.
  bool Execute(const SqlCommand& command);
  // A transaction: the statements after Begin take effect together at
  // Commit. Commit false: none of them took effect (a failed statement, which
  // drops the connection, ends the transaction the same way). Either way the
  // connection is back in autocommit, each statement its own transaction.
  bool BeginTransaction();
  bool CommitTransaction();
  bool InTransaction() const { return connected_ && in_transaction_; }
  // Statements prepared on this connection.
  size_t PreparedCount() const { return prepared_.size(); }
  // The next row of the result; false at its end or on an error.
  bool Fetch();
  // Column `column` (from 1) of the current row. False for SQL NULL, a value
  // that does not convert, or an error.
  bool GetInt64(int column, int64_t* out);
  bool GetUInt64(int column, uint64_t* out);
  bool GetInt32(int column, int32_t* out);
  // A text of at most `max_bytes` bytes (a longer one does not read).
  bool GetText(int column, size_t max_bytes, std::string* out);
  // Closes the current result, if any.
  void CloseCursor();
  void Disconnect();

  int16_t LastResult() const { return last_result_; }
  // The driver's diagnostic of the last failure ("" when none), for logs.
  const std::string& LastError() const { return last_error_; }
  const std::string& ConnectionText() const { return connection_text_; }

 private:
  bool Succeeded(SQLRETURN result);
  bool AllocateHandles();
  void FreeHandles();
  void NoteError(SQLSMALLINT handle_type, SQLHANDLE handle);
  bool GetColumn(int column, SQLSMALLINT c_type, void* out, SQLLEN size);
  // Binds the parameters to `handle` from buffers that live until it ran.
  bool Bind(SQLHSTMT handle, std::span<const SqlParameter> parameters, std::vector<SQLLEN>& lengths,
            std::vector<int64_t>& numbers);
  // After a failed statement: the connection and every handle go.
  void Drop(SQLHSTMT failed);
  void FreePrepared();
  // Reads which database the connection reached (SingleWriter).
  void NoteDatabaseKind();

  struct Prepared {
    std::string text;  // the statement as prepared
    SQLHSTMT handle = nullptr;
    std::vector<SQLLEN> lengths;
    std::vector<int64_t> numbers;
  };

  bool connected_ = false;
  bool single_writer_ = false;
  bool in_transaction_ = false;  // between BeginTransaction and its end
  int16_t last_result_ = 0;
  SQLHENV environment_ = nullptr;
  SQLHDBC connection_ = nullptr;
  SQLHSTMT statement_ = nullptr;
  // The handle whose result Fetch and the getters read.
  SQLHSTMT current_ = nullptr;
  std::vector<Prepared> prepared_;
  std::vector<SQLLEN> direct_lengths_;
  std::vector<int64_t> direct_numbers_;
  std::vector<char> text_buffer_;
  std::string connection_text_;
  std::string last_error_;
};
