#include "Ztp2p/zt_task_files.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "Ztp2p/tests/test_support.h"
#include "Ztp2p/zt_hash.h"

using namespace ztp2p;
using ztp2p_test::ReadBytes;
using ztp2p_test::TempDir;
using ztp2p_test::WriteBytes;

namespace {

// A 3-block file (1,048,577 bytes) with fixed hashes; the golden files below
// were worked out by hand from the layouts.
constexpr int64_t kSize = 1048577;
const ZtHash3 kQuick{{0x1111111111111111ull, 0x2222222222222222ull, 0x3333333333333333ull}};
const std::vector<uint64_t> kBlocks{0x0102030405060708ull, 0xA0B0C0D0E0F00010ull, 0xFFFFFFFFFFFFFFFFull};
const ZtHash3 kTotal{{0x0102030405060708ull, 0xA0B0C0D0E0F00010ull, 0xFFFFFFFFFFFFFFFFull}};
constexpr uint64_t kFold = 0xa96724e2a07e3f16ull;

const char kGoldenHashFile[] =
    "0000000000000000010010000000000011111111111111112222222222222222333333333333333308070605040302011000f0e0d0c0b0a0"
    "ffffffffffffffff0100000000000000000000000000000008070605040302011000f0e0d0c0b0a0ffffffffffffffff0000100000000000";
const char kGoldenProgressFile[] =
    "b800c07700000000010010000000000011111111111111112222222222222222333333333333333308070605040302011000f0e0d0c0b0a0"
    "ffffffffffffffff0000000000000000000000000000000074dded4a0d1d6d7d2a253427fdffffff010000000000000001000000";

std::vector<uint8_t> FromHex(const char* hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  return out;
}

uint64_t Word(const std::vector<uint8_t>& b, size_t index) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[index * 8 + i];
  return v;
}

