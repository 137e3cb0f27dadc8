// The client's log: the lines the log tab shows, and the queue through which
// worker threads hand lines to the window thread. A worker appends to the
// queue and posts WM_LOG_QUEUED; the window thread then moves the queued
// lines into the list. The list holds a little over kMaxLines at most: it
// starts afresh when a batch arrives while it holds more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "TorvaneP2p/data/ClientWindowSink.h"
#include "base/KX_Lock.h"

class ClientLogList {
 public:
  static constexpr size_t kMaxLines = 10000;
  // Longest line in UTF-16 units: added directly, and moved from the queue.
  static constexpr size_t kMaxAddedUnits = 1980;
  static constexpr size_t kMaxQueuedUnits = 1500;

  explicit ClientLogList(ClientWindowSink& sink) : sink_(sink) {}
  ClientLogList(const ClientLogList&) = delete;
  ClientLogList& operator=(const ClientLogList&) = delete;

  // Any thread: queues a line and posts WM_LOG_QUEUED.
  void QueueLine(std::string_view text);
  // Empties the queue (at core start and stop).
  void ClearQueue();

  // Window thread only.
  // Appends a line unless it is empty.
  void AddLine(std::string_view text);
  // WM_LOG_QUEUED: moves every queued non-empty line into the list.
  void OnLogQueued();
  // Ctrl+L, and the list running out of memory.
  void Clear();
  const std::vector<std::string>& Lines() const { return lines_; }
  // Raised each time the list starts afresh, so a view knows to refill.
  uint64_t Generation() const { return generation_; }

 private:
  ClientWindowSink& sink_;
  // Guards queue_. Taken by every thread that logs and by the window thread
  // when it empties the queue.
  KX_Lock queue_lock_;
  std::vector<std::string> queue_;
  // Window thread only.
  std::vector<std::string> lines_;
  uint64_t generation_ = 0;
};
