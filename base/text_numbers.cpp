#include "base/text_numbers.h"

namespace {

constexpr size_t kMaxInt64Digits = 19;

bool IsDigitOf(char c, int base) {
  const int d = DigitValue(c);
  return d >= 0 && d < base;
}

}  // namespace

std::optional<uint64_t> ScanUnsigned(std::string_view& text, int base) {
  size_t i = 0;
  while (i < text.size() && IsScanBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      IsDigitOf(text[i + 2], 16))
    i += 2;
  const uint64_t b = static_cast<uint64_t>(base);
  // value * b + d fits while value is below `most`, and at `most` for a
  // digit up to `last`: one division a number, not one a digit.
  const uint64_t most = UINT64_MAX / b;
  const uint64_t last = UINT64_MAX % b;
  uint64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && IsDigitOf(text[i], base); ++i, ++digits) {
    const uint64_t d = static_cast<uint64_t>(DigitValue(text[i]));
    if (value > most || (value == most && d > last)) return std::nullopt;
    value = value * b + d;
  }
  if (digits == 0) return std::nullopt;
  text.remove_prefix(i);
  return negative ? ~value + 1 : value;
}

std::optional<int64_t> ScanSigned(std::string_view& text) {
  std::string_view probe = text;
  size_t i = 0;
  while (i < probe.size() && IsScanBlank(probe[i])) ++i;
  const bool negative = i < probe.size() && probe[i] == '-';
  const std::optional<uint64_t> v = ScanUnsigned(probe, 10);
  if (!v) return std::nullopt;
  const uint64_t magnitude = negative ? ~*v + 1 : *v;
  if (magnitude > (negative ? uint64_t{INT64_MAX} + 1 : uint64_t{INT64_MAX})) return std::nullopt;
  text = probe;
  return static_cast<int64_t>(*v);
}

bool ParseDigits(std::string_view text, int base, size_t max_digits, uint64_t* out) {
  if (text.empty() || text.size() > max_digits) return false;
  uint64_t value = 0;
  const size_t taken = TakeDigits(text, base, max_digits, &value);
  if (taken != text.size()) return false;
  *out = value;
  return true;
}

bool ParseSigned(std::string_view text, int64_t* out) {
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  uint64_t v = 0;
  if (!ParseDigits(text, 10, kMaxInt64Digits, &v)) return false;
  const uint64_t limit = negative ? (1ull << 63) : (1ull << 63) - 1;
  if (v > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

size_t TakeDigits(std::string_view text, int base, size_t max_digits, uint64_t* out) {
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && i < max_digits && IsDigitOf(text[i], base); ++i)
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(text[i]));
  *out = value;
  return i;
}
