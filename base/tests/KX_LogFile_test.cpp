#include "base/KX_LogFile.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/local_clock.h"

namespace fs = std::filesystem;

namespace {

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kxlogfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/log.txt";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_, path_;
};

TEST_F(LogFileTest, RecordsCarryTheirTimeKind) {
  LocalClockReset reset;
  ASSERT_TRUE(SetLocalClock(2009, 12, 31, 9, 5, 7));
  KX_LogFile log;
  ASSERT_TRUE(log.Open(path_.c_str(), 0, 0, true));
  EXPECT_TRUE(log.Write("first", 0, KX_LogFile::kTimeText, true));
  EXPECT_TRUE(log.Write("second", 0, KX_LogFile::kTimeLine, true));
  EXPECT_TRUE(log.Write("third-and-more", 5, KX_LogFile::kNoTime));
  EXPECT_TRUE(log.Write("!", -3, -7, true));
  EXPECT_TRUE(log.Write("", 0, KX_LogFile::kTimeText)) << "an empty message is handled, with nothing written";
  log.Close();
  EXPECT_EQ(Contents(),
            "09:05:07 12-31-2009 : first\n"
            "Thu Dec 31 09:05:07 2009 : second\n"
            "third!\n");
}

TEST_F(LogFileTest, RecordsReachTheFileOnlyOnFlushOrWhenTheBufferIsFull) {
  KX_LogFile log;
  ASSERT_TRUE(log.Open(path_.c_str(), 0, KX_LogFile::kMinBufferBytes, true));
  EXPECT_FALSE(log.Flush()) << "Flush with nothing held reported a write";
  const std::string record(1000, 'r');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(log.Write(record.c_str(), 0, KX_LogFile::kNoTime));
  EXPECT_EQ(fs::file_size(path_), 0u) << "records were written before the buffer was full";
  EXPECT_TRUE(log.Flush());
  EXPECT_EQ(fs::file_size(path_), 10000u);
  // 16 records of 1000 fit into 16 KB; the 17th and its reserve do not and
  // write the 16 held ones in one block.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(log.Write(record.c_str(), 0, KX_LogFile::kNoTime));
  EXPECT_EQ(fs::file_size(path_), 10000u);
  ASSERT_TRUE(log.Write(record.c_str(), 0, KX_LogFile::kNoTime));
  EXPECT_EQ(fs::file_size(path_), 26000u);
  log.Close();
  EXPECT_EQ(fs::file_size(path_), 27000u);
  EXPECT_FALSE(log.Write("late", 0, KX_LogFile::kNoTime)) << "a closed log took a record";
  EXPECT_FALSE(log.Flush());
}

TEST_F(LogFileTest, OpenClampsBufferAndCap) {
  struct Case {
    uint64_t cap, buffer, used_cap, used_buffer;
  };
  const Case cases[] = {
      {500000, 8 * 1024, KX_LogFile::kDefaultSizeCap, KX_LogFile::kFallbackBufferBytes},
      {524288, 9 * 1024 * 1024, 524288, KX_LogFile::kFallbackBufferBytes},
      {1 << 30, 16 * 1024, 1 << 30, 16 * 1024},
      {0, 8 * 1024 * 1024, KX_LogFile::kDefaultSizeCap, 8 * 1024 * 1024},
  };
  for (const Case& c : cases) {
    KX_LogFile log;
    ASSERT_TRUE(log.Open(path_.c_str(), c.cap, c.buffer, true));
    EXPECT_EQ(log.GetSizeCap(), c.used_cap) << "cap " << c.cap;
    EXPECT_EQ(log.GetBufferSize(), c.used_buffer) << "buffer " << c.buffer;
  }
}

