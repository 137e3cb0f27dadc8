// A set of descriptors that one thread waits on with epoll, with a wake-up
// that any thread may ring (an eventfd in the set). The wake-up itself is
// never reported as an event: a woken wait returns with what else is ready,
// perhaps nothing, and the waiting thread looks at its flags and queues.
#pragma once

#include <cstdint>
#include <sys/epoll.h>

#include "base/OwnedSocket.h"

class EpollSet {
 public:
  EpollSet() = default;
  EpollSet(const EpollSet&) = delete;
  EpollSet& operator=(const EpollSet&) = delete;

  // Makes the set and its wake-up. False when the system refused.
  bool Open();
  bool IsOpen() const { return epoll_.valid(); }
  // Adds a descriptor; its events come back with `key` (any value but
  // UINT64_MAX) in data.u64.
  bool Add(int fd, uint64_t key, uint32_t events = EPOLLIN);
  // Changes the events a descriptor in the set waits for (0: only errors
  // and hang-ups, which epoll always reports).
  bool Modify(int fd, uint64_t key, uint32_t events);
  // Ends the current or next Wait early. Any thread.
  void Wake();
  // Waits up to `timeout_ms` (-1: without limit). The number of events put
  // into `events`, wake-ups left out; -1 when the wait failed.
  int Wait(epoll_event* events, int capacity, int timeout_ms);

 private:
  static constexpr uint64_t kWakeKey = UINT64_MAX;

  bool Control(int operation, int fd, uint64_t key, uint32_t events);

  OwnedSocket epoll_;
  OwnedSocket wake_;  // eventfd
};
