#include "TorvaneP2p/data/list_files.h"

#include <gtest/gtest.h>

#include "TorvaneP2p/data/CLineDb.h"
#include "test_support.h"

namespace {

using client_test::ReadFile;
using client_test::TempFolder;
using client_test::WriteFile;
namespace fs = client_test::fs;

constexpr char kGoldenTaskLine[] =
    "+5D7200000000001888 7 1048576 0 2 0 1 1 1700000000 0 0 0 1 0 0 0 0<*:?~*>film.mkv<*:?~*>/srv/dl/<*:?~*>"
    "Zt:|x<*:?~*> <*:?~*>\r\n";
constexpr char kGoldenShareLine[] =
    "+8E8E0000000000EB100<*:?~*>a.bin<*:?~*>1F<*:?~*>/srv/share/<*:?~*>0<*:?~*>Zt:|y<*:?~*>0<*:?~*>0<*:?~*>"
    "9<*:?~*>0<*:?~*>\r\n";

KX_TorvaneUnionTaskClass GoldenTask() {
  KX_TorvaneUnionTaskClass t;
  t.in_use = 1;
  t.number = 7;
  t.size = 1048576;
  t.state = kTaskDone;
  t.break_continue = 1;
  t.reserved_flag7 = 1;
  t.added_time = 1700000000;
  t.verify = 1;
  t.name = "film.mkv";
  t.folder = "/srv/dl/";
  t.link = "Zt:|x";
  t.last_error = "Success: task success done";
  return t;
}

std::string TaskLine(const std::string& numbers, const std::string& name = "f.bin",
                     const std::string& folder = "/srv/", const std::string& link = "Zt:|x",
                     const std::string& resolved = "") {
  return CLineDb::EncodeRecord({numbers, name, folder, link, resolved}).value() + "\r\n";
}

std::string Numbers(int kind, unsigned state, unsigned paused, unsigned type) {
  char text[128];
  std::snprintf(text, sizeof text, "%d 0 10 0 %u 0 0 1 5 0 %u %u 0 0 0 0 0", kind, state, paused, type);
  return text;
}

class TaskFile : public ::testing::Test {
 protected:
  std::vector<KX_TorvaneUnionTaskClass> Load() {
    std::vector<KX_TorvaneUnionTaskClass> tasks;
    LoadTasks(lock_, tasks, path_, serial_);
    return tasks;
  }
  TempFolder dir_;
  std::string path_ = dir_ / "taskcfg.ldb";
  KX_Lock lock_;
  std::atomic<int64_t> serial_{0};
};

TEST_F(TaskFile, GoldenBytesAndRoundTripWithoutJfileTasks) {
  KX_TorvaneUnionTaskClass jfile = GoldenTask();
  jfile.type = kTaskTypeJfile;
  ASSERT_TRUE(SaveTaskConfig(lock_, {GoldenTask(), jfile}, path_));
  EXPECT_EQ(ReadFile(path_), kGoldenTaskLine);
  EXPECT_EQ(client_test::FileMode(path_), 0600u);

  serial_ = 41;
  const std::vector<KX_TorvaneUnionTaskClass> tasks = Load();
  ASSERT_EQ(tasks.size(), 1u) << "the Jfile task is not stored";
  const KX_TorvaneUnionTaskClass& t = tasks[0];
  EXPECT_EQ(t.number, 7);
  EXPECT_EQ(t.size, 1048576);
  EXPECT_EQ(t.state, kTaskDone);
  EXPECT_EQ(t.paused, 0);
  EXPECT_EQ(t.break_continue, 1);
  EXPECT_EQ(t.verify, 1);
  EXPECT_EQ(t.added_time, 1700000000);
  EXPECT_EQ(t.slot, -1);
  EXPECT_EQ(t.reserved_flag12, 1);
  EXPECT_EQ(t.serial, 42u);
  EXPECT_EQ(t.name, "film.mkv");
  EXPECT_EQ(t.folder, "/srv/dl/");
  EXPECT_EQ(t.link, "Zt:|x");
  EXPECT_EQ(t.resolved_link, "");
  EXPECT_EQ(t.last_error, "") << "the last error is not kept in the file";
}

TEST_F(TaskFile, StoredStateDecidesStateAndPauseOnLoading) {
  struct Case {
    unsigned stored_state, stored_paused, state, paused;
  } cases[] = {
      {kTaskWorking, 0, kTaskWaiting, 1}, {kTaskWaiting, 0, kTaskWaiting, 1}, {kTaskDone, 0, kTaskDone, 0},
      {kTaskDone, 1, kTaskDone, 1},       {kTaskFailed, 0, kTaskFailed, 0},   {7, 0, kTaskWaiting, 1},
  };
  for (const Case& c : cases) {
    WriteFile(path_, TaskLine(Numbers(88, c.stored_state, c.stored_paused, 0)));
    const auto tasks = Load();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].state, c.state) << "stored state " << c.stored_state;
    EXPECT_EQ(tasks[0].paused, c.paused) << "stored state " << c.stored_state << " paused " << c.stored_paused;
  }
}