TEST_F(LogFileTest, MessageOfBufferSizeLessReserveIsDroppedSilently) {
  KX_LogFile log;
  ASSERT_TRUE(log.Open(path_.c_str(), 0, KX_LogFile::kMinBufferBytes, true));
  const std::string too_big(KX_LogFile::kMinBufferBytes - KX_LogFile::kRecordReserve, 'x');
  EXPECT_TRUE(log.Write(too_big.c_str(), 0, KX_LogFile::kNoTime));
  EXPECT_FALSE(log.Flush()) << "the oversized message was kept";
  const std::string fits(too_big.size() - 1, 'y');
  EXPECT_TRUE(log.Write(fits.c_str(), 0, KX_LogFile::kTimeText, true));
  EXPECT_TRUE(log.Flush());
  EXPECT_EQ(fs::file_size(path_), fits.size() + 19 + 3 + 1);
}

TEST_F(LogFileTest, SecondOpenIsRefusedAndChangesNothing) {
  KX_LogFile log;
  ASSERT_TRUE(log.Open(path_.c_str(), 0, KX_LogFile::kMinBufferBytes, true));
  const std::string other = root_ + "/other.txt";
  EXPECT_FALSE(log.Open(other.c_str(), 0, KX_LogFile::kMaxBufferBytes, true));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(log.GetBufferSize(), KX_LogFile::kMinBufferBytes);
  EXPECT_FALSE(KX_LogFile().Open((root_ + "/missing/dir/log.txt").c_str(), 0, 0, true));
  EXPECT_FALSE(KX_LogFile().Open(nullptr, 0, 0, true));
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
  std::ofstream(path_) << "old line\n";
  KX_LogFile log;
  ASSERT_TRUE(log.Open(path_.c_str(), 0, 0, true));
  log.Write("new line", 0, KX_LogFile::kNoTime, true);
  log.Close();
  EXPECT_EQ(Contents(), "old line\nnew line\n");
}

TEST_F(LogFileTest, FileThatWouldPassItsCapStartsOver) {
  const uint64_t cap = KX_LogFile::kSmallestRefusedCap + 1;
  std::ofstream(path_) << std::string(cap - 100, 'o');
  KX_LogFile log;
  ASSERT_TRUE(log.Open(path_.c_str(), cap, 0, true));
  log.Write(std::string(99, 'a').c_str(), 0, KX_LogFile::kNoTime);
  ASSERT_TRUE(log.Flush());
  EXPECT_EQ(fs::file_size(path_), cap - 1) << "the file was restarted below its cap";
  log.Write("bc", 0, KX_LogFile::kNoTime);
  ASSERT_TRUE(log.Flush());
  EXPECT_EQ(Contents(), "bc") << "the file grew past its cap instead of starting over";
}

TEST_F(LogFileTest, DestructorWritesWhatIsHeld) {
  {
    KX_LogFile log;
    ASSERT_TRUE(log.Open(path_.c_str(), 0, 0, true));
    log.Write("kept", 0, KX_LogFile::kNoTime);
  }
  EXPECT_EQ(Contents(), "kept");
}

class LogFileConcurrent : public LogFileTest {};

TEST_F(LogFileConcurrent, RecordsOfManyWritersArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;
  {
    KX_LogFile log;
    // A small buffer makes the writers overflow it many times.
    ASSERT_TRUE(log.Open(path_.c_str(), 0, KX_LogFile::kMinBufferBytes, true));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < kRecords; ++i) {
          const std::string record = "writer " + std::to_string(t) + " record " + std::to_string(i);
          log.Write(record.c_str(), 0, t % 2 == 0 ? KX_LogFile::kTimeText : KX_LogFile::kNoTime, true);
          if (i % 500 == 0) log.Flush();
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
    const size_t at = line.find("writer ");
    ASSERT_NE(at, std::string::npos) << "a broken record: " << line;
    int writer = -1, record = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + at, "writer %d record %d", &writer, &record), 2) << line;
    EXPECT_EQ(record, next_record[writer]) << "writer " << writer << " lost or reordered a record";
    next_record[writer] = record + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kRecords);
}

}  // namespace
