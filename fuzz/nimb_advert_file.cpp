// The serving node's "htmladv.txt": every line through the line decoder,
// the whole input loaded as the advertisement list, then a run of weighted
// choices, which must hand out addresses the list holds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Nimbsvr/KX_HtmlAdv.h"
#include "fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const auto line = AdvertLine::Decode(std::string_view(input).substr(start, end - start));
    if (line && (line->weight < 1 || line->weight > AdvertLine::kMaxWeight || !IsAdvertAddress(line->address)))
      __builtin_trap();
    start = end + 1;
  }
  KX_HtmlAdv ads;
  const int32_t taken = ads.LoadFile(FuzzInputFile(data, size).c_str());
  if (taken != ads.Count()) __builtin_trap();
  for (int i = 0; i < 16; ++i) {
    std::string first, second;
    const int32_t count = ads.PickAd(&first, &second);
    if (count != (taken < 2 ? taken : 2)) __builtin_trap();
    if (count >= 1 && !IsAdvertAddress(first)) __builtin_trap();
    if (count == 2 && !IsAdvertAddress(second)) __builtin_trap();
  }
  return 0;
}
