#include "TRCmd/ConsoleSendThread.h"

#include <chrono>
#include <mutex>

#include "base/socket_helpers.h"
#include "platform/clock.h"

namespace {

constexpr const char* kLoginMask = "********";
constexpr const char* kFailedLoginMask = "**********";
constexpr const char* kBadCommandText = "[Error:] Bad command , too short or too long";
constexpr const char* kSendFailedText = "[Fatal error] Send commands timeout or disconnect:";

bool VerbIs(const std::string& line, const char* verb) {
  if (line.size() < 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != verb[i]) return false;
  }
  return line.size() == 4 || line[4] == ' ' || line[4] == '\r';
}

}  // namespace

std::string ListTextOfSentLine(const std::string& line) {
  for (const char* verb : {"PASS", "ALOG"}) {
    if (VerbIs(line, verb)) return line.substr(0, 4) + " " + kLoginMask;
  }
  return line;
}

bool ConsoleSendThread::Start(NetThreadContext& context) {
  Join();
  context_ = &context;
  cycle_ = 0;
  return thread_.Start(kStack1MB, [this] { Run(); });
}

void ConsoleSendThread::Run() {
  context_->running = 1;
  while (!context_->stop && SendCycle()) {
  }
  context_->stop = 1;
  context_->running = 0;
}

bool ConsoleSendThread::TakeLine(std::string& line) {
  std::unique_lock<KX_Lock> hold(context_->lock);
  context_->wake.wait_for(hold, std::chrono::milliseconds(kIdleWaitMs),
                          [&] { return context_->stop || !context_->line_queue.empty(); });
  if (context_->line_queue.empty()) return false;
  line = std::move(context_->line_queue.front());
  context_->line_queue.pop_front();
  return true;
}

bool ConsoleSendThread::SendCycle() {
  std::string line;
  const bool have_line = TakeLine(line);
  ++cycle_;
  if (!have_line) return true;
  if (line.size() > kMaxLineBytes || line.size() < kMinLineBytes) {
    context_->PutOutput(kBadCommandText, GetTimeOfDay());
    return true;
  }
  const std::string wire = line + "\r\n";
  if (!SendWhole(wire)) {
    const std::string shown = cycle_ == 1 ? kFailedLoginMask : ListTextOfSentLine(line);
    context_->PutOutput(kSendFailedText + shown, GetTimeOfDay());
    return false;
  }
  context_->PutOutput(cycle_ <= kLoginCycles ? kLoginMask : ListTextOfSentLine(wire), GetTimeOfDay());
  PauseAfterLine();
  return true;
}

bool ConsoleSendThread::SendWhole(const std::string& wire) {
  const uint64_t start = GetTickCount64();
  size_t sent = 0;
  while (sent < wire.size()) {
    const int moved = SendSocketData(context_->socket, wire.data() + sent, static_cast<int>(wire.size() - sent), 0);
    if (moved < 0) return false;
    sent += static_cast<size_t>(moved);
    if (sent == wire.size()) return true;
    if (moved == kSocketWouldBlock) {
      bool writable = false;
      if (!WaitWritable(context_->socket, writable, kWritableWaitMs)) return false;
    }
    if (GetTickCount64() - start > kLineTimeoutMs) return false;
  }
  return true;
}

void ConsoleSendThread::PauseAfterLine() {
  std::unique_lock<KX_Lock> hold(context_->lock);
  context_->wake.wait_for(hold, std::chrono::milliseconds(kPauseAfterLineMs), [&] { return context_->stop.load() != 0; });
}
