#include "share/share_processing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "share/share_links.h"
#include "Ztp2p/zt_file_checks.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_JfileUrlClass.h"
#include "test_support.h"

namespace {

using client_test::ReadFile;
using client_test::TempFolder;
using client_test::WriteFile;
namespace fs = client_test::fs;

std::string RandomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

KX_UResourceClass Share(const std::string& folder, const std::string& name, int64_t size, uint8_t type,
                        uint8_t pending) {
  KX_UResourceClass share;
  share.folder = folder;
  share.name = name;
  share.size = size;
  share.type = type;
  share.pending = pending;
  return share;
}

void Process(KX_UResourceClass& share, uint8_t check_mode = 0) {
  ShareProcessBlock block;
  block.check_mode = check_mode;
  ProcessShareRecord(block, share);
}

// What the transfer library's own hashing makes of the same file: its hash
// file bytes and link, from a copy under the same name in another folder.
struct LibraryResult {
  std::string hash_file;
  std::string link;
};
LibraryResult HashWithLibrary(const std::string& data_path, const std::string& name) {
  TempFolder other;
  fs::copy_file(data_path, other / name);
  char link[ztp2p::kZtLinkBufferBytes] = {};
  uint32_t blocks = 0;
  int32_t progress = 0;
  EXPECT_TRUE(ztp2p::MakeLocalFileForZtWithZtlAndProcess((other / name).c_str(), link, 2, &blocks, &progress, nullptr));
  return {ReadFile(other / (name + ".zt")), link};
}

// ---- Jfile quick hash ----

TEST(JfileQuickHash, GivesTheKnownWordsOfSmallFiles) {
  struct Case {
    std::string bytes;
    uint64_t word1, word2;
  };
  for (const Case& c : {Case{"abc", 0x9C9D9EULL, 0x2A9E9F0000000000ULL}, Case{"", 1, 2}}) {
    TempFolder dir;
    WriteFile(dir / "f", c.bytes);
    JfileQuickHash hash;
    ASSERT_TRUE(ComputeJfileQuickHash((dir / "f").c_str(), hash)) << "file of " << c.bytes.size() << " bytes";
    EXPECT_EQ(hash.size, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(hash.word1, c.word1) << std::hex << hash.word1;
    EXPECT_EQ(hash.word2, c.word2) << std::hex << hash.word2;
    EXPECT_GT(hash.modified, 1600000000);
  }
}

TEST(JfileQuickHash, FingerprintsUpTo66560BytesWholeAndLargerFilesBySamples) {
  TempFolder dir;
  const std::string whole = RandomBytes(kJfileWholeFileBytes, 1);
  WriteFile(dir / "whole", whole);
  JfileQuickHash hash;
  ASSERT_TRUE(ComputeJfileQuickHash((dir / "whole").c_str(), hash));
  uint64_t w1 = 0, w2 = 0;
  JfileQuickHashOfSmallFile(std::span(reinterpret_cast<const uint8_t*>(whole.data()), whole.size()), &w1, &w2);
  EXPECT_EQ(hash.word1, w1);
  EXPECT_EQ(hash.word2, w2);

  // A file of 200,000 bytes (a = 320) is read in [0, 38208), [99680, 141984)
  // and [161087, 199999): a byte outside them does not count, one inside does.
  const std::string base = RandomBytes(200000, 2);
  WriteFile(dir / "big", base);
  JfileQuickHash original;
  ASSERT_TRUE(ComputeJfileQuickHash((dir / "big").c_str(), original));
  struct Case {
    size_t offset;
    bool counts;
  };
  for (const Case& c : {Case{0, true}, Case{38207, true}, Case{38208, false}, Case{99679, false},
                        Case{120000, true}, Case{150000, false}, Case{161087, true}, Case{199998, true},
                        Case{199999, false}}) {
    std::string changed = base;
    changed[c.offset] = static_cast<char>(changed[c.offset] ^ 0x5A);
    WriteFile(dir / "big", changed);
    JfileQuickHash now;
    ASSERT_TRUE(ComputeJfileQuickHash((dir / "big").c_str(), now));
    const bool differs = now.word1 != original.word1 || now.word2 != original.word2;
    EXPECT_EQ(differs, c.counts) << "byte " << c.offset;
  }
}

// Words worked out apart from this code, from the fingerprint's rules,
// for files whose byte i is (i * mul + add) % mod: both forms, both middle
// sample lengths, and the sizes either side of the limit.
TEST(JfileQuickHash, GivesTheKnownWordsOfPatternFiles) {
  struct Case {
    size_t size;
    unsigned mul, add, mod;
    uint64_t word1, word2;
  };
  const Case cases[] = {
      {66560, 131, 17, 251, 0x74efa5fd323ffe43ULL, 0x7bf9bd7708203dacULL},
      {66561, 7, 3, 256, 0x4bff11ff69c83796ULL, 0xcc03bda25dc80034ULL},
      {80000, 7, 3, 256, 0x010091225d484077ULL, 0x8b005c6a6a5e3f61ULL},
      {200000, 7, 3, 256, 0xcd006788a05782fdULL, 0x4c00767f8209ca3eULL},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>((i * c.mul + c.add) % c.mod);
    WriteFile(dir / "p", bytes);
    JfileQuickHash hash;
    ASSERT_TRUE(ComputeJfileQuickHash((dir / "p").c_str(), hash)) << c.size;
    EXPECT_EQ(hash.word1, c.word1) << "size " << c.size << std::hex << ": " << hash.word1;
    EXPECT_EQ(hash.word2, c.word2) << "size " << c.size << std::hex << ": " << hash.word2;
  }
}

TEST(JfileQuickHash, FailsForMissingFilesAndOverlongPaths) {
  TempFolder dir;
  JfileQuickHash hash;
  EXPECT_FALSE(ComputeJfileQuickHash((dir / "missing").c_str(), hash));
  EXPECT_FALSE(ComputeJfileQuickHash((dir.Path() + std::string(1280, 'x')).c_str(), hash));
  EXPECT_FALSE(ComputeJfileQuickHash(nullptr, hash));
}

// ---- link rebuilding ----

TEST(RebuildLinks, WriteTheNameInBase64AndRefuseOtherTexts) {
  const ztp2p::ZtHash3 quick{{1, 2, 3}}, total{{4, 5, 6}};
  char plain[ztp2p::kZtLinkBufferBytes] = {}, encoded[ztp2p::kZtLinkBufferBytes] = {};
  ztp2p::MakeZtlText("Film Ä.mkv", 123456789, 0, quick, total, 0, false, plain, sizeof plain, true, true);
  ztp2p::MakeZtlText("Film Ä.mkv", 123456789, 0, quick, total, 0, true, encoded, sizeof encoded, true, true);
  std::string out = "old";
  ASSERT_TRUE(RebuildZtLink(plain, out));
  EXPECT_EQ(out, encoded);
  EXPECT_NE(out, plain);

  const KX_JfileUrlClass jfile;
  std::string jplain, jencoded;
  ASSERT_TRUE(jfile.MakeUrl("a b.txt", 77, 0x11, 0x22, false, jplain));
  ASSERT_TRUE(jfile.MakeUrl("a b.txt", 77, 0x11, 0x22, true, jencoded));
  ASSERT_TRUE(RebuildJfileLink(jplain.c_str(), out));
  EXPECT_EQ(out, jencoded);

  for (const char* bad : {"", "not a link", "Zt:|broken", "Jfile:|8|0|1|2|3|*x"}) {
    out = "old";
    EXPECT_FALSE(RebuildZtLink(bad, out)) << bad;
    EXPECT_TRUE(out.empty());
    out = "old";
    EXPECT_FALSE(RebuildJfileLink(bad, out)) << bad;
    EXPECT_TRUE(out.empty());
  }
  EXPECT_FALSE(RebuildZtLink(nullptr, out));
  EXPECT_FALSE(RebuildJfileLink(nullptr, out));
}

// ---- processing of Zt records ----

TEST(ShareProcessing, PendingZtRecordGetsTheLibrarysHashFileAndLink) {
  TempFolder dir;
  const std::string bytes = RandomBytes(3 * 524288 + 1000, 3);
  WriteFile(dir / "data.bin", bytes);
  KX_UResourceClass share = Share(dir.Path(), "data.bin", static_cast<int64_t>(bytes.size()), kShareTypeZt, 1);
  Process(share);
  EXPECT_EQ(share.result_code, 0);
  EXPECT_EQ(share.pending, 0);
  const LibraryResult expected = HashWithLibrary(dir / "data.bin", "data.bin");
  EXPECT_EQ(share.link, expected.link);
  EXPECT_EQ(ReadFile(dir / "data.bin.zt"), expected.hash_file) << "the hash file differs from the library's";
  EXPECT_FALSE(fs::exists(dir / "data.bin.zt.tmp"));
}

TEST(ShareProcessing, MatchingHashFileIsReusedWithoutHashing) {
  TempFolder dir;
  const std::string bytes = RandomBytes(700000, 4);
  WriteFile(dir / "keep.bin", bytes);
  KX_UResourceClass first = Share(dir.Path(), "keep.bin", 700000, kShareTypeZt, 1);
  Process(first);
  ASSERT_EQ(first.result_code, 0);
  const ino_t inode = InodeOf(dir / "keep.bin.zt");

  // A new pending record of the same file (a list read again), and a check
  // of the processed record with its name in other letter case: neither
  // writes the hash file again.
  KX_UResourceClass again = Share(dir.Path(), "keep.bin", 700000, kShareTypeZt, 1);
  Process(again);
  EXPECT_EQ(again.result_code, 0);
  EXPECT_EQ(again.link, first.link);
  KX_UResourceClass checked = first;
  checked.name = "KEEP.bin";
  fs::rename(dir / "keep.bin", dir / "KEEP.bin");
  fs::rename(dir / "keep.bin.zt", dir / "KEEP.bin.zt");
  Process(checked, 1);
  EXPECT_EQ(checked.result_code, 0);
  EXPECT_EQ(checked.link, first.link) << "a name differing in case only must not make a new link";
  EXPECT_EQ(InodeOf(dir / "KEEP.bin.zt"), inode) << "the hash file was written again";
}

TEST(ShareProcessing, ChangedFileIsFoundAndRehashedInCheckMode) {
  TempFolder dir;
  WriteFile(dir / "c.bin", RandomBytes(600000, 5));
  KX_UResourceClass share = Share(dir.Path(), "c.bin", 600000, kShareTypeZt, 1);
  Process(share);
  ASSERT_EQ(share.result_code, 0);
  const std::string old_link = share.link;

  // Same size, other content: normal mode sees nothing, check mode rehashes.
  WriteFile(dir / "c.bin", RandomBytes(600000, 6));
  KX_UResourceClass normal = share;
  Process(normal, 0);
  EXPECT_EQ(normal.result_code, 0);
  EXPECT_EQ(normal.link, old_link);
  Process(share, 1);
  EXPECT_EQ(share.result_code, 0);
  EXPECT_NE(share.link, old_link);
  const LibraryResult expected = HashWithLibrary(dir / "c.bin", "c.bin");
  EXPECT_EQ(share.link, expected.link);
  EXPECT_EQ(ReadFile(dir / "c.bin.zt"), expected.hash_file);

  // Another size: normal mode marks the record failed and keeps its link.
  WriteFile(dir / "c.bin", RandomBytes(500000, 7));
  const std::string link = share.link;
  Process(share, 0);
  EXPECT_EQ(share.result_code, kShareZtFailed);
  EXPECT_EQ(share.link, link);
}

TEST(ShareProcessing, RecordsThatCannotBeProcessedAreMarked) {
  TempFolder dir;
  WriteFile(dir / "ok.bin", "some bytes");
  WriteFile(dir / "empty.bin", "");
  const std::string long_name(201, 'n');
  struct Case {
    const char* what;
    KX_UResourceClass share;
    int16_t code;
    const char* link;  // null: the link is kept
    int64_t size;
  };
  KX_UResourceClass done_jfile = Share(dir.Path(), "ok.bin", 99, kShareTypeJfile, 0);
  done_jfile.link = "Jfile:old";
  KX_UResourceClass gone_zt = Share(dir.Path(), "gone.bin", 10, kShareTypeZt, 0);
  gone_zt.link = "Zt:old";
  const Case cases[] = {
      {"pending Zt, file missing", Share(dir.Path(), "gone.bin", 10, kShareTypeZt, 1), kShareZtFailed, "?", 10},
      {"pending Zt, size 0", Share(dir.Path(), "empty.bin", 0, kShareTypeZt, 1), kShareZtEmpty, "?", 0},
      {"pending Zt, name too long", Share(dir.Path(), long_name, 10, kShareTypeZt, 1), kShareZtFailed, "?", 10},
      {"pending Zt, file empty now", Share(dir.Path(), "empty.bin", 5, kShareTypeZt, 1), kShareZtFailed, "?", 5},
      {"processed Zt, file missing", gone_zt, kShareZtFailed, nullptr, 10},
      {"pending Jfile, file missing", Share(dir.Path(), "gone.bin", 10, kShareTypeJfile, 1), kShareJfileUnreadable,
       "?", 0},
      {"processed Jfile, size changed", done_jfile, kShareJfileChanged, nullptr, 99},
  };
  for (const Case& c : cases) {
    KX_UResourceClass share = c.share;
    const std::string link_before = share.link;
    ShareProcessBlock block;
    ProcessShareRecord(block, share);
    EXPECT_EQ(share.result_code, c.code) << c.what;
    EXPECT_EQ(share.pending, 0) << c.what;
    EXPECT_EQ(share.link, c.link ? std::string(c.link) : link_before) << c.what;
    EXPECT_EQ(share.size, c.size) << c.what;
    EXPECT_EQ(block.failed.load(), 1u) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir / "gone.bin.zt"));
}

// ---- processing of Jfile records ----

TEST(ShareProcessing, JfileRecordGetsTheLinkOfItsQuickHash) {
  TempFolder dir;
  const std::string bytes = RandomBytes(100000, 8);
  WriteFile(dir / "j.bin", bytes);
  WriteFile(dir / "e.bin", "");
  for (const char* name : {"j.bin", "e.bin"}) {
    KX_UResourceClass share = Share(dir.Path(), name, 0, kShareTypeJfile, 1);
    Process(share);
    EXPECT_EQ(share.result_code, 0) << name;
    EXPECT_EQ(share.pending, 0) << name;
    JfileQuickHash hash;
    ASSERT_TRUE(ComputeJfileQuickHash((dir / name).c_str(), hash));
    std::string expected;
    ASSERT_TRUE(KX_JfileUrlClass().MakeUrl(name, static_cast<uint64_t>(hash.size), hash.word1, hash.word2, false,
                                           expected));
    EXPECT_EQ(share.link, expected) << name;
    EXPECT_EQ(share.size, hash.size) << name;
  }
  KX_UResourceClass empty = Share(dir.Path(), "e.bin", 0, kShareTypeJfile, 1);
  Process(empty);
  std::string name;
  uint64_t size = 9, w1 = 0, w2 = 0, extra = 0;
  ASSERT_TRUE(KX_JfileUrlClass().ParseUrl(empty.link.c_str(), name, &size, &w1, &w2, &extra));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(w1, 1u);
  EXPECT_EQ(w2, 2u);

  // A check takes the file as it is now.
  WriteFile(dir / "j.bin", RandomBytes(120000, 9));
  KX_UResourceClass share = Share(dir.Path(), "j.bin", 100000, kShareTypeJfile, 1);
  Process(share);
  const std::string old_link = share.link;
  Process(share, 1);
  EXPECT_EQ(share.result_code, 0);
  EXPECT_EQ(share.size, 120000);
  EXPECT_EQ(share.link, old_link) << "processing already saw the new file";
  WriteFile(dir / "j.bin", RandomBytes(120000, 10));
  Process(share, 1);
  EXPECT_NE(share.link, old_link);
}

// ---- the run over a list ----

TEST(ShareProcessing, RunVisitsEveryRecordAndSkipsFailedOnes) {
  TempFolder dir;
  WriteFile(dir / "a.bin", RandomBytes(1000, 11));
  WriteFile(dir / "b.bin", RandomBytes(2000, 12));
  std::vector<KX_UResourceClass> shares = {Share(dir.Path(), "a.bin", 1000, kShareTypeZt, 1),
                                           Share(dir.Path(), "x.bin", 5, kShareTypeZt, 1),
                                           Share(dir.Path(), "b.bin", 2000, kShareTypeJfile, 1)};
  shares[1].result_code = kShareZtEmpty;
  shares[1].link = "keep";
  ShareProcessBlock block;
  block.shares = &shares;
  block.running.store(1);
  std::vector<uint64_t> reported;
  RunShareProcessing(block, [&](uint64_t i) { reported.push_back(i); });
  EXPECT_EQ(block.visited.load(), 3u);
  EXPECT_EQ(block.failed.load(), 0u);
  EXPECT_EQ(block.started.load(), 1);
  EXPECT_EQ(block.running.load(), 0);
  EXPECT_EQ(reported, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(shares[0].result_code, 0);
  EXPECT_EQ(shares[1].link, "keep");
  EXPECT_EQ(shares[2].result_code, 0);
}

TEST(ShareProcessing, StopWhileHashingMarksTheRecordAndLeavesNoHashFile) {
  TempFolder dir;
  WriteFile(dir / "a.bin", RandomBytes(2 * 524288, 13));
  WriteFile(dir / "b.bin", RandomBytes(1000, 14));
  WriteFile(dir / "a.bin.zt", "an older hash file");
  std::vector<KX_UResourceClass> shares = {Share(dir.Path(), "a.bin", 2 * 524288, kShareTypeZt, 1),
                                           Share(dir.Path(), "b.bin", 1000, kShareTypeZt, 1)};
  ShareProcessBlock block;
  block.shares = &shares;
  // Stopped as the hashing of the first record begins.
  RunShareProcessing(block, [&](uint64_t) { block.RequestStop(); });
  EXPECT_EQ(shares[0].result_code, kShareZtFailed);
  EXPECT_EQ(shares[0].link, "?");
  EXPECT_EQ(shares[1].pending, 1) << "a record after the stop must stay as it was";
  EXPECT_EQ(shares[1].result_code, 0);
  EXPECT_EQ(block.failed.load(), 1u);
  EXPECT_EQ(ReadFile(dir / "a.bin.zt"), "an older hash file");
  EXPECT_FALSE(fs::exists(dir / "a.bin.zt.tmp"));
  EXPECT_FALSE(fs::exists(dir / "b.bin.zt"));
}

TEST(ShareProcessing, ShareOneZtFileReusesTheHashFileOfADownload) {
  TempFolder dir;
  WriteFile(dir / "dl.bin", RandomBytes(800000, 15));
  const LibraryResult library = HashWithLibrary(dir / "dl.bin", "dl.bin");
  WriteFile(dir / "dl.bin.zt", library.hash_file);
  const ino_t inode = InodeOf(dir / "dl.bin.zt");
  const KX_UResourceClass share = ShareOneZtFile(dir.Path(), "dl.bin");
  EXPECT_EQ(share.result_code, 0);
  EXPECT_EQ(share.link, library.link);
  EXPECT_EQ(share.size, 800000);
  EXPECT_EQ(share.type, kShareTypeZt);
  EXPECT_EQ(InodeOf(dir / "dl.bin.zt"), inode);
  EXPECT_EQ(ShareOneZtFile(dir.Path(), "none.bin").result_code, kShareZtEmpty);
}

// One pass over a large file: the result must be the library's, and the
// time is printed for the record (not asserted).
TEST(ShareProcessing, LargeFileIsHashedOnceToTheLibrarysLink) {
  TempFolder dir;
  constexpr size_t kBytes = 200u << 20;
  {
    std::FILE* file = std::fopen((dir / "large.bin").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const std::string chunk = RandomBytes(1u << 20, 16);
    for (size_t i = 0; i < kBytes / chunk.size(); ++i) {
      std::string piece = chunk;
      piece[0] = static_cast<char>(i);
      ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), file), piece.size());
    }
    std::fclose(file);
  }
  std::vector<KX_UResourceClass> shares = {Share(dir.Path(), "large.bin", kBytes, kShareTypeZt, 1)};
  ShareProcessBlock block;
  block.shares = &shares;
  const auto start = std::chrono::steady_clock::now();
  RunShareProcessing(block, nullptr);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("hashed 200 MiB in %.2f s (%.0f MiB/s)\n", seconds, 200.0 / seconds);
  RecordProperty("seconds", std::to_string(seconds));
  ASSERT_EQ(shares[0].result_code, 0);
  EXPECT_TRUE(ztp2p::CheckZtUrlWithReHashFile((dir / "large.bin").c_str(), shares[0].link.c_str(), 2, nullptr))
      << "the library's own hashing does not confirm the link and hash file";
}

