#include "Nimbsvr/AliveThread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"

namespace {

constexpr uint64_t kWakeKey = UINT64_MAX;

}  // namespace

bool AliveThread::Prepare(SOCKET ipv4, SOCKET ipv6) {
  epoll_.Reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_.valid() || !wake_.valid()) return false;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) return false;
  for (SOCKET s : {ipv4, ipv6}) {
    if (s == INVALID_SOCKET) continue;
    event.data.u64 = static_cast<uint64_t>(s);
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s, &event) != 0) return false;
  }
  return true;
}

void AliveThread::Wake() {
  const uint64_t one = 1;
  if (wake_.valid()) (void)::write(wake_.get(), &one, sizeof one);
}

void AliveThread::Run() {
  MarkRunning();
  epoll_event events[3];
  while (!StopRequested()) {
    Record().loop_tick = GetTickCount();
    const int count = epoll_wait(epoll_.get(), events, 3, kWaitMs);
    for (int i = 0; i < count; ++i) {
      if (events[i].data.u64 != kWakeKey) ReadDatagrams(static_cast<SOCKET>(events[i].data.u64));
    }
  }
}

void AliveThread::ReadDatagrams(SOCKET s) {
  uint8_t datagram[kDatagramBytes];
  while (!StopRequested() && ::recv(s, datagram, sizeof datagram, MSG_DONTWAIT) >= 0)
    Record().total.fetch_add(1, std::memory_order_relaxed);
}
