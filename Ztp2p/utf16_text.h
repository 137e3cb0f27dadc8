// Conversions between UTF-16 and UTF-8 as the library's text utilities
// make them: no terminating zero is written or counted, a null output only
// counts, and the count is stored also when a conversion stops with false.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ztp2p {

// False for a lone or reversed surrogate; `bytes` gets what was converted.
bool Utf16ToUtf8Text(const uint16_t* text, size_t units, char* out, size_t* bytes);
// False for a stray continuation byte or a code point beyond UTF-16; a
// sequence cut by a byte outside 0x80..0xBF ends early and that byte is
// dropped.
bool Utf8ToUtf16Text(const char* text, size_t bytes, uint16_t* out, size_t* units);

}  // namespace ztp2p
