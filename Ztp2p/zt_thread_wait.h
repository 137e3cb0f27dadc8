// Waiting for the library's own threads to begin or to end, always with a
// deadline. A thread that has not begun in time fails what started it; a
// thread that has not ended in time is logged, and the wait goes on: what it
// works on cannot be freed under it.
#pragma once

#include <cstdint>
#include <functional>

namespace ztp2p {

// How long a thread may take to begin or to end before it is logged.
inline constexpr uint32_t kZtThreadDeadlineMs = 10000;

// Polls `done` every `poll_ms` until it holds (true) or `deadline_ms` have
// passed (false). `nudge`, when given, runs after each pause.
bool ZtWaitUntil(const std::function<bool()>& done, uint32_t deadline_ms, uint32_t poll_ms,
                 const std::function<void()>& nudge = {});

// Waits until `ended` holds. Each time `deadline_ms` pass first, `late` is
// called with the milliseconds waited so far, and the wait goes on. Returns
// the milliseconds waited when at least one deadline passed, else 0.
uint64_t ZtWaitForEnd(const std::function<bool()>& ended, uint32_t deadline_ms, uint32_t poll_ms,
                      const std::function<void()>& nudge, const std::function<void(uint64_t)>& late);

}  // namespace ztp2p
