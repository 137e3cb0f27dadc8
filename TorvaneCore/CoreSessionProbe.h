// A check that a logged-in session's peer is still there, made before a
// datagram that a forger can send as well as the peer (a repeated connect
// from the peer's endpoint, a close while closes are refused) may end the
// session: keep-alives go to the peer every kResendMs, an answer within
// kAnswerMs keeps the session, silence ends it. Sixteen keep-alives: with
// 30 % of datagrams lost each way, every round trip fails with 0.51 and all
// sixteen with 0.51^16, about 2 in 100,000. The answer time stays short so
// that a peer that started afresh on the same endpoint is back within the
// resends of its first connect (they end at its SendTimeout). In
// private mode each probe's keep-alives carry a fresh word, and only an
// answer whose proof fits that word counts (a keep-alive from the peer, or
// an answer read off an earlier exchange, does not). A forger can then
// neither end a live session nor keep a dead one.
// The owner guards every field with the session's own lock.
#pragma once

#include <cstdint>

struct CoreSessionProbe {
  static constexpr uint32_t kAnswerMs = 4000;
  static constexpr uint32_t kResendMs = 250;

  uint32_t started_tick = 0;  // 0: no probe runs
  uint32_t sent = 0;
  uint16_t fresh = 0;  // word C of this probe's keep-alives

  bool Running() const { return started_tick != 0; }
  // Starts a probe unless one runs; true when this call started it.
  bool Start(uint32_t tick, uint16_t fresh_word) {
    if (Running()) return false;
    started_tick = tick != 0 ? tick : 1;
    sent = 0;
    fresh = fresh_word;
    return true;
  }
  // The peer answered (or the session ended); true when a probe ran.
  bool Stop() {
    const bool ran = Running();
    started_tick = 0;
    sent = 0;
    return ran;
  }
};
