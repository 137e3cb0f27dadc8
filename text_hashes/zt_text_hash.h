// The transfer library's 64-bit text hash of names and paths. It ties a
// file request to its file name and checks the lines of the served-file
// list, so the serving node, the administration tool and every client must
// compute it alike, bit for bit.
#pragma once

#include <cstdint>
#include <string_view>

namespace ztp2p {

// ASCII letters are lowered (no other byte changes); byte i is XORed into
// byte (i mod 8) of the value, byte 0 the least significant, and after
// bytes 0, 7, 14, ... the whole value is complemented. 0 for an empty text.
uint64_t HashStringNoCase(std::string_view text);
// The same for a zero-terminated text; 0 for null.
uint64_t HashStringNoCase(const char* text);

}  // namespace ztp2p
