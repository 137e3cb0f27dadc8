#include "TorvaneP2p/data/log_list.h"

#include <gtest/gtest.h>

#include <thread>

#include "test_support.h"

namespace {

using client_test::QueueSink;
using client_test::SinkEvent;

TEST(LogList, ListStartsAfreshOnlyWhenOverItsLimit) {
  QueueSink sink;
  for (size_t held : {ClientLogList::kMaxLines, ClientLogList::kMaxLines + 1}) {
    ClientLogList log(sink);
    for (size_t i = 0; i < held; ++i) log.AddLine("line");
    log.QueueLine("batch 1");
    log.QueueLine("");
    log.QueueLine("batch 2");
    log.OnLogQueued();
    if (held == ClientLogList::kMaxLines) {
      EXPECT_EQ(log.Lines().size(), ClientLogList::kMaxLines + 2) << "10000 lines: the batch is appended";
    } else {
      EXPECT_EQ(log.Lines(), (std::vector<std::string>{"batch 1", "batch 2"})) << "10001 lines: a fresh list";
      EXPECT_EQ(log.Generation(), 1u);
    }
  }
  const std::vector<SinkEvent> posts = sink.TakeAll();
  ASSERT_EQ(posts.size(), 6u) << "every queued line posts the message";
  EXPECT_EQ(posts[0].message, WM_LOG_QUEUED);
}

TEST(LogList, LinesAreCutToWholeCharacters) {
  QueueSink sink;
  ClientLogList log(sink);
  log.AddLine("");
  EXPECT_TRUE(log.Lines().empty()) << "an empty line adds nothing";
  log.AddLine(std::string(1979, 'a') + "\xF0\x9F\x98\x80");  // a character of two units at the end
  EXPECT_EQ(log.Lines().back(), std::string(1979, 'a'));
  log.QueueLine(std::string(1600, 'q'));
  log.QueueLine("bad \xFF byte");
  log.OnLogQueued();
  EXPECT_EQ(log.Lines()[1].size(), ClientLogList::kMaxQueuedUnits);
  EXPECT_EQ(log.Lines()[2], "bad \xEF\xBF\xBD byte") << "malformed bytes become the replacement character";
  log.ClearQueue();
}

TEST(LogListConcurrent, LinesFromSeveralThreadsArriveInTheirOrder) {
  constexpr int kThreads = 4, kLinesEach = 500;
  QueueSink sink;
  ClientLogList log(sink);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&log, t] {
      for (int i = 0; i < kLinesEach; ++i) log.QueueLine(std::to_string(t) + " " + std::to_string(i));
    });
  }
  // The test thread plays the window thread: it empties the queue on each post.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  SinkEvent event;
  while (log.Lines().size() < size_t{kThreads * kLinesEach} && std::chrono::steady_clock::now() < deadline) {
    if (sink.WaitNext(event, std::chrono::milliseconds(100)) && event.message == WM_LOG_QUEUED) log.OnLogQueued();
  }
  for (std::thread& p : producers) p.join();
  ASSERT_EQ(log.Lines().size(), size_t{kThreads * kLinesEach}) << "lines were lost";
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : log.Lines()) {
    const int t = line[0] - '0';
    EXPECT_EQ(line, std::to_string(t) + " " + std::to_string(next[t]++)) << "a thread's lines arrived out of order";
  }
}

}  // namespace
