// Reading the texts of a window program's texts or language file: each key
// with its default and the rule that sends a value back to the default.
// Values are taken after their leading blanks; lengths count UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/KX_IniRW.h"

struct TextKeyRule {
  const char* key;
  const char* fallback;
  size_t min_bytes = 1;  // a shorter value (an empty one by default) takes the fallback
  size_t max_bytes = 0;  // a longer value takes the fallback; 0: no limit
};

struct NumberKeyRule {
  const char* key;
  int32_t low;
  int32_t high;
  int32_t fallback;  // for a value below low or above high (a missing key reads 0)
};

std::string ReadTextKey(const KX_IniRW& ini, const char* section, const TextKeyRule& rule);
int32_t ReadNumberKey(const KX_IniRW& ini, const char* section, const NumberKeyRule& rule);
