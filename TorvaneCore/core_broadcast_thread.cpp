// The broadcast thread: a probe-driver pass every 800 ms. It waits on its
// queue, so that the stop sequence's message ends the wait at once.
#include "TorvaneCore/CoreProbeDriver.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_threads.h"
#include "platform/thread_messages.h"

namespace {
constexpr uint32_t kPassPeriodMs = 800;
}  // namespace

uint32_t CoreBroadcastThread(CoreThreadContext& context) {
  EnsureMessageQueue();
  context.Enter();
  context.WaitForStart();
  CoreProbeDriver driver(*context.core, &context.stop, &context.state_code);
  driver.Begin();
  MSG message;
  uint32_t pass_number = 0;
  while (!context.StopRequested()) {
    context.NotePass();
    driver.Pass(++pass_number);
    if (WaitMessageFor(kPassPeriodMs)) {
      while (PeekMessage(&message, true)) {
      }
    }
  }
  context.running.store(0, std::memory_order_release);
  return 0;
}
