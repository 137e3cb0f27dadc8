// The 32-bit text hash that peers compare in their file queries: every node
// must compute the same value for the same bytes.
#pragma once

#include <cstdint>
#include <string_view>

// From 4660: byte i of the text is XORed into byte (i mod 4) of the value
// (byte 0 the least significant), and the value is complemented after every
// fourth byte. The text's bytes are taken as they are.
uint32_t StdGetStringHash32Value(std::string_view text);
