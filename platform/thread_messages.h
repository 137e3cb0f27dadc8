// Per-thread message queues.
//
// Every thread that takes part gets a 32-bit id from a process-wide registry
// (GetCurrentThreadId). A thread owns a queue from its first call to
// EnsureMessageQueue, GetMessage, PeekMessage or WaitMessageFor until it ends;
// PostThreadMessage to a thread without a queue (unknown id, queue never made,
// thread ended) fails.
#pragma once

#include <cstdint>

#include "compat.h"

struct MSG {
  uint32_t message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// Id of the calling thread, given on first use, never 0 and never reused.
uint32_t GetCurrentThreadId();

// Makes sure the calling thread has a queue that others can post to.
void EnsureMessageQueue();

// Appends a message to the queue of thread `thread_id`. False when that
// thread has no queue.
bool PostThreadMessage(uint32_t thread_id, uint32_t message, WPARAM wParam, LPARAM lParam);

// Waits for the next message of the calling thread's queue and removes it.
// Returns false when the message is WM_QUIT, true otherwise.
bool GetMessage(MSG* msg);

// Looks at the calling thread's queue without waiting. With `remove` the
// message is taken off the queue. False when the queue is empty.
bool PeekMessage(MSG* msg, bool remove = true);

// Waits up to `timeout_ms` for the calling thread's queue to hold a message.
// True when one is there (it stays queued).
bool WaitMessageFor(uint32_t timeout_ms);

// Number of messages waiting in the calling thread's queue.
uint32_t PendingMessageCount();
