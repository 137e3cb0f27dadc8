#include "zt_test_task_thread.h"

#include <map>
#include <memory>

namespace zt_test {

namespace {
constexpr uint32_t kWaitMs = 20;
std::mutex g_registry_mutex;
std::map<const ztp2p::KX_ZtCore2*, std::unique_ptr<TaskInbox>> g_registry;
}  // namespace

void TaskInbox::Add(const MSG& m) {
  std::lock_guard<std::mutex> g(mutex_);
  messages_.push_back(m);
}

size_t TaskInbox::Count(uint32_t message, WPARAM wparam, LPARAM lparam) {
  std::lock_guard<std::mutex> g(mutex_);
  size_t n = 0;
  for (const MSG& m : messages_) n += m.message == message && m.wParam == wparam && m.lParam == lparam;
  return n;
}

size_t TaskInbox::Count(uint32_t message) {
  std::lock_guard<std::mutex> g(mutex_);
  size_t n = 0;
  for (const MSG& m : messages_) n += m.message == message;
  return n;
}

void TaskInbox::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  messages_.clear();
}

TaskInbox& InboxOf(const ztp2p::KX_ZtCore2* core) {
  std::lock_guard<std::mutex> g(g_registry_mutex);
  std::unique_ptr<TaskInbox>& inbox = g_registry[core];
  if (!inbox) inbox = std::make_unique<TaskInbox>();
  return *inbox;
}

int TestTaskThread(ztp2p::ZtThreadState* state) {
  EnsureMessageQueue();
  TaskInbox& inbox = InboxOf(state->core);
  inbox.Clear();
  state->threadId = GetCurrentThreadId();
  state->active = 1;
  state->started = 1;
  while (!state->stop) {
    if (!WaitMessageFor(kWaitMs)) continue;
    MSG m;
    if (!PeekMessage(&m, true)) continue;
    if (m.message == ztp2p::kZtMsgStop) break;
    inbox.Add(m);
  }
  state->active = 0;
  return 0;
}

}  // namespace zt_test
