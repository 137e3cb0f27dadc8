// Reading numbers from text: the one set of readers for wire lines, link
// texts, list files and INI values. Three shapes cover them:
// - Scan*: as the C scanf family reads a number: leading blanks, an optional
//   sign, for base 16 an optional "0x", then at least one digit; reading
//   stops at the first other character and the view advances past what was
//   read.
// - Parse*: a whole field of digits and nothing else.
// - TakeDigits: the digits at the start of a text, up to a count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

// The value of a hexadecimal (or decimal) digit, -1 for any other character.
inline int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool IsScanBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Base 10 or 16. A '-' negates modulo 2^64 as "%u"/"%x" do; a value past
// 64 bits does not read (nullopt, the view unchanged).
std::optional<uint64_t> ScanUnsigned(std::string_view& text, int base);
// Base 10 into the int64 range; nullopt outside it.
std::optional<int64_t> ScanSigned(std::string_view& text);

// "%d" into Int, where a value out of range gives the nearest limit and a
// text without a number gives 0.
template <typename Int>
Int ScanSaturated(std::string_view text) {
  using Unsigned = std::make_unsigned_t<Int>;
  size_t i = 0;
  while (i < text.size() && IsScanBlank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const Unsigned limit = static_cast<Unsigned>(std::numeric_limits<Int>::max()) + (negative ? 1 : 0);
  Unsigned value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const Unsigned digit = static_cast<Unsigned>(text[i] - '0');
    if (value > (limit - digit) / 10) return negative ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
    value = value * 10 + digit;
  }
  return negative ? static_cast<Int>(Unsigned{0} - value) : static_cast<Int>(value);
}

// The whole text is 1..max_digits digits of `base` (10 or 16).
bool ParseDigits(std::string_view text, int base, size_t max_digits, uint64_t* out);
// The whole text is an optional '-' and 1..19 decimal digits within int64.
bool ParseSigned(std::string_view text, int64_t* out);

// Reads up to `max_digits` (at most 16 in base 16, 19 in base 10) digits of
// `base` at the start of `text` into
// `out` (0 when there are none); the number of digits read.
size_t TakeDigits(std::string_view text, int base, size_t max_digits, uint64_t* out);
