#include "TorvaneP2p/data/crash_report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

using client_test::ReadFile;
using client_test::TempFolder;
namespace fs = client_test::fs;

TEST(CrashReport, NewTimeStampedFileNeverThroughALink) {
  TempFolder dir;
  ASSERT_TRUE(SetCrashReportFolder(dir.Path()));
  const int64_t time = 1700000000;  // 2023-11-14 22:13:20 UTC
  const std::string first = dir.Path() + "torvanep2p-crash-20231114-221320-" + std::to_string(getpid()) + ".txt";
  // A link planted under the first name must not be followed.
  fs::create_symlink(dir / "target", first);
  char path[2048];
  ASSERT_TRUE(WriteCrashReport(SIGSEGV, time, path, sizeof path));
  EXPECT_EQ(std::string(path), dir.Path() + "torvanep2p-crash-20231114-221320-" + std::to_string(getpid()) + "-1.txt");
  EXPECT_FALSE(fs::exists(dir / "target")) << "the report went through the link";
  const std::string report = ReadFile(path);
  EXPECT_NE(report.find("SIGSEGV (11)"), std::string::npos) << report;
  EXPECT_NE(report.find("2023-11-14 22:13:20"), std::string::npos) << report;
  EXPECT_NE(report.find("Backtrace:"), std::string::npos) << report;
  EXPECT_EQ(client_test::FileMode(path), 0600u);

  ASSERT_TRUE(WriteCrashReport(SIGABRT, time, path, sizeof path));
  EXPECT_NE(std::string(path).find("-2.txt"), std::string::npos) << "an existing report is never replaced";
  EXPECT_TRUE(SetCrashReportFolder((dir / "missing/")));
  EXPECT_FALSE(WriteCrashReport(SIGSEGV, time, path, sizeof path));
}

TEST(CrashReport, AFatalSignalLeavesAReportAndStillEndsTheProcess) {
  TempFolder dir;
  for (int signal_number : {SIGSEGV, SIGABRT}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SetCrashReportFolder(dir.Path());
      InstallCrashHandler();
      ::raise(signal_number);
      _exit(3);  // the signal did not end the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
  }
  // Newest first; another file of the folder is no report.
  client_test::WriteFile(dir / "torvanep2p-other.txt", "x");
  const std::vector<std::string> reports = CrashReportsIn(dir.Path());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(ReadFile(reports[1]).find("SIGSEGV (11)"), std::string::npos) << ReadFile(reports[1]);
  EXPECT_TRUE(CrashReportsIn(dir.Path() + "missing/").empty());
}

}  // namespace
