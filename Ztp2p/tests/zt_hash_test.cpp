#include "Ztp2p/zt_hash.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <unistd.h>
#include <fcntl.h>

#include "Ztp2p/tests/test_support.h"

using namespace ztp2p;
using ztp2p_test::PatternBytes;
using ztp2p_test::TempDir;

namespace {

// Slow references, written byte by byte as the hash definitions read.

uint64_t RefLe64(const uint8_t b[8]) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

uint64_t RefBlockHash(const uint8_t* data, size_t length) {
  if (length == 0) return ~0ull;
  uint8_t s[8] = {};
  int p = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t b = data[i];
    s[p] = static_cast<uint8_t>(~(s[p] ^ b));
    if (p == 0 || p == 2 || p == 3) {
      s[6] = static_cast<uint8_t>(~(s[6] ^ b));
    } else {
      s[5] = static_cast<uint8_t>(~(s[5] ^ b));
    }
    s[7] = static_cast<uint8_t>(~(s[7] ^ b));
    p = p + 1;
    if (p == 5) p = 0;
  }
  uint64_t v = RefLe64(s);
  return v == 0 ? ~0ull : v;
}

uint8_t RefFoldByte(uint64_t v) {
  uint8_t x = 0;
  for (int i = 1; i <= 7; ++i) x ^= static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
  uint8_t c = static_cast<uint8_t>(~x);
  return c == 0 ? 0xFF : c;
}

void RefTotal(const std::vector<uint64_t>& list, ZtHash3* total, uint64_t* fold) {
  uint64_t w[3] = {0, 0, 0};
  uint64_t a = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    w[i % 3] ^= list[i];
    a ^= list[i];
    unsigned r = static_cast<unsigned>(i % 60) + 1;
    a = (a << r) | (a >> (64 - r));
  }
  *total = ZtHash3{{w[0], w[1], w[2]}};
  *fold = (a & ~0xFFull) | RefFoldByte(a);
}

ZtHash3 RefQuickSmall(const std::vector<uint8_t>& data) {
  uint8_t q[16] = {};
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t b = data[i];
    q[i % 15] ^= static_cast<uint8_t>(b ^ (i % 200));
    q[15] = static_cast<uint8_t>(~(q[15] ^ b));
    if (i % 3 == 0) {
      const size_t w = i % 4;
      uint32_t word = q[4 * w] | q[4 * w + 1] << 8 | q[4 * w + 2] << 16 | static_cast<uint32_t>(q[4 * w + 3]) << 24;
      unsigned r = static_cast<unsigned>(i % 15);
      if (r != 0) word = (word << r) | (word >> (32 - r));
      for (int k = 0; k < 4; ++k) q[4 * w + k] = static_cast<uint8_t>(word >> (8 * k));
    }
  }
  return ZtHash3{{RefLe64(q), RefLe64(q + 8), 0}};
}

uint64_t RefWindow(const std::vector<uint8_t>& data) {
  uint8_t t[8] = {};
  uint32_t sum = 0;
  int p = 0;
  for (uint8_t c : data) {
    t[p] = static_cast<uint8_t>(~(t[p] ^ c));
    sum += t[p];
    t[5] = static_cast<uint8_t>(~(t[5] ^ c));
    p = (p + 1) % 5;
  }
  t[6] = static_cast<uint8_t>(sum & 0xFF);
  t[7] = static_cast<uint8_t>((sum >> 8) & 0xFF);
  uint64_t v = ~RefLe64(t);
  return v == 0 ? 1 : v;
}

ZtHash3 RefQuickHash(const std::string& path, uint64_t size) {
  std::vector<uint8_t> window;
  if (size <= 3145728) {
    EXPECT_TRUE(ztp2p_test::ReadAt(path, 0, size < 1024000 ? size : 1024000, window));
    return RefQuickSmall(window);
  }
  ZtHash3 h{};
  const uint64_t offsets[3] = {0, size / 2, size - 1048576};
  for (int w = 0; w < 3; ++w) {
    EXPECT_TRUE(ztp2p_test::ReadAt(path, offsets[w], 1048576, window));
    h.word[w] = RefWindow(window);
  }
  return h;
}