TEST_F(TaskFile, FieldsAreNormalisedOnLoading) {
  WriteFile(path_, TaskLine(Numbers(88, 0, 0, 2), "f.bin", "/srv/dl", "NIMB:host|28", "Zt:|12345") +
                       TaskLine(Numbers(88, 0, 0, 2), "g.bin", "/srv/dl\\", "ztp:host|1|2||", "Zt:|1234"));
  const auto tasks = Load();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].folder, "/srv/dl/") << "a folder gains its final separator";
  EXPECT_EQ(tasks[0].resolved_link, "Zt:|12345");
  EXPECT_EQ(tasks[1].folder, "/srv/dl\\");
  EXPECT_EQ(tasks[1].resolved_link, "") << "a resolved link of 8 bytes or fewer is dropped";
  EXPECT_EQ(tasks[1].serial, tasks[0].serial + 1);
}

TEST_F(TaskFile, RecordsFailingTheirChecksAreSkippedAndTheRestLoads) {
  const std::string good = TaskLine(Numbers(88, 0, 0, 0), "good.bin");
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"record kind", TaskLine(Numbers(87, 0, 0, 0))},
      {"Jfile type", TaskLine(Numbers(88, 0, 0, 1))},
      {"unknown type", TaskLine(Numbers(88, 0, 0, 3))},
      {"Zt task without a Zt link", TaskLine(Numbers(88, 0, 0, 0), "f.bin", "/srv/", "Nimb:host|1")},
      {"nimb task without a nimb link", TaskLine(Numbers(88, 0, 0, 2), "f.bin", "/srv/", "Zt:|x")},
      {"name with a separator", TaskLine(Numbers(88, 0, 0, 0), "../etc/passwd")},
      {"name that is ..", TaskLine(Numbers(88, 0, 0, 0), "..")},
      {"name with a control byte", TaskLine(Numbers(88, 0, 0, 0), "a\tb")},
      {"empty name", TaskLine(Numbers(88, 0, 0, 0), "")},
      {"short save folder", TaskLine(Numbers(88, 0, 0, 0), "f.bin", "/a")},
      {"sixteen numbers", TaskLine("88 0 10 0 0 0 0 1 5 0 0 0 0 0 0 0")},
      {"four fields", CLineDb::EncodeRecord({Numbers(88, 0, 0, 0), "f.bin", "/srv/", "Zt:|x"}).value() + "\r\n"},
  };
  for (const Case& c : cases) {
    WriteFile(path_, c.line + good);
    const auto tasks = Load();
    ASSERT_EQ(tasks.size(), 1u) << c.what;
    EXPECT_EQ(tasks[0].name, "good.bin") << c.what;
  }
}

TEST_F(TaskFile, BackupStandsInForAMissingFile) {
  WriteFile(path_ + ".bak", TaskLine(Numbers(88, 2, 0, 0), "saved.bin"));
  const auto tasks = Load();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "saved.bin");
  EXPECT_TRUE(fs::exists(path_)) << "the backup takes the file's name";
  EXPECT_FALSE(fs::exists(path_ + ".bak"));
}

TEST_F(TaskFile, FailedSaveLeavesTheOldFileAndTheList) {
  WriteFile(path_, kGoldenTaskLine);
  fs::create_directory(path_ + ".tmp");  // the new file cannot be made
  EXPECT_FALSE(SaveTaskConfig(lock_, {}, path_));
  EXPECT_EQ(ReadFile(path_), kGoldenTaskLine);
  std::vector<KX_TorvaneUnionTaskClass> tasks{GoldenTask()};
  fs::remove(path_);
  EXPECT_EQ(LoadTasks(lock_, tasks, path_, serial_), 0);
  EXPECT_EQ(tasks.size(), 1u) << "a file that cannot be opened leaves the list as it was";
}

class ShareFile : public ::testing::Test {
 protected:
  KX_UResourceClass Share(const std::string& name, int64_t size) {
    KX_UResourceClass s;
    s.name = name;
    s.folder = dir_.Path();
    s.size = size;
    s.link = "Zt:|link-of-" + name;
    return s;
  }
  // A shared file of `size` bytes, with its hash file when asked.
  void MakeFile(const std::string& name, size_t size, bool hash_file) {
    WriteFile(dir_ / name, std::string(size, 'd'));
    if (hash_file) WriteFile(dir_ / (name + ".zt"), "h");
  }
  TempFolder dir_;
  std::string path_ = dir_ / "sharecfg.ldb";
  std::string pending_ = dir_ / "tmpshare.txt";
};

