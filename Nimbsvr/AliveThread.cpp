#include "Nimbsvr/AliveThread.h"

#include <sys/socket.h>

#include "platform/clock.h"

bool AliveThread::Prepare(SOCKET ipv4, SOCKET ipv6) {
  if (!waits_.Open()) return false;
  for (SOCKET s : {ipv4, ipv6}) {
    if (s != INVALID_SOCKET && !waits_.Add(s, static_cast<uint64_t>(s))) return false;
  }
  return true;
}

void AliveThread::Run() {
  MarkRunning();
  epoll_event events[2];
  while (!StopRequested()) {
    Record().loop_tick = GetTickCount();
    const int count = waits_.Wait(events, 2, kWaitMs);
    for (int i = 0; i < count; ++i) ReadDatagrams(static_cast<SOCKET>(events[i].data.u64));
  }
}

void AliveThread::ReadDatagrams(SOCKET s) {
  uint8_t datagram[kDatagramBytes];
  while (!StopRequested() && ::recv(s, datagram, sizeof datagram, MSG_DONTWAIT) >= 0)
    Record().total.fetch_add(1, std::memory_order_relaxed);
}
