// Any file can be shared: the Jfile quick hash reads any bytes, and a file
// small enough to be read whole gives the words of its whole contents.
#include <cstddef>
#include <cstdint>
#include <span>

#include "share/share_links.h"
#include "fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  JfileQuickHash hash;
  if (!ComputeJfileQuickHash(FuzzInputFile(data, size).c_str(), hash)) __builtin_trap();
  if (hash.size != static_cast<int64_t>(size) || hash.word1 == 0 || hash.word2 == 0) __builtin_trap();
  if (size <= static_cast<size_t>(kJfileWholeFileBytes)) {
    uint64_t w1 = 0, w2 = 0;
    JfileQuickHashOfSmallFile(std::span(data, size), &w1, &w2);
    if (w1 != hash.word1 || w2 != hash.word2) __builtin_trap();
  }
  return 0;
}
