// A limit on log lines that outsiders can cause: at most `burst` lines in
// each window of `window_seconds` (a clock that went back opens a new one);
// the others are counted, and the first line let through after them reports
// how many were held back, so that a flood costs a few lines a minute and is
// still seen. A throttle has no lock: one thread uses it, or its owner's
// lock guards it.
#pragma once

#include <cstdint>

class LogThrottle {
 public:
  LogThrottle(uint32_t burst, int64_t window_seconds) : burst_(burst), window_(window_seconds) {}

  // True when a line may be written at `now` (seconds); then `held_back`
  // holds the number of lines held back since the last one written.
  bool Admit(int64_t now, uint64_t* held_back) {
    if (!started_ || now < window_start_ || now - window_start_ >= window_) {
      started_ = true;
      window_start_ = now;
      written_ = 0;
    }
    if (written_ >= burst_) {
      ++held_back_;
      ++total_held_back_;
      return false;
    }
    ++written_;
    *held_back = held_back_;
    held_back_ = 0;
    return true;
  }
  // Every line held back so far.
  uint64_t TotalHeldBack() const { return total_held_back_; }

 private:
  uint32_t burst_;
  int64_t window_;
  bool started_ = false;
  int64_t window_start_ = 0;
  uint32_t written_ = 0;
  uint64_t held_back_ = 0;
  uint64_t total_held_back_ = 0;
};
