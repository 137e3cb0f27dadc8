#include "TRCmd/connection_fields.h"

#include <string_view>

#include "base/text_numbers.h"

namespace {

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

void TrimOrReplace(std::string& field, const char* replacement) {
  field = TrimBlanks(field);
  if (field.empty() || CountUtf8Chars(field) > kMaxFieldChars) field = replacement;
}

}  // namespace

std::string TrimBlanks(const std::string& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && IsScanBlank(text[start])) ++start;
  while (end > start && IsScanBlank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

size_t CountUtf8Chars(const std::string& text) {
  size_t count = 0;
  for (char c : text) count += IsContinuation(c) ? 0 : 1;
  return count;
}

std::string CutUtf8Bytes(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  while (end > 0 && IsContinuation(text[end])) --end;
  return text.substr(0, end);
}

std::string CutUtf8Chars(const std::string& text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsContinuation(text[i])) continue;
    if (chars++ == max_chars) return text.substr(0, i);
  }
  return text;
}

ConnectionValues ReadConnectionFields(ConnectionFields& fields) {
  TrimOrReplace(fields.user, kEmptyUserName);
  TrimOrReplace(fields.password, kEmptyPassword);
  TrimOrReplace(fields.server, kEmptyServer);
  TrimOrReplace(fields.port, kEmptyPort);
  ConnectionValues values;
  values.user = fields.user;
  values.password = fields.password;
  values.server = fields.server;
  std::string_view port_text = fields.port;
  values.port = static_cast<uint16_t>(ScanUnsigned(port_text, 10).value_or(0));
  values.ipv6 = fields.ipv6;
  values.alog_login = fields.alog_login;
  return values;
}
