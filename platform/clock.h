// Time as the programs see it: a 32-bit millisecond tick that wraps and the
// time of day in seconds. Both run through one offset that tests move forward
// (TestClock), so that long time-outs are tested without waiting.
#pragma once

#include <cstdint>
#include <ctime>

// Milliseconds since an arbitrary start, wrapping at 2^32.
uint32_t GetTickCount();

// Milliseconds since an arbitrary start, not wrapping.
uint64_t GetTickCount64();

// Time of day in whole seconds since 1970-01-01 UTC.
int64_t GetTimeOfDay();

// Time of day broken down in local time (the same clock as GetTimeOfDay).
bool GetLocalTimeOfDay(std::tm* out);

// Sleeps the calling thread (real time; the test offset does not shorten it).
void SleepMs(uint32_t ms);

// The test seam: moves both clocks forward or back. Process-wide.
namespace TestClock {
void Advance(int64_t ms);
// Makes the next GetTickCount read `tick` (to test the wrap at 2^32).
void SetTick(uint32_t tick);
void Reset();
}  // namespace TestClock
