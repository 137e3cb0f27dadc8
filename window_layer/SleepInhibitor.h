// Keeps the system from suspending while a window program needs it awake (a
// console session in progress): a "sleep" block lock of the login manager,
// held from Hold until Release. Where the system has no login manager on its
// bus, Hold fails and nothing is held.
#pragma once

#include <string>

class SleepInhibitor {
 public:
  SleepInhibitor(std::string who, std::string why) : who_(std::move(who)), why_(std::move(why)) {}
  ~SleepInhibitor() { Release(); }
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // True when the lock is held (also when it was held already).
  bool Hold();
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  std::string who_;
  std::string why_;
  int fd_ = -1;  // the lock: closing it lets the system suspend again
};
