// Peer files and broadcast-list files: every line of the input goes through
// the scrambled-line decoder, the peer-line splitter in both forms and the
// broadcast-line reader, as the file readers hand them over. Nothing is
// looked up: host names stay texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TorvaneCore/core_peer_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> plain(kPeerLineMaxData);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    // The readers see a line as a C text cut at its first CR or LF.
    const std::string buffer = input.substr(start, end - start);
    const std::string_view line = CutLine(buffer.c_str());
    const int n = DecodePeerLine(line.data(), line.size(), plain.data());
    PeerLineFields fields;
    if (n > 0) SplitPeerLine(std::string_view(reinterpret_cast<const char*>(plain.data()), n), ':', fields);
    SplitPeerLine(line, ' ', fields);
    BroadcastLine range;
    ParseBroadcastLine(line, range);
    start = end + 1;
  }
  return 0;
}
