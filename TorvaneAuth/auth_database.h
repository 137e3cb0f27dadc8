// The embedded default database: with the shipped configuration the server
// reaches an SQLite file in its home through the SQLite ODBC driver. When
// that file does not exist yet, the first start makes it from the shipped
// schema ("Config/torvaneauth_schema.sql") and gives each example user of
// the schema a random password, told once. A server pointed at another
// database (another driver, a data source name, a file that exists) is left
// alone: its database is the operator's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings_readers/AuthConfig.h"
#include "TorvaneAuth/KX_SqlBase.h"

// The value of `key` (any letter case) in an ODBC connection string, braces
// taken off; "" when missing.
std::string ConnectionValue(std::string_view connection, std::string_view key);

// The statements of an SQL script, split at the ";" that end them (not those
// inside quotes or comments); comments and empty statements left out.
std::vector<std::string> SplitSqlScript(std::string_view script);

// Runs every statement of the script. False with the failing statement and
// the driver's words in `why`.
bool RunSqlScript(KX_SqlBase& db, std::string_view script, std::string* why);

struct ExampleAccount {
  std::string user;
  std::string password;
};

// Gives every user of auth_users a new random password (stored as its MD5,
// a new salt and the salted MD5) and returns them.
bool SetRandomPasswords(KX_SqlBase& db, std::vector<ExampleAccount>* accounts, std::string* why);

enum class EmbeddedDatabase { kNotEmbedded, kPresent, kCreated, kFailed };

// Makes the embedded database when the configuration points at a missing
// SQLite file. kCreated fills `accounts`; kFailed gives the reason (and
// removes the half-made file).
EmbeddedDatabase PrepareEmbeddedDatabase(const AuthConfig& config, const std::string& home,
                                         std::vector<ExampleAccount>* accounts, std::string* why);
