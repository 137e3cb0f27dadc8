#include "TRCmd/NetThreadContext.h"

#include <mutex>

void NetThreadContext::Reset(SOCKET s) {
  std::lock_guard<KX_Lock> hold(lock);
  running = 0;
  stop = 0;
  socket = s;
  line_queue.clear();
  output_queue.clear();
  output_times.clear();
}

void NetThreadContext::QueueLine(std::string line) {
  {
    std::lock_guard<KX_Lock> hold(lock);
    line_queue.push_back(std::move(line));
  }
  wake.notify_all();
}

void NetThreadContext::PutOutput(std::string line, int64_t time) {
  std::lock_guard<KX_Lock> hold(lock);
  output_queue.push_back(std::move(line));
  output_times.push_back(time);
}

void NetThreadContext::TakeOutput(std::vector<std::string>& lines, std::vector<int64_t>& times) {
  std::lock_guard<KX_Lock> hold(lock);
  lines = std::move(output_queue);
  times = std::move(output_times);
  output_queue.clear();
  output_times.clear();
}

void NetThreadContext::RequestStop() {
  {
    std::lock_guard<KX_Lock> hold(lock);
    stop = 1;
  }
  wake.notify_all();
}
