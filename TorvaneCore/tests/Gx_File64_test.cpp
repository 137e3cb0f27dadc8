#include "TorvaneCore/Gx_File64.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using torvanecore::Gx_File64;

constexpr int64_t kGiB = 1024LL * 1024 * 1024;

class Gx_File64Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/tv-gxfile-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string ReadAll(Gx_File64& f, int32_t max) {
    std::string out(static_cast<size_t>(max), '\0');
    int32_t n = f.Read(out.data(), max);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  std::string dir_;
};

TEST_F(Gx_File64Test, ReadsAndWritesPastFourGiBInASparseFile) {
  const std::string path = Path("big.bin");
  Gx_File64 f;
  ASSERT_TRUE(f.Create(path.c_str()));
  ASSERT_TRUE(f.Seek(5 * kGiB)) << "a seek to 5 GiB must work on a 64-bit offset";
  ASSERT_EQ(f.Write("tail", 4), 4);
  ASSERT_TRUE(f.Seek(4 * kGiB - 2));
  ASSERT_EQ(f.Write("ABCD", 4), 4) << "a write across the 4 GiB line";
  f.Close();

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5 * kGiB + 4);

  ASSERT_TRUE(f.OpenRead(path.c_str()));
  ASSERT_TRUE(f.Seek(4 * kGiB - 2));
  EXPECT_EQ(ReadAll(f, 4), "ABCD");
  ASSERT_TRUE(f.Seek(5 * kGiB));
  EXPECT_EQ(ReadAll(f, 100), "tail") << "a read at the end gives what is left";
  EXPECT_EQ(f.Read(nullptr, 0), 0);
  ASSERT_TRUE(f.Seek(1 * kGiB));
  EXPECT_EQ(ReadAll(f, 3), std::string(3, '\0')) << "a hole reads as zeros";
}

TEST_F(Gx_File64Test, CreateTruncatesOpenReadWriteKeepsAndCreates) {
  const std::string path = Path("data.bin");
  Gx_File64 f;
  EXPECT_FALSE(f.OpenRead(path.c_str())) << "reading does not create";
  ASSERT_TRUE(f.OpenReadWrite(path.c_str())) << "read-write creates a missing file";
  ASSERT_EQ(f.Write("content", 7), 7);
  ASSERT_TRUE(f.OpenReadWrite(path.c_str()));
  EXPECT_EQ(ReadAll(f, 64), "content") << "read-write must keep the content";
  ASSERT_TRUE(f.Create(path.c_str()));
  EXPECT_EQ(ReadAll(f, 64), "") << "create must truncate";
  f.Close();
  EXPECT_EQ(f.Read(nullptr, 0), -1) << "no file open";
  char b[4];
  EXPECT_EQ(f.Write(b, 4), -1);
  EXPECT_FALSE(f.Seek(0));
}

// Which second open succeeds while a first one holds the file.
TEST_F(Gx_File64Test, WritersHoldTheFileAloneReadersShareWithReaders) {
  enum Mode { kCreate, kReadWrite, kRead };
  const char* names[] = {"Create", "OpenReadWrite", "OpenRead"};
  auto open = [](Gx_File64& f, Mode m, const std::string& p) {
    return m == kCreate ? f.Create(p.c_str()) : m == kReadWrite ? f.OpenReadWrite(p.c_str()) : f.OpenRead(p.c_str());
  };
  const std::string path = Path("shared.bin");
  for (Mode first : {kCreate, kReadWrite, kRead}) {
    for (Mode second : {kCreate, kReadWrite, kRead}) {
      Gx_File64 setup;
      ASSERT_TRUE(setup.Create(path.c_str()));
      ASSERT_EQ(setup.Write("keep", 4), 4);
      setup.Close();

      Gx_File64 holder, other;
      ASSERT_TRUE(open(holder, first, path));
      bool want = first == kRead && second == kRead;
      EXPECT_EQ(open(other, second, path), want) << names[first] << " then " << names[second];
      EXPECT_EQ(other.IsOpen(), want) << "a failed open must leave the object closed";
      if (first != kCreate) {
        ASSERT_TRUE(holder.Seek(0));
        EXPECT_EQ(ReadAll(holder, 8), "keep") << "a refused " << names[second] << " must not truncate";
      }
    }
  }

  // Opening another file on the same object lets go of the first one.
  Gx_File64 f, other;
  ASSERT_TRUE(f.OpenReadWrite(path.c_str()));
  ASSERT_TRUE(f.OpenReadWrite(Path("second.bin").c_str()));
  EXPECT_TRUE(other.OpenReadWrite(path.c_str())) << "the first file was not closed";
}

TEST_F(Gx_File64Test, PathsAreCheckedAndConverted) {
  Gx_File64 f;
  EXPECT_FALSE(f.OpenReadWrite(nullptr));
  EXPECT_FALSE(f.OpenRead(dir_.c_str())) << "a folder is no file";

  // Folders deep enough for a path of exactly 1279 and 1280 bytes.
  std::string deep = dir_;
  while (deep.size() < 1279 - 220) {
    deep += "/" + std::string(200, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(deep));
  }
  std::string at_limit = deep + "/" + std::string(1279 - deep.size() - 1, 'f');
  std::string over = at_limit + "g";
  ASSERT_EQ(at_limit.size(), 1279u);
  EXPECT_FALSE(f.OpenReadWrite(over.c_str()));
  EXPECT_FALSE(std::filesystem::exists(over)) << "a path over the limit must not reach the file system";
  EXPECT_TRUE(f.OpenReadWrite(at_limit.c_str()));
  EXPECT_TRUE(std::filesystem::exists(at_limit));

  std::string backslashed = dir_ + "\\back.bin";
  EXPECT_TRUE(f.Create(backslashed.c_str()));
  EXPECT_TRUE(std::filesystem::exists(Path("back.bin"))) << "\\ must become /";
}

TEST(Gx_File64Text, Utf8ToWideGivesUtf16WithTheTerminator) {
  struct Case {
    const char* utf8;
    std::vector<char16_t> utf16;  // without the terminator
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {u'a', u'b'}},
      {"\xC3\xA9", {0x00E9}},
      {"\xE4\xB8\xAD", {0x4E2D}},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"a\xFF" "b", {u'a', 0xFFFD, u'b'}},
      {"\xC3", {0xFFFD}},
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},  // an over-long form is refused
  };
  for (const auto& c : cases) {
    char16_t buffer[8];
    std::memset(buffer, 0x55, sizeof(buffer));
    int n = Gx_File64::Utf8ToWide(c.utf8, buffer, 8);
    ASSERT_EQ(n, static_cast<int>(c.utf16.size() + 1)) << "for " << c.utf8;
    EXPECT_EQ(std::vector<char16_t>(buffer, buffer + c.utf16.size()), c.utf16);
    EXPECT_EQ(buffer[c.utf16.size()], 0);
  }
  char16_t small[2];
  EXPECT_EQ(Gx_File64::Utf8ToWide("abc", small, 2), 0) << "a buffer too small must be refused";
  EXPECT_EQ(small[0], 0);
}

}  // namespace
