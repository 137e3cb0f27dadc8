#include "base/text_format.h"

#include <cstdarg>
#include <cstdio>

std::string FormatText(const char* format, ...) {
  char text[kFormatTextMaxBytes + 1];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : kFormatTextMaxBytes);
}
