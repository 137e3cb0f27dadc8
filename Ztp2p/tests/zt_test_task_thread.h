// A stand-in for a transfer core's task thread in tests: it keeps the
// messages the net thread posts to it and ends on the stop message or the
// stop flag. The test itself opens channels and posts jobs.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "Ztp2p/KX_ZtCore2.h"
#include "platform/thread_messages.h"

namespace zt_test {

class TaskInbox {
 public:
  void Add(const MSG& m);
  size_t Count(uint32_t message, WPARAM wparam, LPARAM lparam);
  size_t Count(uint32_t message);
  void Clear();

 private:
  std::mutex mutex_;
  std::vector<MSG> messages_;
};

// The inbox of a core's test task thread (made on first use).
TaskInbox& InboxOf(const ztp2p::KX_ZtCore2* core);

// Clears the core's inbox when it begins.
int TestTaskThread(ztp2p::ZtThreadState* state);

}  // namespace zt_test
