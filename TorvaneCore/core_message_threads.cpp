// The threads that live on their message queues: command, sub-data and
// Jfile. Each waits for the start flag, then takes its messages until the
// stop sequence sets its stop flag and wakes it with WM_USER.
//
// What they do with CoreSingleMsg and CoreAllChangeMsg (driving sessions and
// Jfile transfers) belongs to the session protocol and the Jfile transfers,
// which are not part of this build yet: until then the messages are taken
// and dropped, so that the queues do not grow.
#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/core_threads.h"
#include "platform/thread_messages.h"

namespace {

uint32_t MessageLoop(CoreThreadContext& context) {
  // The queue exists before the thread's id is published, so that no post
  // made with that id is lost.
  EnsureMessageQueue();
  context.Enter();
  context.WaitForStart();
  MSG message;
  while (!context.StopRequested()) {
    GetMessage(&message);
    context.NotePass();
  }
  context.running.store(0, std::memory_order_release);
  return 0;
}

}  // namespace

uint32_t CoreCommandThread(CoreThreadContext& context) { return MessageLoop(context); }

uint32_t CoreSubDataThread(CoreThreadContext& context) { return MessageLoop(context); }

uint32_t CoreJfileThread(CoreThreadContext& context) { return MessageLoop(context); }
