// The client's plain list files, line by line as their readers take them:
// deny-list lines, pending-share lines, the auto-share line; and the whole
// input as a peer-cache file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "TorvaneP2p/data/auto_share.h"
#include "TorvaneP2p/data/deny_list.h"
#include "TorvaneP2p/data/list_files.h"
#include "TorvaneP2p/data/peer_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  PeerCacheTable table{};
  DecodePeerCache(std::span(data, size), table, 1700000000, nullptr);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string_view line = std::string_view(input).substr(start, end - start);
    line = line.substr(0, line.find_first_of("\r\n"));
    std::string entry;
    if (DecodeDenyLine(line, entry)) {
      std::string again;
      if (!DecodeDenyLine(EncodeDenyLine(entry, 1), again) || again != entry) __builtin_trap();
    }
    DecodePendingShareLine(line);
    AutoShareLine auto_share;
    if (DecodeAutoShareLine(line, auto_share)) AutoShareLineIntact(auto_share);
    start = end + 1;
  }
  return 0;
}
