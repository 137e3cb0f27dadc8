#include "Ztp2p/ZtWaitSpin.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ztp2p {

uint64_t ZtMonotonicNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t ZtRealtimeNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
}

uint64_t ZtArrivalNs(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec t{};
    std::memcpy(&t, CMSG_DATA(c), sizeof(t));
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(t.tv_nsec);
  }
  return 0;
}

void ZtWaitSpin::AfterSleep(uint64_t slept_ns, bool readable) {
  const uint32_t ceiling = CeilingNs();
  if (readable && limitNs_ + slept_ns <= ceiling) {
    // A longer poll would have caught it, for less than the wake-up cost.
    limitNs_ = std::min(std::max(limitNs_ * 2, kStartNs), ceiling);
  } else if (slept_ns > ceiling) {
    limitNs_ = std::min(limitNs_ / 2, ceiling);
  }
  if (limitNs_ < kStartNs) limitNs_ = 0;
}

void ZtWaitSpin::NoteWakeUp(uint64_t ns) {
  // An eighth of each new figure: one odd wake-up moves the average little.
  const int64_t sample = static_cast<int64_t>(std::min<uint64_t>(ns, 10'000'000));
  wakeNs_ = static_cast<uint32_t>(wakeNs_ + (sample - static_cast<int64_t>(wakeNs_)) / 8);
}

void ZtWaitSpin::SleepEnded(uint64_t from, uint64_t woke, bool readable) {
  woke = std::max(woke, from);
  if (readable) {
    sleptFrom_ = from;
    wokeAt_ = woke;
  } else {
    wokeAt_ = 0;
    AfterSleep(woke - from, false);
  }
}

void ZtWaitSpin::ArrivalAfterSleep(uint64_t came) {
  if (wokeAt_ == 0) return;
  if (came == 0 || came > wokeAt_) {
    // No arrival time to go by: the whole sleep, wake-up and all.
    AfterSleep(wokeAt_ - sleptFrom_, true);
  } else if (came <= sleptFrom_) {
    // It came as the thread went to sleep.
    AfterSleep(0, true);
  } else {
    NoteWakeUp(wokeAt_ - came);
    AfterSleep(came - sleptFrom_, true);
  }
  wokeAt_ = 0;
}

}  // namespace ztp2p
