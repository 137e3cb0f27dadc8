// "_u8_.txt", the node's list of files offered over Jfile sub-channels:
// which lines count, the order of the list and the look-up by size.
#include "Nimbsvr/KX_JfileTaskList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class JfileListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("u8_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    list_ = (folder_ / "_u8_.txt").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A readable local file and its path.
  std::string LocalFile(const std::string& name) {
    const std::string path = (folder_ / name).string();
    std::ofstream(path) << name;
    return path;
  }
  static std::string Line(int64_t size, const std::string& path, const std::string& link, int check_delta = 0) {
    char head[64];
    std::snprintf(head, sizeof head, "#%llx %x*", static_cast<unsigned long long>(size),
                  JfileListCheck(size, path, link) + check_delta);
    return head + path + "*" + link + "\n";
  }
  void Write(const std::vector<std::string>& lines) {
    std::ofstream out(list_, std::ios::binary);
    for (const std::string& line : lines) out << line;
  }

  fs::path folder_;
  std::string list_;
};

TEST(JfileListCheck, GoldenValue) {
  // Size 0x100, path "abcd", link "jfile:x", worked out from the rule apart
  // from the code.
  EXPECT_EQ(JfileListCheck(0x100, "abcd", "jfile:x"), 0x08723F6Eu);
  EXPECT_NE(JfileListCheck(0x100, "abcd", "jfile:y"), 0x08723F6Eu);
}

TEST_F(JfileListTest, OnlyCheckedReadableLinesCountAndTheListIsSortedBySize) {
  const std::string a = LocalFile("a.bin"), b = LocalFile("b.bin"), c = LocalFile("c.bin");
  const std::string link = "jfile://node/a.bin";
  struct Case {
    const char* what;
    std::string line;
  };
  const Case bad[] = {
      {"check off by one", Line(300, a, link, 1)},
      {"path of 3 bytes", Line(300, "/ab", link)},
      {"link of 6 bytes", Line(300, a, "jfile:")},
      {"no second star", "#12c 0*" + a + "\n"},
      {"no number after #", "#zz 1*" + a + "*" + link + "\n"},
      {"a file that is not there", Line(300, (folder_ / "gone.bin").string(), link)},
      {"no leading #", Line(300, a, link).substr(1)},
      {"shorter than 12 bytes", "#1 2*ab*cd\n"},
  };
  std::vector<std::string> lines;
  for (const Case& x : bad) lines.push_back(x.line);
  lines.push_back(Line(0x500, c, link));
  lines.push_back(Line(0x100, a, link));
  lines.push_back(Line(0x300, b, link));
  lines.push_back("#300 0*" + b + "*" + link + "\r\n");  // bad check
  lines.push_back(Line(0x300, b, "jfile://other"));      // same size and path: counted, kept once
  lines.push_back(Line(0x100, b, link));                 // same size, another path
  Write(lines);
  KX_JfileTaskList list;
  EXPECT_EQ(list.LoadList(list_.c_str()), 5);
  const auto& entries = list.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].path, a) << "equal sizes keep their line order";
  EXPECT_EQ(entries[1].path, b);
  EXPECT_EQ(entries[1].size, 0x100);
  EXPECT_EQ(entries[2].size, 0x300);
  EXPECT_EQ(entries[2].link, link) << "the first of two equal entries is kept";
  EXPECT_EQ(entries[3].size, 0x500);
  for (const Case& x : bad) {
    SCOPED_TRACE(x.what);
    Write({x.line});
    EXPECT_EQ(list.LoadList(list_.c_str()), 0);
    EXPECT_TRUE(list.Entries().empty());
  }
}

TEST_F(JfileListTest, FindBySizeFindsTheFirstOfItsSize) {
  const std::string a = LocalFile("a.bin");
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    const std::string path = LocalFile("f" + std::to_string(i));
    lines.push_back(Line(1000 + (i / 3) * 10, path, "jfile://f" + std::to_string(i)));
  }
  Write(lines);
  KX_JfileTaskList list;
  ASSERT_EQ(list.LoadList(list_.c_str()), 40);
  for (int i = 0; i < 40; i += 3) {
    const int32_t at = list.FindBySize(1000 + (i / 3) * 10);
    EXPECT_EQ(at, i) << "size " << 1000 + (i / 3) * 10;
  }
  EXPECT_EQ(list.FindBySize(999), -1);
  EXPECT_EQ(list.FindBySize(1005), -1);
  EXPECT_EQ(list.FindBySize(1000 + 14 * 10), -1);
  // A missing file or an overlong path gives -1 and an empty list.
  EXPECT_EQ(list.LoadList((folder_ / "none.txt").c_str()), -1);
  EXPECT_TRUE(list.Entries().empty());
  EXPECT_EQ(list.LoadList(std::string(1280, 'p').c_str()), -1);
  KX_JfileTaskList empty;
  EXPECT_EQ(empty.FindBySize(1000), -1);
}

}  // namespace
