#include "Ztp2p/KX_ZtDirFile.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <unzip.h>

#include "Ztp2p/tests/test_support.h"
#include "Ztp2p/zt_hash.h"
#include "Ztp2p/zt_task_files.h"
#include "platform/clock.h"
#include "tests/rig/small_filesystem.h"

using namespace ztp2p;
using ztp2p_test::LogCapture;
using ztp2p_test::PatternBytes;
using ztp2p_test::ReadBytes;
using ztp2p_test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBlock = 524288;
constexpr uint16_t kChannel = 7;

// The task as a downloading core holds it: the file's bytes and their hashes.
struct Task {
  std::vector<uint8_t> data;
  std::vector<uint64_t> hashes;
  ZtHash3 quick{}, total{};
  int64_t size = 0;

  Task(size_t bytes, uint32_t seed, const std::string& scratch_path)
      : Task(PatternBytes(bytes, seed), scratch_path) {}
  Task(std::vector<uint8_t> bytes, const std::string& scratch_path) : data(std::move(bytes)) {
    size = static_cast<int64_t>(data.size());
    for (size_t off = 0; off < data.size(); off += kBlock) {
      hashes.push_back(
          ZtBlockHash(data.data() + off, static_cast<uint32_t>(std::min<size_t>(kBlock, data.size() - off))));
    }
    ZtTotalHashOfList(hashes, &total, nullptr);
    EXPECT_TRUE(ztp2p_test::WriteBytes(scratch_path, data));
    EXPECT_TRUE(ZtQuickHashOfFile(scratch_path.c_str(), &quick, nullptr));
  }
  uint32_t Blocks() const { return static_cast<uint32_t>(hashes.size()); }
  uint32_t Length(uint32_t index) const { return ZtBlockLength(size, index); }
  const uint8_t* Block(uint32_t index) const { return data.data() + size_t{index} * kBlock; }
  std::vector<uint8_t> BlockCopy(uint32_t index) const {
    return std::vector<uint8_t>(Block(index), Block(index) + Length(index));
  }
};

class ZtDirFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    base_ = dir_.Path("Movie.bin");
  }
  void TearDown() override { TestClock::Reset(); }

  uint32_t Finished(const Task& task) {
    uint32_t count = 0;
    if (!DirectGetFinishedBlockNumFromCfgFile(base_.c_str(), task.size, task.quick, task.total, &count)) return 0;
    return count;
  }

  // What the task thread does with a block that arrived: claim, check, write.
  void Receive(KX_ZtDirFile& fm, const Task& task, uint32_t index) {
    ASSERT_TRUE(fm.BlockMgr().LockBlock(index, kChannel)) << "block " << index;
    ASSERT_EQ(ZtBlockHash(task.Block(index), task.Length(index)), fm.HashList()[index]);
    ASSERT_TRUE(fm.WriteBlock(task.Block(index), index, task.Length(index), kChannel)) << "block " << index;
    EXPECT_TRUE(fm.BlockMgr().IsBlockFinished(index));
  }

  // The hash list arrives from a peer under the hash lock.
  void FetchHashList(KX_ZtDirFile& fm, const Task& task) {
    ASSERT_FALSE(fm.IsHashListLoaded());
    ASSERT_TRUE(fm.TryTakeHashLock(3));
    EXPECT_FALSE(fm.TryTakeHashLock(4)) << "one channel at a time fetches the list";
    std::copy(task.hashes.begin(), task.hashes.end(), fm.HashList());
    ASSERT_TRUE(fm.FinishHashFile());
    fm.ReleaseHashLock(4, true);
    EXPECT_FALSE(fm.IsHashListLoaded()) << "only the holder gives the lock back";
    fm.ReleaseHashLock(3, true);
    EXPECT_TRUE(fm.IsHashListLoaded());
    EXPECT_FALSE(fm.TryTakeHashLock(4)) << "a loaded list needs no fetching";
  }

  void MakeSeedFiles(const Task& task) {
    ASSERT_TRUE(ztp2p_test::WriteBytes(base_, task.data));
    ASSERT_TRUE(WriteZtHashFile((base_ + ".zt").c_str(), task.size, task.quick, task.total, task.hashes));
  }

  TempDir dir_;
  std::string base_;
};

