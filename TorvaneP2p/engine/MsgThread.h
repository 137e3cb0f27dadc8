// The message thread: the client's only reader of peer lines. The overlay
// core posts its notifications to this thread's queue; the thread hands each
// to its PeerLineHandler. It is started once the core object exists and
// before the core starts, waits (polling) until the start marks the core
// running, and is stopped before the core stops.
#pragma once

#include <cstdint>

#include "TorvaneP2p/engine/MsgThreadContext.h"
#include "platform/threads.h"

class TorvaneClientState;

class MsgThread {
 public:
  MsgThread() = default;
  MsgThread(const MsgThread&) = delete;
  MsgThread& operator=(const MsgThread&) = delete;
  ~MsgThread() { Stop(); }

  // Starts the thread on the block and waits until it runs; its id is then
  // in the block. False when the thread could not be made.
  bool Start(TorvaneClientState& state, MsgThreadContext& block);
  // Sets the block's stop flag, wakes the thread and waits until it ended.
  // Does nothing when no thread runs.
  void Stop();

 private:
  static void Loop(TorvaneClientState& state, MsgThreadContext& block);

  PlatformThread thread_;
  MsgThreadContext* block_ = nullptr;
};
