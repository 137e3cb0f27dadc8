#include "TorvaneAuth/AuthRecvThread.h"

#include <sys/socket.h>

#include "platform/clock.h"
#include "platform/thread_messages.h"

AuthRecvThread::~AuthRecvThread() {
  RequestStop();
  Join();
}

bool AuthRecvThread::Start(SOCKET socket) {
  socket_ = socket;
  c_.receive_record.stop.store(0, std::memory_order_relaxed);
  if (!wait_.Open() || !wait_.Add(socket_, 0)) return false;
  return thread_.Start(kStack1MB, [this] { Run(); });
}

void AuthRecvThread::RequestStop() {
  c_.receive_record.stop.store(1, std::memory_order_release);
  if (wait_.IsOpen()) wait_.Wake();
}

void AuthRecvThread::Join() { thread_.Join(); }

void AuthRecvThread::Run() {
  c_.receive_record.thread_id.store(GetCurrentThreadId(), std::memory_order_relaxed);
  c_.receive_record.running.store(1, std::memory_order_release);
  c_.receive_record.started.store(1, std::memory_order_release);
  int failed_waits = 0;
  while (c_.receive_record.stop.load(std::memory_order_acquire) == 0) {
    epoll_event events[1];
    const int ready = wait_.Wait(events, 1, kWaitMs);
    if (ready < 0) {
      if (++failed_waits >= kFailedWaitsBeforePause) {
        SleepMs(kPauseMs);
        failed_waits = 0;
      }
    } else {
      failed_waits = 0;
      if (ready > 0) ReadDatagrams();
    }
    protocol_.Poll();
  }
  c_.receive_record.running.store(0, std::memory_order_release);
}

void AuthRecvThread::ReadDatagrams() {
  uint8_t buffer[kReceiveBytes];
  for (int round = 0; round < kDatagramsPerRound && c_.receive_record.stop.load(std::memory_order_relaxed) == 0;
       ++round) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t size = recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                  &from_length);
    if (size < 0) return;
    c_.receive_record.datagrams.fetch_add(1, std::memory_order_relaxed);
    Endpoint sender;
    if (!Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from), from_length, &sender)) continue;
    protocol_.HandleDatagram(sender, {buffer, static_cast<size_t>(size)});
  }
}
