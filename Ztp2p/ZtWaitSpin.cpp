#include "Ztp2p/ZtWaitSpin.h"

#include <algorithm>
#include <chrono>

namespace ztp2p {

uint64_t ZtMonotonicNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void ZtWaitSpin::AfterSleep(uint64_t slept_ns, bool readable) {
  if (readable && limitNs_ + slept_ns <= kMaxNs) {
    // A longer poll would have caught it.
    limitNs_ = std::clamp<uint32_t>(limitNs_ * 2, kStartNs, kMaxNs);
  } else if (slept_ns > kMaxNs) {
    limitNs_ /= 2;
    if (limitNs_ < kStartNs) limitNs_ = 0;
  }
}

}  // namespace ztp2p
