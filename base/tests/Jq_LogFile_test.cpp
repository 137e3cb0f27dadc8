#include "base/Jq_LogFile.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/program_log.h"
#include "base/tests/local_clock.h"
#include "tests/rig/small_filesystem.h"

namespace fs = std::filesystem;

namespace {

class ProgramLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/jqlogfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/nimblog.txt";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_, path_;
};

TEST_F(ProgramLogTest, RecordBeginsWithTheTwentyCharacterStamp) {
  LocalClockReset reset;
  ASSERT_TRUE(SetLocalClock(2009, 3, 2, 7, 4, 9));
  Jq_LogFile log;
  EXPECT_STREQ(log.GetTimeStamp(), "                    ");
  ASSERT_TRUE(log.OpenNimbLog(path_.c_str()));
  ASSERT_TRUE(log.WriteLogString("started\n"));
  log.FlushLog();
  EXPECT_EQ(Contents(), "07:04:09  03/02/09  started\n");
}

TEST_F(ProgramLogTest, WritesBeforeOpenAndOversizedMessagesAreRefused) {
  Jq_LogFile log;
  EXPECT_FALSE(log.WriteLogString("too early\n")) << "a write before the log was opened was taken";
  ASSERT_TRUE(log.OpenNimbLog(path_.c_str()));
  EXPECT_FALSE(log.WriteLogText("x", 0));
  EXPECT_FALSE(log.WriteLogString(nullptr));
  const std::string largest(Jq_LogFile::kOpenRecordLimit - Jq_LogFile::kStampLength - 1, 'a');
  const std::string too_large(largest.size() + 1, 'b');
  EXPECT_FALSE(log.WriteLogText(too_large.data(), too_large.size())) << "a 204780-byte message was taken";
  EXPECT_TRUE(log.WriteLogText("small", 5));
  // The largest message does not fit behind the small record: the small one
  // goes to the file first, the large one stays in the buffer.
  EXPECT_TRUE(log.WriteLogText(largest.data(), largest.size())) << "a 204779-byte message was refused";
  EXPECT_EQ(fs::file_size(path_), Jq_LogFile::kStampLength + 5);
  log.FlushLog();
  EXPECT_EQ(fs::file_size(path_), 2 * Jq_LogFile::kStampLength + 5 + largest.size());
}

TEST_F(ProgramLogTest, FlushWithNothingHeldWritesNothing) {
  Jq_LogFile log;
  log.FlushLog();  // no log open: nothing happens
  EXPECT_EQ(log.GetLogFilePosition(), 0u);
  ASSERT_TRUE(log.OpenNimbLog(path_.c_str()));
  log.FlushLog();
  EXPECT_EQ(fs::file_size(path_), 0u);
  ASSERT_TRUE(log.WriteLogString("one\n"));
  log.FlushLog();
  EXPECT_EQ(log.GetLogFilePosition(), Jq_LogFile::kStampLength + 4);
  EXPECT_TRUE(log.RewindLog());
  EXPECT_EQ(log.GetLogFilePosition(), 0u);
}

TEST_F(ProgramLogTest, ReadOnlyLogFileIsMadeWritableAndAppendedTo) {
  std::ofstream(path_) << "before\n";
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  {
    Jq_LogFile log;
    ASSERT_TRUE(log.OpenNimbLog(path_.c_str()));
    ASSERT_TRUE(log.WriteLogString("after\n"));
  }
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "the file was left read-only";
  const std::string contents = Contents();
  EXPECT_EQ(contents.substr(0, 7), "before\n");
  EXPECT_EQ(contents.substr(7 + Jq_LogFile::kStampLength), "after\n");
}

TEST_F(ProgramLogTest, ReopenKeepsTheRecordsAlreadyTaken) {
  Jq_LogFile log;
  ASSERT_TRUE(log.OpenNimbLog(path_.c_str()));
  ASSERT_TRUE(log.WriteLogString("held\n"));
  const std::string second = root_ + "/second.txt";
  ASSERT_TRUE(log.OpenNimbLog(second.c_str()));
  EXPECT_EQ(Contents().substr(Jq_LogFile::kStampLength), "held\n");
}

