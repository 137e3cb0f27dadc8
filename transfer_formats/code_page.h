// The legacy code page of the older link name forms. Links written on
// machines whose file names were not UTF-8 carry names in that machine's code
// page; this library reads and writes them through iconv with one
// process-wide setting: the environment variable ZTP2P_LEGACY_CODEPAGE (any
// iconv encoding name), read at first use, else kDefaultLegacyCodePage.
#pragma once

#include <string>
#include <string_view>

namespace ztp2p {

// Windows-1252, the code page of Western-language Windows machines.
inline constexpr char kDefaultLegacyCodePage[] = "CP1252";
inline constexpr char kLegacyCodePageVariable[] = "ZTP2P_LEGACY_CODEPAGE";

// The iconv name in force.
std::string LegacyCodePage();
// Replaces the setting for the whole process (hosts and tests).
void SetLegacyCodePage(std::string_view iconv_name);

// True for well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Legacy bytes to UTF-8. False when a byte sequence has no meaning in the
// code page or the code page is unknown.
bool LegacyToUtf8(std::string_view legacy, std::string& utf8);
// UTF-8 to legacy bytes; a character the code page cannot hold becomes '?'.
// False for malformed UTF-8 or an unknown code page.
bool Utf8ToLegacy(std::string_view utf8, std::string& legacy);

}  // namespace ztp2p
