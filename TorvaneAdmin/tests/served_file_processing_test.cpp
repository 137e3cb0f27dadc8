// Processing of the served-file list: what each kind of record becomes, the
// hash file taken over without hashing, cancel and resume.
#include "TorvaneAdmin/served_file_processing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "TorvaneAdmin/tests/admin_test_support.h"
#include "Ztp2p/include/ztp2p.h"
#include "base/KX_JfileUrlClass.h"

namespace fs = std::filesystem;
using admin_test::TempFolder;
using admin_test::WaitFor;
using admin_test::WriteFile;
using admin_test::PatternBytes;

namespace {

KX_ResData Waiting(const fs::path& path, int64_t size, uint8_t jfile_only = 0) {
  KX_ResData item;
  item.folder = path.parent_path().string() + "/";
  item.name = path.filename().string();
  item.size = size;
  item.jfile_only = jfile_only;
  item.state = kResWaiting;
  return item;
}

// The hash file of a record matches its data file.
bool HashFileMatches(const KX_ResData& item) {
  ZtHash3 quick{}, total{};
  uint8_t matched = 0;
  return TZT2_Get3QuickHashFromFile2(item.FullPath().c_str(), &quick) &&
         TZT2_LoadHashListFromFile(item.HashFilePath().c_str(), item.size, &quick, &total, &matched);
}

struct Notes {
  std::mutex lock;  // guards seen; the worker posts, the test reads after the run
  std::vector<ProcItemNote> seen;
  std::function<void(const ProcItemNote&)> Sink() {
    return [this](const ProcItemNote& note) {
      std::lock_guard<std::mutex> hold(lock);
      seen.push_back(note);
    };
  }
  size_t Count(uint32_t message) {
    std::lock_guard<std::mutex> hold(lock);
    size_t n = 0;
    for (const ProcItemNote& note : seen) n += note.message == message;
    return n;
  }
};

}  // namespace

TEST(ServedFileProcessing, EachKindOfRecordEndsWithItsLinksOrLeavesTheList) {
  TempFolder dir("proc_kinds");
  const fs::path zt = dir.path() / "big.bin";
  const fs::path small = dir.path() / "small.txt";
  const fs::path emptied = dir.path() / "emptied.bin";
  const fs::path gone = dir.path() / "gone.bin";
  const fs::path other = dir.path() / "other.bin";
  WriteFile(zt, PatternBytes(1300000, 'z'));
  WriteFile(small, PatternBytes(500, 's'));
  WriteFile(emptied, "");
  WriteFile(other, PatternBytes(2000, 'o'));

  std::vector<KX_ResData> list;
  list.push_back(Waiting(zt, 1300000));
  list.push_back(Waiting(small, 500, 1));
  list.push_back(Waiting(emptied, 40));  // was 40 bytes when added, empty now
  list.push_back(Waiting(gone, 77));     // deleted since it was added
  // A made record whose stored link names another size is hashed again.
  KX_ResData stale = Waiting(other, 2000);
  char wrong_link[700] = {};
  const ZtHash3 quick{{1, 2, 3}}, total{{4, 5, 6}};
  TZT2_MakeZtlByPara("other.bin", 1999, 0, &quick, &total, 0, 0, wrong_link, 1, 1);
  stale.link = wrong_link;
  stale.state = kResMade;
  WriteFile(other.string() + ".zt", "stale hash file");
  list.push_back(stale);

  Notes notes;
  ProcWaitJob job;
  job.list = &list;
  job.post = notes.Sink();
  RunProcWaitJob(job);

  EXPECT_EQ(job.running.load(), 0);
  ASSERT_EQ(list.size(), 4u) << "the record of the deleted file is removed";
  for (const KX_ResData& item : list) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(item.bad, kResGood);
    EXPECT_EQ(item.state, kResMade);
    EXPECT_FALSE(item.link.empty());
    EXPECT_TRUE(item.nimb_link.empty()) << "nimb links are made by the list, not here";
  }
  EXPECT_EQ(list[0].jfile_only, 0);
  EXPECT_TRUE(HashFileMatches(list[0]));
  EXPECT_EQ(list[1].jfile_only, 1);
  EXPECT_EQ(list[1].link.rfind("Jfile:|8|", 0), 0u) << list[1].link;
  EXPECT_EQ(list[2].jfile_only, 1) << "an emptied file becomes Jfile-only";
  EXPECT_EQ(list[2].size, 0);
  EXPECT_EQ(list[3].name, "other.bin");
  EXPECT_NE(list[3].link, wrong_link);
  EXPECT_TRUE(HashFileMatches(list[3]));
  EXPECT_EQ(notes.Count(WM_PROC_ITEM_START), 4u);
  EXPECT_EQ(notes.Count(WM_PROC_ITEM_DONE), 4u);
  EXPECT_EQ(notes.seen.front().full_path, zt.string());
  EXPECT_EQ(notes.seen.front().count, 4u);
}

