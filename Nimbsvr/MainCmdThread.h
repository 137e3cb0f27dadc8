// The command thread: it owns every session the listen thread admitted and
// serves them. It learns which sessions have input from epoll, so an idle
// session costs it nothing; a pass also runs at least every kPassMs so that
// its record shows it alive.
//
// What it does with a session's input: bytes are collected in the session's
// line buffer until a line feed; a complete line sets the time of the latest
// line and the thread's step text (the line's first four characters) and
// leaves the buffer empty. A session closes when its peer closes or fails,
// or when the buffer fills (kSessionLineBytes - 1 bytes) without a line end.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Nimbsvr/NimbThread.h"
#include "base/EpollSet.h"

class CmdSessionTable;
struct CmdSession;

class MainCmdThread : public NimbThread {
 public:
  static constexpr uint32_t kPassMs = 40;

  explicit MainCmdThread(CmdSessionTable& sessions) : sessions_(sessions) {}
  ~MainCmdThread() override { Stop(kPassMs / 2); }

  // Makes the thread's wait set; before the listen thread starts. False when
  // the system refused.
  bool Prepare();
  // Hands a session that is in use to the thread (listen thread).
  void AddSession(int32_t slot);

 protected:
  void Run() override;
  void Wake() override { waits_.Wake(); }

 private:
  void TakeNewSessions();
  void ServeSession(int32_t slot);
  // False when the session must close.
  bool ReceiveInput(CmdSession& session);
  void TakeCompleteLines(CmdSession& session);

  CmdSessionTable& sessions_;
  EpollSet waits_;  // the sessions; woken for new sessions and a stop
  std::mutex pending_lock_;  // guards pending_; taken by the listen and command threads
  std::vector<int32_t> pending_;
  std::vector<int32_t> taking_;  // command thread only
};
