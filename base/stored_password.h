// The stored-password scrambler: account names and passwords of the serving
// node's account file are kept as uppercase hexadecimal text made from the
// value, a salt word taken from the tick count and a check word over the
// value. There is no key: the form keeps a value from being read at a glance,
// and its check word lets the reader reject a text that was damaged or not
// made by the scrambler. The administration tool writes the form and the node
// reads it; both use these functions.
//
// Stored text, 24 + 2n characters for n value bytes:
//   1..8    complement of the salt word W = tick XOR C
//   9..16   a filler word that no reader checks
//   17..24  the check word C
//   25..    per value byte P[i]: complement of (byte (i+1) mod 4 of W XOR P[i])
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Longest value the form carries (its length is a 16-bit count).
inline constexpr size_t kStoredPasswordMaxValue = 0xFFFF;
// Characters in front of the value's byte pairs.
inline constexpr size_t kStoredPasswordHeader = 24;

// The check word over the value bytes: from the shared start value, byte
// (i mod 4) of the word becomes the complement of (P[i] XOR that byte); the
// word is complemented at the end.
uint32_t StoredPasswordCheckWord(std::string_view value);

// The stored text of `value` with the salt from the current tick count. Empty
// for a value longer than kStoredPasswordMaxValue.
std::string ScrambleStoredPassword(std::string_view value);
// The same with the two tick readings given (the salt's and the filler's).
std::string ScrambleStoredPassword(std::string_view value, uint32_t salt_tick, uint32_t filler_tick);

// Decodes (length - 24) / 2 value bytes (a last odd character is ignored)
// into `value`. True when the text is well formed and its check word
// matches; `value` is meaningless otherwise. Texts shorter than 24 or longer
// than 65535 characters are rejected. Each field is read as far as its
// characters are hexadecimal digits (either case) and must begin with one.
bool UnscrambleStoredPassword(std::string_view text, std::string& value);
