// What a new user sees when the window first opens at its default size: the
// first run's network kind line in the log's visible rows, the task list's
// progress, speed and time-left columns without scrolling; and what the
// exit saves of the column widths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/tests/window/window_rig_support.h"
#include "TorvaneP2p/window/CTorvaneP2pDlg.h"
#include "TorvaneP2p/window/torvane_ids.h"
#include "base/KX_IniRW.h"
#include "window_layer/tests/window_test_support.h"

namespace {

namespace fs = std::filesystem;

// The task list's columns up to Time left.
constexpr int kThroughTimeLeft = 11;

TEST(FirstView, FirstRunLineProgressColumnsAndSavedWidths) {
  const fs::path work = fs::temp_directory_path() / ("torvane_first_view_" + std::to_string(getpid()));
  fs::remove_all(work);
  CTorvaneP2pDlg* window = OpenClientWindow((work / "user").string(), wxPoint(40, 40));
  ASSERT_NE(window, nullptr);
  ClientListView& log = *window->LogList();
  long first_run = -1;
  for (size_t i = 0; i < log.rows.size(); ++i)
    if (log.rows[i][0].rfind("First run: network kind", 0) == 0) first_run = static_cast<long>(i);
  ASSERT_GE(first_run, 0) << "no first-run line";
  EXPECT_GE(first_run, log.GetTopItem()) << "the first-run line is scrolled out of view";
  EXPECT_LT(first_run, log.GetTopItem() + log.GetCountPerPage()) << "the first-run line is below the view";

  window->SelectTab(kTabTasks);
  RunEventsFor(200);
  ClientListView& tasks = *window->TaskList();
  int right = 0;
  for (int column = 0; column < kThroughTimeLeft; ++column) right += tasks.GetColumnWidth(column);
  EXPECT_LE(right, tasks.RowsWindow()->GetClientSize().x)
      << "progress, speed and time left are right of the visible area";

  const std::string widths_file = window->State().DataPath(kColumnWidthFile);
  ExitWindow(*window);
  KX_IniRW ini;
  ini.Open(widths_file.c_str());
  EXPECT_EQ(ini.GetInt("List_Node", "NodeCol_19"), -1) << "a column the node list lacks";
  EXPECT_EQ(ini.GetInt("List_Resource", "ResCol_11"), -1) << "a column the result list lacks";
  EXPECT_EQ(ini.GetInt("List_Task", "TaskCol_14"), -1) << "a column the task list lacks";
  EXPECT_GT(ini.GetInt("List_Task", "TaskCol_3"), 0);
  fs::remove_all(work);
}

}  // namespace
