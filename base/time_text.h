// Time texts of the logs, made from the program clock (platform/clock.h) in
// local time.
#pragma once

#include <cstddef>
#include <cstdint>

// Size that every time text below fits in, with its zero.
inline constexpr size_t kTimeTextBytes = 32;

// The time text of `time` (seconds since 1970 UTC) in local time: "hh:mm:ss",
// the separator, then "MM-DD-YYYY" (or "DD-MM-YYYY" day first); the year is
// not padded. "Out of time" for a negative time or one the C library cannot
// turn into local time. Returns the length of the text written (cut to fit
// `out_size`).
int FormatTimeText(int64_t time, char* out, size_t out_size, bool day_first, char separator);
// The same for the program clock's current time.
int FormatCurrentTimeText(char* out, size_t out_size, bool day_first, char separator);

// Copies `line` and cuts the copy at its first '\n'. Returns 1.
int CopyTimeLine(char* out, size_t out_size, const char* line);

// The C library's time line of the current time ("Thu Dec 31 09:05:07 2009")
// without its line end; "Out of time" when it cannot be made. Returns the
// length of the text.
int FormatCurrentTimeLine(char* out, size_t out_size);
// The same for `time` (seconds since 1970 UTC).
int FormatTimeLine(int64_t time, char* out, size_t out_size);
