// The cells of the task tab: one row per task of the task list, the state
// column from the task, the progress columns from the download slot that
// runs it. No window: the view copies these texts into its rows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "TorvaneP2p/data/client_records.h"

inline constexpr size_t kTaskListColumns = 14;
inline constexpr size_t kStageTexts = 8;

// The language file's texts of the state column and the stage texts.
struct TaskListTexts {
  std::string paused = "Pause";
  std::string wait;
  std::string working;
  std::string success;
  std::string failed;
  std::array<std::string, kStageTexts> stages;
};

// What the progress columns show of a slot.
struct SlotFigures {
  float speed = 0;    // bytes per second
  float percent = 0;  // 0..100
  int32_t stage = 0;
  int32_t seeds = 0;
  int32_t channels = 0;
  int64_t downloaded = 0;
  int64_t uploaded = 0;
  int64_t lost = 0;
  int64_t size = 0;  // the size of the slot's task copy
};

using TaskRow = std::array<std::string, kTaskListColumns>;

// Empty when the state's text is missing (the column is then left as it is).
std::string TaskStateText(const KX_TorvaneUnionTaskClass& task, const TaskListTexts& texts);
std::string TaskSizeText(int64_t size);
std::string TaskTypeText(uint8_t type);
std::string TaskTimeLeftText(float percent, int64_t size, float speed);
// Columns 0 to 5 and 11 of a freshly drawn row.
TaskRow TaskRowTexts(const KX_TorvaneUnionTaskClass& task, int row, const TaskListTexts& texts);
// Writes the progress columns (6 to 10 and 13) of a working task's row.
void SetTaskProgress(TaskRow& row, uint8_t task_type, const SlotFigures& slot, const TaskListTexts& texts);
// True when a goes before b, ascending, by the key of the task tab's column:
// 1 state, 2 type, 4 size, 5 link, 11 folder, any other the file name.
bool CompareTaskRecords(const KX_TorvaneUnionTaskClass& a, const KX_TorvaneUnionTaskClass& b, uint32_t column);
// The task tab's column click: sorts the task list (under its lock) by the
// column, every click flipping the shared sort direction. `picked` are rows
// before the sort; the result, ascending, the rows the same tasks hold after
// it.
class TorvaneClientState;
std::vector<int> SortTaskList(TorvaneClientState& state, uint32_t column, const std::vector<int>& picked);
// A task without a running slot: columns 7 to 10 and 13 are emptied.
void ClearTaskProgress(TaskRow& row);
