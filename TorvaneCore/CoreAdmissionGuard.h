// Failed admissions to a private network, and the return-routability check
// that comes before any of them is judged.
//
// Return routability: a connect is judged only when its check word is the
// value this node gave the sender's endpoint (ReturnWord: a keyed hash of a
// secret of this run, the endpoint, the connect's own first sequence and
// slot, and a period of kReturnPeriodSeconds; the one of the period before
// still fits). A connect without it is answered with that value and nothing
// else happens: spoofed datagrams cost the node nothing and count for
// nothing. The login that follows carries the same check word.
//
// A connect or login whose keyed word is wrong, from a sender that proved
// its address, is a failure, counted twice:
//
// - per source address (the port does not count: a sender can change it at
//   will): an address with kFailuresAllowed of them inside kWindowSeconds
//   is refused for kRefuseSeconds, its handshakes dropped unread;
// - node-wide, against a budget of kNodeBurst failures that grows back one
//   every kNodeRefillSeconds. While the budget is spent, strangers are
//   slowed, not shut out: an address is judged only when its last failure is
//   kSlowLaneSeconds old or more (an address that never failed is judged at
//   once, while the table has room to remember it). A member with the right
//   key never fails, so it joins at its first connect. Being known gives an
//   address no more judged guesses than any other.
//
// The failure lines of the library log are throttled: at most
// kLinesPerWindow inside kWindowSeconds; the rest are counted and their
// number said with the next line logged.
//
// The table is small and fixed: when it is full, its stalest entry makes
// room. Taken by both receive threads under the guard's own lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "base/KX_Lock.h"
#include "base/endpoint.h"
#include "base/log_throttle.h"

class CoreAdmissionGuard {
 public:
  static constexpr int kFailuresAllowed = 5;
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr int64_t kRefuseSeconds = 300;
  static constexpr size_t kEntries = 512;
  static constexpr int kNodeBurst = 8;
  static constexpr int64_t kNodeRefillSeconds = 120;
  static constexpr int64_t kSlowLaneSeconds = 8 * 3600;
  static constexpr int64_t kReturnPeriodSeconds = 30;
  static constexpr int kLinesPerWindow = 10;

  CoreAdmissionGuard();

  // The check word this node gives a connect from `from` with the
  // initiator's first sequence and slot: never 0.
  uint16_t ReturnWord(const Endpoint& from, int64_t now, uint16_t initiator_sequence, int32_t initiator_index) const;
  // Whether `check_word` is that word for this period or the one before.
  bool ReturnProven(const Endpoint& from, int64_t now, uint16_t check_word, uint16_t initiator_sequence,
                    int32_t initiator_index) const;

  // Whether a handshake from this address, which proved its address, may be
  // judged at `now`: it is not refused itself, and the node's budget is not
  // spent or the address may take its slow turn. A handshake not judged is
  // counted.
  bool MayJudge(const Endpoint& from, int64_t now);
  // Counts one failure at `now` (`what` failed: "a connect", "a login")
  // and says so in the library log (throttled), the start of a refusal or a
  // spent budget included. The failures of the address counted in the
  // window so far, the one that starts its refusal being kFailuresAllowed.
  int CountFailure(const Endpoint& from, int64_t now, const char* what);
  bool BudgetSpent(int64_t now);
  // Failures counted, handshakes not judged, and failure lines left out of
  // the log.
  uint64_t Failures();
  uint64_t NotJudged();
  uint64_t LinesLeftOut();
  // Forgets everything and draws a new secret.
  void Clear();

 private:
  struct Entry {
    bool used = false;
    uint8_t family = 0;
    uint8_t address[16] = {};
    int failures = 0;
    int64_t window_start = 0;
    int64_t refused_until = 0;
    int64_t last_failure = 0;
  };

  int Count(const Endpoint& from, int64_t now, bool* budget_spent);
  void Refill(int64_t now);
  bool SlowTurn(const Entry* e, int64_t now) const;
  Entry* Find(const Endpoint& from);
  Entry& Take(const Endpoint& from);
  // Logs one failure line unless the window's lines are used up.
  void LogFailureLine(int64_t now, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Written by Clear, read by both receive threads without the lock.
  std::atomic<uint64_t> secret_[2];
  KX_Lock lock_;  // guards everything below; both receive threads take it
  std::array<Entry, kEntries> entries_{};
  int node_tokens_ = kNodeBurst;
  int64_t refill_from_ = 0;
  bool refill_started_ = false;
  bool spent_logged_ = false;
  uint64_t failures_ = 0;
  uint64_t not_judged_ = 0;
  LogThrottle lines_{kLinesPerWindow, kWindowSeconds};
};
