#include "Nimbsvr/AliveThread.h"

#include <sched.h>
#include <sys/socket.h>

#include "platform/clock.h"

bool AliveThread::Prepare(SOCKET ipv4, SOCKET ipv6) {
  ipv4_ = ipv4;
  if (!waits_.Open()) return false;
  for (SOCKET s : {ipv4, ipv6}) {
    if (s != INVALID_SOCKET && !waits_.Add(s, static_cast<uint64_t>(s))) return false;
  }
  return true;
}

void AliveThread::Run() {
  MarkRunning();
  epoll_event events[2];
  int failed_waits = 0;
  while (!StopRequested()) {
    Record().loop_tick = GetTickCount();
    const int count = waits_.Wait(events, 2, kWaitMs);
    if (count < 0 && ++failed_waits >= kFailuresInRow) {
      failed_waits = 0;
      SleepUnlessStopped(kFailurePauseMs);
    }
    for (int i = 0; i < count; ++i) ReadDatagrams(static_cast<SOCKET>(events[i].data.u64));
  }
}

void AliveThread::ReadDatagrams(SOCKET s) {
  const bool ipv4 = s == ipv4_;
  const int burst = ipv4 ? kBurstIpv4 : kBurstIpv6;
  uint8_t datagram[kDatagramBytes];
  for (int n = 0; n < burst && !StopRequested(); ++n) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const ssize_t got =
        ::recvfrom(s, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return;
    (ipv4 ? ipv4_datagrams_ : ipv6_datagrams_).fetch_add(1, std::memory_order_relaxed);
    HandleDatagram(s, datagram, static_cast<size_t>(got), from, length);
  }
}

void AliveThread::HandleDatagram(SOCKET s, const uint8_t* data, size_t size, const sockaddr_storage& from,
                                 socklen_t length) {
  Endpoint sender;
  alive::Answer answer;
  const AliveService::Outcome outcome =
      Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&from), length, &sender)
          ? service_.Handle({data, size}, sender, &answer)
          : AliveService::Outcome::kBad;
  if (outcome == AliveService::Outcome::kBad) {
    bad_.fetch_add(1, std::memory_order_relaxed);
    if (++bad_in_row_ >= kFailuresInRow) {
      bad_in_row_ = 0;
      sched_yield();
    }
    return;
  }
  bad_in_row_ = 0;
  if (outcome != AliveService::Outcome::kAnswer) return;
  // A send that fails is not retried: the prober asks again.
  ::sendto(s, answer.data(), answer.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from), length);
  answers_.fetch_add(1, std::memory_order_relaxed);
  Record().total.fetch_add(1, std::memory_order_relaxed);
}
