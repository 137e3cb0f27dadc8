// The connection fields of the console window as the operator left them, and
// the values a connect takes from them.
#pragma once

#include <cstdint>
#include <string>

#include "base/account_defaults.h"

// Start values of the edits.
inline constexpr const char* kStartUserName = account_defaults::kAdminName;
inline constexpr const char* kStartPassword = account_defaults::kGuestPassword;
inline constexpr const char* kStartServer = "127.0.0.1";
inline constexpr const char* kStartPort = "28";
// What an empty or overlong field is replaced with (in its edit too).
inline constexpr const char* kEmptyUserName = "$Quvsaecqeulch";
inline constexpr const char* kEmptyPassword = account_defaults::kGuestPassword;
inline constexpr const char* kEmptyServer = "localhost";
inline constexpr const char* kEmptyPort = "28";
// A field of more characters than this is replaced.
inline constexpr size_t kMaxFieldChars = 128;

// The edits' texts (UTF-8) and the two check boxes.
struct ConnectionFields {
  std::string user = kStartUserName;
  std::string password = kStartPassword;
  std::string server = kStartServer;
  std::string port = kStartPort;
  bool ipv6 = false;
  bool alog_login = true;  // log in with the scrambled "ALOG" line
};

struct ConnectionValues {
  std::string user;
  std::string password;
  std::string server;
  uint16_t port = 0;
  bool ipv6 = false;
  bool alog_login = true;
};

// Trims each field; an empty one or one of more than kMaxFieldChars
// characters is replaced in `fields` as well. The port reads as "%u" into 16
// bits (0 when it is no number).
ConnectionValues ReadConnectionFields(ConnectionFields& fields);

// Blanks (space, tab, line ends) cut from both ends.
std::string TrimBlanks(const std::string& text);
// Characters of a UTF-8 text (bytes that do not continue a character).
size_t CountUtf8Chars(const std::string& text);
// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a character.
std::string CutUtf8Bytes(const std::string& text, size_t max_bytes);
// The first `max_chars` characters of `text`.
std::string CutUtf8Chars(const std::string& text, size_t max_chars);
