// A field that one thread writes under a channel's lock while another reads
// it without the lock for a quick test (that thread re-checks under the lock
// before acting). Relaxed order: the lock is the real guard.
#pragma once

#include <atomic>

namespace ztp2p {

template <typename T>
class ZtRelaxed {
 public:
  constexpr ZtRelaxed(T v = T{}) : v_(v) {}
  ZtRelaxed(const ZtRelaxed&) = delete;
  ZtRelaxed& operator=(const ZtRelaxed&) = delete;

  operator T() const { return v_.load(std::memory_order_relaxed); }
  ZtRelaxed& operator=(T v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }
  T Load() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<T> v_;
};

}  // namespace ztp2p
