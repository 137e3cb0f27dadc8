// The command thread: a message loop over the session driver.
#include "TorvaneCore/CoreSessionDriver.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_threads.h"
#include "platform/thread_messages.h"

uint32_t CoreCommandThread(CoreThreadContext& context) {
  // The queue exists before the thread's id is published, so that no post
  // made with that id is lost.
  EnsureMessageQueue();
  context.Enter();
  context.WaitForStart();
  CoreSessionDriver driver(*context.core);
  MSG message;
  while (!context.StopRequested()) {
    GetMessage(&message);
    context.NotePass();
    if (context.StopRequested()) break;
    driver.Take(message.message, message.wParam, message.lParam,
                context.loop_counter.load(std::memory_order_relaxed));
  }
  driver.CloseLoggedInSessions();
  context.running.store(0, std::memory_order_release);
  return 0;
}
