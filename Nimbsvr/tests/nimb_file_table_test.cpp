// The served-file list "nimb8.txt" and the table the node builds from it:
// which lines are taken, what a reload adds, a full table, the look-ups by
// each key, and a list of half a million lines.
#include "Nimbsvr/NimbFileTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "served_list/nimb_list_file.h"
#include "Nimbsvr/tests/nimb_list_lines.h"
#include "transfer_formats/zt_link.h"
#include "text_hashes/zt_text_hash.h"

namespace {

namespace fs = std::filesystem;
using ztp2p::ZtHash3;

constexpr int64_t kNow = 1800000000;

using namespace nimb_list_test;

class NimbFileTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() /
            ("nimb8_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
  }
  void TearDown() override { fs::remove(path_); }

  void WriteList(const std::vector<std::string>& lines) {
    std::ofstream out(path_, std::ios::binary);
    out << "\n";  // the writer's empty first line
    for (const std::string& line : lines) out << line;
  }
  int32_t Load(NimbFileTable& table) { return table.LoadNimbList(path_.c_str(), kNow); }

  fs::path path_;
};

TEST_F(NimbFileTableTest, EveryKindOfBadLineIsSkipped) {
  const std::string good_link = LinkOf("good.bin", 123, 1);
  const std::string good = LineOf(0, 123, "D:\\files\\good.bin", good_link);
  std::string wrong_stamp = good;
  wrong_stamp[1] = '5';  // the check was made with stamp 0
  std::string wrong_check = good;
  wrong_check[wrong_check.find('?', 6) + 1] ^= 1;
  auto without_check = [](int64_t stamp, int64_t size, const std::string& path, const std::string& link) {
    char text[4096];
    std::snprintf(text, sizeof text, "!%lld?%lld?%llX?%s*%s\n", static_cast<long long>(stamp),
                  static_cast<long long>(size),
                  static_cast<unsigned long long>(NimbListLine::CheckOf(stamp, size, path, link)), path.c_str(),
                  link.c_str());
    return std::string(text);
  };
  std::string no_star = without_check(0, 123, "D:\\files\\x.bin", good_link);
  no_star[no_star.find('*')] = '#';
  struct Case {
    const char* what;
    std::string line;
  };
  const Case bad[] = {
      {"stamp changed, check unchanged", wrong_stamp},
      {"check does not match", wrong_check},
      {"size 0", without_check(0, 0, "D:\\files\\zero.bin", LinkOf("zero.bin", 1, 2))},
      {"negative size", without_check(0, -7, "D:\\files\\neg.bin", LinkOf("neg.bin", 7, 3))},
      {"path without a separator", without_check(0, 124, "files.bin", LinkOf("files.bin", 124, 4))},
      {"one-character path", without_check(0, 125, "\\", LinkOf("one.bin", 125, 5))},
      {"link not beginning with zt", without_check(0, 126, "D:\\f\\a.bin", "ed2k" + LinkOf("a.bin", 126, 6))},
      {"link of 11 characters", without_check(0, 127, "D:\\files\\short.bin", "zt:|123456*")},
      {"link longer than 1200 characters",
       without_check(0, 128, "D:\\files\\long.bin", LinkOf("long.bin", 128, 8) + std::string(1200, 'x'))},
      {"link that does not split", without_check(0, 129, "D:\\files\\nosplit.bin", "zt:|not a link at all|")},
      {"no star between path and link", no_star},
      {"no check field", "!0?130?D:\\files\\nocheck.bin*" + LinkOf("nocheck.bin", 130, 9) + "\n"},
      {"not beginning with !", good.substr(1)},
      {"shorter than 32 bytes", "!0?1?0?D:\\a*zt:|abcdefghij\n"},
      {"longer than 2000 bytes",
       without_check(0, 131, "D:\\files\\" + std::string(1500, 'p'), LinkOf(std::string(150, 'n'), 131, 10) +
                                                                        std::string(400, 'x'))},
      {"path of 600 bytes", without_check(0, 132, "D:\\" + std::string(597, 'q'), LinkOf("q.bin", 132, 11))},
      {"the same size and path in other letter case", LineOf(0, 123, "d:\\FILES\\GOOD.BIN", LinkOf("other.bin", 123, 12))},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    WriteList({good, c.line});
    NimbFileTable table;
    ASSERT_TRUE(table.Allocate(10, false));
    EXPECT_EQ(Load(table), 1) << "the bad line was served";
    EXPECT_EQ(table.FileOf(*table.View(), 0)->name, "good.bin");
  }
  // Lines that are taken: any stamp with its own check, CR LF ends, a path
  // of 599 bytes, "/" paths.
  std::vector<std::string> lines = {good};
  lines.push_back(LineOf(-42, 200, "D:\\files\\stamped.bin", LinkOf("stamped.bin", 200, 20)));
  std::string crlf = LineOf(0, 201, "D:\\files\\crlf.bin", LinkOf("crlf.bin", 201, 21));
  crlf.insert(crlf.size() - 1, "\r");
  lines.push_back(crlf);
  lines.push_back(LineOf(0, 202, "D:\\" + std::string(596, 'r'), LinkOf("r.bin", 202, 22)));
  lines.push_back(LineOf(0, 203, "/srv/files/slash.bin", LinkOf("slash.bin", 203, 23)));
  WriteList(lines);

  NimbFileTable table;
  ASSERT_TRUE(table.Allocate(100, false));
  EXPECT_EQ(Load(table), 5) << "only the good line and the four other valid ones are served";
  const auto view = table.View();
  const std::string names[] = {"good.bin", "stamped.bin", "crlf.bin", "r.bin", "slash.bin"};
  for (int32_t i = 0; i < 5; ++i) {
    const ServedFile* file = table.FileOf(*view, i);
    ASSERT_NE(file, nullptr) << "entry " << i;
    EXPECT_EQ(file->name, names[i]) << "entries are filled in line order";
  }
  EXPECT_EQ(table.FileOf(*view, 1)->stamp, -42);
  EXPECT_EQ(table.FileOf(*view, 0)->path, "D:\\files\\good.bin");
  EXPECT_EQ(table.Entry(0).load_time.load(), kNow);
  EXPECT_EQ(table.Entry(0).work_slot.load(), -1);
  EXPECT_EQ(table.CountInUse(), 5);
}

