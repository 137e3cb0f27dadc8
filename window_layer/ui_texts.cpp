#include "window_layer/ui_texts.h"

std::string ReadTextKey(const KX_IniRW& ini, const char* section, const TextKeyRule& rule) {
  std::string value;
  ini.GetStringTo(section, rule.key, value);
  const bool too_short = value.size() < rule.min_bytes;
  const bool too_long = rule.max_bytes != 0 && value.size() > rule.max_bytes;
  return too_short || too_long ? std::string(rule.fallback) : value;
}

int32_t ReadNumberKey(const KX_IniRW& ini, const char* section, const NumberKeyRule& rule) {
  const int32_t value = ini.GetInt(section, rule.key);
  return value < rule.low || value > rule.high ? rule.fallback : value;
}
