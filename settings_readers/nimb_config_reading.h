// The small clamp rules the configuration readers share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/KX_IniRW.h"

struct NimbServerValues;

namespace nimb_config {

// The update address reported when none is configured.
inline constexpr const char* kBuiltInUpdateUrl = "";

// Below `low` and above `high` to the nearest bound.
inline int32_t Clamp(int32_t value, int32_t low, int32_t high) { return std::min(std::max(value, low), high); }

// Inside low..high kept; below it `below`, above it `above`.
inline int32_t Range(int32_t value, int32_t low, int32_t high, int32_t below, int32_t above) {
  return value < low ? below : (value > high ? above : value);
}

// The same on the value's low 16 bits taken as unsigned.
inline uint16_t Range16(int32_t value, uint16_t low, uint16_t high, uint16_t below, uint16_t above) {
  const uint16_t v = static_cast<uint16_t>(value);
  return v < low ? below : (v > high ? above : v);
}

// The text after its leading blanks when its length is within
// min_length..max_length, else `fallback`.
inline std::string TextInRange(const KX_IniRW& ini, const char* section, const char* key, size_t min_length,
                               size_t max_length, const char* fallback) {
  std::string text;
  ini.GetStringTo(section, key, text);
  return text.size() >= min_length && text.size() <= max_length ? text : std::string(fallback);
}

// The port and pasv channel counts of the transfer cores against the ext
// channels already read.
void ClampChannels(uint16_t port, uint16_t pasv, NimbServerValues& values);

}  // namespace nimb_config
