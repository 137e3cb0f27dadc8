#include "TorvaneP2p/data/log_list.h"

#include "TorvaneP2p/data/utf8_text.h"

void ClientLogList::QueueLine(std::string_view text) {
  {
    KX_LockGuard guard(queue_lock_);
    queue_.emplace_back(text);
  }
  sink_.PostWindowMessage(WM_LOG_QUEUED, 0, 0);
}

void ClientLogList::ClearQueue() {
  KX_LockGuard guard(queue_lock_);
  queue_.clear();
}

void ClientLogList::AddLine(std::string_view text) {
  if (text.empty()) return;
  lines_.push_back(CutToUtf16Units(text, kMaxAddedUnits));
}

void ClientLogList::OnLogQueued() {
  if (lines_.size() > kMaxLines) Clear();
  KX_LockGuard guard(queue_lock_);
  for (const std::string& line : queue_) {
    if (!line.empty()) lines_.push_back(CutToUtf16Units(line, kMaxQueuedUnits));
  }
  queue_.clear();
}

void ClientLogList::Clear() {
  lines_.clear();
  ++generation_;
}
