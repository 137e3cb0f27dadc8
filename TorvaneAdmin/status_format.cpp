#include "TorvaneAdmin/status_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

bool IsFlag(char c) { return std::strchr("-+ #0", c) != nullptr; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A width or precision of at most three digits: a language file has no use
// for a wider field, and a longer run would make one line megabytes long (or
// overflow the formatter's own count).
constexpr size_t kMaxFieldDigits = 3;

// Copies the digits at `*i` into `spec`; false when there are too many.
bool CopyFieldDigits(const std::string& format, size_t* i, std::string* spec) {
  size_t digits = 0;
  while (*i < format.size() && IsDigit(format[*i])) {
    if (++digits > kMaxFieldDigits) return false;
    *spec += format[(*i)++];
  }
  return true;
}

// Reads one conversion starting after "%" at `at`; advances `at` past it.
bool ReadConversion(const std::string& format, size_t* at, FormatPiece* piece) {
  size_t i = *at;
  std::string spec = "%";
  while (i < format.size() && IsFlag(format[i])) spec += format[i++];
  if (!CopyFieldDigits(format, &i, &spec)) return false;
  if (i < format.size() && format[i] == '.') {
    spec += format[i++];
    if (!CopyFieldDigits(format, &i, &spec)) return false;
  }
  bool wide = false;
  if (format.compare(i, 3, "I64") == 0) {
    wide = true;
    i += 3;
  } else if (format.compare(i, 2, "ll") == 0) {
    wide = true;
    i += 2;
  } else if (i < format.size() && (format[i] == 'l' || format[i] == 'h')) {
    ++i;  // the long of LP64 is 64 bits, but the formats of the language files mean 32
  }
  if (i >= format.size()) return false;
  const char letter = format[i++];
  if (std::strchr("diuxX", letter) != nullptr) {
    piece->kind = wide ? ConversionKind::kInt64 : ConversionKind::kInt32;
    spec += wide ? std::string("ll") + letter : std::string(1, letter);
  } else if (letter == 's' && !wide) {
    piece->kind = ConversionKind::kText;
    spec += 's';
  } else {
    return false;
  }
  piece->spec = std::move(spec);
  *at = i;
  return true;
}

}  // namespace

std::optional<std::vector<FormatPiece>> ParseStatusFormat(const std::string& format) {
  // A NUL would end the conversion handed to the formatter early (and
  // strchr finds the terminator for it), so no such text is a format.
  if (format.find('\0') != std::string::npos) return std::nullopt;
  std::vector<FormatPiece> pieces;
  FormatPiece current;
  for (size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      current.literal += format[i++];
      continue;
    }
    ++i;
    if (i < format.size() && format[i] == '%') {
      current.literal += '%';
      ++i;
      continue;
    }
    if (!ReadConversion(format, &i, &current)) return std::nullopt;
    pieces.push_back(std::move(current));
    current = FormatPiece{};
  }
  pieces.push_back(std::move(current));
  return pieces;
}

bool SameConversions(const std::string& format, const std::string& builtin) {
  const auto a = ParseStatusFormat(format);
  const auto b = ParseStatusFormat(builtin);
  if (!a || !b || a->size() != b->size()) return false;
  for (size_t i = 0; i + 1 < a->size(); ++i) {
    if ((*a)[i].kind != (*b)[i].kind) return false;
  }
  return true;
}

std::string FormatStatusLine(const std::string& format, const std::vector<FormatValue>& values, size_t max_bytes) {
  std::string out;
  const auto pieces = ParseStatusFormat(format);
  if (!pieces || pieces->size() != values.size() + 1) return out;
  char buffer[1024];
  for (size_t i = 0; i < pieces->size(); ++i) {
    const FormatPiece& piece = (*pieces)[i];
    out += piece.literal;
    if (piece.spec.empty()) break;
    const FormatValue& value = values[i];
    int n = -1;
    if (piece.kind == ConversionKind::kText) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        n = std::snprintf(buffer, sizeof buffer, piece.spec.c_str(), text->c_str());
      }
    } else if (const auto* number = std::get_if<int64_t>(&value)) {
      n = piece.kind == ConversionKind::kInt64
              ? std::snprintf(buffer, sizeof buffer, piece.spec.c_str(), static_cast<long long>(*number))
              : std::snprintf(buffer, sizeof buffer, piece.spec.c_str(), static_cast<int>(*number));
    }
    if (n < 0) return std::string();
    out.append(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
    if (out.size() >= max_bytes) break;
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}