TEST(ZtDirFileHelpers, BlockChecksumAndFastCreate) {
  EXPECT_EQ(ZtBlockChecksum("abc", 3), 0xc3000000006362c2ull);
  EXPECT_EQ(ZtBlockChecksum("", 0), ~0ull);
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string path = dir.Path("big.zt$");
  ASSERT_TRUE(ztp2p_test::WriteBytes(path, std::vector<uint8_t>(10, 1)));
  ASSERT_TRUE(FastCreateFile(path.c_str(), 3 * kBlock + 1));
  EXPECT_EQ(fs::file_size(path), 3u * kBlock + 1);
  std::vector<uint8_t> head;
  ASSERT_TRUE(ztp2p_test::ReadAt(path, 0, 10, head));
  EXPECT_EQ(head, std::vector<uint8_t>(10, 0)) << "the old content is gone";
  EXPECT_FALSE(FastCreateFile(std::string(1280, 'a').c_str(), 1));
  int error = 0;
  EXPECT_FALSE(FastCreateFile(dir.Path("no/such/folder/f.zt$").c_str(), 1, &error));
  EXPECT_EQ(error, ENOENT);
}

TEST_F(ZtDirFileTest, DownloadInRandomOrderStopsResumesAndEndsBitExact) {
  const Task task(6 * kBlock + 12345, 31, dir_.Path("source"));
  std::vector<uint32_t> order(task.Blocks());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));

  {
    KX_ZtDirFile fm;
    fm.SetTask(base_, task.size, task.quick, task.total, false);
    ASSERT_TRUE(fm.Start(8));
    EXPECT_EQ(fs::file_size(base_ + ".zt$"), static_cast<uintmax_t>(task.size)) << "the data file has its full size";
    EXPECT_TRUE(fm.HasWantedBlock());
    FetchHashList(fm, task);
    EXPECT_EQ(ReadBytes(base_ + ".zt"), EncodeZtHashFile(task.size, task.quick, task.total, task.hashes, 0));
    ZtHash3 stored_total{};
    ASSERT_TRUE(ReadZtHashFile(base_.c_str(), task.size, task.quick, &stored_total, nullptr, nullptr, nullptr))
        << "the received list was written as the hash file";
    EXPECT_EQ(stored_total, task.total);
    for (size_t k = 0; k < 4; ++k) Receive(fm, task, order[k]);
    fm.SaveProgress();  // the core stops
  }
  EXPECT_EQ(Finished(task), 4u) << "the stop records the finished blocks";
  EXPECT_FALSE(fs::exists(base_ + ".zc$.bak"));
  EXPECT_FALSE(fs::exists(base_ + ".zc$.tmp"));

  KX_ZtDirFile fm;
  fm.SetTask(base_, task.size, task.quick, task.total, false);
  ASSERT_TRUE(fm.Start(8));
  EXPECT_TRUE(fm.IsHashListLoaded()) << "the hash file is read at the restart";
  EXPECT_EQ(fm.BlockMgr().FinishedCount(), 4u) << "the progress file is read at the restart";
  for (size_t k = 0; k < 4; ++k) EXPECT_TRUE(fm.BlockMgr().IsBlockFinished(order[k]));
  // A finished block is not written again.
  const std::vector<uint8_t> junk(task.Length(order[0]), 0xEE);
  EXPECT_TRUE(fm.WriteBlock(junk.data(), order[0], task.Length(order[0]), kChannel));
  for (size_t k = 4; k < order.size(); ++k) Receive(fm, task, order[k]);
  EXPECT_TRUE(fm.BlockMgr().IsAllFinished());
  EXPECT_FALSE(fm.HasWantedBlock());
  EXPECT_EQ(Finished(task), task.Blocks()) << "the last block saves the progress at once";
  std::vector<uint8_t> block(kBlock);
  for (uint32_t i = 0; i < task.Blocks(); ++i) {
    ASSERT_TRUE(fm.ReadBlock(block.data(), i, task.Length(i)));
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + task.Length(i), task.Block(i))) << "block " << i;
  }
  fm.SaveProgress();
  EXPECT_EQ(ReadBytes(base_ + ".zt$"), task.data) << "the downloaded file is bit-exact";
}