void SetWord(std::vector<uint8_t>& b, size_t index, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[index * 8 + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Recomputes the last word so that only the intended fault remains.
void FixXor(std::vector<uint8_t>& b) {
  const size_t words = b.size() / 8;
  uint64_t x = 0;
  for (size_t i = 0; i + 1 < words; ++i) x ^= Word(b, i);
  SetWord(b, words - 1, x);
}

class ZtTaskFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
  TempDir dir_;
};

TEST_F(ZtTaskFilesTest, HashFileIsWrittenByteExactAndReadBack) {
  ZtHash3 total{};
  uint64_t fold = 0;
  ZtTotalHashOfList(kBlocks, &total, &fold);
  ASSERT_EQ(total, kTotal);
  ASSERT_EQ(fold, kFold);

  const std::string path = dir_.Path("movie.mkv.zt");
  ASSERT_TRUE(WriteZtHashFile(path.c_str(), kSize, kQuick, kTotal, kBlocks));
  EXPECT_EQ(ReadBytes(path), FromHex(kGoldenHashFile)) << "hash file layout changed";

  std::vector<uint64_t> list{42};
  bool size_matched = false;
  uint64_t check_a = 7;
  // Without the extension ".zt" is appended.
  const std::string base = dir_.Path("movie.mkv");
  ASSERT_TRUE(ReadZtHashFile(base.c_str(), kSize, kQuick, &total, &list, &size_matched, &check_a));
  EXPECT_EQ(total, kTotal);
  EXPECT_EQ(list, kBlocks) << "the list is cleared, then filled";
  EXPECT_TRUE(size_matched);
  EXPECT_EQ(check_a, 0u);

  const std::string upper = dir_.Path("OTHER.ZT");
  ASSERT_TRUE(WriteBytes(upper, FromHex(kGoldenHashFile)));
  EXPECT_TRUE(ReadZtHashFile(upper.c_str(), kSize, kQuick, nullptr, nullptr, nullptr, nullptr))
      << "a path ending in capital .ZT is read as it is";

  EXPECT_FALSE(WriteZtHashFile(dir_.Path("no-extension").c_str(), kSize, kQuick, kTotal, kBlocks));
  EXPECT_FALSE(WriteZtHashFile(dir_.Path("wrong.ZT").c_str(), kSize, kQuick, kTotal, kBlocks))
      << "the writer wants \".zt\" in exact case";
  EXPECT_FALSE(WriteZtHashFile(path.c_str(), kSize, kQuick, kTotal, std::vector<uint64_t>{1, 2}))
      << "a list that does not match the block count";
}

TEST_F(ZtTaskFilesTest, CorruptedHashFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> corrupt;
    bool accepted;
    bool size_matched;
  };
  const Case cases[] = {
      {"one byte longer", [](auto& b) { b.push_back(0); }, false, false},
      {"one byte shorter", [](auto& b) { b.pop_back(); }, false, false},
      {"another size", [](auto& b) { SetWord(b, 1, kSize + 1); FixXor(b); }, false, false},
      {"another quick hash", [](auto& b) { SetWord(b, 4, 5); FixXor(b); }, false, true},
      {"a total hash that the blocks do not give", [](auto& b) { SetWord(b, 6, 5); FixXor(b); }, false, true},
      {"a changed block hash", [](auto& b) { SetWord(b, 11, 5); FixXor(b); }, false, true},
      {"format word 0", [](auto& b) { SetWord(b, 8, 0); FixXor(b); }, false, true},
      {"another format word", [](auto& b) { SetWord(b, 8, 77); FixXor(b); }, true, true},
      {"a wrong XOR word", [](auto& b) { SetWord(b, 13, Word(b, 13) ^ 1); }, false, true},
      {"check word A not the fold check", [](auto& b) { SetWord(b, 0, kFold ^ 0x100); FixXor(b); }, false, true},
      {"check word A the fold check", [](auto& b) { SetWord(b, 0, kFold); FixXor(b); }, true, true},
      {"check word B anything", [](auto& b) { SetWord(b, 9, 12345); FixXor(b); }, true, true},
  };
  const std::string path = dir_.Path("f.zt");
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = FromHex(kGoldenHashFile);
    c.corrupt(bytes);
    ASSERT_TRUE(WriteBytes(path, bytes));
    bool size_matched = !c.size_matched;
    std::vector<uint64_t> list;
    EXPECT_EQ(ReadZtHashFile(path.c_str(), kSize, kQuick, nullptr, &list, &size_matched, nullptr), c.accepted)
        << "hash file with " << c.what;
    EXPECT_EQ(size_matched, c.size_matched) << "size-matched flag for " << c.what;
    if (!c.accepted) {
      EXPECT_TRUE(list.empty()) << "no list from a refused file: " << c.what;
    }
  }
  EXPECT_FALSE(ReadZtHashFile(dir_.Path("missing").c_str(), kSize, kQuick, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(ZtTaskFilesTest, ProgressFileIsWrittenByteExactAndReadBack) {
  const std::vector<int32_t> values{1, 0, 1};
  const std::string base = dir_.Path("movie.mkv");
  ASSERT_TRUE(WriteZtProgressFile(base.c_str(), kSize, kQuick, kTotal, values));
  EXPECT_EQ(ReadBytes(base + ".zc$"), FromHex(kGoldenProgressFile)) << "progress file layout changed";
  EXPECT_FALSE(std::filesystem::exists(base + ".zc$.tmp")) << "the temporary file is renamed away";

  std::vector<int32_t> read(3, -1);
  EXPECT_FALSE(ReadZtProgressFile((base + ".ZC$").c_str(), kSize, kQuick, kTotal, read))
      << "a capital extension is taken as given, and that file does not exist";
  ASSERT_TRUE(ReadZtProgressFile(base.c_str(), kSize, kQuick, kTotal, read));
  EXPECT_EQ(read, values);

  uint32_t finished = 0;
  ASSERT_TRUE(DirectGetFinishedBlockNumFromCfgFile(base.c_str(), kSize, kQuick, kTotal, &finished));
  EXPECT_EQ(finished, 2u);
  EXPECT_FALSE(DirectGetFinishedBlockNumFromCfgFile(base.c_str(), 0, kQuick, kTotal, &finished))
      << "a 0-byte task has no progress file";

  // A later write replaces the earlier one whole.
  ASSERT_TRUE(WriteZtProgressFile(base.c_str(), kSize, kQuick, kTotal, std::vector<int32_t>{1, 1, 1}));
  ASSERT_TRUE(DirectGetFinishedBlockNumFromCfgFile(base.c_str(), kSize, kQuick, kTotal, &finished));
  EXPECT_EQ(finished, 3u);
}

TEST_F(ZtTaskFilesTest, CorruptedProgressFilesAreRefused) {
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> corrupt;
  };
  const Case cases[] = {
      {"one byte longer", [](auto& b) { b.push_back(0); }},
      {"one byte shorter", [](auto& b) { b.pop_back(); }},
      {"another signature", [](auto& b) { SetWord(b, 0, 0x77C000B9); }},
      {"another size", [](auto& b) { SetWord(b, 1, kSize - 1); }},
      {"another quick hash", [](auto& b) { SetWord(b, 3, 0); }},
      {"another total hash", [](auto& b) { SetWord(b, 7, 0); }},
      {"a non-zero reserved word", [](auto& b) { SetWord(b, 8, 1); }},
      {"a wrong check word C", [](auto& b) { SetWord(b, 10, Word(b, 10) ^ 1); }},
      {"a wrong check word D", [](auto& b) { SetWord(b, 11, Word(b, 11) ^ 1); }},
      {"a changed block value", [](auto& b) { b[96 + 4] = 1; }},
  };
  const std::string path = dir_.Path("f.zc$");
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = FromHex(kGoldenProgressFile);
    c.corrupt(bytes);
    ASSERT_TRUE(WriteBytes(path, bytes));
    std::vector<int32_t> values(3, -1);
    EXPECT_FALSE(ReadZtProgressFile(path.c_str(), kSize, kQuick, kTotal, values)) << "progress file with " << c.what;
  }
  // The values are read before the check words are compared.
  std::vector<uint8_t> bytes = FromHex(kGoldenProgressFile);
  bytes[96 + 4] = 1;
  ASSERT_TRUE(WriteBytes(path, bytes));
  std::vector<int32_t> values(3, -1);
  EXPECT_FALSE(ReadZtProgressFile(path.c_str(), kSize, kQuick, kTotal, values));
  EXPECT_EQ(values, (std::vector<int32_t>{1, 1, 1})) << "values stay in the buffer of a refused file";
}

TEST_F(ZtTaskFilesTest, HashListLoadersCopyWhatFits) {
  const std::string path = dir_.Path("a.zt");
  ASSERT_TRUE(WriteZtHashFile(path.c_str(), kSize, kQuick, kTotal, kBlocks));
  uint64_t hashes[3] = {0, 0, 0};
  ZtHash3 total{};
  bool size_matched = false;
  ASSERT_TRUE(DirectLoadAllHashFormHashfile(path.c_str(), kSize, kQuick, hashes, 2, &total, &size_matched));
  EXPECT_EQ(hashes[0], kBlocks[0]);
  EXPECT_EQ(hashes[1], kBlocks[1]);
  EXPECT_EQ(hashes[2], 0u) << "only as many as the capacity holds";
  EXPECT_EQ(total, kTotal);
  ASSERT_TRUE(LoadHashListFromFile(path.c_str(), kSize, kQuick, &total, &size_matched));
  EXPECT_FALSE(LoadHashListFromFile(path.c_str(), kSize + 1, kQuick, &total, &size_matched));
  EXPECT_FALSE(size_matched);
}

}  // namespace
