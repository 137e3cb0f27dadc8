// A deadline that follows progress, for waits whose length depends on how
// fast the machine is (a transfer, a start, a sweep): it runs out only once
// what is watched has stood still for the stall time, however long the whole
// wait takes. A loaded machine that moves slowly is waited for; one that
// stopped moving is not. Header only, so that the test tools use it too.
#pragma once

#include <chrono>
#include <utility>
#include <thread>

namespace rig {

template <typename Mark>
class ProgressDeadline {
 public:
  ProgressDeadline(std::chrono::milliseconds stall, Mark first)
      : stall_(stall), last_(std::move(first)), moved_(std::chrono::steady_clock::now()) {}

  // Notes the mark now; true while it has changed within the stall time.
  bool Moving(const Mark& now) {
    const auto at = std::chrono::steady_clock::now();
    if (!(now == last_)) {
      last_ = now;
      moved_ = at;
    }
    return at - moved_ < stall_;
  }

 private:
  std::chrono::milliseconds stall_;
  Mark last_;
  std::chrono::steady_clock::time_point moved_;
};

// Waits until `done` holds, checking every `every`, for as long as `mark`
// keeps changing: false once it has not changed for `stall` and `done` still
// does not hold.
template <typename Done, typename MarkOf>
bool WaitWhileMoving(Done&& done, MarkOf&& mark, std::chrono::milliseconds stall,
                     std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  ProgressDeadline<decltype(mark())> deadline(stall, mark());
  while (!done()) {
    if (!deadline.Moving(mark())) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace rig
