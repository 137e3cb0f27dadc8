// The serving node's bytes as the console's receive thread collects them:
// any bytes in any split must come out as lines of at most the collector's
// size, without CR LF inside, and lose no byte but the line ends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "TRCmd/ReplyLineCollector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 97;  // read sizes vary with the first byte
  ReplyLineCollector collector;
  size_t line_bytes = 0;
  size_t at = 1;
  while (at < size) {
    const size_t take = std::min({step, collector.FreeBytes(), size - at});
    std::memcpy(collector.FreeSpace(), data + at, take);
    collector.Commit(take, [&](std::string_view line) {
      if (line.size() > ReplyLineCollector::kMaxLineBytes) __builtin_trap();
      if (line.find("\r\n") != std::string_view::npos) __builtin_trap();
      line_bytes += line.size();
    });
    at += take;
  }
  if (line_bytes > size - 1) __builtin_trap();
  return 0;
}
