#include "TRCmd/ReplyLineCollector.h"

#include <cstring>

void ReplyLineCollector::Commit(size_t count, const std::function<void(std::string_view)>& on_line) {
  used_ += count;
  size_t start = 0;
  for (;;) {
    const std::string_view rest(buffer_.data() + start, used_ - start);
    const size_t end = rest.find("\r\n");
    if (end != std::string_view::npos) {
      on_line(rest.substr(0, end));
      start += end + 2;
    } else if (used_ == buffer_.size() && start == 0) {
      on_line(rest.substr(0, kMaxLineBytes));
      start = kMaxLineBytes;
    } else {
      break;
    }
  }
  std::memmove(buffer_.data(), buffer_.data() + start, used_ - start);
  used_ -= start;
}
