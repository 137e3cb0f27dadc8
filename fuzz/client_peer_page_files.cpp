// The option sheet's peer files, line by line as their readers take them:
// every line that is taken must be written back to a line that reads the
// same entry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TorvaneP2p/data/setting_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string_view line = std::string_view(input).substr(start, end - start);
    line = line.substr(0, line.find_first_of("\r\n"));
    BroadRangeEntry range;
    if (ParseBroadRangeLine(line, range)) {
      BroadRangeEntry again;
      if (!ParseBroadRangeLine(FormatBroadRangeLine(range), again) || !(again == range)) __builtin_trap();
    }
    StaticPeerEntry peer;
    if (ParseStaticPeerLine(line, peer)) {
      StaticPeerEntry again;
      if (!ParseStaticPeerLine(FormatStaticPeerLine(peer), again) || !(again == peer)) __builtin_trap();
    }
    start = end + 1;
  }
  return 0;
}
