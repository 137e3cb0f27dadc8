#include "TorvaneCore/CoreThreadContext.h"

#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {
constexpr uint32_t kStartPollMs = 10;
}

void CoreThreadContext::Clear() {
  running = 0;
  started = 0;
  stop = 0;
  last_tick = 0;
  state_code = 0;
  loop_counter = 0;
  for (std::atomic<uint32_t>* id : {&command_thread_id, &subdata_thread_id, &jfile_thread_id, &ipv4_thread_id,
                                    &ipv6_thread_id, &host_thread_id, &own_thread_id})
    id->store(0);
  datagrams_read = 0;
  datagrams_nonempty = 0;
  datagrams_refused = 0;
}

void CoreThreadContext::Enter() {
  const uint32_t id = GetCurrentThreadId();
  own_thread_id.store(id, std::memory_order_release);
  loop_counter.store(GetTickCount() ^ id, std::memory_order_relaxed);
  running.store(1, std::memory_order_release);
  started.store(1, std::memory_order_release);
}

void CoreThreadContext::WaitForStart() const {
  while (start_flag->load(std::memory_order_acquire) == 0) SleepMs(kStartPollMs);
}

void CoreThreadContext::NotePass() {
  loop_counter.fetch_add(1, std::memory_order_relaxed);
  last_tick.store(GetTickCount(), std::memory_order_relaxed);
}
