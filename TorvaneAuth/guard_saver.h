// Writes the login guard's file (own addresses and spent budgets) once a
// minute on a thread of its own, so that neither the receive thread nor the
// service thread, which answers the database's verdicts, waits for the
// disk.
#pragma once

#include <condition_variable>
#include <mutex>

#include "TorvaneAuth/AuthContext.h"
#include "platform/threads.h"

class GuardSaver {
 public:
  static constexpr int kEverySeconds = 60;

  explicit GuardSaver(AuthContext& context) : c_(context) {}
  ~GuardSaver() { Stop(); }
  GuardSaver(const GuardSaver&) = delete;
  GuardSaver& operator=(const GuardSaver&) = delete;

  bool Start();
  // Wakes the thread and joins it; nothing is written after it returns.
  void Stop();

 private:
  void Run();

  AuthContext& c_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool running_ = false;
  PlatformThread thread_;
};
