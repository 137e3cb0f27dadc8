#include "Ztp2p/zt_file_checks.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "Ztp2p/tests/test_support.h"
#include "Ztp2p/zt_hash.h"
#include "transfer_formats/zt_link.h"
#include "Ztp2p/zt_task_files.h"
#include "tests/rig/small_filesystem.h"

using namespace ztp2p;
using ztp2p_test::PatternBytes;
using ztp2p_test::TempDir;

namespace {

class ZtFileChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    path_ = dir_.Path("Movie Clip.mkv");
    // Over 3 MB, so the quick hash sees three 1 MB windows only.
    ASSERT_TRUE(ztp2p_test::WriteBytes(path_, PatternBytes(4 * 1048576 + 5, 21)));
  }
  std::string MakeLink(bool encode) {
    char link[kZtLinkBufferBytes] = "";
    int64_t size = 0;
    uint32_t blocks = 0;
    int32_t progress = 0;
    EXPECT_TRUE(DirectMakeZtFromFile(path_.c_str(), link, &size, &blocks, &progress, nullptr, 3, encode));
    EXPECT_EQ(size, 4 * 1048576 + 5);
    EXPECT_EQ(blocks, 9u);
    EXPECT_EQ(progress, 9);
    return link;
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(ZtFileChecksTest, MadeLinksDescribeTheFileAndPassEveryCheck) {
  const std::string link = MakeLink(false);
  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(link.c_str(), &para)) << link;
  EXPECT_EQ(para.name_form, kZtNameUtf8);
  EXPECT_EQ(para.file_name, "Movie Clip.mkv");
  ZtHash3 quick{};
  ASSERT_TRUE(ZtQuickHashOfFile(path_.c_str(), &quick, nullptr));
  EXPECT_EQ(para.quick_hash, quick);
  ZtHash3 total{};
  ASSERT_TRUE(ReadZtHashFile((path_ + ".zt").c_str(), para.file_size, quick, &total, nullptr, nullptr, nullptr));
  EXPECT_EQ(para.total_hash, total);

  EXPECT_TRUE(CheckZtUrlWithFilesize(path_.c_str(), link.c_str()));
  EXPECT_TRUE(CheckZtUrlWithQuickhash(path_.c_str(), link.c_str()));
  EXPECT_TRUE(CheckZtUrlWithAllhash(path_.c_str(), link.c_str()));
  EXPECT_TRUE(CheckZtUrlWithReHashFile(path_.c_str(), link.c_str(), 2, nullptr));

  ZtLinkPara encoded;
  ASSERT_TRUE(SplitZtlText(MakeLink(true).c_str(), &encoded));
  EXPECT_EQ(encoded.name_form, kZtNameUtf8Base64);
  EXPECT_EQ(encoded.file_name, para.file_name);

  char again[kZtLinkBufferBytes] = "";
  ASSERT_TRUE(TryGetUrlDirectFromZtFile(path_.c_str(), again, false));
  EXPECT_EQ(std::string(again), link) << "the link from the hash file equals the hashed one";

  char local[kZtLinkBufferBytes] = "";
  uint32_t blocks = 0;
  int32_t progress = 5;
  ASSERT_TRUE(MakeLocalFileForZtWithZtlAndProcess(path_.c_str(), local, 0, &blocks, &progress, nullptr));
  EXPECT_EQ(std::string(local), link);
  EXPECT_EQ(blocks, 9u);
  EXPECT_EQ(progress, 9) << "progress starts from 0";

  uint64_t hashes[2] = {0, 0};
  uint32_t block_size = 0;
  int64_t size = 0;
  ASSERT_TRUE(MakeFileCrcHash(path_.c_str(), hashes, 2, &block_size, &size));
  std::vector<uint64_t> list;
  ASSERT_TRUE(ReadZtHashFile(path_.c_str(), size, quick, nullptr, &list, nullptr, nullptr));
  EXPECT_EQ(hashes[0], list[0]);
  EXPECT_EQ(hashes[1], list[1]);
}

TEST_F(ZtFileChecksTest, EachCheckRefusesAtItsOwnLevel) {
  const std::string link = MakeLink(false);
  // A changed byte outside the quick hash's windows: only hashing the blocks
  // again finds it.
  std::vector<uint8_t> byte;
  ASSERT_TRUE(ztp2p_test::ReadAt(path_, 1200000, 1, byte));
  byte[0] ^= 0x40;
  ASSERT_TRUE(ztp2p_test::WriteAt(path_, 1200000, byte));
  EXPECT_TRUE(CheckZtUrlWithAllhash(path_.c_str(), link.c_str()));
  EXPECT_FALSE(CheckZtUrlWithReHashFile(path_.c_str(), link.c_str(), 4, nullptr));

  // A changed first byte: the quick hash differs.
  ASSERT_TRUE(ztp2p_test::WriteAt(path_, 0, {0x00, 0x01}));
  EXPECT_TRUE(CheckZtUrlWithFilesize(path_.c_str(), link.c_str()));
  EXPECT_FALSE(CheckZtUrlWithQuickhash(path_.c_str(), link.c_str()));
}

