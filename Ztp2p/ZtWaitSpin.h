// How long a thread that waits for datagrams keeps polling before it goes to
// sleep. A sleeping thread is woken by the kernel for its next datagram, and
// on some machines that wake-up is slow: on a virtual machine whose idle
// CPUs halt at once, each one is a trip through the host at both ends, which
// costs more CPU than the datagram and adds its time to every round trip.
// There, while the waits are short (in a running transfer the answer to a
// window or a command comes within microseconds) a run of polls catches the
// next datagram awake. Where wake-ups are quick (bare metal, or a virtual
// machine that polls a while itself before it halts) polling would only burn
// time, so the thread polls only while the wake-ups it measures are slow.
// The limit adapts to the waits seen, as an idle-polling governor does: it
// grows when a sleep's datagram came soon enough that a longer poll would
// have caught it, and shrinks when it came (or none did) past the longest
// poll allowed. The longest poll allowed is what a wake-up costs (and never
// more than kMaxNs): a poll that outlasts a wake-up burns more than the
// sleep it saves, and on an idle core nothing else takes the time it burns,
// so a thread with many idle cores around it would pay for every poll in
// full. Bounded so, a poll costs at most one wake-up more than sleeping at
// once, however long the waits, and however many cores. When the datagram came is the kernel's arrival time, not the
// moment the thread woke: where a wake-up alone takes longer than the
// longest poll, the sleep's own length would always say "too late" and the
// thread would never poll, though that is where polling gains the most.
#pragma once

#include <algorithm>
#include <cstdint>

struct msghdr;

namespace ztp2p {

// A steady clock in nanoseconds, for measuring waits.
uint64_t ZtMonotonicNs();

// The real-time clock in nanoseconds: the clock of the kernel's arrival
// times.
uint64_t ZtRealtimeNs();

// The arrival time the kernel gave a received message (SO_TIMESTAMPNS on its
// socket); 0 when it gave none.
uint64_t ZtArrivalNs(msghdr& message);

class ZtWaitSpin {
 public:
  static constexpr uint32_t kMaxNs = 100'000;
  static constexpr uint32_t kStartNs = 10'000;
  // Wake-ups slower than this, on average, make polling worth its time.
  static constexpr uint32_t kSlowWakeNs = 15'000;
  // Whether wake-ups averaging `wake_ns` make polling worth its time: the
  // one rule for every thread that polls instead of sleeping.
  static bool WakeUpsSlow(uint32_t wake_ns) { return wake_ns >= kSlowWakeNs; }

  // How long the next wait polls before it sleeps (0: it sleeps at once).
  uint32_t LimitNs() const { return WakeUpsSlow(wakeNs_) ? std::min(limitNs_, CeilingNs()) : 0; }
  // The longest poll allowed: the recent wake-ups' time, at most kMaxNs.
  uint32_t CeilingNs() const { return std::min(wakeNs_, kMaxNs); }

  // After a wait that polled for the whole limit without a datagram and
  // then slept: `slept_ns` until its datagram came (readable), or in all
  // without one.
  void AfterSleep(uint64_t slept_ns, bool readable);

  // A datagram that came during a sleep woke the thread `ns` after it came.
  void NoteWakeUp(uint64_t ns);

  // A sleep from `from` to `woke` (real time, the clock of arrival times)
  // ended, with the socket readable or not. A readable one is judged by
  // the arrival of the first datagram received after it (ArrivalAfterSleep).
  void SleepEnded(uint64_t from, uint64_t woke, bool readable);
  // The kernel's arrival time of the first datagram received after a
  // readable sleep (0: none given). It tells both how long the sleep lasted
  // before the datagram came and how long the wake-up took. Ignored when no
  // sleep awaits it.
  void ArrivalAfterSleep(uint64_t came);

  // The recent wake-ups' time, averaged.
  uint32_t WakeNs() const { return wakeNs_; }

 private:
  uint32_t limitNs_ = 0;
  uint32_t wakeNs_ = 0;
  // The readable sleep whose datagram's arrival is still to be seen.
  uint64_t sleptFrom_ = 0, wokeAt_ = 0;
};

}  // namespace ztp2p
