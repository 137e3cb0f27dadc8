#include "TorvaneP2p/window/task_rows.h"

#include <algorithm>
#include <cstdio>

#include "TorvaneP2p/data/TorvaneClientState.h"

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;
constexpr int64_t kGiB = 1024 * kMiB;
// Longer waits than three days are shown as unknown.
constexpr int64_t kLongestTimeLeft = 259200;

std::string Format(const char* format, double value, int64_t bytes) {
  char text[64];
  std::snprintf(text, sizeof text, format, value, static_cast<long long>(bytes));
  return text;
}

std::string WithPaused(const std::string& text, const KX_TorvaneUnionTaskClass& task, const TaskListTexts& texts) {
  if (text.empty() || !task.paused) return text;
  return text + " [" + texts.paused + "]";
}

}  // namespace

std::string TaskStateText(const KX_TorvaneUnionTaskClass& task, const TaskListTexts& texts) {
  switch (task.state) {
    case kTaskFailed:
      return WithPaused(texts.failed, task, texts);
    case kTaskWorking:
      return texts.working;
    case kTaskDone:
      return texts.success;
    default:
      return WithPaused(texts.wait, task, texts);
  }
}

std::string TaskSizeText(int64_t size) {
  // The quotient is taken in single precision, as the other size columns do.
  if (size > kGiB - 1) return Format("%.2fGB [%lld]", static_cast<float>(size) / static_cast<float>(kGiB), size);
  if (size > kMiB - 1) return Format("%.2fMB [%lld]", static_cast<float>(size) / static_cast<float>(kMiB), size);
  if (size > kKiB - 1) return Format("%.2fKB [%lld]", static_cast<float>(size) / static_cast<float>(kKiB), size);
  return std::to_string(size) + "Bytes";
}

std::string TaskTypeText(uint8_t type) {
  if (type == kTaskTypeZt) return "Zt";
  if (type == kTaskTypeNimb) return "Nimb";
  return "?";
}

std::string TaskTimeLeftText(float percent, int64_t size, float speed) {
  const int64_t whole_percent = static_cast<int64_t>(percent);
  const int64_t divisor = static_cast<int64_t>(speed + 1) * 100;
  if (divisor <= 0) return "--";
  const int64_t seconds = (100 - whole_percent) * size / divisor;
  if (seconds <= 0 || seconds > kLongestTimeLeft) return "--";
  return std::to_string(seconds / 3600) + ":" + std::to_string(seconds % 3600 / 60) + ":" +
         std::to_string(seconds % 60);
}

TaskRow TaskRowTexts(const KX_TorvaneUnionTaskClass& task, int row, const TaskListTexts& texts) {
  TaskRow cells;
  cells[0] = std::to_string(row);
  cells[1] = TaskStateText(task, texts);
  cells[2] = TaskTypeText(task.type);
  cells[3] = task.name;
  cells[4] = TaskSizeText(task.size);
  cells[5] = task.link;
  cells[11] = task.folder;
  return cells;
}

void SetTaskProgress(TaskRow& row, uint8_t task_type, const SlotFigures& slot, const TaskListTexts& texts) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f KB/s", static_cast<double>(slot.speed) / 1024.0);
  row[9] = text;
  std::snprintf(text, sizeof text, "%.2f%%", static_cast<double>(slot.percent));
  row[8] = text;
  if ((task_type == kTaskTypeZt || task_type == kTaskTypeNimb) && slot.stage >= 0 &&
      static_cast<size_t>(slot.stage) < kStageTexts)
    row[8] += " (" + texts.stages[static_cast<size_t>(slot.stage)] + ")";
  row[6] = std::to_string(slot.seeds);
  row[7] = std::to_string(slot.channels);
  row[10] = TaskTimeLeftText(slot.percent, slot.size, slot.speed);
  row[13] = std::to_string(slot.downloaded) + ":" + std::to_string(slot.uploaded) + " [" + std::to_string(slot.lost) +
            "]";
}

void ClearTaskProgress(TaskRow& row) {
  for (size_t column : {7, 8, 9, 10, 13}) row[column].clear();
}

bool CompareTaskRecords(const KX_TorvaneUnionTaskClass& a, const KX_TorvaneUnionTaskClass& b, uint32_t column) {
  switch (column) {
    case 1:
      return a.state < b.state;
    case 2:
      return a.type < b.type;
    case 4:
      return a.size < b.size;
    case 5:
      return a.link < b.link;
    case 11:
      return a.folder < b.folder;
    default:
      return a.name < b.name;
  }
}

std::vector<int> SortTaskList(TorvaneClientState& state, uint32_t column, const std::vector<int>& picked) {
  state.sort_state.column = column;
  state.sort_state.descending = state.sort_state.descending ? 0 : 1;
  const bool descending = state.sort_state.descending != 0;
  KX_LockGuard guard(state.tasks.lock);
  std::vector<KX_TorvaneUnionTaskClass>& tasks = state.tasks.items;
  std::vector<uint64_t> serials;
  for (int row : picked)
    if (row >= 0 && static_cast<size_t>(row) < tasks.size()) serials.push_back(tasks[static_cast<size_t>(row)].serial);
  std::stable_sort(tasks.begin(), tasks.end(), [&](const KX_TorvaneUnionTaskClass& a, const KX_TorvaneUnionTaskClass& b) {
    return descending ? CompareTaskRecords(b, a, column) : CompareTaskRecords(a, b, column);
  });
  std::vector<int> rows;
  for (size_t i = 0; i < tasks.size(); ++i)
    if (std::find(serials.begin(), serials.end(), tasks[i].serial) != serials.end()) rows.push_back(static_cast<int>(i));
  return rows;
}
