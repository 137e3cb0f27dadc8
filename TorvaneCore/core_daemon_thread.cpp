// The daemon thread: the core's clock. It posts CoreAllChangeMsg to the
// command and sub-data threads, and about 40 ms later to the Jfile and host
// threads, so that each of them is ticked about every 80 ms.
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_threads.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

constexpr uint32_t kHalfPeriodMs = 40;

// Sleeps until `period` ms after `base`; no sleep when that moment has passed
// (or the tick wrapped so that the wait would exceed the period).
void SleepUntilAfter(uint32_t base, uint32_t period) {
  const uint32_t wait = base + period - GetTickCount();
  if (wait != 0 && wait <= period) SleepMs(wait);
}

void PostTick(uint32_t thread_id) {
  // A thread without a queue (or id 0, no host yet) misses this tick.
  PostThreadMessage(thread_id, CoreAllChangeMsg, 0, 0);
}

}  // namespace

uint32_t CoreDaemonThread(CoreThreadContext& context) {
  context.Enter();
  context.WaitForStart();
  context.loop_counter.store(GetTickCount() ^ context.own_thread_id.load(), std::memory_order_relaxed);
  uint32_t base = 0;
  for (;;) {
    context.NotePass();
    SleepUntilAfter(base, kHalfPeriodMs);
    const uint32_t middle = GetTickCount();
    if (context.StopRequested()) break;
    PostTick(context.command_thread_id.load(std::memory_order_relaxed));
    PostTick(context.subdata_thread_id.load(std::memory_order_relaxed));

    SleepUntilAfter(middle, kHalfPeriodMs);
    base = GetTickCount();
    if (context.StopRequested()) break;
    PostTick(context.jfile_thread_id.load(std::memory_order_relaxed));
    PostTick(context.host_thread_id.load(std::memory_order_relaxed));
  }
  context.running.store(0, std::memory_order_release);
  return 0;
}
