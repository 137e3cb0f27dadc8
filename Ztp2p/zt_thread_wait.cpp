#include "Ztp2p/zt_thread_wait.h"

#include <chrono>

#include "platform/clock.h"

namespace ztp2p {

namespace {

// Real time: the test clock's offset must not make a deadline pass.
uint64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

bool ZtWaitUntil(const std::function<bool()>& done, uint32_t deadline_ms, uint32_t poll_ms,
                 const std::function<void()>& nudge) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (done()) return true;
    if (ElapsedMs(start) >= deadline_ms) return false;
    SleepMs(poll_ms);
    if (nudge) nudge();
  }
}

uint64_t ZtWaitForEnd(const std::function<bool()>& ended, uint32_t deadline_ms, uint32_t poll_ms,
                      const std::function<void()>& nudge, const std::function<void(uint64_t)>& late) {
  const auto start = std::chrono::steady_clock::now();
  bool was_late = false;
  while (!ZtWaitUntil(ended, deadline_ms, poll_ms, nudge)) {
    was_late = true;
    if (late) late(ElapsedMs(start));
  }
  return was_late ? ElapsedMs(start) : 0;
}

}  // namespace ztp2p
