#include "Nimbsvr/MainCmdThread.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "Nimbsvr/CmdSession.h"
#include "platform/clock.h"

namespace {

constexpr int kEventBatch = 256;
constexpr size_t kVerbChars = 4;

}  // namespace

bool MainCmdThread::Prepare() { return waits_.Open(); }

void MainCmdThread::AddSession(int32_t slot) {
  {
    std::lock_guard<std::mutex> hold(pending_lock_);
    pending_.push_back(slot);
  }
  Wake();
}

void MainCmdThread::Run() {
  MarkRunning();
  sessions_.ResetSerialNumbers();
  epoll_event events[kEventBatch];
  while (!StopRequested()) {
    Record().loop_tick = GetTickCount();
    TakeNewSessions();
    const int count = waits_.Wait(events, kEventBatch, static_cast<int>(kPassMs));
    for (int i = 0; i < count && !StopRequested(); ++i) ServeSession(static_cast<int32_t>(events[i].data.u64));
  }
}

void MainCmdThread::TakeNewSessions() {
  {
    std::lock_guard<std::mutex> hold(pending_lock_);
    taking_.swap(pending_);
  }
  for (int32_t slot : taking_) {
    if (!waits_.Add(sessions_.Slot(slot).socket.get(), static_cast<uint64_t>(slot), EPOLLIN | EPOLLRDHUP))
      sessions_.CloseSession(slot);
  }
  taking_.clear();
}

void MainCmdThread::ServeSession(int32_t slot) {
  CmdSession& session = sessions_.Slot(slot);
  if (session.in_use.load(std::memory_order_acquire) == 0) return;
  Record().SetStep("C");
  if (!ReceiveInput(session)) sessions_.CloseSession(slot);  // closing also leaves the wait set
}

bool MainCmdThread::ReceiveInput(CmdSession& session) {
  for (;;) {
    const size_t room = kSessionLineBytes - 1 - static_cast<size_t>(session.line_length);
    if (room == 0) return false;  // a full buffer without a line end
    const ssize_t n = ::recv(session.socket.get(), session.line + session.line_length, room, 0);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    session.line_length = static_cast<int16_t>(session.line_length + n);
    TakeCompleteLines(session);
  }
}

void MainCmdThread::TakeCompleteLines(CmdSession& session) {
  const char* end = static_cast<const char*>(std::memchr(session.line, '\n', session.line_length));
  if (end == nullptr) return;
  session.latest_line_time = GetTimeOfDay();
  size_t length = 0;
  while (length < kVerbChars && session.line[length] != '\r' && session.line[length] != '\n') ++length;
  Record().SetStep(std::string_view(session.line, length));
  session.line_length = 0;
}
