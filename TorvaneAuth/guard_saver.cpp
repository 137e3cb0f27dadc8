#include "TorvaneAuth/guard_saver.h"

#include <chrono>

bool GuardSaver::Start() {
  Stop();
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = false;
  }
  running_ = thread_.Start(kStack1MB, [this] { Run(); });
  return running_;
}

void GuardSaver::Stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.Join();
  running_ = false;
}

void GuardSaver::Run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (wake_.wait_for(hold, std::chrono::seconds(kEverySeconds), [this] { return stop_; })) return;
    hold.unlock();
    c_.SaveLoginGuard();
    hold.lock();
  }
}