TEST_F(NimbFileTableTest, EachBadLineAloneIsRefusedByTheParser) {
  const std::string link = LinkOf("a.bin", 123, 1);
  const std::string base = LineOf(0, 123, "D:\\files\\a.bin", link);
  std::string path, out_link;
  int64_t stamp = 0, size = 0;
  const std::string trimmed = base.substr(0, base.size() - 1);
  ASSERT_TRUE(ParseNimbListLine(trimmed, &path, &out_link, &stamp, &size));
  EXPECT_EQ(path, "D:\\files\\a.bin");
  EXPECT_EQ(out_link, link);
  EXPECT_EQ(size, 123);
  NimbListLine decoded;
  ASSERT_TRUE(decoded.Decode(trimmed));
  EXPECT_EQ(decoded.Encode(), base) << "the writer's form does not read back the same";
  // Every single-byte change to the numbers or texts breaks the check.
  for (size_t at = 1; at < trimmed.size(); ++at) {
    std::string changed = trimmed;
    changed[at] = changed[at] == '7' ? '8' : '7';
    if (changed == trimmed) continue;
    EXPECT_FALSE(ParseNimbListLine(changed, &path, &out_link, &stamp, &size) && size == 123 &&
                 path == "D:\\files\\a.bin" && out_link == link && stamp == 0)
        << "a changed line read as the original at " << at;
  }
}

TEST_F(NimbFileTableTest, ReloadAddsOnlyNewFilesAndAFullTableStops) {
  WriteList({ServedLine(1, 5000000, "a.bin"), ServedLine(2, 5000000, "b.bin"), ServedLine(3, 6000000, "c.bin")});
  NimbFileTable table;
  ASSERT_TRUE(table.Allocate(4, true));
  EXPECT_EQ(Load(table), 3);
  const uint64_t generation = table.Generation();
  EXPECT_EQ(Load(table), 0) << "a second load of the same list added files";
  EXPECT_EQ(table.Entry(0).ipv6, 1);
  // A freed entry is taken again by the next new file; lines beyond the
  // table's room are not read.
  table.FreeEntry(1);
  WriteList({ServedLine(1, 5000000, "a.bin"), ServedLine(4, 7000000, "d.bin"), ServedLine(5, 8000000, "e.bin"),
             ServedLine(6, 9000000, "f.bin"), ServedLine(2, 5000000, "b.bin")});
  EXPECT_EQ(Load(table), 2);
  EXPECT_GT(table.Generation(), generation);
  const auto view = table.View();
  EXPECT_EQ(table.FileOf(*view, 1)->name, "d.bin");
  EXPECT_EQ(table.FileOf(*view, 3)->name, "e.bin");
  std::vector<int32_t> found;
  EXPECT_EQ(FindFileTasksBySize(*view, 9000000, &found), 0) << "a line after the full table was read";
  EXPECT_EQ(FindFileTasksBySize(*view, 5000000, &found), 1) << "the freed file came back without a free entry";
  // A missing list adds nothing.
  fs::remove(path_);
  EXPECT_EQ(Load(table), 0);
}

