// What the console's receive or send thread shares with the window thread.
// The threads never touch the window: they fill these queues, and the
// window's timer moves them into the list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/KX_Lock.h"
#include "platform/compat.h"

struct NetThreadContext {
  // Set by the thread at its start, cleared at its end.
  std::atomic<uint8_t> running{0};
  // Set by the window thread to stop the thread; set by the thread when it
  // ends by itself.
  std::atomic<uint8_t> stop{0};
  // The session's socket, set by the window thread before the thread starts.
  SOCKET socket = INVALID_SOCKET;

  // Guards line_queue, output_queue and output_times. Taken by this
  // context's thread and by the window thread (queueing lines, moving output).
  KX_Lock lock;
  // Wakes the send thread when a line is queued or it is to stop.
  std::condition_variable_any wake;
  std::deque<std::string> line_queue;   // send context: lines waiting to be sent
  std::vector<std::string> output_queue;  // received lines, or lines as sent
  std::vector<int64_t> output_times;      // the time of each output line

  // A fresh start for a session on `s`: cleared flags and empty queues.
  void Reset(SOCKET s);
  void QueueLine(std::string line);
  void PutOutput(std::string line, int64_t time);
  // Moves the output out, oldest first.
  void TakeOutput(std::vector<std::string>& lines, std::vector<int64_t>& times);
  // Sets the stop flag and wakes a thread waiting on this context.
  void RequestStop();
};
