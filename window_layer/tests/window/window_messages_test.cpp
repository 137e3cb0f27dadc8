#include "window_layer/window_messages.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/thread.h>

#include "window_layer/tests/window_test_support.h"

namespace {

constexpr uint32_t kResultsChanged = 0x43C;
constexpr uint32_t kLogLinesQueued = 0x43E;

TEST(WindowMessagesConcurrent, WorkerMessagesReachTheWindowThreadInPostingOrder) {
  wxFrame window(nullptr, wxID_ANY, "messages");
  WxWindowMessageSink sink(&window);
  std::vector<std::pair<uint32_t, WPARAM>> seen;
  bool off_window_thread = false;
  for (uint32_t message : {kResultsChanged, kLogLinesQueued}) {
    BindWindowMessage(window, message, [&, message](WPARAM wparam, LPARAM lparam) {
      if (!wxIsMainThread()) off_window_thread = true;
      EXPECT_EQ(lparam, -static_cast<LPARAM>(wparam));
      seen.emplace_back(message, wparam);
    });
  }
  constexpr WPARAM kCount = 2000;
  std::thread worker([&] {
    for (WPARAM i = 0; i < kCount; ++i) {
      sink.PostWindowMessage(i % 2 ? kLogLinesQueued : kResultsChanged, i, -static_cast<LPARAM>(i));
    }
  });
  ASSERT_TRUE(RunEventsUntil([&] { return seen.size() == kCount; })) << "only " << seen.size() << " arrived";
  worker.join();
  EXPECT_FALSE(off_window_thread) << "a handler ran on the worker thread";
  for (WPARAM i = 0; i < kCount; ++i) {
    ASSERT_EQ(seen[i].second, i) << "message " << i << " arrived out of order";
    ASSERT_EQ(seen[i].first, i % 2 ? kLogLinesQueued : kResultsChanged);
  }
  sink.Detach();
  EXPECT_FALSE(sink.PostWindowMessage(kResultsChanged, 1, 1)) << "a detached sink must refuse";
}

}  // namespace
