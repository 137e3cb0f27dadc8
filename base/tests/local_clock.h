// Puts the program clock (platform/clock.h) at a given local time through its
// test seam. The clock then runs on from the start of that second, so texts
// made straight after show exactly that second.
#pragma once

#include <chrono>
#include <ctime>

#include "platform/clock.h"

// Seconds since 1970 of a local time; -1 when it cannot be made.
inline std::time_t LocalTimeSeconds(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

inline bool SetLocalClock(int year, int month, int day, int hour, int minute, int second) {
  const std::time_t target = LocalTimeSeconds(year, month, day, hour, minute, second);
  if (target == static_cast<std::time_t>(-1)) return false;
  using namespace std::chrono;
  TestClock::Reset();
  const int64_t now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  TestClock::Advance(static_cast<int64_t>(target) * 1000 - now_ms);
  return true;
}

// Restores the real clock when a test ends.
struct LocalClockReset {
  ~LocalClockReset() { TestClock::Reset(); }
};