// Files of one load share their memory; later loads fill again what no
// view or reader holds any more. A file a reader still holds keeps its texts
// through reloads that add other files, and a path seen earlier in the same
// list (other case) is no new file.
TEST_F(NimbFileTableTest, HeldFilesKeepTheirTextsAcrossReloads) {
  constexpr int32_t kEntries = 40;
  NimbFileTable table;
  ASSERT_TRUE(table.Allocate(kEntries, false));
  std::shared_ptr<const ServedFile> held;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> lines;
    for (int32_t n = 0; n < kEntries; ++n)
      lines.push_back(ServedLine(n, 4096 + n, "r" + std::to_string(round) + "_file" + std::to_string(n) + ".bin"));
    // The same size and path as the first line, the path in other case.
    lines.push_back(LineOf(0, 4096, "d:\\FILES\\R" + std::to_string(round) + "_FILE0.BIN",
                           LinkOf("again.bin", 4096, 99)));
    WriteList(lines);
    for (int32_t i = 0; i < kEntries; ++i) table.FreeEntry(i);
    ASSERT_EQ(Load(table), kEntries);
    const auto view = table.View();
    for (int32_t n = 0; n < kEntries; ++n) {
      const ServedFile* file = table.FileOf(*view, n);
      ASSERT_NE(file, nullptr);
      const std::string name = "r" + std::to_string(round) + "_file" + std::to_string(n) + ".bin";
      EXPECT_EQ(file->name, name);
      EXPECT_STREQ(file->path.c_str(), ("D:\\files\\" + name).c_str());
      EXPECT_EQ(file->name_hash, ztp2p::HashStringNoCase(name));
    }
    if (round == 1) held = table.SharedFileOf(*view, 7);
    if (held) {
      EXPECT_STREQ(held->name.c_str(), "r1_file7.bin");
      EXPECT_EQ(held->path, "D:\\files\\r1_file7.bin");
    }
  }
}

TEST_F(NimbFileTableTest, LookupsByEachKey) {
  WriteList({ServedLine(1, 5000000, "Movie.bin"), ServedLine(2, 5000000, "other.bin"),
             ServedLine(3, 6000000, "third.bin"),
             LineOf(0, 5000000, "D:\\files\\copy\\Movie.bin", LinkOf("Movie.bin", 5000000, 1, 77))});
  NimbFileTable table;
  ASSERT_TRUE(table.Allocate(10, false));
  ASSERT_EQ(Load(table), 4);
  std::shared_ptr<const NimbFileView> view;
  ASSERT_TRUE(table.Refresh(view));
  EXPECT_FALSE(table.Refresh(view)) << "an unchanged table gave a new view";
  std::vector<int32_t> found;
  EXPECT_EQ(FindFileTasksBySize(*view, 5000000, &found), 3);
  EXPECT_EQ(found, (std::vector<int32_t>{0, 1, 3})) << "entries of one size are not in table order";
  EXPECT_EQ(FindFileTasksBySize(*view, 4999999, &found), 0);
  EXPECT_EQ(FindFileTasksBySize(*view, 6000001, &found), 0);

  const uint64_t movie_hash = ztp2p::HashStringNoCase("Movie.bin");
  EXPECT_EQ(FindFileTaskForRequest(table, *view, movie_hash, 5000000, QuickOf(1), TotalOf(1), "Movie.bin"), 0);
  EXPECT_EQ(FindFileTaskForRequest(table, *view, movie_hash, 5000000, QuickOf(1), TotalOf(1), "movie.bin"), -1)
      << "a request's name is compared byte for byte";
  EXPECT_EQ(FindFileTaskForRequest(table, *view, movie_hash, 5000000, QuickOf(2), TotalOf(1), "Movie.bin"), -1);
  EXPECT_EQ(FindFileTaskForRequest(table, *view, movie_hash, 5000001, QuickOf(1), TotalOf(1), "Movie.bin"), -1);

  ZtHash3 quick{}, total{};
  int64_t reserved = -1;
  const uint64_t quick_xor = QuickOf(1).word[0] ^ QuickOf(1).word[1] ^ QuickOf(1).word[2];
  EXPECT_EQ(FindFileTaskForLink(table, *view, 5000000, movie_hash, quick_xor, TotalOf(1).word[2], "MOVIE.BIN.extra",
                                &quick, &reserved, &total),
            0)
      << "a link's name is compared without case over the served name's length";
  EXPECT_EQ(quick, QuickOf(1));
  EXPECT_EQ(total, TotalOf(1));
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(FindFileTaskForLink(table, *view, 5000000, movie_hash, quick_xor ^ 1, TotalOf(1).word[2], "Movie.bin",
                                nullptr, nullptr, nullptr),
            -1);

  uint8_t out1[16], out2[16];
  std::memset(out1, 0xEE, sizeof out1);
  std::memset(out2, 0xEE, sizeof out2);
  EXPECT_EQ(FindFileTaskForPeer(table, *view, 6000000, QuickOf(3), TotalOf(3), "third.bin", out1, out2), 2);
  EXPECT_EQ(out1[0] | out1[15] | out2[0] | out2[15], 0) << "the peer outputs were not cleared";
  EXPECT_EQ(FindFileTaskForPeer(table, *view, 6000000, QuickOf(3), TotalOf(3), "Third.bin", nullptr, nullptr), -1);
  EXPECT_EQ(FindFileTaskForZtLink(table, *view, 6000000, QuickOf(3), TotalOf(3), "THIRD.BIN"), 2);
  EXPECT_EQ(FindFileTaskBySizeName(table, *view, 5000000, "OTHER.bin"), 1);
  EXPECT_EQ(FindFileTaskBySizeName(table, *view, 5000000, "other.bi"), -1);

  // A freed entry is not found in any view; the next file of the same
  // request is.
  table.FreeEntry(0);
  EXPECT_EQ(FindFileTaskForRequest(table, *view, movie_hash, 5000000, QuickOf(1), TotalOf(1), "Movie.bin"), 3);
  EXPECT_EQ(table.FileOf(*view, 0), nullptr);
  EXPECT_EQ(table.FileOf(*view, -1), nullptr);
  EXPECT_EQ(table.FileOf(*view, 10), nullptr);
}