// Block hashes of a file. Blocks that lie wholly in a hole of a sparse file
// are zeros and hashed once.
std::vector<uint64_t> RefBlockList(const std::string& path, uint64_t size) {
  std::vector<uint64_t> list;
  std::map<size_t, uint64_t> zero_block_hash;
  std::vector<uint8_t> block;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  for (uint64_t off = 0; off < size; off += 524288) {
    size_t length = static_cast<size_t>(size - off < 524288 ? size - off : 524288);
    off_t data = lseek(fd, static_cast<off_t>(off), SEEK_DATA);
    if (data < 0 || static_cast<uint64_t>(data) >= off + length) {
      auto it = zero_block_hash.find(length);
      if (it == zero_block_hash.end()) {
        block.assign(length, 0);
        it = zero_block_hash.emplace(length, RefBlockHash(block.data(), length)).first;
      }
      list.push_back(it->second);
      continue;
    }
    EXPECT_TRUE(ztp2p_test::ReadAt(path, off, length, block));
    list.push_back(RefBlockHash(block.data(), length));
  }
  close(fd);
  return list;
}

std::string Hex(const ZtHash3& h) {
  char text[64];
  std::snprintf(text, sizeof text, "%016llx %016llx %016llx", static_cast<unsigned long long>(h.word[0]),
                static_cast<unsigned long long>(h.word[1]), static_cast<unsigned long long>(h.word[2]));
  return text;
}

TEST(ZtHash, BlockHashFixedValues) {
  EXPECT_EQ(ZtBlockHash(nullptr, 10), 0u) << "no data hashes to 0";
  uint8_t any = 0;
  EXPECT_EQ(ZtBlockHash(&any, 0), ~0ull) << "an empty block hashes to all ones";
  // Five 0xFF bytes complement every state byte back to 0: stored as all ones.
  const uint8_t ones[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(RefBlockHash(ones, 5), ~0ull);
  EXPECT_EQ(ZtBlockHash(ones, 5), ~0ull) << "a hash that computes to 0 must be stored as all ones";
  // One byte 0x00: S0 = S6 = S7 = 0xFF.
  const uint8_t zero = 0;
  EXPECT_EQ(ZtBlockHash(&zero, 1), 0xFFFF0000000000FFull);
}

TEST(ZtHash, BlockHashMatchesReferenceAtEveryAlignment) {
  const std::vector<uint8_t> data = PatternBytes(524288 + 400, 7);
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 400; ++n) lengths.push_back(n);
  for (size_t n : {1023u, 4096u, 65535u, 524287u, 524288u}) lengths.push_back(n);
  for (size_t offset : {0u, 1u, 3u, 7u}) {
    for (size_t n : lengths) {
      ASSERT_EQ(ZtBlockHash(data.data() + offset, static_cast<uint32_t>(n)), RefBlockHash(data.data() + offset, n))
          << "block hash differs from the byte-wise definition for " << n << " bytes at offset " << offset;
    }
  }
}

TEST(ZtHash, FoldCheckByteAndTotalHash) {
  EXPECT_EQ(ZtFoldCheckByte(0), 0xFF) << "NOT of 0 is 0xFF";
  EXPECT_EQ(ZtFoldCheckByte(0xFF00), 0xFF) << "a check byte of 0 becomes 0xFF";
  EXPECT_EQ(ZtFoldCheckByte(0x01FF), 0xFE) << "the lowest byte does not count";
  EXPECT_EQ(ZtFoldCheckByte(0x0102030405060700ull), static_cast<uint8_t>(~(1 ^ 2 ^ 3 ^ 4 ^ 5 ^ 6 ^ 7)));

  ZtHash3 total{{9, 9, 9}};
  uint64_t fold = 0;
  ZtTotalHashOfBlocks(nullptr, 0, &total, &fold);
  EXPECT_EQ(total, (ZtHash3{{0, 0, 0}}));
  EXPECT_EQ(fold, 0xFFu) << "an empty list folds to 0xFF";

  for (size_t count : {1u, 2u, 3u, 59u, 60u, 61u, 200u}) {
    std::vector<uint64_t> list(count);
    const std::vector<uint8_t> bytes = PatternBytes(count * 8, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) std::memcpy(&list[i], bytes.data() + 8 * i, 8);
    ZtHash3 expect{};
    uint64_t expect_fold = 0;
    RefTotal(list, &expect, &expect_fold);
    ZtTotalHashOfList(list, &total, &fold);
    EXPECT_EQ(total, expect) << "total hash of " << count << " blocks";
    EXPECT_EQ(fold, expect_fold) << "fold check word of " << count << " blocks";
  }
}

class ZtFileHashTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }
  TempDir dir_;
};

