// A check that a logged-in session's peer is still there, made before a
// datagram that a forger can send as well as the peer (a repeated connect
// from the peer's endpoint, a close while closes are refused) may end the
// session: keep-alives go to the peer every kResendMs, an answer within
// kAnswerMs keeps the session, silence ends it. The command thread steps a
// running probe at every tick of the core's clock (80 ms), so the sixteen
// keep-alives go out at 0, 250, ..., 3750 ms, each within a tick of its
// time. With 30 % of datagrams lost each way every round trip fails with
// 0.51 and all sixteen with 0.51^16, about 2 in 100,000. The answer time
// stays short so that a peer that started afresh on the same endpoint is
// back within the resends of its first connect (they end at its
// SendTimeout). In private mode each probe's keep-alives carry a fresh
// word, and only an answer whose proof fits that word counts (a keep-alive
// from the peer, or an answer read off an earlier exchange, does not). A
// forger can then neither end a live session nor keep a dead one.
//
// A connect from the peer's endpoint starts a probe of the session at most
// once every kConnectGapSeconds, so that connects sent with the peer's
// address (which anyone can forge in public mode) are not reflected to it
// as keep-alives without limit; the first connect of a restarted peer still
// starts one.
//
// The owner guards every field with the session's own lock; the command
// thread reads started_tick without it to find the probes to step.
#pragma once

#include <atomic>
#include <cstdint>

struct CoreSessionProbe {
  static constexpr uint32_t kAnswerMs = 4000;
  static constexpr uint32_t kResendMs = 250;
  static constexpr uint32_t kKeepAlives = kAnswerMs / kResendMs;
  static constexpr int64_t kConnectGapSeconds = 10;

  std::atomic<uint32_t> started_tick{0};  // 0: no probe runs
  uint32_t sent = 0;
  uint16_t fresh = 0;  // word C of this probe's keep-alives
  // Seconds: when a connect last started a probe of this session; 0 none.
  int64_t connect_started_at = 0;

  bool Running() const { return started_tick.load(std::memory_order_relaxed) != 0; }
  // Starts a probe unless one runs; true when this call started it.
  bool Start(uint32_t tick, uint16_t fresh_word) {
    if (Running()) return false;
    started_tick.store(tick != 0 ? tick : 1, std::memory_order_relaxed);
    sent = 0;
    fresh = fresh_word;
    return true;
  }
  // Whether a connect at `now` may start a probe (a clock that went back
  // allows it).
  bool ConnectMayStart(int64_t now) const {
    return connect_started_at == 0 || now < connect_started_at || now - connect_started_at >= kConnectGapSeconds;
  }
  // The peer answered (or the session ended); true when a probe ran.
  bool Stop() {
    const bool ran = Running();
    started_tick.store(0, std::memory_order_relaxed);
    sent = 0;
    return ran;
  }
  // For the slot's next session.
  bool Reset() {
    connect_started_at = 0;
    return Stop();
  }
};