// A restart keeps a block only when it can check it against the hash list:
// a data file of another size holds none (and the loss is logged), without
// the hash file nothing can be checked, and a progress file of another task
// counts for nothing beside the blocks that hash right on disk.
TEST_F(ZtDirFileTest, RestartKeepsOnlyTheBlocksItCanVerifyOnDisk) {
  const Task task(3 * kBlock + 1, 32, dir_.Path("source"));
  auto download_two_and_stop = [&] {
    KX_ZtDirFile fm;
    fm.SetTask(base_, task.size, task.quick, task.total, false);
    ASSERT_TRUE(fm.Start(0));
    if (!fm.IsHashListLoaded()) FetchHashList(fm, task);
    Receive(fm, task, 0);
    Receive(fm, task, 2);
    fm.SaveProgress();
    ASSERT_EQ(Finished(task), 2u);
  };

  LogCapture log;
  download_two_and_stop();
  EXPECT_FALSE(log.Contains("made anew")) << "a first start has no data file to lose";
  ASSERT_TRUE(ztp2p_test::SetLength(base_ + ".zt$", 1000));
  {
    KX_ZtDirFile fm;
    fm.SetTask(base_, task.size, task.quick, task.total, false);
    ASSERT_TRUE(fm.Start(0));
    EXPECT_FALSE(fs::exists(base_ + ".zc$")) << "a data file of another size drops the progress";
    EXPECT_TRUE(log.Contains("Warning: " + base_ + ".zt$ has 1000 bytes, not the task's 1572865: it is made anew, its "
                             "progress dropped, and every block is fetched again"))
        << "the lost progress is not logged: " << log.Text();
    EXPECT_EQ(fs::file_size(base_ + ".zt$"), static_cast<uintmax_t>(task.size)) << "and is made anew";
    EXPECT_EQ(fm.BlockMgr().FinishedCount(), 0u);
    EXPECT_TRUE(fm.IsHashListLoaded()) << "the hash file still holds";
    fm.SaveProgress();
  }

  download_two_and_stop();
  fs::remove(base_ + ".zt");
  {
    KX_ZtDirFile fm;
    fm.SetTask(base_, task.size, task.quick, task.total, false);
    ASSERT_TRUE(fm.Start(0));
    EXPECT_FALSE(fs::exists(base_ + ".zc$")) << "without a hash file the progress goes";
    EXPECT_EQ(fm.BlockMgr().FinishedCount(), 0u);
    EXPECT_FALSE(fm.IsHashListLoaded()) << "the list must be fetched again";
    fm.SaveProgress();
  }

  download_two_and_stop();
  // A progress file of another task is not taken.
  ASSERT_TRUE(WriteZtProgressFile(base_.c_str(), task.size, task.total, task.quick, std::vector<int32_t>(4, 1)));
  {
    KX_ZtDirFile fm;
    fm.SetTask(base_, task.size, task.quick, task.total, false);
    ASSERT_TRUE(fm.Start(0));
    EXPECT_EQ(fm.BlockMgr().FinishedCount(), 2u) << "only the two blocks on disk count, not the other task's list";
  }
}

// A kill between two saves leaves blocks on disk that the progress file does
// not list; the restart keeps those that match their hash and no others.
TEST_F(ZtDirFileTest, KillBetweenSavesLosesNoVerifiedBlock) {
  const Task task(6 * kBlock + 99, 35, dir_.Path("source"));
  {
    KX_ZtDirFile fm;
    fm.SetTask(base_, task.size, task.quick, task.total, false);
    ASSERT_TRUE(fm.Start(0));
    FetchHashList(fm, task);
    TestClock::Advance(31 * 1000);
    Receive(fm, task, 4);
    ASSERT_EQ(Finished(task), 1u) << "the first block after the interval saves";
    for (uint32_t index : {0u, 1u, 2u, 6u}) Receive(fm, task, index);
    ASSERT_EQ(Finished(task), 1u) << "no save within the interval";
  }  // killed: no save at the stop
  // A block torn by the kill: half written.
  ASSERT_TRUE(ztp2p_test::WriteAt(base_ + ".zt$", uint64_t{2} * kBlock + kBlock / 2,
                                  std::vector<uint8_t>(kBlock / 2, 0)));

  KX_ZtDirFile fm;
  fm.SetTask(base_, task.size, task.quick, task.total, false);
  ASSERT_TRUE(fm.Start(0));
  for (uint32_t i = 0; i < task.Blocks(); ++i) {
    const bool on_disk = i == 0 || i == 1 || i == 4 || i == 6;
    EXPECT_EQ(fm.BlockMgr().IsBlockFinished(i), on_disk) << "block " << i;
  }
  EXPECT_EQ(Finished(task), 4u) << "the kept blocks are saved at once";
  for (uint32_t index : {2u, 3u, 5u}) Receive(fm, task, index);
  EXPECT_TRUE(fm.BlockMgr().IsAllFinished());
  fm.SaveProgress();
  EXPECT_EQ(ReadBytes(base_ + ".zt$"), task.data) << "the downloaded file is bit-exact";
}