TEST_F(ZtFileHashTest, EmptyAndMissingFilesAreRefused) {
  const std::string empty = dir_.Path("empty");
  ASSERT_TRUE(ztp2p_test::WriteBytes(empty, {}));
  ZtHash3 quick{};
  std::vector<uint64_t> list{1, 2};
  int64_t size = -1;
  uint32_t block_size = 0;
  EXPECT_FALSE(ZtQuickHashOfFile(empty.c_str(), &quick, &size));
  EXPECT_FALSE(ZtMakeBlockHashList(empty.c_str(), &list, &block_size, &size, 1, nullptr, nullptr, nullptr));
  EXPECT_TRUE(list.empty()) << "the list is cleared first";
  const std::string missing = dir_.Path("missing");
  EXPECT_FALSE(ZtQuickHashOfFile(missing.c_str(), &quick, nullptr));
  EXPECT_FALSE(ZtMakeBlockHashList(missing.c_str(), &list, &block_size, &size, 1, nullptr, nullptr, nullptr));
}

TEST_F(ZtFileHashTest, HashesMatchReferenceForEveryBoundarySizeAndWorkerCount) {
  const std::vector<uint8_t> pattern = PatternBytes(3145729, 11);
  for (uint64_t size : {1ull, 524287ull, 524288ull, 524289ull, 3145728ull, 3145729ull}) {
    const std::string path = dir_.Path("file" + std::to_string(size));
    ASSERT_TRUE(ztp2p_test::WriteBytes(path, std::vector<uint8_t>(pattern.begin(), pattern.begin() + size)));
    const std::vector<uint64_t> expect_list = RefBlockList(path, size);
    const ZtHash3 expect_quick = RefQuickHash(path, size);

    ZtHash3 quick{};
    int64_t quick_size = 0;
    ASSERT_TRUE(ZtQuickHashOfFile(path.c_str(), &quick, &quick_size)) << size;
    EXPECT_EQ(quick_size, static_cast<int64_t>(size));
    EXPECT_EQ(Hex(quick), Hex(expect_quick)) << "quick hash of " << size << " bytes";

    for (int workers = 1; workers <= 4; ++workers) {
      std::vector<uint64_t> list;
      uint32_t block_size = 0, block_count = 0;
      int64_t file_size = 0;
      int32_t progress = 0;
      ASSERT_TRUE(ZtMakeBlockHashList(path.c_str(), &list, &block_size, &file_size, workers, &block_count, &progress,
                                      nullptr))
          << size << " bytes, " << workers << " workers";
      EXPECT_EQ(block_size, 524288u);
      EXPECT_EQ(file_size, static_cast<int64_t>(size));
      EXPECT_EQ(block_count, expect_list.size());
      EXPECT_EQ(progress, static_cast<int32_t>(expect_list.size())) << "one progress step per block";
      EXPECT_EQ(list, expect_list) << "block hashes of " << size << " bytes with " << workers << " workers";
    }
  }
}

TEST_F(ZtFileHashTest, QuickHashOfSmallFilesLooksAtTheFirst1024000BytesOnly) {
  std::vector<uint8_t> a = PatternBytes(3145728, 3);
  std::vector<uint8_t> b = a;
  b[1024000] ^= 0x55;  // beyond the hashed part
  b.back() ^= 0x55;
  ASSERT_TRUE(ztp2p_test::WriteBytes(dir_.Path("a"), a));
  ASSERT_TRUE(ztp2p_test::WriteBytes(dir_.Path("b"), b));
  ZtHash3 qa{}, qb{};
  ASSERT_TRUE(ZtQuickHashOfFile(dir_.Path("a").c_str(), &qa, nullptr));
  ASSERT_TRUE(ZtQuickHashOfFile(dir_.Path("b").c_str(), &qb, nullptr));
  EXPECT_EQ(qa, qb) << "files sharing their first 1,024,000 bytes share the quick hash";
  EXPECT_EQ(qa.word[2], 0u) << "a small file's third word stays 0";
  b[1023999] ^= 1;
  ASSERT_TRUE(ztp2p_test::WriteBytes(dir_.Path("b"), b));
  ASSERT_TRUE(ZtQuickHashOfFile(dir_.Path("b").c_str(), &qb, nullptr));
  EXPECT_NE(qa, qb) << "the last hashed byte must count";
}

