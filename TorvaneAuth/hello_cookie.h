// The values of a hello reply, made from a secret of this process and the
// hello's sender, so that the server keeps nothing for a hello: the first
// request of a session shows that its sender read the reply (it is
// scrambled with the session key) and hands back the client value (hidden in
// the slot number that every datagram of the session carries). Only then
// is a slot taken. Both values are unknown to anyone who did not read the
// reply, so the slot number also stands for the session's key in the
// header-only datagrams (acknowledgements, closes).
//
// A reply is good for the period of its making and the next one.
#pragma once

#include <cstdint>

#include "base/endpoint.h"

class HelloCookies {
 public:
  static constexpr int64_t kPeriodSeconds = 60;

  struct Values {
    uint32_t session_key = 0;  // never 0
    uint32_t mask = 0;         // the slot number is the client value XOR this
  };

  // A fresh random secret.
  HelloCookies();
  // A fixed secret (tests that compare two servers' replies).
  explicit HelloCookies(const uint8_t (&secret)[16]);

  static int64_t PeriodOf(int64_t now_seconds) { return now_seconds / kPeriodSeconds; }
  Values For(const Endpoint& sender, uint16_t start, int64_t period) const;

 private:
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};
