#include "settings_readers/sql_template.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <openssl/evp.h>

namespace {

constexpr SqlValue kAllValues[] = {SqlValue::kUserName, SqlValue::kPassword, SqlValue::kGroup,
                                   SqlValue::kUserId,   SqlValue::kDownload, SqlValue::kUpload,
                                   SqlValue::kIpAddr,   SqlValue::kOnlineTime};

// The placeholder that begins at `text` ("?_" and a name and "?"), if any
// known one does.
const SqlValue* PlaceholderAt(std::string_view text) {
  for (const SqlValue& value : kAllValues) {
    if (text.starts_with(SqlPlaceholderText(value))) return &value;
  }
  return nullptr;
}

// The length of an unknown "?_name?" at the start of `text`, 0 when none.
size_t UnknownPlaceholderLength(std::string_view text) {
  if (!text.starts_with("?_")) return 0;
  size_t i = 2;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) ++i;
  return i > 2 && i < text.size() && text[i] == '?' ? i + 1 : 0;
}

class TemplateCompiler {
 public:
  TemplateCompiler(std::string_view source, std::initializer_list<SqlValue> offered, SqlTemplate* out)
      : source_(source), offered_(offered), out_(out) {}

  bool Run(std::string* why) {
    while (at_ < source_.size()) {
      if (!Step()) {
        *why = why_;
        return false;
      }
    }
    return true;
  }

 private:
  bool Fail(std::string reason) {
    why_ = std::move(reason);
    return false;
  }
  std::string_view Rest() const { return source_.substr(at_); }

  bool Step() {
    const std::string_view rest = Rest();
    if (rest.starts_with("'")) {
      if (const SqlValue* value = QuotedPlaceholder()) return Offer(*value);
      return Literal('\'');
    }
    if (rest.starts_with("\"")) return Literal('"');
    if (rest.starts_with("`")) return Literal('`');
    if (rest.starts_with("--")) return LineComment();
    if (rest.starts_with("/*")) return BlockComment();
    if (rest.starts_with("?")) return BarePlaceholder();
    // A "?" that ends the statement so far is a marker (a plain one is
    // refused, a quoted text ends with its quote). A name right behind it is
    // set apart, so that a marker, a name and the next marker never read as
    // a placeholder ("?_group?_userid?_group?").
    if (rest.front() == '_' && !out_->statement.empty() && out_->statement.back() == '?') out_->statement += ' ';
    out_->statement += rest.front();
    ++at_;
    return true;
  }

  bool Offer(SqlValue value) {
    if (std::find(offered_.begin(), offered_.end(), value) == offered_.end()) {
      return Fail(std::string(SqlPlaceholderText(value)) + " is not offered in this statement");
    }
    out_->statement += '?';
    out_->parameters.push_back(value);
    return true;
  }

  // '?_name?' as a whole quoted text: one parameter, apostrophes included.
  // Steps over it and gives its value; null (nothing read) otherwise.
  const SqlValue* QuotedPlaceholder() {
    const std::string_view inner = Rest().substr(1);
    const SqlValue* value = PlaceholderAt(inner);
    if (value == nullptr) return nullptr;
    const size_t length = std::char_traits<char>::length(SqlPlaceholderText(*value));
    if (inner.size() <= length || inner[length] != '\'') return nullptr;
    at_ += length + 2;
    return value;
  }

  bool BarePlaceholder() {
    const std::string_view rest = Rest();
    if (const SqlValue* value = PlaceholderAt(rest)) {
      at_ += std::char_traits<char>::length(SqlPlaceholderText(*value));
      return Offer(*value);
    }
    if (const size_t length = UnknownPlaceholderLength(rest)) {
      return Fail("unknown placeholder " + std::string(rest.substr(0, length)));
    }
    return Fail("a \"?\" outside a placeholder at offset " + std::to_string(at_));
  }