TEST_F(ZtFileHashTest, OutOfRangeWorkerCountsStillHashEveryBlock) {
  const std::string path = dir_.Path("f");
  ASSERT_TRUE(ztp2p_test::WriteBytes(path, PatternBytes(524288 * 5 + 17, 5)));
  const std::vector<uint64_t> expect = RefBlockList(path, 524288 * 5 + 17);
  for (int workers : {0, -3, 9}) {
    std::vector<uint64_t> list;
    uint32_t block_size = 0;
    int64_t size = 0;
    ASSERT_TRUE(ZtMakeBlockHashList(path.c_str(), &list, &block_size, &size, workers, nullptr, nullptr, nullptr));
    EXPECT_EQ(list, expect) << workers << " workers";
  }
}

TEST_F(ZtFileHashTest, AbortFlagMakesTheResultFalse) {
  const std::string path = dir_.Path("f");
  ASSERT_TRUE(ztp2p_test::WriteBytes(path, PatternBytes(524288 * 3, 2)));
  uint8_t abort = 1;
  std::vector<uint64_t> list;
  uint32_t block_size = 0;
  int64_t size = 0;
  EXPECT_FALSE(ZtMakeBlockHashList(path.c_str(), &list, &block_size, &size, 2, nullptr, nullptr, &abort));
  abort = 0;
  EXPECT_TRUE(ZtMakeBlockHashList(path.c_str(), &list, &block_size, &size, 2, nullptr, nullptr, &abort));
}

// A file past 4 GiB: 64-bit offsets for blocks and quick-hash windows.
TEST_F(ZtFileHashTest, SparseFileBeyondFourGigabytes) {
  const uint64_t size = 4ull * 1024 * 1024 * 1024 + 1048576 + 3;
  const std::string path = dir_.Path("sparse");
  if (!ztp2p_test::SetLength(path, size)) GTEST_SKIP() << "the file system cannot hold a sparse file of this size";
  ASSERT_TRUE(ztp2p_test::WriteAt(path, 0, PatternBytes(1000, 1)));
  ASSERT_TRUE(ztp2p_test::WriteAt(path, size / 2 - 10, PatternBytes(100, 2)));
  ASSERT_TRUE(ztp2p_test::WriteAt(path, 8192ull * 524288 - 5, PatternBytes(10, 3)));  // across the 4 GiB block edge
  ASSERT_TRUE(ztp2p_test::WriteAt(path, size - 2, PatternBytes(2, 4)));
  const std::vector<uint64_t> expect = RefBlockList(path, size);
  ZtHash3 quick{};
  ASSERT_TRUE(ZtQuickHashOfFile(path.c_str(), &quick, nullptr));
  EXPECT_EQ(Hex(quick), Hex(RefQuickHash(path, size)));
  // Three workers: a stride that does not divide the block count.
  std::vector<uint64_t> list;
  uint32_t block_size = 0, block_count = 0;
  int64_t file_size = 0;
  ASSERT_TRUE(ZtMakeBlockHashList(path.c_str(), &list, &block_size, &file_size, 3, &block_count, nullptr, nullptr));
  EXPECT_EQ(file_size, static_cast<int64_t>(size));
  EXPECT_EQ(block_count, 8195u);
  EXPECT_EQ(list, expect);
}

TEST(ZtHashConcurrent, AbortDuringHashingStopsTheWorkers) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const std::string path = dir.Path("big");
  const uint64_t size = 2ull * 1024 * 1024 * 1024;
  if (!ztp2p_test::SetLength(path, size)) GTEST_SKIP() << "the file system cannot hold a sparse file of this size";
  int32_t progress = 0;
  uint8_t abort = 0;
  std::atomic<bool> done{false};
  std::thread aborter([&] {
    while (!done.load() && std::atomic_ref<int32_t>(progress).load() < 1) std::this_thread::yield();
    std::atomic_ref<uint8_t>(abort).store(1);
  });
  std::vector<uint64_t> list;
  uint32_t block_size = 0, block_count = 0;
  int64_t file_size = 0;
  const bool ok =
      ZtMakeBlockHashList(path.c_str(), &list, &block_size, &file_size, 4, &block_count, &progress, &abort);
  done.store(true);
  aborter.join();
  EXPECT_FALSE(ok) << "an aborted hashing must not report success";
  EXPECT_LT(std::atomic_ref<int32_t>(progress).load(), static_cast<int32_t>(block_count))
      << "the workers should stop before hashing every block";
}

}  // namespace
