// Failed admissions to a private network. A connect or login whose keyed
// word is wrong is a failure, counted twice:
//
// - per source address (the port does not count: a sender can change it at
//   will): an address with kFailuresAllowed of them inside kWindowSeconds
//   is refused for kRefuseSeconds, every one of its datagrams to the session
//   handshake dropped unread;
// - node-wide: kNodeFailuresAllowed of them inside kWindowSeconds, from any
//   addresses, start a lockdown of kNodeRefuseSeconds in which handshakes
//   from addresses that never completed a login are refused unread. Known
//   peers (addresses that completed a login, on either side) still connect.
//   A guesser with any number of addresses gets at most kNodeFailuresAllowed
//   judged words per lockdown.
//
// The failure lines of the library log are throttled: at most
// kLinesPerWindow inside kWindowSeconds; the rest are counted and their
// number said with the next line logged.
//
// The tables are small and fixed: when one is full, its stalest entry makes
// room. Taken by both receive threads under the guard's own lock.
#pragma once

#include <array>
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
  static constexpr int kNodeFailuresAllowed = 8;
  static constexpr int64_t kNodeRefuseSeconds = 900;
  static constexpr size_t kKnownEntries = 1024;
  static constexpr int kLinesPerWindow = 10;

  // Whether handshake datagrams from this address are refused at `now`:
  // the address is refused itself, or a lockdown runs and the address never
  // logged in. A refusal by the lockdown is counted.
  bool Refuses(const Endpoint& from, int64_t now);
  // Counts one failure at `now` (`what` failed: "a connect", "a login")
  // and says so in the library log (throttled), the start of a refusal or a
  // lockdown included. The failures of the address counted in the window so
  // far, the one that starts its refusal being kFailuresAllowed.
  int CountFailure(const Endpoint& from, int64_t now, const char* what);
  // The address completed a login: it is a known peer from now on.
  void NoteLogin(const Endpoint& from, int64_t now);
  bool LockdownRuns(int64_t now);
  // Handshakes refused by lockdowns, and failure lines left out of the log.
  uint64_t LockdownRefusals();
  uint64_t LinesLeftOut();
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
  struct Known {
    bool used = false;
    uint8_t family = 0;
    uint8_t address[16] = {};
    int64_t last_login = 0;
  };
  // Counts within a window that restarts after kWindowSeconds (or when the
  // clock went back).
  struct Window {
    int count = 0;
    int64_t start = 0;
    // Opens a new window when due; true when it did.
    bool Roll(int64_t now) {
      if (now - start < kWindowSeconds && now >= start) return false;
      start = now;
      count = 0;
      return true;
    }
  };

  int Count(const Endpoint& from, int64_t now, bool* lockdown_started);
  bool KnownPeer(const Endpoint& from) const;
  Entry* Find(const Endpoint& from);
  Entry& Take(const Endpoint& from);
  // Logs one failure line unless the window's lines are used up.
  void LogFailureLine(int64_t now, const char* format, ...) __attribute__((format(printf, 3, 4)));

  KX_Lock lock_;  // guards everything below; both receive threads take it
  std::array<Entry, kEntries> entries_{};
  std::array<Known, kKnownEntries> known_{};
  Window node_failures_;
  int64_t lockdown_until_ = 0;
  uint64_t lockdown_refusals_ = 0;
  LogThrottle lines_{kLinesPerWindow, kWindowSeconds};
};
