// UTF-8 texts measured as the window's UTF-16 controls measure them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text_no_case.h"

// The text as well-formed UTF-8 of at most `max_units` UTF-16 code units:
// every byte that does not belong to a well-formed character becomes U+FFFD,
// and the text is cut before the first character that would not fit whole.
std::string CutToUtf16Units(std::string_view text, size_t max_units);

// The text cut to at most `max_bytes` without splitting a UTF-8 character.
std::string CutUtf8Bytes(std::string_view text, size_t max_bytes);

// ASCII capital letters to small ones; every other byte unchanged.
std::string AsciiLower(std::string_view text);