TEST_F(ZtDirFileTest, ProgressIsSavedEveryThirtySeconds) {
  const Task task(5 * kBlock, 33, dir_.Path("source"));
  KX_ZtDirFile fm;
  fm.SetTask(base_, task.size, task.quick, task.total, false);
  ASSERT_TRUE(fm.Start(0));
  FetchHashList(fm, task);
  Receive(fm, task, 0);
  EXPECT_FALSE(fs::exists(base_ + ".zc$")) << "no save before the interval";
  TestClock::Advance(31 * 1000);
  ASSERT_TRUE(ztp2p_test::WriteBytes(base_ + ".zc$.bak", {1}));
  Receive(fm, task, 1);
  EXPECT_EQ(Finished(task), 2u) << "a save once 30 seconds have passed";
  EXPECT_FALSE(fs::exists(base_ + ".zc$.bak")) << "a leftover backup goes after a good save";
  Receive(fm, task, 2);
  EXPECT_EQ(Finished(task), 2u) << "the next save waits again";
}

TEST_F(ZtDirFileTest, SeedServesTheCompleteFile) {
  const Task task(2 * kBlock + 5, 34, dir_.Path("source"));
  MakeSeedFiles(task);
  KX_ZtDirFile fm;
  fm.SetTask(base_, task.size, task.quick, task.total, true);
  ASSERT_TRUE(fm.Start(4));
  EXPECT_TRUE(fm.BlockMgr().IsAllFinished());
  EXPECT_EQ(fm.BlockMgr().FinishedCount(), task.Blocks());
  EXPECT_TRUE(fm.IsHashListLoaded());
  EXPECT_FALSE(fm.HasWantedBlock());
  EXPECT_TRUE(fm.IsRangeReady(0, task.size));
  std::vector<uint8_t> block(kBlock);
  ASSERT_TRUE(fm.ReadBlock(block.data(), 2, 5));
  EXPECT_TRUE(std::equal(block.begin(), block.begin() + 5, task.Block(2)));
  EXPECT_EQ(fm.WriteHashFileOnFinish(task.hashes.data(), task.Blocks(), base_, task.size, task.quick, task.total, 0),
            -2)
      << "a seed never writes its hash file";
  fm.SaveProgress();
  EXPECT_FALSE(fs::exists(base_ + ".zc$")) << "a seed has no progress file";

  KX_ZtDirFile other;
  other.SetTask(base_, task.size, task.quick, task.total, true);
  EXPECT_EQ(other.PrepareSeedFile(dir_.Path("none"), task.size, task.quick, task.total), kPrepareNoHashFile);
  ASSERT_TRUE(other.AllocResources());
  ZtHash3 wrong = task.total;
  wrong.word[1] ^= 1;
  EXPECT_EQ(other.PrepareSeedFile(base_, task.size, task.quick, wrong), kPrepareHashMismatch);
  ASSERT_TRUE(ztp2p_test::SetLength(base_, task.size + 1));
  EXPECT_EQ(other.PrepareSeedFile(base_, task.size, task.quick, task.total), kPrepareResizeFailed)
      << "a file whose length differs from the task's size";
  EXPECT_FALSE(other.Start(0));
}

