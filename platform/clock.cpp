#include "clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int64_t> g_offset_ms{0};

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

uint64_t GetTickCount64() {
  return static_cast<uint64_t>(MonotonicMs() + g_offset_ms.load(std::memory_order_relaxed));
}

uint32_t GetTickCount() { return static_cast<uint32_t>(GetTickCount64()); }

int64_t GetTimeOfDay() {
  using namespace std::chrono;
  int64_t now_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return (now_ms + g_offset_ms.load(std::memory_order_relaxed)) / 1000;
}

bool GetLocalTimeOfDay(std::tm* out) {
  if (!out) return false;
  std::time_t now = static_cast<std::time_t>(GetTimeOfDay());
  return localtime_r(&now, out) != nullptr;
}

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

namespace TestClock {

void Advance(int64_t ms) { g_offset_ms.fetch_add(ms, std::memory_order_relaxed); }

void SetTick(uint32_t tick) {
  uint32_t current = GetTickCount();
  g_offset_ms.fetch_add(static_cast<int64_t>(tick) - static_cast<int64_t>(current),
                        std::memory_order_relaxed);
}

void Reset() { g_offset_ms.store(0, std::memory_order_relaxed); }

}  // namespace TestClock
