#include "Nimbsvr/MainCmdThread.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

#include "Nimbsvr/CmdSession.h"
#include "Nimbsvr/NimbCmdProtocol.h"
#include "platform/clock.h"

namespace {

constexpr int kEventBatch = 256;
constexpr uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP;

}  // namespace

bool MainCmdThread::Prepare(NimbCmdProtocol* protocol) {
  protocol_ = protocol;
  return protocol_ != nullptr && waits_.Open();
}

bool MainCmdThread::AddConnection(OwnedSocket& connection, const Endpoint& peer, const Endpoint& local) {
  {
    std::lock_guard<std::mutex> hold(pending_lock_);
    if (pending_.size() >= kMaxWaitingConnections) return false;
    pending_.push_back(NewConnection{std::move(connection), peer, local});
  }
  Wake();
  return true;
}

void MainCmdThread::Run() {
  MarkRunning();
  sessions_.ResetSerialNumbers();
  last_check_tick_ = GetTickCount();
  epoll_event events[kEventBatch];
  while (!StopRequested()) {
    Record().loop_tick = GetTickCount();
    protocol_->RefreshFiles();
    TakeNewSessions();
    const int count = waits_.Wait(events, kEventBatch, static_cast<int>(kPassMs));
    for (int i = 0; i < count && !StopRequested(); ++i)
      ServeSession(static_cast<int32_t>(events[i].data.u64), events[i].events);
    ServeWaitingSessions();
    protocol_->DrainPeerRequests();
    if (GetTickCount() - last_check_tick_ >= kCheckPassMs) CheckPass();
    for (int32_t slot : received_) sessions_.Slot(slot).received_in_pass = false;
    received_.clear();
  }
}

void MainCmdThread::TakeNewSessions() {
  {
    std::lock_guard<std::mutex> hold(pending_lock_);
    taking_.swap(pending_);
  }
  for (NewConnection& connection : taking_) {
    const int32_t slot = SlotForConnection(connection);
    if (slot < 0) {
      ::shutdown(connection.socket.get(), SHUT_RDWR);
      continue;  // the socket closes with `taking_`
    }
    sessions_.FillSlot(slot, std::move(connection.socket), connection.peer, connection.local, GetTimeOfDay());
    sessions_.current_sessions.fetch_add(1, std::memory_order_acq_rel);
    CmdSession& session = sessions_.Slot(slot);
    if (!waits_.Add(session.socket.get(), static_cast<uint64_t>(slot), kInputEvents)) {
      sessions_.CloseSession(slot);
      continue;
    }
    Record().SetStep("C");
    protocol_->Greet(session);
    Settle(slot);
  }
  taking_.clear();
}

int32_t MainCmdThread::SlotForConnection(const NewConnection& connection) {
  bool evict = false;
  const int32_t slot = sessions_.ChooseSlotFor(connection.peer, connection.local, &evict);
  if (evict) CloseSession(slot);
  return slot;
}

void MainCmdThread::ServeSession(int32_t slot, uint32_t events) {
  CmdSession& session = sessions_.Slot(slot);
  if (session.in_use.load(std::memory_order_acquire) == 0) return;
  Record().SetStep("C");
  if (session.state == kSessionWaitWork) {
    // Only a hang-up or an error reaches a waiting session.
    if ((events & (EPOLLERR | EPOLLHUP)) != 0) CloseSession(slot);
    return;
  }
  if (!ReceiveInput(session)) {
    CloseSession(slot);
    return;
  }
  protocol_->TakeLines(session);
  Settle(slot);
}

bool MainCmdThread::ReceiveInput(CmdSession& session) {
  const size_t room = kSessionLineBytes - 1 - static_cast<size_t>(session.line_length);
  if (room == 0) return false;
  const ssize_t n = ::recv(session.socket.get(), session.line + session.line_length, room, 0);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  session.line_length = static_cast<int16_t>(session.line_length + n);
  if (!session.received_in_pass) {
    session.received_in_pass = true;
    received_.push_back(session.slot_index);
  }
  return true;
}

void MainCmdThread::ServeWaitingSessions() {
  for (size_t i = 0; i < waiting_.size();) {
    const int32_t slot = waiting_[i];
    protocol_->CheckWaiting(sessions_.Slot(slot));
    if (sessions_.Slot(slot).state == kSessionWaitWork) {
      ++i;
      continue;
    }
    Settle(slot);  // takes it off the list
  }
}

void MainCmdThread::CheckPass() {
  last_check_tick_ = GetTickCount();
  for (int32_t slot = 0; slot < sessions_.Size(); ++slot) {
    CmdSession& session = sessions_.Slot(slot);
    if (session.in_use.load(std::memory_order_acquire) == 0 || session.state != kSessionReading) continue;
    protocol_->CheckTimeouts(session, session.received_in_pass);
    Settle(slot);
  }
  protocol_->FlushLoginLog();
}

bool MainCmdThread::IsWaiting(int32_t slot) const {
  return std::find(waiting_.begin(), waiting_.end(), slot) != waiting_.end();
}

void MainCmdThread::Settle(int32_t slot) {
  CmdSession& session = sessions_.Slot(slot);
  for (;;) {
    switch (session.state) {
      case kSessionClosing:
        CloseSession(slot);
        return;
      case kSessionWaitWork:
        if (!IsWaiting(slot)) {
          waits_.Modify(session.socket.get(), static_cast<uint64_t>(slot), 0);
          waiting_.push_back(slot);
        }
        return;
      case kSessionReading: {
        if (!IsWaiting(slot)) return;
        waiting_.erase(std::find(waiting_.begin(), waiting_.end(), slot));
        waits_.Modify(session.socket.get(), static_cast<uint64_t>(slot), kInputEvents);
        // Lines that came in while the session waited.
        protocol_->TakeLines(session);
        continue;
      }
      default:
        CloseSession(slot);
        return;
    }
  }
}

void MainCmdThread::CloseSession(int32_t slot) {
  const auto it = std::find(waiting_.begin(), waiting_.end(), slot);
  if (it != waiting_.end()) waiting_.erase(it);
  // Once closed, the slot belongs to the listen thread, which may fill it
  // again at once: the end of this pass must not touch it.
  CmdSession& session = sessions_.Slot(slot);
  if (session.received_in_pass) {
    session.received_in_pass = false;
    received_.erase(std::find(received_.begin(), received_.end(), slot));
  }
  sessions_.CloseSession(slot);  // closing the socket also takes it out of the wait set
}
