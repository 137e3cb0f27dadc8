// The deny list: text fragments (addresses, parts of links) that the client
// refuses wherever they occur in a link, a result or an address. It comes
// from "deny.txt", a data file shipped with the program; each line holds one
// entry scrambled with the list's key and a check byte:
//   "1", one character not read, the line's scramble value V (16 hex
//   digits), the entry's length N (4 hex digits), the check byte (2 hex
//   digits), then the N scrambled bytes (2 hex digits each).
// Entries are kept in lower case and are longer than 5 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The longest line read; a longer one is read in pieces that fail.
inline constexpr size_t kDenyLineMaxBytes = 1800;

// The plain entry of one line (without its line end); false when any check
// fails.
bool DecodeDenyLine(std::string_view line, std::string& entry);
// The line of an entry under the scramble value V (to make deny files).
std::string EncodeDenyLine(std::string_view entry, uint64_t scramble_value);

// Every good entry of longer than 5 bytes, lower-cased; empty when the file
// cannot be read.
std::vector<std::string> LoadDenyList(const std::string& path);

// True when an entry occurs in the text, ASCII letters compared without case.
// The whole text is checked, however long.
bool IsInDenyList(const std::vector<std::string>& entries, std::string_view text);
