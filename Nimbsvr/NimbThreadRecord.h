// The record of each long-running thread of the serving node: what the
// thread reports about itself and the flags of its stop handshake. Every
// field is written by one side only (the stop flag by the stopper, the rest
// by the thread) and read by others without a lock, the crash report
// included, so each is an atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

class NimbThreadRecord {
 public:
  static constexpr size_t kStepChars = 8;

  std::atomic<uint8_t> stop{0};
  std::atomic<uint8_t> running{0};
  std::atomic<uint8_t> started{0};
  std::atomic<int64_t> start_time{0};  // seconds since 1970
  std::atomic<uint32_t> loop_tick{0};  // tick count of the latest pass of its loop
  std::atomic<int64_t> total{0};       // items handled since start

  // What the thread is doing: up to kStepChars characters.
  void SetStep(std::string_view text) {
    uint64_t word = 0;
    std::memcpy(&word, text.data(), text.size() < kStepChars ? text.size() : kStepChars);
    step_.store(word, std::memory_order_relaxed);
  }
  // Writes the step text and its zero into `out`.
  void ReadStep(char (&out)[kStepChars + 1]) const {
    const uint64_t word = step_.load(std::memory_order_relaxed);
    std::memcpy(out, &word, kStepChars);
    out[kStepChars] = '\0';
  }

  // All fields back to zero (before the thread starts).
  void Clear() {
    stop = 0;
    running = 0;
    started = 0;
    start_time = 0;
    loop_tick = 0;
    total = 0;
    step_ = 0;
  }

 private:
  std::atomic<uint64_t> step_{0};
};
