#include "thread_messages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "reusing_queue.h"

namespace {

struct MessageQueue {
  std::mutex mutex;
  std::condition_variable ready;
  ReusingQueue<MSG> messages;  // a message posted costs no allocation
};

class QueueRegistry {
 public:
  static QueueRegistry& Instance() {
    static QueueRegistry* registry = new QueueRegistry;  // lives past thread exits at shutdown
    return *registry;
  }

  void Add(uint32_t id, std::shared_ptr<MessageQueue> queue) {
    std::lock_guard<std::mutex> hold(mutex_);
    queues_[id] = std::move(queue);
  }

  void Remove(uint32_t id) {
    std::lock_guard<std::mutex> hold(mutex_);
    queues_.erase(id);
  }

  std::shared_ptr<MessageQueue> Find(uint32_t id) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = queues_.find(id);
    return it == queues_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues_;
};

std::atomic<uint32_t> g_next_thread_id{1};

// Owns the calling thread's queue; unregisters it when the thread ends.
struct ThreadQueueOwner {
  uint32_t id = g_next_thread_id.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<MessageQueue> queue;

  ~ThreadQueueOwner() {
    if (queue) QueueRegistry::Instance().Remove(id);
  }

  MessageQueue& Queue() {
    if (!queue) {
      queue = std::make_shared<MessageQueue>();
      QueueRegistry::Instance().Add(id, queue);
    }
    return *queue;
  }
};

thread_local ThreadQueueOwner t_owner;

}  // namespace

uint32_t GetCurrentThreadId() { return t_owner.id; }

void EnsureMessageQueue() { t_owner.Queue(); }

bool PostThreadMessage(uint32_t thread_id, uint32_t message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<MessageQueue> queue = QueueRegistry::Instance().Find(thread_id);
  if (!queue) return false;
  {
    std::lock_guard<std::mutex> hold(queue->mutex);
    queue->messages.push(MSG{message, wParam, lParam});
  }
  queue->ready.notify_one();
  return true;
}

bool GetMessage(MSG* msg) {
  MessageQueue& queue = t_owner.Queue();
  std::unique_lock<std::mutex> hold(queue.mutex);
  queue.ready.wait(hold, [&] { return !queue.messages.empty(); });
  const MSG taken = queue.messages.take();
  if (msg) *msg = taken;
  return taken.message != WM_QUIT;
}

bool PeekMessage(MSG* msg, bool remove) {
  MessageQueue& queue = t_owner.Queue();
  std::lock_guard<std::mutex> hold(queue.mutex);
  if (queue.messages.empty()) return false;
  if (msg) *msg = queue.messages.front();
  if (remove) queue.messages.take();
  return true;
}

bool WaitMessageFor(uint32_t timeout_ms) {
  MessageQueue& queue = t_owner.Queue();
  std::unique_lock<std::mutex> hold(queue.mutex);
  return queue.ready.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                              [&] { return !queue.messages.empty(); });
}

uint32_t PendingMessageCount() {
  MessageQueue& queue = t_owner.Queue();
  std::lock_guard<std::mutex> hold(queue.mutex);
  return static_cast<uint32_t>(queue.messages.size());
}
