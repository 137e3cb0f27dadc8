#include "TorvaneAuth/auth_database.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/random.h>
#include <unistd.h>

#include "base/program_files.h"

namespace {

constexpr size_t kRandomPasswordChars = 16;
constexpr size_t kSaltChars = 8;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// `count` characters drawn from `alphabet` with the system's random source.
bool RandomText(std::string_view alphabet, size_t count, std::string* out) {
  std::vector<uint8_t> bytes(count);
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
  out->clear();
  // 256 is a multiple of neither alphabet; the small bias does not matter
  // for passwords of this length.
  for (const uint8_t b : bytes) *out += alphabet[b % alphabet.size()];
  return true;
}

}  // namespace

std::string ConnectionValue(std::string_view connection, std::string_view key) {
  const std::string wanted = Lower(key);
  size_t at = 0;
  while (at < connection.size()) {
    const size_t equals = connection.find('=', at);
    if (equals == std::string_view::npos) break;
    size_t end = connection.find(';', equals);
    std::string_view value = Trim(connection.substr(equals + 1, (end == std::string_view::npos ? connection.size() : end) -
                                                                    equals - 1));
    if (value.starts_with("{")) {
      const size_t close = connection.find('}', equals);
      if (close != std::string_view::npos) {
        value = connection.substr(connection.find('{', equals) + 1, close - connection.find('{', equals) - 1);
        end = connection.find(';', close);
      }
    }
    if (Lower(Trim(connection.substr(at, equals - at))) == wanted) return std::string(value);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return "";
}

std::vector<std::string> SplitSqlScript(std::string_view script) {
  std::vector<std::string> statements;
  std::string current;
  const auto finish = [&] {
    const std::string_view text = Trim(current);
    if (!text.empty()) statements.emplace_back(text);
    current.clear();
  };
  for (size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '\'' || c == '"') {
      const size_t end = script.find(c, i + 1);
      const size_t stop = end == std::string_view::npos ? script.size() : end + 1;
      current.append(script.substr(i, stop - i));
      i = stop - 1;
    } else if (script.substr(i).starts_with("--")) {
      const size_t end = script.find('\n', i);
      i = end == std::string_view::npos ? script.size() : end;
      current += ' ';
    } else if (script.substr(i).starts_with("/*")) {
      const size_t end = script.find("*/", i + 2);
      i = end == std::string_view::npos ? script.size() : end + 1;
      current += ' ';
    } else if (c == ';') {
      finish();
    } else {
      current += c;
    }
  }
  finish();
  return statements;
}

bool RunSqlScript(KX_SqlBase& db, std::string_view script, std::string* why) {
  for (const std::string& statement : SplitSqlScript(script)) {
    if (!db.ExecDirect(statement, {})) {
      *why = "statement failed: " + statement + ": " + db.LastError();
      return false;
    }
    db.CloseCursor();
  }
  return true;
}

bool SetRandomPasswords(KX_SqlBase& db, std::vector<ExampleAccount>* accounts, std::string* why) {
  accounts->clear();
  if (!db.ExecDirect("SELECT username FROM auth_users ORDER BY userid", {})) {
    *why = "cannot list the example users: " + db.LastError();
    return false;
  }
  std::string user;
  while (db.Fetch() && db.GetText(1, 64, &user)) accounts->push_back({user, ""});
  db.CloseCursor();
  for (ExampleAccount& account : *accounts) {
    std::string salt;
    if (!RandomText("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789", kRandomPasswordChars,
                    &account.password) ||
        !RandomText("0123456789abcdef", kSaltChars, &salt)) {
      *why = "no random numbers for the example passwords";
      return false;
    }
    const SqlParameter values[] = {SqlParameter::Text(Md5Hex(account.password, true)), SqlParameter::Text(salt),
                                   SqlParameter::Text(Md5Hex(Md5Hex(account.password, true) + salt, true)),
                                   SqlParameter::Text(account.user)};
    if (!db.ExecDirect("UPDATE auth_users SET password_md5 = ?, salt = ?, password_salted = ? WHERE username = ?",
                       values)) {
      *why = "cannot set the password of " + account.user + ": " + db.LastError();
      return false;
    }
  }
  return true;
}

EmbeddedDatabase PrepareEmbeddedDatabase(const AuthConfig& config, const std::string& home,
                                         std::vector<ExampleAccount>* accounts, std::string* why) {
  if (config.sql_connect_type != 0) return EmbeddedDatabase::kNotEmbedded;
  const std::string driver = Lower(ConnectionValue(config.driver_dsn, "Driver"));
  const std::string file = ConnectionValue(config.driver_dsn, "Database");
  if (driver.find("sqlite") == std::string::npos || file.empty()) return EmbeddedDatabase::kNotEmbedded;
  std::error_code error;
  if (std::filesystem::exists(file, error)) return EmbeddedDatabase::kPresent;
  std::string schema;
  const std::string schema_path = HomeFile(home, program_files::kAuthSchema);
  std::ifstream in(schema_path);
  std::ostringstream read;
  read << in.rdbuf();
  schema = read.str();
  if (!in || schema.empty()) {
    *why = "the database " + file + " is missing and so is its schema " + schema_path;
    return EmbeddedDatabase::kFailed;
  }
  // The database holds the users' password hashes: it is made empty and
  // the server's own before the driver fills it (its journals take the
  // same mode).
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = "cannot create the database " + file + ": " + std::strerror(errno);
    return EmbeddedDatabase::kFailed;
  }
  ::close(fd);
  KX_SqlBase db;
  bool made = db.DriverConnect(config.driver_dsn.c_str(), 0);
  if (!made) *why = "cannot create the database " + file + ": " + db.LastError();
  made = made && RunSqlScript(db, schema, why) && SetRandomPasswords(db, accounts, why);
  db.Disconnect();
  if (made) return EmbeddedDatabase::kCreated;
  std::filesystem::remove(file, error);
  return EmbeddedDatabase::kFailed;
}
