#include "TorvaneP2p/engine/MsgThread.h"

#include <thread>

#include "TorvaneP2p/engine/PeerLineHandler.h"
#include "platform/clock.h"
#include "platform/compat.h"
#include "platform/thread_messages.h"

namespace {

// How often the thread looks whether the core runs yet.
constexpr uint32_t kCorePollMs = 10;
// Posted by Stop to wake the loop; it carries nothing.
constexpr uint32_t kWakeMsg = WM_USER;

}  // namespace

bool MsgThread::Start(TorvaneClientState& state, MsgThreadContext& block) {
  if (thread_.Joinable()) return false;
  block.running.store(0, std::memory_order_relaxed);
  block.stop.store(0, std::memory_order_relaxed);
  block.thread_id.store(0, std::memory_order_relaxed);
  block_ = &block;
  if (!thread_.Start(kStack1MB, [&state, &block] { Loop(state, block); })) {
    block_ = nullptr;
    return false;
  }
  while (block.running.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  return true;
}

void MsgThread::Stop() {
  if (!thread_.Joinable()) return;
  block_->stop.store(1, std::memory_order_release);
  // The running core wakes the thread every tick; this wakes it without one.
  PostThreadMessage(block_->thread_id.load(std::memory_order_acquire), kWakeMsg, 0, 0);
  thread_.Join();
  block_ = nullptr;
}

void MsgThread::Loop(TorvaneClientState& state, MsgThreadContext& block) {
  EnsureMessageQueue();
  block.thread_id.store(GetCurrentThreadId(), std::memory_order_release);
  PeerLineHandler handler(state, block);
  block.running.store(1, std::memory_order_release);
  while (block.stop.load(std::memory_order_acquire) == 0) {
    if (block.core_started.load(std::memory_order_acquire) == 0) {
      // Notifications wait in the queue until the core runs.
      SleepMs(kCorePollMs);
      continue;
    }
    MSG message;
    GetMessage(&message);
    if (block.stop.load(std::memory_order_acquire) != 0) break;
    handler.OnMessage(message.message, message.wParam, message.lParam);
  }
  block.running.store(0, std::memory_order_release);
}
