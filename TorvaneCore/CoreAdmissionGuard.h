// Admission to a private network: the return-routability check, the memory
// of connects that took a slot, and the log of failed handshakes.
//
// Return routability: a connect that proves the network key takes a slot
// only when its check word is the value this node gave the sender's
// endpoint (ReturnWord: a keyed hash of a secret of this run, the endpoint,
// the connect's own first sequence and slot, and a period of
// kReturnPeriodSeconds; the one of the period before still fits). A connect
// that proves the key without it is answered with that value and nothing
// else happens. A connect whose network word is wrong gets no answer.
//
// One accepted connect gives one judged login: a wrong login ends the slot
// that has not logged in, and a connect that took a slot cannot take
// another while its check word lives (kSpentSeconds): its values are
// remembered in a ring of kSpentConnects. Every guess at the key then costs
// a guess at the connect's network word first.
//
// No address is refused and nothing counts towards a refusal: 16-bit words
// cannot tell a member from a sender that walks them, so a member with the
// right key is judged at every connect. Failures are counted and logged,
// at most kLinesPerWindow lines inside kWindowSeconds for failed connects
// and as many again for failed logins, so that a flood of connects never
// hides a login guess; the rest are counted and their number said with the
// next line of their kind.
//
// Taken by both receive threads under the guard's own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/KX_Lock.h"
#include "base/endpoint.h"
#include "base/log_throttle.h"

class CoreAdmissionGuard {
 public:
  static constexpr int64_t kReturnPeriodSeconds = 30;
  static constexpr int64_t kSpentSeconds = 2 * kReturnPeriodSeconds;
  static constexpr size_t kSpentConnects = 4096;
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr int kLinesPerWindow = 10;

  // What tells one connect from another: the sender's endpoint and the
  // connect's check word, masked key, first sequence and slot.
  struct ConnectValues {
    uint16_t check_word = 0;
    uint16_t key_word = 0;
    uint16_t initiator_sequence = 0;
    int32_t initiator_index = 0;
  };

  CoreAdmissionGuard();

  // The check word this node gives a connect from `from` with the
  // initiator's first sequence and slot: never 0.
  uint16_t ReturnWord(const Endpoint& from, int64_t now, uint16_t initiator_sequence, int32_t initiator_index) const;
  // Whether `check_word` is that word for this period or the one before.
  bool ReturnProven(const Endpoint& from, int64_t now, uint16_t check_word, uint16_t initiator_sequence,
                    int32_t initiator_index) const;

  // Whether a connect with these values took a slot less than
  // kSpentSeconds before `now`. A repeat of it that finds no slot of its
  // endpoint is counted (Replays) and dropped.
  bool Spent(const Endpoint& from, const ConnectValues& values, int64_t now);
  // Remembers a connect that took a slot at `now`.
  void Spend(const Endpoint& from, const ConnectValues& values, int64_t now);

  // What failed: a connect, a login, or a login of a member on an earlier
  // build (its words fit the form before the login's second word).
  enum class Failed { kConnect, kLogin, kEarlierBuildLogin };
  // Counts one failure at `now` and says so in the library log (throttled,
  // connects and logins each within their own budget).
  void CountFailure(const Endpoint& from, int64_t now, Failed what);
  // Failures counted, repeats of spent connects dropped, and failure lines
  // left out of the log.
  uint64_t Failures();
  uint64_t Replays();
  uint64_t LinesLeftOut();
  // Forgets everything and draws a new secret.
  void Clear();

 private:
  struct SpentConnect {
    uint64_t digest = 0;  // 0: unused
    int64_t at = 0;
  };

  uint64_t Digest(const Endpoint& from, const ConnectValues& values) const;

  // Written by Clear, read by both receive threads without the lock.
  std::atomic<uint64_t> secret_[2];
  KX_Lock lock_;  // guards everything below; both receive threads take it
  std::array<SpentConnect, kSpentConnects> spent_{};
  size_t next_spent_ = 0;
  uint64_t failures_ = 0;
  uint64_t replays_ = 0;
  LogThrottle connect_lines_{kLinesPerWindow, kWindowSeconds};
  LogThrottle login_lines_{kLinesPerWindow, kWindowSeconds};
};