TEST_F(ProgramLogTest, LogAtItsSizeLimitStartsOver) {
  {
    std::ofstream grow(path_);
  }
  // A sparse file just below the limit.
  ASSERT_EQ(truncate(path_.c_str(), Jq_LogFile::kServerSizeLimit - 10), 0);
  Jq_LogFile log;
  ASSERT_TRUE(log.SetLogSizeLimit());
  ASSERT_TRUE(log.OpenNimbLog(path_.c_str()));
  ASSERT_TRUE(log.WriteLogString("fresh\n"));
  log.FlushLog();
  EXPECT_EQ(Contents().substr(Jq_LogFile::kStampLength), "fresh\n")
      << "the log grew past its limit instead of starting over";
}

TEST_F(ProgramLogTest, ProgramWideLogRunsThroughTheFreeFunctions) {
  EXPECT_FALSE(WriteLogString("before open\n"));
  ASSERT_TRUE(SetLogSizeLimit());
  ASSERT_TRUE(OpenNimbLog(path_.c_str()));
  EXPECT_TRUE(LockedWriteLogString("one\n"));
  {
    KX_LockGuard hold(ProgramLogLock());
    EXPECT_TRUE(WriteLogText("two\n", 4));
  }
  FlushLog();
  const std::string contents = Contents();
  EXPECT_NE(contents.find("one\n"), std::string::npos);
  EXPECT_NE(contents.find("two\n"), std::string::npos);
  EXPECT_EQ(GetLogFilePosition(), 2 * Jq_LogFile::kStampLength + 8);
}

// A node whose home fills: the lines that cannot be written are lost, and
// the console says so once, then once more when the log is written again.
TEST_F(ProgramLogTest, LogThatCannotBeWrittenSaysSoOnceOnTheConsole) {
  std::string console;
  std::string why;
  const bool mounted = rig::RunWithFolderFault(root_, rig::FolderFault::kSmallTmpfs, 256 * 1024, [&] {
    Jq_LogFile log;
    ASSERT_TRUE(log.OpenNimbLog(path_.c_str()));
    ::testing::internal::CaptureStderr();
    ASSERT_GT(rig::FillFolder(root_), 0);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(log.WriteLogString("lost\n"));
      log.FlushLog();
    }
    fs::remove(root_ + "/filler");
    ASSERT_TRUE(log.WriteLogString("kept\n"));
    log.FlushLog();
    console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Contents().substr(Jq_LogFile::kStampLength), "kept\n");
  }, &why);
  if (!mounted) GTEST_SKIP() << why;
  EXPECT_EQ(console, "Error: the log " + path_ +
                         " cannot be written (No space left on device): its lines are lost until it can be\n"
                         "Info: the log " + path_ + " is written again\n");
}

TEST_F(ProgramLogTest, LogThatCannotBeOpenedSaysWhy) {
  const std::string missing = root_ + "/no/such/folder/nimblog.txt";
  Jq_LogFile log;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(log.OpenNimbLog(missing.c_str()));
  EXPECT_FALSE(log.WriteLogString("lost\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Error: the log " + missing + " cannot be opened (No such file or directory): its lines are lost\n");
}

class ProgramLogConcurrent : public ProgramLogTest {};

TEST_F(ProgramLogConcurrent, LockedWritersKeepEveryRecordWhole) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 4000;
  {
    Jq_LogFile log;
    ASSERT_TRUE(log.OpenNimbLog(path_.c_str()));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        const std::string pad(t * 20, '.');
        for (int i = 0; i < kRecords; ++i) {
          const std::string record = "writer " + std::to_string(t) + " record " + std::to_string(i) + pad + "\n";
          log.LockedWriteLogString(record.c_str());
          if (i % 700 == 0) log.FlushLog();
          if (i % 900 == 0) log.GetLogFilePosition();
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  std::istringstream lines(Contents());
  std::map<int, int> next_record;
  std::string line;
  int total = 0;
  while (std::getline(lines, line)) {
    ASSERT_GT(line.size(), Jq_LogFile::kStampLength) << "a broken record: " << line;
    int writer = -1, record = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + Jq_LogFile::kStampLength, "writer %d record %d", &writer, &record), 2)
        << line;
    EXPECT_EQ(record, next_record[writer]) << "writer " << writer << " lost or reordered a record";
    next_record[writer] = record + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kRecords);
}

}  // namespace