// Half a million lines take tens of seconds under the sanitizers on a busy
// machine: a long test, run apart from the quick suite.
class NimbFileTableLong : public NimbFileTableTest {};

TEST_F(NimbFileTableLong, HalfAMillionLinesLoadAndAreFound) {
  constexpr int32_t kLines = 500000;
  {
    std::ofstream out(path_, std::ios::binary);
    out << "\n";
    for (int32_t n = 0; n < kLines; ++n) {
      // Sizes repeat every 1000 files, so the index holds long runs of equal sizes.
      const int64_t size = 4194304 + (n % 1000) * 4096;
      out << ServedLine(n, size, "file" + std::to_string(n) + ".bin");
    }
  }
  NimbFileTable table;
  ASSERT_TRUE(table.Allocate(kLines, false));
  ASSERT_EQ(Load(table), kLines);
  EXPECT_EQ(table.CountInUse(), kLines);
  const auto view = table.View();
  ASSERT_EQ(view->by_size.size(), static_cast<size_t>(kLines));
  std::vector<int32_t> found;
  for (int32_t n : {0, 1, 999, 1000, 250123, 499999}) {
    SCOPED_TRACE(n);
    const int64_t size = 4194304 + (n % 1000) * 4096;
    const std::string name = "file" + std::to_string(n) + ".bin";
    EXPECT_EQ(FindFileTasksBySize(*view, size, &found), kLines / 1000);
    EXPECT_EQ(found.front(), n % 1000) << "the first of a size is not the lowest entry";
    EXPECT_EQ(FindFileTaskForRequest(table, *view, ztp2p::HashStringNoCase(name), size, QuickOf(n), TotalOf(n), name),
              n);
    EXPECT_EQ(FindFileTaskForLink(table, *view, size, ztp2p::HashStringNoCase(name),
                                  QuickOf(n).word[0] ^ QuickOf(n).word[1] ^ QuickOf(n).word[2], TotalOf(n).word[2],
                                  name, nullptr, nullptr, nullptr),
              n);
    EXPECT_EQ(FindFileTaskForPeer(table, *view, size, QuickOf(n), TotalOf(n), name, nullptr, nullptr), n);
    EXPECT_EQ(FindFileTaskBySizeName(table, *view, size, name), n);
  }
  // A reload of the same list adds nothing.
  EXPECT_EQ(Load(table), 0);
}

}  // namespace
