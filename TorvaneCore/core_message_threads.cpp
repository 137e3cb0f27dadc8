// The sub-data and Jfile threads: message loops over their drivers. Each
// waits for the start flag, then takes its messages until the stop sequence
// sets its stop flag and wakes it with WM_USER.
#include "TorvaneCore/CoreJfileDriver.h"
#include "TorvaneCore/CoreSubDataDriver.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_threads.h"
#include "platform/thread_messages.h"

namespace {

template <typename Driver>
uint32_t DriverLoop(CoreThreadContext& context) {
  // The queue exists before the thread's id is published, so that no post
  // made with that id is lost.
  EnsureMessageQueue();
  context.Enter();
  context.WaitForStart();
  Driver driver(*context.core, &context.state_code);
  MSG message;
  while (!context.StopRequested()) {
    GetMessage(&message);
    context.NotePass();
    if (context.StopRequested()) break;
    driver.Take(message.message, message.wParam, message.lParam);
  }
  context.running.store(0, std::memory_order_release);
  return 0;
}

}  // namespace

uint32_t CoreSubDataThread(CoreThreadContext& context) { return DriverLoop<CoreSubDataDriver>(context); }

uint32_t CoreJfileThread(CoreThreadContext& context) { return DriverLoop<CoreJfileDriver>(context); }
