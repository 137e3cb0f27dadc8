#include "text_hashes/core_string_hash.h"

namespace {
constexpr uint32_t kStringHashStart = 4660;
}  // namespace

uint32_t StdGetStringHash32Value(std::string_view text) {
  uint32_t h = kStringHashStart;
  unsigned k = 0;
  for (unsigned char c : text) {
    h ^= static_cast<uint32_t>(c) << (8 * k);
    if (++k == 4) {
      h = ~h;
      k = 0;
    }
  }
  return h;
}
