#include "Ztp2p/Gx_File64.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "transfer_formats/code_page.h"
#include "Ztp2p/tests/test_support.h"

using ztp2p::Gx_File64;
using ztp2p_test::TempDir;

namespace {

class GxFile64Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
  TempDir dir_;
};

TEST_F(GxFile64Test, CreateTruncatesAndReadsBack) {
  const std::string path = dir_.Path("f.bin");
  ASSERT_TRUE(ztp2p_test::WriteBytes(path, std::vector<uint8_t>(100, 7)));
  Gx_File64 file;
  EXPECT_EQ(file.GetLength(), -1) << "no file open";
  char buffer[8] = {};
  EXPECT_EQ(file.Read(buffer, 1), -1);
  EXPECT_EQ(file.Write(buffer, 1), -1);
  EXPECT_FALSE(file.Seek(0));
  ASSERT_TRUE(file.Create(path.c_str()));
  EXPECT_EQ(file.GetLength(), 0) << "Create truncates";
  EXPECT_EQ(file.Write("abcdef", 6), 6);
  ASSERT_TRUE(file.Seek(2));
  EXPECT_EQ(file.Read(buffer, 8), 4) << "a read stops at the end";
  EXPECT_EQ(std::string(buffer, 4), "cdef");
  EXPECT_TRUE(file.SyncData());
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  ASSERT_TRUE(file.OpenRead(path.c_str()));
  EXPECT_EQ(file.GetLength(), 6);
}

TEST_F(GxFile64Test, WritersKeepOtherWritersAndLockingReadersOut) {
  const std::string path = dir_.Path("shared.bin");
  Gx_File64 writer;
  ASSERT_TRUE(writer.Create(path.c_str()));
  ASSERT_EQ(writer.Write("data", 4), 4);
  Gx_File64 other;
  EXPECT_FALSE(other.Create(path.c_str())) << "a second writer";
  EXPECT_FALSE(other.OpenRead(path.c_str())) << "a reader that keeps writers out";
  FILE* plain = std::fopen(path.c_str(), "rb");
  ASSERT_NE(plain, nullptr) << "a plain reader may read the file being written";
  char buffer[4];
  EXPECT_EQ(std::fread(buffer, 1, 4, plain), 4u);
  std::fclose(plain);
  EXPECT_EQ(writer.GetLength(), 4) << "the refused Create did not truncate";

  writer.Close();
  Gx_File64 reader1, reader2;
  ASSERT_TRUE(reader1.OpenRead(path.c_str()));
  ASSERT_TRUE(reader2.OpenRead(path.c_str())) << "readers share the file";
  EXPECT_FALSE(other.Create(path.c_str())) << "no writer while readers hold it";
  // Opening another file on the same object lets go of the first.
  ASSERT_TRUE(reader1.OpenRead(dir_.Path("shared.bin").c_str()));
  ASSERT_TRUE(ztp2p_test::WriteBytes(dir_.Path("other.bin"), {1}));
  ASSERT_TRUE(reader1.OpenRead(dir_.Path("other.bin").c_str()));
  ASSERT_TRUE(reader2.OpenRead(dir_.Path("other.bin").c_str()));
  EXPECT_TRUE(other.Create(path.c_str()));
}

TEST_F(GxFile64Test, PathLimitsAndLegacyPaths) {
  Gx_File64 file;
  EXPECT_FALSE(file.OpenRead(nullptr));
  EXPECT_FALSE(file.Create(std::string(1280, 'a').c_str()));
  EXPECT_FALSE(file.OpenRead(std::string(1280, 'a').c_str()));
  ztp2p::SetLegacyCodePage("CP1252");
  const std::string utf8_path = dir_.Path("caf\xC3\xA9.txt");
  ASSERT_TRUE(ztp2p_test::WriteBytes(utf8_path, {1, 2, 3}));
  const std::string legacy_path = dir_.Path("caf\xE9.txt");
  EXPECT_TRUE(file.OpenRead(legacy_path.c_str(), false)) << "a legacy path names the UTF-8 file";
  EXPECT_EQ(file.GetLength(), 3);
  EXPECT_FALSE(file.OpenRead(legacy_path.c_str(), true)) << "the same bytes as UTF-8 name no file";
  ztp2p::SetLegacyCodePage(ztp2p::kDefaultLegacyCodePage);
}

TEST_F(GxFile64Test, SeeksPastFourGigabytes) {
  const std::string path = dir_.Path("large.bin");
  const uint64_t five_gb = 5ull * 1024 * 1024 * 1024;
  if (!ztp2p_test::SetLength(path, five_gb + 16)) GTEST_SKIP() << "the file system cannot hold a sparse 5 GB file";
  ASSERT_TRUE(ztp2p_test::WriteAt(path, five_gb, {9, 8, 7}));
  Gx_File64 file;
  ASSERT_TRUE(file.OpenRead(path.c_str()));
  EXPECT_EQ(file.GetLength(), static_cast<int64_t>(five_gb + 16));
  ASSERT_TRUE(file.Seek(static_cast<int64_t>(five_gb)));
  uint8_t bytes[3] = {};
  ASSERT_EQ(file.Read(bytes, 3), 3);
  EXPECT_EQ(bytes[0], 9);
  EXPECT_EQ(bytes[2], 7);
  EXPECT_FALSE(file.Seek(-1));
}

TEST(GxFile64, Utf8ToWideConvertsTheWholeText) {
  wchar_t out[8];
  EXPECT_EQ(Gx_File64::Utf8ToWide("a\xC3\xA9\xE6\x96\x87", out), 4) << "three characters and the terminator";
  EXPECT_EQ(out[0], L'a');
  EXPECT_EQ(out[1], static_cast<wchar_t>(0xE9));
  EXPECT_EQ(out[2], static_cast<wchar_t>(0x6587));
  EXPECT_EQ(out[3], L'\0');
  EXPECT_EQ(Gx_File64::Utf8ToWide("\xFF", out), 2);
  EXPECT_EQ(out[0], static_cast<wchar_t>(0xFFFD)) << "a malformed byte becomes U+FFFD";
}

}  // namespace
