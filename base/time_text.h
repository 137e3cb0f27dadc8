// Time texts of the logs, made from the program clock (platform/clock.h) in
// local time.
#pragma once

#include <cstddef>

// Size that every time text below fits in, with its zero.
inline constexpr size_t kTimeTextBytes = 32;

// "hh:mm:ss" the separator, then "MM-DD-YYYY" (or "DD-MM-YYYY" day first);
// "Out of time" when the local time cannot be computed. Returns the length
// of the text written (cut to fit `out_size`).
int FormatCurrentTimeText(char* out, size_t out_size, bool day_first, char separator);

// Copies `line` and cuts the copy at its first '\n'. Returns 1.
int CopyTimeLine(char* out, size_t out_size, const char* line);

// The C library's time line of the current time ("Thu Dec 31 09:05:07 2009")
// without its line end; "Out of time" when it cannot be made. Returns the
// length of the text.
int FormatCurrentTimeLine(char* out, size_t out_size);
