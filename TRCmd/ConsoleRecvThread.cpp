#include "TRCmd/ConsoleRecvThread.h"

#include <string>

#include "base/socket_helpers.h"
#include "platform/clock.h"

bool ConsoleRecvThread::Start(NetThreadContext& context) {
  Join();
  context_ = &context;
  collector_ = ReplyLineCollector();
  return thread_.Start(kStack1MB, [this] { Run(); });
}

void ConsoleRecvThread::Run() {
  context_->running = 1;
  while (!context_->stop && ReceiveOnce()) {
  }
  context_->stop = 1;
  context_->running = 0;
}

bool ConsoleRecvThread::ReceiveOnce() {
  bool readable = false;
  if (!WaitReadable(context_->socket, readable, kWaitMs)) return false;
  if (!readable) return true;
  const int got = RecvSocketData(context_->socket, collector_.FreeSpace(), static_cast<int>(collector_.FreeBytes()), 0);
  if (got == kSocketWouldBlock) {
    SleepMs(kRetryMs);
    return true;
  }
  if (got < 0) return false;  // closed by the node, or failed
  const int64_t now = GetTimeOfDay();
  collector_.Commit(static_cast<size_t>(got),
                    [&](std::string_view line) { context_->PutOutput(std::string(line), now); });
  return true;
}
