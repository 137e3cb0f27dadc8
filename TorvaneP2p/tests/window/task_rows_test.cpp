// The task tab's cells: state texts with the paused mark, sizes, time left
// and the progress columns of a running slot.
#include "TorvaneP2p/window/task_rows.h"

#include <gtest/gtest.h>

#include "TorvaneP2p/data/TorvaneClientState.h"

namespace {

TaskListTexts Texts() {
  TaskListTexts t;
  t.paused = "Paused";
  t.wait = "Waiting";
  t.working = "Working";
  t.success = "Done";
  t.failed = "Failed";
  t.stages = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "transferring"};
  return t;
}

TEST(TaskRows, StateTextFollowsStateAndPausedFlag) {
  struct Case {
    uint8_t state;
    uint8_t paused;
    const char* text;
  } cases[] = {
      {kTaskWaiting, 0, "Waiting"},       {kTaskWaiting, 1, "Waiting [Paused]"},
      {kTaskFailed, 1, "Failed [Paused]"}, {kTaskFailed, 0, "Failed"},
      {kTaskWorking, 1, "Working"},       {kTaskDone, 1, "Done"},
      {7, 1, "Waiting [Paused]"},
  };
  for (const Case& c : cases) {
    KX_TorvaneUnionTaskClass task;
    task.state = c.state;
    task.paused = c.paused;
    EXPECT_EQ(TaskStateText(task, Texts()), c.text) << int(c.state) << "/" << int(c.paused);
  }
  // A missing text leaves the column unwritten, paused or not.
  TaskListTexts none = Texts();
  none.wait.clear();
  KX_TorvaneUnionTaskClass paused;
  paused.paused = 1;
  EXPECT_EQ(TaskStateText(paused, none), "");
}

TEST(TaskRows, SizeTextPicksTheUnitAtEachBoundary) {
  struct Case {
    int64_t size;
    const char* text;
  } cases[] = {
      {0, "0Bytes"},
      {1023, "1023Bytes"},
      {1024, "1.00KB [1024]"},
      {1048575, "1024.00KB [1048575]"},
      {1048576, "1.00MB [1048576]"},
      {1073741823, "1024.00MB [1073741823]"},
      {1073741824, "1.00GB [1073741824]"},
      {5368709120, "5.00GB [5368709120]"},
  };
  for (const Case& c : cases) EXPECT_EQ(TaskSizeText(c.size), c.text) << c.size;
}

TEST(TaskRows, TimeLeftIsUnknownWhenDoneOrBeyondThreeDays) {
  struct Case {
    float percent;
    int64_t size;
    float speed;
    const char* text;
  } cases[] = {
      {50.0f, 2000000, 999.0f, "0:16:40"},  // 50 * 2e6 / (1000 * 100) = 1000 s
      {100.0f, 2000000, 999.0f, "--"},
      {0.0f, 100, 1000.0f, "--"},            // under a second
      {0.0f, 259200, 0.0f, "72:0:0"},  // exactly three days
      {0.0f, 259201, 0.0f, "--"},
  };
  for (const Case& c : cases) EXPECT_EQ(TaskTimeLeftText(c.percent, c.size, c.speed), c.text) << c.percent;
}

TEST(TaskRows, ProgressColumnsOfARunningSlotAndTheirClearing) {
  KX_TorvaneUnionTaskClass task;
  task.name = "a.bin";
  task.link = "Zt:x";
  task.folder = "/d/";
  task.size = 4096;
  TaskRow row = TaskRowTexts(task, 3, Texts());
  EXPECT_EQ(row[0], "3");
  EXPECT_EQ(row[2], "Zt");
  EXPECT_EQ(row[3], "a.bin");
  EXPECT_EQ(row[4], "4.00KB [4096]");
  EXPECT_EQ(row[11], "/d/");
  SlotFigures slot;
  slot.speed = 2048;
  slot.percent = 25.5f;
  slot.stage = 7;
  slot.seeds = 2;
  slot.channels = 3;
  slot.downloaded = 1000;
  slot.uploaded = 10;
  slot.lost = 1;
  slot.size = 4096;
  SetTaskProgress(row, kTaskTypeZt, slot, Texts());
  EXPECT_EQ(row[9], "2.00 KB/s");
  EXPECT_EQ(row[8], "25.50% (transferring)");
  EXPECT_EQ(row[6], "2");
  EXPECT_EQ(row[7], "3");
  EXPECT_EQ(row[13], "1000:10 [1]");
  // A type without stages shows the bare percent; a stage outside the
  // table adds nothing.
  SetTaskProgress(row, kTaskTypeJfile, slot, Texts());
  EXPECT_EQ(row[8], "25.50%");
  slot.stage = 9;
  SetTaskProgress(row, kTaskTypeZt, slot, Texts());
  EXPECT_EQ(row[8], "25.50%");
  ClearTaskProgress(row);
  for (size_t column : {7, 8, 9, 10, 13}) EXPECT_EQ(row[column], "") << column;
  EXPECT_EQ(row[6], "2");  // the seeds column keeps its last text
}

TEST(TaskRows, SortKeysOfTheColumns) {
  KX_TorvaneUnionTaskClass a, b;
  a.name = "b.bin";
  b.name = "a.bin";
  a.state = kTaskWaiting;
  b.state = kTaskDone;
  a.size = 10;
  b.size = 5;
  a.folder = "/x/";
  b.folder = "/y/";
  struct Case {
    uint32_t column;
    bool a_first;
  } cases[] = {{0, false}, {3, false}, {1, true}, {4, false}, {11, true}, {7, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(CompareTaskRecords(a, b, c.column), c.a_first) << c.column;
    EXPECT_EQ(CompareTaskRecords(b, a, c.column), !c.a_first) << c.column;
  }
  // Equal keys: neither goes first, so a stable sort keeps their order.
  EXPECT_FALSE(CompareTaskRecords(a, a, 4));
}

class NoWindow : public ClientWindowSink {
 public:
  void PostWindowMessage(uint32_t, WPARAM, LPARAM) override {}
  void ShowMessage(const std::string&) override {}
  bool AskOkCancel(const std::string&) override { return false; }
  void SetClipboardText(const std::string&) override {}
  void PostQuit(uint32_t) override {}
};

TEST(TaskRows, SortKeepsThePickedTasksPicked) {
  NoWindow sink;
  TorvaneClientState state(sink, "");
  for (const char* name : {"b.bin", "c.bin", "a.bin"}) {
    KX_TorvaneUnionTaskClass task;
    task.name = name;
    task.serial = static_cast<uint64_t>(++state.task_serial_counter);
    state.tasks.items.push_back(task);
  }
  // The first click sorts descending, the next ascending, whatever column.
  EXPECT_EQ(SortTaskList(state, 3, {0, 2}), (std::vector<int>{1, 2}));  // c b a
  EXPECT_EQ(state.tasks.items[1].name, "b.bin");
  EXPECT_EQ(SortTaskList(state, 3, {2}), (std::vector<int>{0}));  // a b c
  EXPECT_EQ(state.tasks.items[0].name, "a.bin");
  EXPECT_EQ(state.sort_state.column, 3u);
  EXPECT_TRUE(SortTaskList(state, 3, {7}).empty()) << "a row past the list picks nothing";
}

}  // namespace
