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

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/endpoint.h"

// SipHash-2-4 of `size` bytes under the 128-bit key (k0, k1).
uint64_t SipHash(uint64_t k0, uint64_t k1, const uint8_t* data, size_t size);
// A random 128-bit key (the system's random source).
void RandomKey128(uint64_t* k0, uint64_t* k1);

class HelloCookies {
 public:
  static constexpr int64_t kPeriodSeconds = 60;

  // What a reply of one period to one sender and start value is made of.
  struct Secrets {
    uint32_t key_base = 0;  // nonzero, lowest bit 0
    uint32_t mask = 0;
  };
  struct Values {
    uint32_t session_key = 0;  // never 0
    uint32_t slot = 0;         // below 2^31: a login reply writes it as a signed number
  };
  // A fresh random secret.
  HelloCookies();
  // A fixed secret (tests that compare two servers' replies).
  explicit HelloCookies(const uint8_t (&secret)[16]);

  static int64_t PeriodOf(int64_t now_seconds) { return now_seconds / kPeriodSeconds; }
  Secrets For(const Endpoint& sender, uint16_t start, int64_t period) const;
  // The reply's session key and slot number for a client value: 31 bits of
  // it (masked) go in the slot number, the top one (masked) in the key's
  // lowest bit.
  static Values Seal(const Secrets& secrets, uint32_t client_value);
  // The client value back from a slot number and a session key.
  static uint32_t Unseal(const Secrets& secrets, uint32_t slot, uint32_t session_key);
  // True the first time a reply of `period` opens a session, false after:
  // a login captured on the way and sent again once its session has ended
  // opens nothing. Only the replies of the two periods still good are
  // remembered.
  bool Spend(const Secrets& secrets, int64_t period);
  // Period `period` has begun: its set starts empty now, as at its first
  // spent reply, so that an idle server also forgets (and after a burst
  // shrinks) what it no longer needs.
  void Expire(int64_t period);
  // Bytes the remembered replies' tables take.
  size_t HeldBytes();

 private:
  // The replies of one period that opened a session: an open-addressing set
  // of their nonzero ids that keeps its table when a new period empties it,
  // so that once it has grown to a period's logins a login adds nothing to
  // the heap, and emptying it frees nothing item by item; only a table far
  // larger than its last period needed (after a burst) is made smaller.
  class SpentIds {
   public:
    bool Insert(uint64_t id);  // false when it is there already
    void Clear();
    size_t Bytes() const { return table_.size() * sizeof(uint64_t); }

   private:
    void Grow();
    static constexpr size_t kFirstSize = 1024;
    std::vector<uint64_t> table_;  // a power of two long, 0 = empty
    size_t count_ = 0;
  };

  // A new period's set of parity `at` starts; the caller holds spent_lock_.
  void BeginPeriod(size_t at, int64_t period);

  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
  std::mutex spent_lock_;
  SpentIds spent_[2];  // by the period's parity
  int64_t spent_period_[2] = {-1, -1};
};