TEST_F(ZtFileChecksTest, RefusedPathsNamesSizesAndHashFiles) {
  const std::string link = MakeLink(false);
  // The name must match byte for byte, letter case included.
  const std::string lower = dir_.Path("movie clip.mkv");
  std::filesystem::copy_file(path_, lower);
  EXPECT_FALSE(CheckZtUrlWithFilesize(lower.c_str(), link.c_str()));
  // No separator at all: no name.
  EXPECT_FALSE(CheckZtUrlWithFilesize("Movie Clip.mkv", link.c_str()));
  EXPECT_FALSE(DirectMakeZtFromFile("Movie Clip.mkv", nullptr, nullptr, nullptr, nullptr, nullptr, 1, false));
  // A hash file for other blocks.
  ZtHash3 quick{};
  ASSERT_TRUE(ZtQuickHashOfFile(path_.c_str(), &quick, nullptr));
  const std::vector<uint64_t> other(9, 0x1234);
  ZtHash3 other_total{};
  ZtTotalHashOfList(other, &other_total, nullptr);
  ASSERT_TRUE(WriteZtHashFile((path_ + ".zt").c_str(), 4 * 1048576 + 5, quick, other_total, other));
  EXPECT_TRUE(CheckZtUrlWithQuickhash(path_.c_str(), link.c_str()));
  EXPECT_FALSE(CheckZtUrlWithAllhash(path_.c_str(), link.c_str()));
  char again[kZtLinkBufferBytes] = "";
  ASSERT_TRUE(TryGetUrlDirectFromZtFile(path_.c_str(), again, false));
  EXPECT_NE(std::string(again), link) << "the link follows the hash file";
  std::filesystem::remove(path_ + ".zt");
  EXPECT_FALSE(TryGetUrlDirectFromZtFile(path_.c_str(), again, false));
  // One byte more: the size differs.
  ASSERT_TRUE(ztp2p_test::SetLength(path_, 4 * 1048576 + 6));
  EXPECT_FALSE(CheckZtUrlWithFilesize(path_.c_str(), link.c_str()));
  // An aborted rehash never passes.
  ASSERT_TRUE(ztp2p_test::SetLength(path_, 4 * 1048576 + 5));
  const std::string fresh = MakeLink(false);
  uint8_t abort = 1;
  EXPECT_FALSE(CheckZtUrlWithReHashFile(path_.c_str(), fresh.c_str(), 2, &abort));
}

TEST_F(ZtFileChecksTest, TaskFilesGetAHashFileButNoLink) {
  const std::string task_file = dir_.Path("download.zt$");
  ASSERT_TRUE(ztp2p_test::WriteBytes(task_file, PatternBytes(100, 1)));
  char link[kZtLinkBufferBytes] = "";
  ASSERT_TRUE(MakeLocalFileForZtWithZtlAndProcess(task_file.c_str(), link, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(std::string(link), kZtBadUrl);
  EXPECT_TRUE(std::filesystem::exists(task_file + ".zt"));
}

}  // namespace

namespace {

// A file in a folder that is read-only or full is not shared, the notice
// saying why, and no empty or short hash file is left beside it.
TEST(ZtFileChecksFaults, FileWhoseHashFileCannotBeWrittenIsNotSharedAndSaysWhy) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  struct Case {
    rig::FolderFault fault;
    const char* reason;
  } cases[] = {{rig::FolderFault::kReadOnly, "Read-only file system"},
               {rig::FolderFault::kSmallTmpfs, "No space left on device"}};
  for (const Case& c : cases) {
    const std::string folder = dir.Path("share" + std::to_string(static_cast<int>(c.fault)));
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/file.bin";
    // The read-only folder holds the file before it is bound read-only.
    if (c.fault == rig::FolderFault::kReadOnly) {
      ASSERT_TRUE(ztp2p_test::WriteBytes(path, PatternBytes(70000, 4)));
    }
    std::string why;
    const bool mounted = rig::RunWithFolderFault(folder, c.fault, 256 * 1024, [&] {
      if (c.fault == rig::FolderFault::kSmallTmpfs) {
        ASSERT_TRUE(ztp2p_test::WriteBytes(path, PatternBytes(70000, 4)));
        ASSERT_GT(rig::FillFolder(folder), 0);
      }
      ztp2p_test::LogCapture log;
      char link[kZtLinkBufferBytes] = {};
      uint32_t blocks = 0;
      int32_t progress = 0;
      uint8_t abort = 0;
      EXPECT_FALSE(MakeLocalFileForZtWithZtlAndProcess(path.c_str(), link, 1, &blocks, &progress, &abort));
      EXPECT_EQ(log.Text(), "Error: the hash file " + path + ".zt cannot be written (" + c.reason + "): " + path +
                                " is not shared\n");
      EXPECT_FALSE(std::filesystem::exists(path + ".zt")) << c.reason;
    }, &why);
    if (!mounted) GTEST_SKIP() << why;
  }
}

}  // namespace