TEST(ServedFileProcessing, AMatchingHashFileIsTakenOverWithoutHashing) {
  TempFolder dir("proc_takeover");
  const fs::path data = dir.path() / "kept.bin";
  WriteFile(data, PatternBytes(900000, 'k'));
  char link[4000] = {};
  uint32_t blocks = 0;
  int32_t done = 0;
  ASSERT_TRUE(TZT2_MakeLocalFileForZtWithZtlAndProcess(data.c_str(), link, 2, &blocks, &done, nullptr));
  const auto hash_time = fs::last_write_time(data.string() + ".zt");

  std::vector<KX_ResData> list{Waiting(data, 1)};  // recorded size is stale; the file's is taken
  Notes notes;
  ProcWaitJob job;
  job.list = &list;
  job.post = notes.Sink();
  RunProcWaitJob(job);

  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].state, kResMade);
  EXPECT_EQ(list[0].size, 900000);
  EXPECT_EQ(list[0].link, link);
  EXPECT_EQ(fs::last_write_time(data.string() + ".zt"), hash_time) << "the hash file was not written again";
  EXPECT_EQ(notes.Count(WM_PROC_ITEM_START), 1u);
  EXPECT_EQ(notes.Count(WM_PROC_ITEM_DONE), 0u) << "nothing was left to make";
}

TEST(ServedFileProcessing, CancelLeavesTheRecordWaitingAndTheNextRunMakesIt) {
  TempFolder dir("proc_cancel");
  std::vector<KX_ResData> list;
  for (const char* name : {"one.bin", "two.bin"}) {
    WriteFile(dir.path() / name, PatternBytes(700000, name[0]));
    list.push_back(Waiting(dir.path() / name, 700000));
  }
  ProcWaitJob job;
  job.list = &list;
  // The operator cancels as the first file starts.
  job.post = [&job](const ProcItemNote& note) {
    if (note.message == WM_PROC_ITEM_START) job.RequestStop();
  };
  RunProcWaitJob(job);
  ASSERT_EQ(list.size(), 2u);
  for (const KX_ResData& item : list) {
    EXPECT_EQ(item.state, kResWaiting) << item.name;
    EXPECT_TRUE(item.link.empty()) << item.name;
  }

  ProcWaitJob resume;
  resume.list = &list;
  RunProcWaitJob(resume);
  for (const KX_ResData& item : list) {
    EXPECT_EQ(item.state, kResMade) << item.name;
    EXPECT_TRUE(HashFileMatches(item)) << item.name;
  }
}

TEST(ServedFileProcessingConcurrent, CancelWhileHashingThenResumeOnTheWorkerThread) {
  TempFolder dir("proc_worker");
  std::vector<KX_ResData> list;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    WriteFile(dir.path() / name, PatternBytes(6 * 1024 * 1024, name[0]));
    list.push_back(Waiting(dir.path() / name, 6 * 1024 * 1024));
  }
  {
    Notes notes;
    ProcWaitJob job;
    job.list = &list;
    job.post = notes.Sink();
    // A worker that hashes faster than this thread looks holds before the
    // last file until the cancel is asked, so the cancel always comes first.
    job.before_making = [](const ProcWaitJob& running, uint64_t index) {
      if (index == 2) WaitFor([&] { return running.StopRequested(); });
    };
    ProcWaitWorker worker;
    ASSERT_TRUE(worker.Start(job));
    ASSERT_TRUE(WaitFor([&] { return job.DoneBlocks() > 0 || job.running.load() == 0; }));
    EXPECT_EQ(job.total_blocks.load(), 12u);
    worker.Cancel();
    EXPECT_EQ(job.running.load(), 0);
  }
  // Whatever the moment of the cancel: a record is made with a matching hash
  // file, or waits with no link.
  size_t waiting = 0;
  for (const KX_ResData& item : list) {
    if (item.state == kResMade)
      EXPECT_TRUE(HashFileMatches(item)) << item.name;
    else
      EXPECT_TRUE(item.link.empty()) << item.name;
    waiting += item.state == kResWaiting;
  }
  EXPECT_GT(waiting, 0u) << "the cancel came before the last file was done";

  ProcWaitJob resume;
  resume.list = &list;
  ProcWaitWorker worker;
  ASSERT_TRUE(worker.Start(resume));
  worker.Join();
  ASSERT_EQ(list.size(), 3u);
  for (const KX_ResData& item : list) {
    EXPECT_EQ(item.state, kResMade) << item.name;
    EXPECT_TRUE(HashFileMatches(item)) << item.name;
  }
}
