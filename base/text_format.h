// printf-style formatting into a std::string, for the text lines of the
// protocols and files. A result longer than kFormatTextMaxBytes is cut there.
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t kFormatTextMaxBytes = 8191;

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