// The disk faults a user meets: a download folder that is full or cannot be
// written fails the start at once, with one notice that names the file,
// the bytes wanted and the system's reason, and leaves no data file.
TEST_F(ZtDirFileTest, DownloadIntoAFullOrReadOnlyFolderFailsWithTheReasonAndLeavesNoFile) {
  const Task task(3 * kBlock + 17, 51, dir_.Path("source"));
  struct Case {
    rig::FolderFault fault;
    int64_t bytes;
    const char* reason;
  } cases[] = {{rig::FolderFault::kSmallTmpfs, kBlock, "No space left on device"},
               {rig::FolderFault::kReadOnly, 0, "Read-only file system"}};
  for (const Case& c : cases) {
    const std::string folder = dir_.Path("dl" + std::to_string(static_cast<int>(c.fault)));
    fs::create_directory(folder);
    std::string why;
    const bool mounted = rig::RunWithFolderFault(folder, c.fault, c.bytes, [&] {
      LogCapture log;
      KX_ZtDirFile fm;
      fm.SetTask(folder + "/big.bin", task.size, task.quick, task.total, false);
      EXPECT_FALSE(fm.Start(4)) << c.reason;
      const std::string fault = fm.Fault();
      EXPECT_NE(fault.find(folder + "/big.bin.zt$"), std::string::npos) << fault;
      EXPECT_NE(fault.find(std::to_string(task.size) + " bytes"), std::string::npos) << fault;
      EXPECT_NE(fault.find(c.reason), std::string::npos) << fault;
      EXPECT_EQ(log.Text(), fault + "\n") << "the fault is one notice";
      EXPECT_TRUE(fs::is_empty(folder)) << c.reason << ": the failed reservation left a file";
    }, &why);
    if (!mounted) GTEST_SKIP() << why;
  }
}

// A disk that fills after the data file was reserved: the hash list that
// arrives from a peer cannot be recorded. The write fails with its reason,
// leaves no short hash file, and a second try says nothing new.
TEST_F(ZtDirFileTest, HashFileThatCannotBeWrittenIsAFaultAndLeavesNoShortFile) {
  const Task task(2 * kBlock + 99, 52, dir_.Path("source"));
  const std::string folder = dir_.Path("dl");
  fs::create_directory(folder);
  std::string why;
  const bool mounted = rig::RunWithFolderFault(folder, rig::FolderFault::kSmallTmpfs, 4 * kBlock, [&] {
    LogCapture log;
    KX_ZtDirFile fm;
    const std::string base = folder + "/big.bin";
    fm.SetTask(base, task.size, task.quick, task.total, false);
    ASSERT_TRUE(fm.Start(4));
    EXPECT_FALSE(fm.HasFault());
    EXPECT_GT(rig::FillFolder(folder), 0);
    ASSERT_TRUE(fm.TryTakeHashLock(3));
    std::copy(task.hashes.begin(), task.hashes.end(), fm.HashList());
    EXPECT_FALSE(fm.FinishHashFile());
    EXPECT_FALSE(fm.FinishHashFile());
    const std::string fault = fm.Fault();
    EXPECT_NE(fault.find("the hash file " + base + ".zt"), std::string::npos) << fault;
    EXPECT_NE(fault.find("No space left on device"), std::string::npos) << fault;
    EXPECT_EQ(log.Text(), fault + "\n") << "the same fault is said once";
    EXPECT_FALSE(fs::exists(base + ".zt")) << "a short hash file was left";
    EXPECT_FALSE(fm.IsHashFileWritten());
    fm.ReleaseHashLock(3, false);
    fm.SaveProgress();
  }, &why);
  if (!mounted) GTEST_SKIP() << why;
}

