// Closes (and the like: leaves, keep-alives) that name a live session and
// come from its peer's address and port but carry the wrong session word: a
// blind sender guessing the word with a forged source address. Past kAllowed
// of them inside kWindowSeconds, the session takes no close by datagram for
// kRefuseSeconds; its time-outs still end it. Datagrams with the right word
// that keep a session alive are still answered, so a refusal cannot starve
// a live session into its time-out. While the guessing goes on,
// every further wrong word renews the refusal, so a guesser that keeps
// going never has a guess judged again.
// The owner guards every field with the session's own lock.
#pragma once

#include <cstdint>

struct ForgeryWatch {
  static constexpr int kAllowed = 8;
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr int64_t kRefuseSeconds = 300;

  int count = 0;
  int64_t window_start = 0;
  int64_t closes_refused_until = 0;

  // Counts one forged datagram; true when this one starts a refusal (not
  // when it only renews one), so that the owner logs each refusal once.
  bool Count(int64_t now) {
    if (now - window_start >= kWindowSeconds || now < window_start) {
      window_start = now;
      count = 0;
    }
    if (++count < kAllowed) return false;
    const bool renewed = ClosesRefused(now);
    count = 0;
    window_start = now;
    closes_refused_until = now + kRefuseSeconds;
    return !renewed;
  }
  bool ClosesRefused(int64_t now) const { return now < closes_refused_until; }
  void Reset() { *this = ForgeryWatch{}; }
};
