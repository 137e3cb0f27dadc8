// Texts handed to the library's UTF-8 / UTF-16 conversions come from hosts
// and files: any bytes must convert without reading or writing out of
// bounds, counting alone must give the count that converting gives, and a
// well-formed UTF-16 text must come back unchanged through UTF-8.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Ztp2p/utf16_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  std::vector<uint16_t> units(size * 2 + 1);
  size_t counted = 0;
  size_t converted = 0;
  const bool count_ok = ztp2p::Utf8ToUtf16Text(text, size, nullptr, &counted);
  const bool ok = ztp2p::Utf8ToUtf16Text(text, size, units.data(), &converted);
  if (count_ok != ok || counted != converted || converted > size * 2) __builtin_trap();

  std::vector<uint16_t> wide(size / 2);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  std::vector<char> utf8(wide.size() * 4 + 1);
  size_t bytes = 0;
  if (ztp2p::Utf16ToUtf8Text(wide.data(), wide.size(), utf8.data(), &bytes)) {
    std::vector<uint16_t> back(bytes + 1);
    size_t back_units = 0;
    if (!ztp2p::Utf8ToUtf16Text(utf8.data(), bytes, back.data(), &back_units) || back_units != wide.size())
      __builtin_trap();
    for (size_t i = 0; i < wide.size(); ++i)
      if (back[i] != wide[i]) __builtin_trap();
  }
  return 0;
}
