// The broadcast thread runs one pass every 800 ms. Its passes (pruning the
// peer table, probing the broadcast list, filling port slots) belong to node
// discovery, which is not part of this build yet; the thread keeps its
// cadence and ends on its stop flag. It waits on its queue, so that the stop
// sequence's WM_USER ends the wait at once.
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/core_threads.h"
#include "platform/thread_messages.h"

namespace {
constexpr uint32_t kPassPeriodMs = 800;
}

uint32_t CoreBroadcastThread(CoreThreadContext& context) {
  EnsureMessageQueue();
  context.Enter();
  context.WaitForStart();
  MSG message;
  while (!context.StopRequested()) {
    context.NotePass();
    if (WaitMessageFor(kPassPeriodMs)) {
      while (PeekMessage(&message, true)) {
      }
    }
  }
  context.running.store(0, std::memory_order_release);
  return 0;
}
