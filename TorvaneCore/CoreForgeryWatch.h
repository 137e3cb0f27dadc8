// Closes and keep-alives that name a live session, come from its peer's
// address and port, but carry the wrong check word: a blind sender guessing
// the word with a forged source address. Past kAllowed of them inside
// kWindowSeconds, the session takes no close by datagram for
// kRefuseSeconds; its time-outs still end it, and keep-alives with the right
// word are still answered, so a refusal cannot starve a live session.
// Every field is guarded by the slot's lock.
#pragma once

#include <cstdint>

struct CoreForgeryWatch {
  static constexpr int kAllowed = 8;
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr int64_t kRefuseSeconds = 300;

  int count = 0;
  int64_t window_start = 0;
  int64_t closes_refused_until = 0;

  // Counts one forged datagram; true when this one starts a refusal.
  bool Count(int64_t now) {
    if (now - window_start >= kWindowSeconds || now < window_start) {
      window_start = now;
      count = 0;
    }
    if (++count < kAllowed) return false;
    count = 0;
    window_start = now;
    closes_refused_until = now + kRefuseSeconds;
    return true;
  }
  bool ClosesRefused(int64_t now) const { return now < closes_refused_until; }
  void Reset() { *this = CoreForgeryWatch{}; }
};
