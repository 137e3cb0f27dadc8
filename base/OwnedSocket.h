// A socket handle with one owner: closed when the owner lets it go, moved
// rather than copied. Every long-lived or scoped socket of the programs is
// held in one.
#pragma once

#include <unistd.h>
#include <utility>

#include "platform/compat.h"

class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(SOCKET s) : s_(s) {}
  ~OwnedSocket() { Reset(); }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  OwnedSocket(OwnedSocket&& other) noexcept : s_(other.Release()) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  // Closes the socket held (if any) and holds `s` instead.
  void Reset(SOCKET s = INVALID_SOCKET) {
    if (s_ != INVALID_SOCKET) ::close(s_);
    s_ = s;
  }
  // Gives the handle up without closing it.
  SOCKET Release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_ = INVALID_SOCKET;
};
