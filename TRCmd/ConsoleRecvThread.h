// The console's receive thread: reads the node's lines into the receive
// context, each with the time it arrived. It ends when told to stop, when a
// wait for data fails, and when the node closes the connection or the
// connection fails.
#pragma once

#include "TRCmd/NetThreadContext.h"
#include "TRCmd/ReplyLineCollector.h"
#include "platform/threads.h"

class ConsoleRecvThread {
 public:
  static constexpr uint32_t kWaitMs = 1000;
  static constexpr uint32_t kRetryMs = 20;

  ConsoleRecvThread() = default;
  ~ConsoleRecvThread() { Join(); }
  ConsoleRecvThread(const ConsoleRecvThread&) = delete;
  ConsoleRecvThread& operator=(const ConsoleRecvThread&) = delete;

  // Starts the thread on `context` (set up with Reset before). False when the
  // thread could not be made.
  bool Start(NetThreadContext& context);
  void Join() { thread_.Join(); }

 private:
  void Run();
  // False when the loop is to end.
  bool ReceiveOnce();

  NetThreadContext* context_ = nullptr;
  ReplyLineCollector collector_;
  PlatformThread thread_;
};