// A shared file cut, removed or changed in place after it was shared: the
// seed names it in one notice and serves none of it from disk.
TEST_F(ZtDirFileTest, SeedWhoseFileWasCutRemovedOrChangedSaysSoAndServesNoneOfIt) {
  const Task task(3 * kBlock + 40, 53, dir_.Path("source"));
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool starts;
    std::string said;
  } cases[] = {
      {"cut to half", [&](const std::string& p) { ASSERT_TRUE(ztp2p_test::SetLength(p, task.size / 2)); }, false,
       "has " + std::to_string(task.size / 2) + " bytes, not the " + std::to_string(task.size)},
      {"removed", [](const std::string& p) { fs::remove(p); }, false, "cannot be opened: No such file or directory"},
      {"overwritten in block 1, same size",
       [](const std::string& p) { ASSERT_TRUE(ztp2p_test::WriteAt(p, kBlock + 100, {0x55, 0xAA, 0x55})); }, true,
       "block 1 of the shared file " + dir_.Path("Movie.bin") + " no longer matches its hash"},
  };
  for (const Case& c : cases) {
    MakeSeedFiles(task);
    c.change(base_);
    LogCapture log;
    KX_ZtDirFile fm;
    fm.SetTask(base_, task.size, task.quick, task.total, true);
    ASSERT_EQ(fm.Start(4), c.starts) << c.what;
    std::vector<uint8_t> block(kBlock);
    if (c.starts) {
      EXPECT_TRUE(fm.ReadBlock(block.data(), 0, kBlock)) << c.what << ": an unchanged block";
      EXPECT_FALSE(fm.HasFault());
      EXPECT_FALSE(fm.ReadBlock(block.data(), 1, kBlock)) << c.what << ": the changed block was served";
      EXPECT_FALSE(fm.ReadBlock(block.data(), 2, kBlock)) << c.what << ": a file seen changed is not read on";
    }
    EXPECT_NE(fm.Fault().find(c.said), std::string::npos) << c.what << ": " << fm.Fault();
    EXPECT_NE(fm.Fault().find(base_), std::string::npos) << c.what << ": " << fm.Fault();
    EXPECT_EQ(log.Text(), fm.Fault() + "\n") << c.what;
    fm.SaveProgress();
  }
}

TEST_F(ZtDirFileTest, ReadCacheIsARingOfFullBlocks) {
  const Task task(6 * kBlock + 100, 35, dir_.Path("source"));
  MakeSeedFiles(task);
  KX_ZtDirFile fm;
  fm.SetTask(base_, task.size, task.quick, task.total, true);
  ASSERT_TRUE(fm.Start(4));
  std::vector<uint8_t> block(kBlock);
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(fm.ReadBlock(block.data(), i, kBlock));
  ASSERT_TRUE(fm.ReadBlock(block.data(), 6, 100));
  // Change the file behind the manager's back: a read from disk sees it,
  // and the seed refuses the block that no longer matches its hash.
  ASSERT_TRUE(ztp2p_test::WriteBytes(base_, std::vector<uint8_t>(task.data.size(), 0x5A)));
  ASSERT_TRUE(fm.ReadBlock(block.data(), 4, kBlock));
  EXPECT_EQ(block[0], task.Block(4)[0]) << "the fifth block is served from the cache";
  EXPECT_FALSE(fm.ReadBlock(block.data(), 0, kBlock))
      << "the first block was overwritten in the ring and read from disk";
  EXPECT_FALSE(fm.ReadBlock(block.data(), 6, 100)) << "the last block is never served from the cache";
  EXPECT_FALSE(fm.ReadBlock(block.data(), 7, 100)) << "beyond the last block";
  EXPECT_FALSE(fm.ReadBlock(block.data(), 0, 0));
  EXPECT_FALSE(fm.ReadBlock(block.data(), 0, kBlock + 1));
}

