#include "base/time_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"

namespace {

constexpr const char kOutOfTime[] = "Out of time";
// ctime_r needs at least 26 bytes.
constexpr size_t kCtimeBytes = 32;

int CopyText(char* out, size_t out_size, const char* text) {
  if (out == nullptr || out_size == 0) return 0;
  const int written = std::snprintf(out, out_size, "%s", text);
  return written < 0 ? 0 : static_cast<int>(std::strlen(out));
}

}  // namespace

int FormatTimeText(int64_t time, char* out, size_t out_size, bool day_first, char separator) {
  if (out == nullptr || out_size == 0) return 0;
  const std::time_t when = static_cast<std::time_t>(time);
  std::tm local{};
  if (time < 0 || localtime_r(&when, &local) == nullptr) return CopyText(out, out_size, kOutOfTime);
  const int month = local.tm_mon + 1;
  const int first = day_first ? local.tm_mday : month;
  const int second = day_first ? month : local.tm_mday;
  const int written = std::snprintf(out, out_size, "%02d:%02d:%02d%c%02d-%02d-%d", local.tm_hour,
                                    local.tm_min, local.tm_sec, separator, first, second,
                                    local.tm_year + 1900);
  return written < 0 ? 0 : static_cast<int>(std::strlen(out));
}

int FormatCurrentTimeText(char* out, size_t out_size, bool day_first, char separator) {
  return FormatTimeText(GetTimeOfDay(), out, out_size, day_first, separator);
}

int CopyTimeLine(char* out, size_t out_size, const char* line) {
  CopyText(out, out_size, line ? line : "");
  if (out != nullptr && out_size > 0) {
    char* line_end = std::strchr(out, '\n');
    if (line_end) *line_end = '\0';
  }
  return 1;
}

int FormatCurrentTimeLine(char* out, size_t out_size) { return FormatTimeLine(GetTimeOfDay(), out, out_size); }

int FormatTimeLine(int64_t time, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  const std::time_t when = static_cast<std::time_t>(time);
  char line[kCtimeBytes];
  if (ctime_r(&when, line) == nullptr) return CopyText(out, out_size, kOutOfTime);
  CopyTimeLine(out, out_size, line);
  return static_cast<int>(std::strlen(out));
}