// ---- the worker thread ----

// Whenever the stop comes, every record ends whole: processed with its hash
// file, failed without one, or untouched.
TEST(ShareProcessWorkerConcurrent, StopAtAnyTimeLeavesEveryRecordWhole) {
  TempFolder dir;
  std::vector<KX_UResourceClass> shares;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i) + ".bin";
    WriteFile(dir / name, RandomBytes(3 * 524288, 20 + i));
    shares.push_back(Share(dir.Path(), name, 3 * 524288, kShareTypeZt, 1));
  }
  ShareProcessBlock block;
  block.shares = &shares;
  std::atomic<uint64_t> reports{0};
  ShareProcessWorker worker;
  ASSERT_TRUE(worker.Start(block, [&](uint64_t) { reports.fetch_add(1); }));
  EXPECT_FALSE(worker.Start(block, nullptr)) << "a second run must not start over a running one";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The viewer's reads of the counters run beside the hashing threads.
  uint64_t shown = 0;
  while (reports.load() < 2 && worker.Running() && std::chrono::steady_clock::now() < deadline) {
    shown += block.DoneBlocks() + block.total_blocks.load() + block.visited.load();
    std::this_thread::yield();
  }
  worker.Stop();
  RecordProperty("counter_reads", std::to_string(shown));
  EXPECT_FALSE(worker.Running());
  for (const KX_UResourceClass& share : shares) {
    const std::string zt = dir / (share.name + ".zt");
    EXPECT_FALSE(fs::exists(zt + ".tmp")) << share.name;
    if (share.pending == 1) {
      EXPECT_EQ(share.result_code, 0) << share.name;
      EXPECT_FALSE(fs::exists(zt)) << share.name;
    } else if (share.result_code == 0) {
      EXPECT_TRUE(ztp2p::CheckZtUrlWithAllhash((dir / share.name).c_str(), share.link.c_str())) << share.name;
    } else {
      EXPECT_EQ(share.result_code, kShareZtFailed) << share.name;
      EXPECT_EQ(share.link, "?") << share.name;
      EXPECT_FALSE(fs::exists(zt)) << share.name;
    }
  }

  // Started again, the run finishes the records that stayed pending.
  ASSERT_TRUE(worker.Start(block, nullptr));
  worker.Join();
  for (const KX_UResourceClass& share : shares) EXPECT_EQ(share.pending, 0) << share.name;
}

}  // namespace
