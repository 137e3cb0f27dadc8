#include "base/EpollSet.h"

#include <sys/eventfd.h>
#include <unistd.h>

bool EpollSet::Open() {
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return epoll_.valid() && wake_.valid() && Add(wake_.get(), kWakeKey);
}

bool EpollSet::Control(int operation, int fd, uint64_t key, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return epoll_ctl(epoll_.get(), operation, fd, &event) == 0;
}

bool EpollSet::Add(int fd, uint64_t key, uint32_t events) { return Control(EPOLL_CTL_ADD, fd, key, events); }

bool EpollSet::Modify(int fd, uint64_t key, uint32_t events) { return Control(EPOLL_CTL_MOD, fd, key, events); }

void EpollSet::Wake() {
  const uint64_t one = 1;
  if (wake_.valid()) (void)!::write(wake_.get(), &one, sizeof one);
}

int EpollSet::Wait(epoll_event* events, int capacity, int timeout_ms) {
  const int count = epoll_wait(epoll_.get(), events, capacity, timeout_ms);
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (events[i].data.u64 != kWakeKey) {
      events[kept++] = events[i];
      continue;
    }
    uint64_t rings = 0;
    (void)!::read(wake_.get(), &rings, sizeof rings);
  }
  return count < 0 ? -1 : kept;
}
