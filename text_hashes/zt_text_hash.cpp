#include "text_hashes/zt_text_hash.h"

namespace ztp2p {

uint64_t HashStringNoCase(std::string_view text) {
  uint64_t value = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    value ^= static_cast<uint64_t>(c) << (8 * (i % 8));
    if (i % 7 == 0) value = ~value;
  }
  return value;
}

uint64_t HashStringNoCase(const char* text) { return text == nullptr ? 0 : HashStringNoCase(std::string_view(text)); }

}  // namespace ztp2p
