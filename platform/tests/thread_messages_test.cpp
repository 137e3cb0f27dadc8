#include "platform/thread_messages.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace {

TEST(ThreadMessages, PostToUnknownThreadIdFails) {
  EXPECT_FALSE(PostThreadMessage(0, WM_USER, 0, 0));
  EXPECT_FALSE(PostThreadMessage(0x7fffffff, WM_USER, 0, 0));
}

TEST(ThreadMessages, PostToThreadWithoutQueueFailsUntilItMakesOne) {
  std::atomic<uint32_t> id{0};
  std::atomic<bool> made{false}, go{false};
  std::thread worker([&] {
    id = GetCurrentThreadId();
    while (!go) std::this_thread::yield();
    EnsureMessageQueue();
    made = true;
    MSG msg;
    GetMessage(&msg);
  });
  while (id == 0) std::this_thread::yield();
  EXPECT_FALSE(PostThreadMessage(id, WM_USER + 1, 0, 0)) << "a thread without a queue took a message";
  go = true;
  while (!made) std::this_thread::yield();
  EXPECT_TRUE(PostThreadMessage(id, WM_USER + 1, 0, 0));
  worker.join();
}

TEST(ThreadMessages, PostToEndedThreadFails) {
  uint32_t id = 0;
  std::thread worker([&] {
    EnsureMessageQueue();
    id = GetCurrentThreadId();
  });
  worker.join();
  EXPECT_NE(id, 0u);
  EXPECT_FALSE(PostThreadMessage(id, WM_USER, 1, 2)) << "an ended thread still took messages";
}

TEST(ThreadMessages, PeekDoesNotWaitAndKeepsOrder) {
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), 1125, 7, -8));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), 1131, 9, 10));
  EXPECT_EQ(PendingMessageCount(), 2u);
  ASSERT_TRUE(PeekMessage(&msg, false));
  EXPECT_EQ(msg.message, 1125u);
  ASSERT_TRUE(PeekMessage(&msg));
  EXPECT_EQ(msg.message, 1125u);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_EQ(msg.lParam, -8);
  ASSERT_TRUE(GetMessage(&msg));
  EXPECT_EQ(msg.message, 1131u);
  EXPECT_FALSE(PeekMessage(&msg));
}

TEST(ThreadMessagesConcurrent, ManyPostersReachOneLoopInOrderPerPoster) {
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  std::atomic<uint32_t> loop_id{0};
  std::vector<int> last_seen(kPosters, -1);
  bool in_order = true;
  int received = 0;
  std::thread loop([&] {
    EnsureMessageQueue();
    loop_id = GetCurrentThreadId();
    MSG msg;
    while (GetMessage(&msg)) {
      int poster = static_cast<int>(msg.wParam);
      int seq = static_cast<int>(msg.lParam);
      if (seq != last_seen[poster] + 1) in_order = false;
      last_seen[poster] = seq;
      ++received;
    }
  });
  while (loop_id == 0) std::this_thread::yield();
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(PostThreadMessage(loop_id, WM_USER, p, i));
    });
  }
  for (auto& t : posters) t.join();
  ASSERT_TRUE(PostThreadMessage(loop_id, WM_QUIT, 0, 0));
  loop.join();
  EXPECT_EQ(received, kPosters * kEach);
  EXPECT_TRUE(in_order) << "messages of one poster arrived out of order";
}

TEST(ThreadMessages, WaitMessageForTimesOutThenSeesPost) {
  EXPECT_FALSE(WaitMessageFor(10));
  uint32_t self = GetCurrentThreadId();
  std::thread poster([self] { PostThreadMessage(self, WM_USER + 2, 0, 0); });
  EXPECT_TRUE(WaitMessageFor(5000));
  poster.join();
  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg));
  EXPECT_EQ(msg.message, WM_USER + 2);
}

TEST(PlatformThread, RunsBodyWithAtLeastTheAskedStack) {
  PlatformThread thread;
  size_t stack = 0;
  ASSERT_TRUE(thread.Start(kStack1_5MB, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  thread.Join();
  EXPECT_GE(stack, kStack1_5MB);
  EXPECT_FALSE(thread.Joinable());
}

}  // namespace
