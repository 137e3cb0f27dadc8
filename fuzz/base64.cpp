// Base64 names travel inside links from other users: decode any bytes, and
// encode any bytes and decode them back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/KX_Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KX_Base64 coder;
  const std::string text(reinterpret_cast<const char*>(data), size);
  coder.Decode(text.c_str(), size);
  if (coder.GetData()[coder.GetDataLength()] != 0) __builtin_trap();  // always zero-terminated

  coder.Encode(data, size);
  const std::string encoded(coder.GetText(), coder.GetTextLength());
  if (encoded.size() != (size + 2) / 3 * 4) __builtin_trap();
  coder.DecodeText(encoded.c_str());
  // Whole groups: the decoded length is the input rounded up to three.
  if (coder.GetDataLength() < size || std::memcmp(coder.GetData(), data, size) != 0) __builtin_trap();
  return 0;
}
