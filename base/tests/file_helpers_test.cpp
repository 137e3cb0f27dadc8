#include "base/file_helpers.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FileHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/filehelpers-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string root_;
};

TEST_F(FileHelpersTest, Utf8NamesAndBackslashPaths) {
  std::string name = Path("d\xC3\xA9j\xC3\xA0 vu \xE6\x96\x87\xE4\xBB\xB6.txt");
  FILE* f = OpenFileUtf8(name.c_str(), "wt");
  ASSERT_NE(f, nullptr);
  fputs("hello", f);
  fclose(f);
  uint64_t size = 0;
  ASSERT_TRUE(GetFileSizeUtf8(name.c_str(), &size));
  EXPECT_EQ(size, 5u);
  std::string windows_style = root_ + "\\sub";
  ASSERT_TRUE(CreateDirectoryUtf8(windows_style.c_str()));
  EXPECT_TRUE(fs::is_directory(root_ + "/sub"));
  EXPECT_TRUE(FileExistsUtf8(windows_style.c_str())) << "a directory must count as existing";
  EXPECT_FALSE(CreateDirectoryUtf8(windows_style.c_str())) << "an existing directory was created again";
  EXPECT_TRUE(DeleteFileUtf8(name.c_str()));
  EXPECT_FALSE(FileExistsUtf8(name.c_str()));
  EXPECT_FALSE(GetFileSizeUtf8(name.c_str(), &size));
}

TEST_F(FileHelpersTest, RenameNeverReplacesAnExistingTarget) {
  Write(Path("a"), "first");
  Write(Path("b"), "second");
  EXPECT_FALSE(RenameFileUtf8(Path("a").c_str(), Path("b").c_str()));
  EXPECT_EQ(Read(Path("a")), "first");
  EXPECT_EQ(Read(Path("b")), "second");
  EXPECT_TRUE(RenameFileUtf8(Path("a").c_str(), Path("c").c_str()));
  EXPECT_EQ(Read(Path("c")), "first");
  EXPECT_FALSE(FileExistsUtf8(Path("a").c_str()));
}

TEST_F(FileHelpersTest, OverlongPathsAreRefusedWithoutTouchingTheDisk) {
  std::string long_path = root_ + "/" + std::string(kMaxPathBytes + 1 - root_.size() - 1, 'x');
  ASSERT_EQ(long_path.size(), kMaxPathBytes + 1);
  EXPECT_FALSE(CreateDirectoryUtf8(long_path.c_str()));
  EXPECT_FALSE(FileExistsUtf8(long_path.c_str()));
  EXPECT_FALSE(GetFileSizeUtf8(long_path.c_str(), nullptr));
  EXPECT_FALSE(DeleteFileUtf8(long_path.c_str()));
  EXPECT_FALSE(RenameFileUtf8(Path("none").c_str(), long_path.c_str()));
  EXPECT_EQ(OpenFileUtf8(long_path.c_str(), "wb"), nullptr);
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(FileHelpersTest, CreateDirectoryPathMakesEveryMissingLevel) {
  std::string deep = root_ + "\\a\\b\\c\\";
  ASSERT_TRUE(CreateDirectoryPath(deep.c_str()));
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
  EXPECT_TRUE(CreateDirectoryPath(deep.c_str())) << "an existing path must pass";

  struct Case { std::string path; bool ok; } cases[] = {
      {root_ + "/x//y", false},           // two separators in a row
      {"", false},
      {"nosep", false},                   // nothing to walk
      {root_ + "/p/q", true},
  };
  for (const Case& c : cases) EXPECT_EQ(CreateDirectoryPath(c.path.c_str()), c.ok) << c.path;
  EXPECT_FALSE(CreateDirectoryPath(nullptr));
}

TEST_F(FileHelpersTest, CreateDirectoryPathLengthLimit) {
  std::string base = root_ + "/";
  std::string ok = base + std::string(254 - base.size(), 'k');
  std::string too_long = base + std::string(255 - base.size(), 'l');
  EXPECT_TRUE(CreateDirectoryPath(ok.c_str()));
  EXPECT_FALSE(CreateDirectoryPath(too_long.c_str()));
}

TEST(FileHelpers, RelativePathsNeverCreateTheirFirstComponent) {
  char pattern[] = "/tmp/filehelpers-rel-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string old_cwd = fs::current_path();
  fs::current_path(pattern);
  EXPECT_FALSE(CreateDirectoryPath("a\\b")) << "a missing first component must not be created";
  EXPECT_FALSE(fs::exists("a"));
  fs::current_path(old_cwd);
  fs::remove_all(pattern);
}

TEST_F(FileHelpersTest, SizesPast4GiBOnASparseFile) {
  std::string path = Path("sparse.bin");
  ASSERT_EQ(truncate(path.c_str(), 0), -1);
  Write(path, "");
  ASSERT_EQ(truncate(path.c_str(), 5LL * 1024 * 1024 * 1024 + 3), 0);
  uint64_t size = 0;
  ASSERT_TRUE(GetFileSizeUtf8(path.c_str(), &size));
  EXPECT_EQ(size, 5ULL * 1024 * 1024 * 1024 + 3);
  FILE* f = OpenFileUtf8ReadBinary(path.c_str());
  ASSERT_NE(f, nullptr);
  uint64_t open_size = 0;
  int64_t modified = 0;
  EXPECT_TRUE(StatOpenFile(f, &open_size, &modified));
  EXPECT_EQ(open_size, size);
  EXPECT_GT(modified, 1'600'000'000);
  fclose(f);
  EXPECT_FALSE(StatOpenFile(nullptr, &open_size, nullptr));
}

TEST_F(FileHelpersTest, HideSucceedsForExistingEntriesOnly) {
  Write(Path("h"), "x");
  EXPECT_TRUE(HideFileUtf8(Path("h").c_str()));
  EXPECT_EQ(Read(Path("h")), "x");
  EXPECT_FALSE(HideFileUtf8(Path("missing").c_str()));
  EXPECT_FALSE(HideFileUtf8(nullptr));
}

TEST(FileHelpers, ProgramDirectoryEndsWithSeparator) {
  std::string dir;
  ASSERT_TRUE(GetProgramDirectory(dir));
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_TRUE(fs::exists(dir + "base_tests"));
}

}  // namespace
