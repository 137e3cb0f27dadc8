// The web search address: the settings' template and the search box's
// words, split at the first NUL byte of the input. Whatever comes out is an
// http or https address without blanks or control bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/manual_peers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\0');
  const std::string_view url_template = input.substr(0, cut);
  const std::string_view words = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const std::string address = MakeWebSearchAddress(url_template, words, 1, 2, static_cast<int32_t>(size % 5));
  if (address.empty()) return 0;
  const bool web = StartsWithNoCase(address, "http://") || StartsWithNoCase(address, "https://");
  for (const char c : address)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) std::abort();
  if (!web) std::abort();
  return 0;
}