TEST_F(ShareFile, GoldenBytes) {
  KX_UResourceClass s;
  s.name = "a.bin";
  s.folder = "/srv/share/";
  s.size = 31;
  s.link = "Zt:|y";
  s.reserved = 9;
  KX_UResourceClass unprocessed = s;
  unprocessed.link.clear();
  KX_UResourceClass jfile = s;
  jfile.type = kShareTypeJfile;
  ASSERT_TRUE(SaveShareConfig({s, unprocessed, jfile}, path_));
  EXPECT_EQ(ReadFile(path_), kGoldenShareLine) << "only processed Zt shares are stored";
}

TEST_F(ShareFile, LoadKeepsMissingFilesAndQueuesFilesWithoutHashFile) {
  MakeFile("ready.bin", 10, true);
  MakeFile("nohash.bin", 10, false);
  MakeFile("resized.bin", 11, true);
  KX_UResourceClass jfile = Share("ready.bin", 10);
  jfile.type = kShareTypeJfile;
  KX_UResourceClass same_in_other_case = Share("READY.BIN", 10);
  ASSERT_TRUE(SaveShareConfig({Share("ready.bin", 10), Share("nohash.bin", 10), Share("resized.bin", 10),
                               Share("gone.bin", 10), same_in_other_case},
                              path_));
  const std::string stored = ReadFile(path_);
  std::vector<KX_UResourceClass> shares;
  ASSERT_TRUE(LoadShares(shares, path_, pending_));
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].name, "ready.bin");
  EXPECT_EQ(shares[0].unavailable, 0);
  EXPECT_EQ(shares[0].link, "Zt:|link-of-ready.bin");
  EXPECT_EQ(shares[1].name, "gone.bin");
  EXPECT_EQ(shares[1].unavailable, 1) << "a share whose file is missing is kept, marked";
  EXPECT_EQ(ReadFile(pending_), "0*" + dir_.Path() + "nohash.bin\r\n");
  EXPECT_EQ(ReadFile(path_), stored) << "loading does not rewrite the share file";
  EXPECT_EQ(client_test::FileMode(pending_), 0600u);

  ASSERT_TRUE(LoadShares(shares, path_, pending_));
  EXPECT_EQ(ReadFile(pending_), "0*" + dir_.Path() + "nohash.bin\r\n") << "a file is queued once";
  EXPECT_FALSE(LoadShares(shares, dir_ / "missing.ldb", pending_));
  EXPECT_TRUE(shares.empty());
}

TEST_F(ShareFile, DamagedRecordsAreSkipped) {
  MakeFile("f.bin", 16, true);
  const std::string folder = dir_.Path();
  auto record = [&](std::vector<std::string> fields) { return CLineDb::EncodeRecord(fields).value() + "\r\n"; };
  const std::string good = record({"100", "f.bin", "10", folder, "0", "Zt:|l", "0", "0", "0", "0"});
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"kind", record({"101", "f.bin", "10", folder, "0", "Zt:|l", "0", "0", "0", "0"})},
      {"nine fields", record({"100", "f.bin", "10", folder, "0", "Zt:|l", "0", "0", "0"})},
      {"empty size", record({"100", "f.bin", "", folder, "0", "Zt:|l", "0", "0", "0", "0"})},
      {"size not hexadecimal", record({"100", "f.bin", "zz", folder, "0", "Zt:|l", "0", "0", "0", "0"})},
      {"name with a separator", record({"100", "x/f.bin", "10", folder, "0", "Zt:|l", "0", "0", "0", "0"})},
      {"Jfile type", record({"100", "f.bin", "10", folder, "1", "Zt:|l", "0", "0", "0", "0"})},
  };
  for (const Case& c : cases) {
    WriteFile(path_, c.line + good);
    std::vector<KX_UResourceClass> shares;
    ASSERT_TRUE(LoadShares(shares, path_, pending_));
    EXPECT_EQ(shares.size(), 1u) << c.what;
  }
}

TEST_F(ShareFile, PendingSharesAreAddedOnce) {
  MakeFile("p.bin", 5, false);
  MakeFile("empty.bin", 0, false);
  const std::string line = "0*" + dir_.Path() + "p.bin\r\n";
  WriteFile(pending_, line + line + "0*" + dir_.Path() + "empty.bin\n" + "no star here\n" + "0*/x\n" + "0*\n");
  std::vector<KX_UResourceClass> shares;
  EXPECT_EQ(ReadPendingShares(shares, pending_), 1);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].name, "p.bin");
  EXPECT_EQ(shares[0].folder, dir_.Path());
  EXPECT_EQ(shares[0].size, 5);
  EXPECT_EQ(shares[0].pending, 1);
  EXPECT_EQ(ReadPendingShares(shares, pending_), 0) << "a file already in the list is not added again";
  EXPECT_EQ(ReadPendingShares(shares, dir_ / "none.txt"), 0);
}

}  // namespace
