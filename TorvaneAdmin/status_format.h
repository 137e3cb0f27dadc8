// printf-style line formats that the operator's language file may replace.
// A format is read into literal text and conversions, each conversion of one
// kind (a 32-bit number, a 64-bit number, a text); a replacement is used only
// when its conversions agree with the built-in format's in number, order and
// kind, so a language file can never make the tool read a value it was not
// given. Formats are written as the language files write them ("%I64d" is a
// 64-bit number).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

enum class ConversionKind { kInt32, kInt64, kText };

struct FormatPiece {
  std::string literal;              // text before the conversion ("%%" already one "%")
  std::string spec;                 // the conversion for snprintf, "" for the closing literal
  ConversionKind kind = ConversionKind::kInt32;
};

// The pieces of a format; nullopt for a conversion the tool does not offer
// (a "*" width, "%n", an unknown letter) or a "%" at the end.
std::optional<std::vector<FormatPiece>> ParseStatusFormat(const std::string& format);

// True when both formats read and their conversions agree.
bool SameConversions(const std::string& format, const std::string& builtin);

using FormatValue = std::variant<int64_t, std::string>;

// Formats `values` by `format`, which must read and take exactly these
// values in kind (32-bit numbers are given as int64_t and cut to 32 bits).
// At most `max_bytes` bytes of output.
std::string FormatStatusLine(const std::string& format, const std::vector<FormatValue>& values, size_t max_bytes);