TEST_F(ZtDirFileTest, CompressedBlocksAreStandardZipArchives) {
  // Block 0 packs well, block 1 is noise, the last block has 32767 bytes.
  std::vector<uint8_t> bytes = PatternBytes(2 * kBlock + 32767, 36);
  for (size_t i = 0; i < kBlock; ++i) bytes[i] = static_cast<uint8_t>("block compression "[i % 18]);
  std::fill(bytes.begin() + 2 * kBlock, bytes.end(), 'z');
  const Task task(std::move(bytes), dir_.Path("source"));
  MakeSeedFiles(task);
  KX_ZtDirFile fm;
  fm.SetTask(base_, task.size, task.quick, task.total, true);
  ASSERT_TRUE(fm.Start(0));

  std::vector<uint8_t> buffer(kBlock);
  bool packed = false;
  uint32_t packed_length = 0;
  uint64_t check = 0;
  ASSERT_TRUE(fm.CompressBlock(buffer.data(), 0, kBlock, 1, &packed, &packed_length, &check));
  ASSERT_TRUE(packed);
  EXPECT_LT(packed_length, kBlock / 10);
  EXPECT_EQ(check, ZtBlockChecksum(task.Block(0), kBlock));

  // Any zip reader opens it through ordinary file I/O.
  const std::string zip_path = dir_.Path("block.zip");
  ASSERT_TRUE(ztp2p_test::WriteBytes(zip_path, std::vector<uint8_t>(buffer.begin(), buffer.begin() + packed_length)));
  unzFile zip = unzOpen64(zip_path.c_str());
  ASSERT_NE(zip, nullptr) << "the archive does not open as a zip file";
  unz_global_info64 global{};
  ASSERT_EQ(unzGetGlobalInfo64(zip, &global), UNZ_OK);
  EXPECT_EQ(global.number_entry, 1u);
  ASSERT_EQ(unzGoToFirstFile(zip), UNZ_OK);
  char entry_name[16] = "";
  unz_file_info64 info{};
  ASSERT_EQ(unzGetCurrentFileInfo64(zip, &info, entry_name, sizeof entry_name, nullptr, 0, nullptr, 0), UNZ_OK);
  EXPECT_STREQ(entry_name, "a1");
  ASSERT_EQ(unzOpenCurrentFile(zip), UNZ_OK);
  std::vector<uint8_t> unpacked(kBlock);
  EXPECT_EQ(unzReadCurrentFile(zip, unpacked.data(), kBlock), static_cast<int>(kBlock));
  EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << "CRC check";
  unzClose(zip);
  EXPECT_EQ(unpacked, task.BlockCopy(0));

  std::vector<uint8_t> copy = buffer;
  ASSERT_TRUE(fm.DecompressBlock(copy.data(), kBlock, packed_length, check, 1));
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), task.Block(0))) << "unpacked block differs";
  copy = buffer;
  EXPECT_TRUE(fm.DecompressBlock(copy.data(), kBlock, packed_length, 0, 1)) << "check 0 is not compared";
  copy = buffer;
  EXPECT_FALSE(fm.DecompressBlock(copy.data(), kBlock, packed_length, check ^ 1, 1)) << "wrong check";
  copy = buffer;
  copy[packed_length / 2] ^= 0xFF;
  EXPECT_FALSE(fm.DecompressBlock(copy.data(), kBlock, packed_length, 0, 1)) << "corrupted archive";
  copy = buffer;
  EXPECT_FALSE(fm.DecompressBlock(copy.data(), kBlock - 1, packed_length, 0, 1)) << "another plain length";
  EXPECT_FALSE(fm.DecompressBlock(copy.data(), kBlock, packed_length, check, 0)) << "mode 0";
  EXPECT_FALSE(fm.DecompressBlock(copy.data(), kBlock, 0, check, 1)) << "no packed bytes";

  ASSERT_TRUE(fm.CompressBlock(buffer.data(), 1, kBlock, 1, &packed, &packed_length, &check));
  EXPECT_FALSE(packed) << "noise does not pack below 96 percent";
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), task.Block(1)));
  ASSERT_TRUE(fm.CompressBlock(buffer.data(), 2, 32767, 1, &packed, &packed_length, &check));
  EXPECT_FALSE(packed) << "a block under 32768 bytes is never packed";
  ASSERT_TRUE(fm.CompressBlock(buffer.data(), 0, kBlock, 0, &packed, &packed_length, &check));
  EXPECT_FALSE(packed) << "mode 0 only reads";
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), task.Block(0)));
  EXPECT_FALSE(fm.CompressBlock(buffer.data(), 3, kBlock, 1, &packed, &packed_length, &check));
}