  // A quoted text or name, copied as it stands; a doubled quote stays inside.
  bool Literal(char quote) {
    const size_t start = at_;
    size_t i = at_ + 1;
    for (;;) {
      const size_t end = source_.find(quote, i);
      if (end == std::string_view::npos) return Fail(std::string("a quote opened at offset ") +
                                                     std::to_string(start) + " is not closed");
      if (end + 1 < source_.size() && source_[end + 1] == quote) {
        i = end + 2;
        continue;
      }
      at_ = end + 1;
      break;
    }
    const std::string_view text = source_.substr(start, at_ - start);
    for (size_t p = 0; p < text.size(); ++p) {
      if (const SqlValue* value = PlaceholderAt(text.substr(p))) {
        return Fail(std::string(SqlPlaceholderText(*value)) +
                    " stands inside a longer quoted text; write it alone or alone between apostrophes");
      }
      // A misspelt placeholder between quotes would otherwise be sent as
      // the text itself, and the statement would never match.
      if (const size_t length = UnknownPlaceholderLength(text.substr(p))) {
        return Fail("unknown placeholder " + std::string(text.substr(p, length)));
      }
    }
    out_->statement += text;
    return true;
  }

  bool LineComment() {
    const size_t end = source_.find('\n', at_);
    at_ = end == std::string_view::npos ? source_.size() : end;
    out_->statement += ' ';
    return true;
  }

  bool BlockComment() {
    const size_t end = source_.find("*/", at_ + 2);
    if (end == std::string_view::npos) return Fail("a comment opened at offset " + std::to_string(at_) +
                                                   " is not closed");
    at_ = end + 2;
    out_->statement += ' ';
    return true;
  }

  std::string_view source_;
  std::initializer_list<SqlValue> offered_;
  SqlTemplate* out_;
  size_t at_ = 0;
  std::string why_;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

const char* SqlPlaceholderText(SqlValue value) {
  switch (value) {
    case SqlValue::kUserName: return "?_username?";
    case SqlValue::kPassword: return "?_password?";
    case SqlValue::kGroup: return "?_group?";
    case SqlValue::kUserId: return "?_userid?";
    case SqlValue::kDownload: return "?_download?";
    case SqlValue::kUpload: return "?_upload?";
    case SqlValue::kIpAddr: return "?_ipaddr?";
    case SqlValue::kOnlineTime: return "?_onlinetime?";
  }
  return "";
}

bool SqlValueIsNumber(SqlValue value) {
  return value != SqlValue::kUserName && value != SqlValue::kPassword && value != SqlValue::kIpAddr;
}

bool CompileSqlTemplate(std::string_view source, std::initializer_list<SqlValue> offered, SqlTemplate* out,
                        std::string* why) {
  SqlTemplate compiled;
  compiled.source = std::string(source);
  TemplateCompiler compiler(source, offered, &compiled);
  if (!compiler.Run(why)) {
    *out = SqlTemplate{};
    return false;
  }
  *out = std::move(compiled);
  return true;
}

std::string ReplaceAll(std::string_view text, std::string_view placeholder, std::string_view value) {
  if (placeholder.empty()) return std::string(text);
  std::string result;
  size_t from = 0;
  for (size_t at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder, from)) {
    result.append(text.substr(from, at - from));
    result.append(value);
    from = at + placeholder.size();
  }
  result.append(text.substr(from));
  return result;
}

std::string Md5Hex(std::string_view data, bool lower_case) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
  std::string text;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, lower_case ? "%02x" : "%02X", digest[i]);
    text += pair;
  }
  return text;
}

std::string MaskConnectionSecrets(std::string_view connection) {
  std::string result;
  size_t at = 0;
  while (at < connection.size()) {
    const size_t equals = connection.find('=', at);
    if (equals == std::string_view::npos) {
      result.append(connection.substr(at));
      break;
    }
    const std::string_view key = TrimBlanks(connection.substr(at, equals - at));
    // A braced value may hold ";".
    size_t value_start = equals + 1;
    while (value_start < connection.size() && connection[value_start] == ' ') ++value_start;
    size_t end;
    if (value_start < connection.size() && connection[value_start] == '{') {
      const size_t close = connection.find('}', value_start);
      end = close == std::string_view::npos ? connection.size() : connection.find(';', close);
    } else {
      end = connection.find(';', value_start);
    }
    if (end == std::string_view::npos) end = connection.size();
    result.append(connection.substr(at, equals + 1 - at));
    if (EqualsNoCase(key, "PWD") || EqualsNoCase(key, "PASSWORD")) {
      result += '*';
    } else {
      result.append(connection.substr(equals + 1, end - equals - 1));
    }
    if (end < connection.size()) result += ';';
    at = end + 1;
  }
  return result;
}
