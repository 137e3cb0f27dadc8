// Failed admissions to a private network, counted per source address (the
// port does not count: a sender can change it at will). A connect or login
// whose keyed word is wrong is a failure; an address with kFailuresAllowed
// of them inside kWindowSeconds is refused for kRefuseSeconds, every one of
// its datagrams to the session handshake dropped unread. Guessing a word
// then costs a sender minutes per handful of tries instead of microseconds.
//
// The table is small and fixed: when it is full, the entry least recently
// failed makes room. Taken by both receive threads under its own lock.
#pragma once

#include <array>
#include <cstdint>

#include "base/KX_Lock.h"
#include "base/endpoint.h"

class CoreAdmissionGuard {
 public:
  static constexpr int kFailuresAllowed = 5;
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr int64_t kRefuseSeconds = 300;
  static constexpr size_t kEntries = 512;

  // Whether datagrams from this address are refused at `now`.
  bool Refuses(const Endpoint& from, int64_t now);
  // Counts one failure at `now` (`what` failed: "a connect", "a login")
  // and says so in the library log, the start of a refusal included. The
  // failures counted in the window so far, the one that starts a refusal
  // being kFailuresAllowed.
  int CountFailure(const Endpoint& from, int64_t now, const char* what);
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

  int Count(const Endpoint& from, int64_t now);
  Entry* Find(const Endpoint& from);
  Entry& Take(const Endpoint& from);

  KX_Lock lock_;  // guards entries_; both receive threads take it
  std::array<Entry, kEntries> entries_{};
};
