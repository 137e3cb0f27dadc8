#include "TorvaneP2p/data/CLineDb.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using client_test::ReadFile;
using client_test::TempFolder;
using client_test::WriteFile;

std::vector<std::string> ReadAll(const std::string& path) {
  CLineDb db;
  std::vector<std::string> records;
  if (!db.OpenRead(path)) return records;
  std::vector<std::string> fields;
  while (db.ReadRecord(fields) >= 0) {
    std::string joined;
    for (const std::string& f : fields) joined += "[" + f + "]";
    records.push_back(joined);
    fields.clear();
  }
  return records;
}

TEST(LineRecordFile, ChecksumAndLineMatchTheGoldenValues) {
  EXPECT_EQ(CLineDb::Checksum("abc"), 0x279F00000000009CULL);
  EXPECT_EQ(CLineDb::Checksum(""), ~uint64_t{0}) << "a checksum of 0 is written as all ones";
  // Bytes above 127 count as negative in the sum.
  EXPECT_EQ(CLineDb::Checksum("\xff") >> 56, (0xFFFFFFFFu % 255)) << "sum of -1 read as unsigned";
  EXPECT_EQ(CLineDb::EncodeRecord({"abc"}).value(), "+ED19000000000013abc<*:?~*>");
  EXPECT_EQ(CLineDb::EncodeRecord({}).value(), "+FFFFFFFFFFFFFFFF");
}

TEST(LineRecordFile, WrittenFileHasCrLfLinesAndReadsBack) {
  TempFolder dir;
  const std::string path = dir / "list.ldb";
  CLineDb db;
  ASSERT_TRUE(db.OpenWrite(path));
  ASSERT_TRUE(db.WriteRecord({"abc"}));
  ASSERT_TRUE(db.WriteRecord({"", "  lead", "tail  "}));
  ASSERT_TRUE(db.Commit());
  const std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes.substr(0, 29), "+ED19000000000013abc<*:?~*>\r\n");
  EXPECT_EQ(ReadAll(path), (std::vector<std::string>{"[abc]", "[][lead][tail  ]"}))
      << "an empty field reads back empty and leading blanks go";
  EXPECT_EQ(client_test::FileMode(path), 0600u);
}

TEST(LineRecordFile, PayloadLimitIsExact) {
  // One field plus the 7-byte separator.
  EXPECT_TRUE(CLineDb::EncodeRecord({std::string(16351 - 7, 'x')}).has_value());
  EXPECT_FALSE(CLineDb::EncodeRecord({std::string(16352 - 7, 'x')}).has_value());
  EXPECT_FALSE(CLineDb::EncodeRecord({"a<*:?~*>b"}).has_value()) << "a field holding the separator would split";
  EXPECT_FALSE(CLineDb::EncodeRecord({"a\nb"}).has_value());
}

TEST(LineRecordFile, DamagedLinesAreSkippedAndTheRestIsRead) {
  const std::string good = CLineDb::EncodeRecord({"good"}).value();
  std::string flipped = good;
  flipped[20] ^= 1;
  std::string bad_digit = good;
  bad_digit[5] = 'G';
  struct Case {
    const char* what;
    std::string line;
  } cases[] = {
      {"checksum differs", flipped},
      {"not hexadecimal", bad_digit},
      {"no marker", "-" + good.substr(1)},
      {"shorter than 18 bytes", "+FFFFFFFFFFFFFFFF"},
      {"empty line", ""},
      {"a line cut short", good.substr(0, good.size() - 3)},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    WriteFile(dir / "t.ldb", c.line + "\r\n" + good + "\n");
    EXPECT_EQ(ReadAll(dir / "t.ldb"), std::vector<std::string>{"[good]"}) << c.what;
  }
}

TEST(LineRecordFile, LineLongerThanTheReadLimitIsReadInPieces) {
  // A line of 20000 bytes: the first piece fails its checksum; the rest
  // reads as a line of its own and fails too; the good line after it counts.
  const std::string good = CLineDb::EncodeRecord({"after"}).value();
  TempFolder dir;
  WriteFile(dir / "t.ldb", "+" + std::string(20000, 'A') + "\r\n" + good + "\r\n");
  EXPECT_EQ(ReadAll(dir / "t.ldb"), std::vector<std::string>{"[after]"});
}

TEST(LineRecordFile, UncommittedWriteLeavesTheOldFile) {
  TempFolder dir;
  WriteFile(dir / "t.ldb", "old");
  {
    CLineDb db;
    ASSERT_TRUE(db.OpenWrite(dir / "t.ldb"));
    ASSERT_TRUE(db.WriteRecord({"new"}));
  }
  EXPECT_EQ(ReadFile(dir / "t.ldb"), "old");
  EXPECT_FALSE(client_test::fs::exists(dir / "t.ldb.tmp"));
}

}  // namespace
