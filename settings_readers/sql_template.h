// The operator's statement templates and the texts around them.
//
// A template is SQL with placeholders such as ?_username? where a value of
// the login goes, written bare (?_userid?) or between apostrophes
// ('?_username?'). No value ever becomes statement text: CompileSqlTemplate
// turns each placeholder, apostrophes included, into an ODBC parameter
// marker "?" and records which value is bound there, so that a user name
// full of quotes and semicolons is still only a name.
//
// The compiler reads the template as SQL: texts between apostrophes (with
// '' inside them), quoted names between double quotes or backquotes, and
// comments (-- to the line end, /* */), which it leaves out. A template is
// refused with a reason when a placeholder is unknown or not offered for it,
// when a placeholder stands inside a longer quoted text (it could only be
// pasted in, not bound), when a "?" stands outside a placeholder (an
// unbound marker), or when a quote or comment is not closed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

enum class SqlValue : uint8_t {
  kUserName,
  kPassword,
  kGroup,
  kUserId,
  kDownload,
  kUpload,
  kIpAddr,
  kOnlineTime,
};

// Its placeholder text, "?_username?" and so on.
const char* SqlPlaceholderText(SqlValue value);
// Whether the value is bound as a number (else as text).
bool SqlValueIsNumber(SqlValue value);

struct SqlTemplate {
  std::string source;                // as the operator wrote it
  std::string statement;             // with a "?" for each placeholder
  std::vector<SqlValue> parameters;  // the value of each "?", in order

  // A template that was switched off (or not given) has no statement.
  bool Usable() const { return !statement.empty(); }
};

// Compiles `source`, allowing the placeholders in `offered`. False with the
// reason in `why`; `out` then holds nothing.
bool CompileSqlTemplate(std::string_view source, std::initializer_list<SqlValue> offered, SqlTemplate* out,
                        std::string* why);

// One bound value.
struct SqlParameter {
  bool number = false;
  int64_t integer = 0;
  std::string text;

  static SqlParameter Number(int64_t value) { return {true, value, {}}; }
  static SqlParameter Text(std::string value) { return {false, 0, std::move(value)}; }
};

// A statement ready for the database: a compiled template and the values of
// its markers, in order.
struct SqlCommand {
  const SqlTemplate* statement = nullptr;
  std::vector<SqlParameter> parameters;
};

// Every `placeholder` in `text` replaced by `value`; the search goes on after
// each inserted value, so an inserted text is never searched again.
std::string ReplaceAll(std::string_view text, std::string_view placeholder, std::string_view value);

// The MD5 digest of the bytes as 32 hexadecimal digits, lower or upper case.
std::string Md5Hex(std::string_view data, bool lower_case);

// The connection string with the value of every PWD= and PASSWORD= item
// (any letter case, braces kept in mind) replaced by "*", for the logs.
std::string MaskConnectionSecrets(std::string_view connection);
