// The console's send thread: sends the queued lines one by one with CR LF and
// puts each line as sent (or the reason it was not) into the send context's
// output. A line that cannot be sent whole ends the thread, and with it the
// session at the window's next timer tick.
#pragma once

#include <string>

#include "TRCmd/NetThreadContext.h"
#include "platform/threads.h"

class ConsoleSendThread {
 public:
  static constexpr uint32_t kIdleWaitMs = 500;
  static constexpr uint32_t kPauseAfterLineMs = 180;  // the node takes one line per pass
  static constexpr uint32_t kWritableWaitMs = 1000;
  static constexpr uint64_t kLineTimeoutMs = 60000;
  static constexpr size_t kMinLineBytes = 4;
  static constexpr size_t kMaxLineBytes = 2000;
  // The first cycles carry the login lines, which the list never shows.
  static constexpr int kLoginCycles = 2;

  ConsoleSendThread() = default;
  ~ConsoleSendThread() { Join(); }
  ConsoleSendThread(const ConsoleSendThread&) = delete;
  ConsoleSendThread& operator=(const ConsoleSendThread&) = delete;

  bool Start(NetThreadContext& context);
  void Join() { thread_.Join(); }

 private:
  void Run();
  // False when the loop is to end.
  bool SendCycle();
  bool TakeLine(std::string& line);
  bool SendWhole(const std::string& wire);
  void PauseAfterLine();

  NetThreadContext* context_ = nullptr;
  int cycle_ = 0;
  PlatformThread thread_;
};

// The text of a sent line for the list: a credential never shows, so "PASS"
// and "ALOG" lines keep only their verb.
std::string ListTextOfSentLine(const std::string& line);