TEST_F(ZtDirFileTest, RangeReadinessAndHashFileCodes) {
  const Task task(4 * kBlock, 37, dir_.Path("source"));
  KX_ZtDirFile fm;
  fm.SetTask(base_, task.size, task.quick, task.total, false);
  ASSERT_TRUE(fm.Start(0));
  EXPECT_EQ(fm.WriteHashFileOnFinish(nullptr, 4, base_, task.size, task.quick, task.total, 0), -1);
  EXPECT_EQ(fm.WriteHashFileOnFinish(task.hashes.data(), 3, base_, task.size, task.quick, task.total, 0), -4);
  ZtHash3 wrong = task.total;
  wrong.word[0] ^= 1;
  EXPECT_EQ(fm.WriteHashFileOnFinish(task.hashes.data(), 4, base_, task.size, task.quick, wrong, 0), -5);
  EXPECT_EQ(fm.WriteHashFileOnFinish(task.hashes.data(), 4, base_, task.size, task.quick, task.total, 0x99), -6);
  EXPECT_EQ(fm.WriteHashFileOnFinish(task.hashes.data(), 4, std::string(1277, 'p'), task.size, task.quick,
                                     task.total, 0),
            -7);
  uint64_t fold = 0;
  ZtTotalHashOfList(task.hashes, nullptr, &fold);
  EXPECT_EQ(fm.WriteHashFileOnFinish(task.hashes.data(), 4, base_, task.size, task.quick, task.total, fold), 1);
  const std::vector<uint8_t> written = ReadBytes(base_ + ".zt");
  EXPECT_EQ(written, EncodeZtHashFile(task.size, task.quick, task.total, task.hashes, fold))
      << "check word B carries the check value";
  FetchHashList(fm, task);
  EXPECT_EQ(fm.WriteHashFileOnFinish(task.hashes.data(), 4, base_, task.size, task.quick, task.total, 0), -3);

  Receive(fm, task, 0);
  Receive(fm, task, 1);
  EXPECT_TRUE(fm.IsRangeReady(0, 100)) << "blocks 0 and 1";
  EXPECT_FALSE(fm.IsRangeReady(kBlock, kBlock)) << "reaches into block 2";
  EXPECT_EQ(fm.BlockMgr().Position(), 1u) << "the range pulls the download position";
  EXPECT_FALSE(fm.IsRangeReady(-1, 10));
  EXPECT_FALSE(fm.IsRangeReady(task.size + 1, 0));
  Receive(fm, task, 3);
  EXPECT_TRUE(fm.IsRangeReady(3 * kBlock + 10, kBlock)) << "the last block bounds the range";
  EXPECT_FALSE(fm.WriteBlock(task.Block(2), 2, 100, kChannel)) << "a block shorter than its length";
}

// The task thread writes blocks while a reader (the mini FTP daemon) reads
// finished ones and asks for ranges.
TEST(ZtDirFileConcurrent, ReadsWhileBlocksAreWritten) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const Task task(12 * kBlock + 7, 38, dir.Path("source"));
  const std::string base = dir.Path("Movie.bin");
  ASSERT_TRUE(WriteZtHashFile((base + ".zt").c_str(), task.size, task.quick, task.total, task.hashes));
  KX_ZtDirFile fm;
  fm.SetTask(base, task.size, task.quick, task.total, false);
  ASSERT_TRUE(fm.Start(6));
  ASSERT_TRUE(fm.IsHashListLoaded());
  std::atomic<bool> mismatch{false};
  std::thread reader([&] {
    std::vector<uint8_t> block(kBlock);
    while (!fm.BlockMgr().IsAllFinished()) {
      for (uint32_t i = 0; i < task.Blocks(); ++i) {
        if (!fm.BlockMgr().IsBlockFinished(i)) continue;
        if (!fm.ReadBlock(block.data(), i, task.Length(i)) ||
            !std::equal(block.begin(), block.begin() + task.Length(i), task.Block(i))) {
          mismatch.store(true);
        }
      }
      fm.IsRangeReady(0, task.size);
    }
  });
  std::vector<uint32_t> order(task.Blocks());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(9));
  for (uint32_t index : order) {
    ASSERT_TRUE(fm.BlockMgr().LockBlock(index, 1));
    ASSERT_TRUE(fm.WriteBlock(task.Block(index), index, task.Length(index), 1));
  }
  reader.join();
  EXPECT_FALSE(mismatch.load()) << "a finished block read back other bytes";
  fm.SaveProgress();
  EXPECT_EQ(ReadBytes(base + ".zt$"), task.data);
}

}  // namespace
