#include "Nimbsvr/CoreMsgThread.h"

#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_messages.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

void CoreMsgThread::Run() {
  // The queue exists before the stop flag is first read, so a stop's wake-up
  // post cannot be lost.
  EnsureMessageQueue();
  thread_id_.store(GetCurrentThreadId(), std::memory_order_release);
  MarkRunning();
  MSG message;
  while (!StopRequested() && GetMessage(&message)) {
    Record().loop_tick = GetTickCount();
    switch (message.message) {
      case CoreSingleMsg:
      case CoreAllChangeMsg:
      case CoreBroadMsg:
        DrainPool();
        break;
      default:
        break;
    }
  }
}

void CoreMsgThread::Wake() { PostThreadMessage(thread_id_.load(std::memory_order_acquire), WM_USER, 0, 0); }

void CoreMsgThread::DrainPool() {
  KXNcNetCore* core = core_.load(std::memory_order_acquire);
  if (core == nullptr) return;
  uint8_t side[kSideBytes];
  for (;;) {
    uint16_t length = static_cast<uint16_t>(sizeof packet_);
    if (!core->Pool().GetPacket(packet_, &length, side)) return;
    Record().total.fetch_add(1, std::memory_order_relaxed);
  }
}
