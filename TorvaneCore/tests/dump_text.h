// Masks the figures of the diagnostics texts that vary from run to run.
#pragma once

#include <string>
#include <string_view>

namespace coretest {

// Every number that follows "time=" becomes "T".
inline std::string MaskTimes(std::string_view text) {
  constexpr std::string_view kKey = "time=";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, kKey.size()) == kKey) {
      out += "time=T";
      i += kKey.size();
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Every run of digits becomes N: what remains is the format.
inline std::string MaskNumbers(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit)
      out += text[i];
    else if (i == 0 || text[i - 1] < '0' || text[i - 1] > '9')
      out += 'N';
  }
  return out;
}

}  // namespace coretest
