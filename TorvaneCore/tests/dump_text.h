// Masks the figures of a session dump that vary from run to run.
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

}  // namespace coretest
