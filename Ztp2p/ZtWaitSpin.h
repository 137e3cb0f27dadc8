// How long a thread that waits for datagrams keeps polling before it goes to
// sleep. A sleeping thread is woken by the kernel for its next datagram, and
// that wake-up costs far more than the datagram (on a virtual machine whose
// idle CPUs halt at once, a trip through the host at each end, and the time
// it takes is added to every round trip). While the waits are short, as in
// a running transfer where the answer to a window or a command comes within
// microseconds, a run of polls catches the next datagram awake; while they
// are long (an idle core, a slow path), polling would only burn time, and
// the limit falls to nothing. The limit adapts to the waits seen, as an
// idle-polling governor does: it grows when a sleep ended soon enough that a
// longer poll would have caught its datagram, and shrinks when a sleep ran
// past the longest poll allowed.
#pragma once

#include <cstdint>

namespace ztp2p {

// A steady clock in nanoseconds, for measuring waits.
uint64_t ZtMonotonicNs();

class ZtWaitSpin {
 public:
  static constexpr uint32_t kMaxNs = 100'000;
  static constexpr uint32_t kStartNs = 10'000;

  // How long the next wait polls before it sleeps (0: it sleeps at once).
  uint32_t LimitNs() const { return limitNs_; }

  // After a wait that polled for the whole limit without a datagram and
  // then slept `slept_ns` (readable: whether the sleep ended with one).
  void AfterSleep(uint64_t slept_ns, bool readable);

 private:
  uint32_t limitNs_ = 0;
};

}  // namespace ztp2p
