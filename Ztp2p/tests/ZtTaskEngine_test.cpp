// The task side of two cores over the simulated link: each node runs its
// net engine and a task engine with real task files, and a whole file moves
// from a seed to a downloader that has only the link's hashes. No thread,
// socket or root is needed: the nodes' thread messages and wake-ups are
// carried by the test, and a tick is given every simulated second.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Ztp2p/KX_ZtDirFile.h"
#include "Ztp2p/ZtTaskEngine.h"
#include "Ztp2p/zt_hash.h"
#include "Ztp2p/zt_task_files.h"
#include "platform/clock.h"
#include "test_support.h"
#include "zt_sim_link.h"

namespace {

using namespace ztp2p;
using namespace zt_sim;
using ztp2p_test::TempDir;

constexpr uint32_t kTickMs = 1000;

// The task side of one simulated node.
class SimTaskSide : public ZtTaskEnv {
 public:
  SimTaskSide(SimNode& node, const std::string& base_path, int64_t size, const ZtHash3& quick, const ZtHash3& total,
              bool seed, uint32_t compression)
      : node_(node) {
    files.SetTask(base_path, size, quick, total, seed);
    settings_.portCount = node.settings.portCount;
    settings_.pasvCount = node.settings.pasvCount;
    settings_.windowSlots = node.settings.windowSlots;
    settings_.udpTransferMode = node.settings.udpTransferMode;
    settings_.parallelNumber = node.settings.parallelNumber;
    settings_.compressionMode = compression;
    settings_.fileSize = size;
    settings_.totalHash = total;
    node.onReleaseBlock = [this](uint16_t channel, uint32_t block) {
      files.BlockMgr().ReleaseBlock(block, channel, false);
    };
    node.onReleaseHashLock = [this](uint16_t channel) { files.ReleaseHashLock(channel, false); };
  }

  bool Start() {
    if (!files.Start(0)) return false;
    ZtTaskShared shared;
    shared.channels = node_.channels.get();
    shared.count = node_.count;
    shared.files = &files;
    shared.peers = &node_.peers;
    shared.state = &state;
    shared.net = &node_.shared;
    shared.badBlocks = &badBlocks;
    shared.compressionSaving = &compressionSaving;
    shared.dataRestartTime = &dataRestartTime;
    engine_ = std::make_unique<ZtTaskEngine>(*this, settings_, shared);
    return true;
  }

  int64_t Seconds() override { return node_.Seconds(); }
  uint32_t Tick() override { return node_.Tick(); }
  // As through the socket: the net engine sees the wake-up after the task
  // engine's step is over.
  void WakeNetThread(uint16_t channel, uint8_t half, uint16_t session_counter) override {
    wakes_.push_back({channel, half, session_counter});
  }

  // One simulated millisecond: wake-ups to the net engine and its messages
  // to the task engine until both are quiet, and the tick every second.
  void Pump(uint64_t now_ms) {
    for (bool busy = true; busy;) {
      busy = false;
      while (!wakes_.empty()) {
        const Wake w = wakes_.front();
        wakes_.pop_front();
        uint8_t d[kZtHeaderBytes];
        ZtBuildWakeDatagram(d, node_.settings.wakeKey, w.channel, w.half, w.sessionCounter);
        node_.engine->HandleDatagram(d, Endpoint::V4(0x7F000001, node_.settings.boundPort));
        busy = true;
      }
      while (postedSeen_ < node_.posted.size()) {
        const Posted p = node_.posted[postedSeen_++];
        if (p.message == kZtMsgChannelWork) engine_->OnChannelWork(p.channel, p.requester);
        busy = true;
      }
    }
    if (now_ms % kTickMs == 0) engine_->OnTick();
  }

  // As the task thread does when it ends.
  void Stop() { engine_->OnStop(); }

  KX_ZtDirFile files;
  ZtThreadState state;
  std::atomic<uint32_t> badBlocks{0};
  std::atomic<int64_t> compressionSaving{0};
  ZtRelaxed<int64_t> dataRestartTime{35};

  SimNode& node() const { return node_; }

 private:
  struct Wake {
    uint16_t channel;
    uint8_t half;
    uint16_t sessionCounter;
  };
  SimNode& node_;
  ZtTaskSettings settings_;
  std::unique_ptr<ZtTaskEngine> engine_;
  std::deque<Wake> wakes_;
  size_t postedSeen_ = 0;
};

// The task as the link gives it, and the downloader's files from an
// earlier run.
struct TaskFiles {
  std::string path;  // the downloader's final name; ".zt$" and so on are added
  const std::vector<uint8_t>& content;
  const std::vector<uint64_t>& hashes;
  ZtHash3 quick, total;
};

struct TransferCase {
  std::vector<uint8_t> content;
  uint32_t compression = 0;
  double loss = 0;
  int seeds = 1;  // each with the whole file, on a port channel of its own
  // Writes what an earlier run of the downloader left behind.
  std::function<void(const TaskFiles&)> before;
};

// Seed nodes with the file and its hash file, a downloader node with the
// link's hashes only; true when the download completed within `max_ms`.
class TaskPair {
 public:
  explicit TaskPair(const TransferCase& c) : content_(c.content) {
    const int64_t size = static_cast<int64_t>(content_.size());
    const std::string seed_path = dir_.Path("seed.bin"), get_path = dir_.Path("get.bin");
    std::vector<uint64_t> hashes;
    for (int64_t off = 0; off < size; off += kZtBlockSize)
      hashes.push_back(ZtBlockHash(content_.data() + off, ZtBlockLength(size, static_cast<uint64_t>(off / kZtBlockSize))));
    uint64_t fold = 0;
    ZtTotalHashOfBlocks(hashes.data(), static_cast<uint32_t>(hashes.size()), &total_, &fold);
    net_.SetFaults(c.loss, c.loss / 2, 1, c.loss > 0 ? 4 : 0);
    SimNode& get_node = net_.AddNode(Node(2), static_cast<uint16_t>(std::max(2, c.seeds)), 2, 1);
    if (c.before) c.before(TaskFiles{get_path, content_, hashes, quick_, total_});
    get_ = std::make_unique<SimTaskSide>(get_node, get_path, size, quick_, total_, false, c.compression);
    EXPECT_TRUE(get_->Start()) << "the downloader's files did not start";
    for (int k = 0; k < c.seeds; ++k) {
      const std::string path = k == 0 ? seed_path : dir_.Path("seed" + std::to_string(k) + ".bin");
      EXPECT_TRUE(ztp2p_test::WriteBytes(path, content_));
      EXPECT_TRUE(WriteZtHashFile((path + ".zt").c_str(), size, quick_, total_, hashes));
      SimNode& seed_node = net_.AddNode(Node(static_cast<uint8_t>(k == 0 ? 1 : 10 + k)), 2, 2, 1);
      seeds_.push_back(std::make_unique<SimTaskSide>(seed_node, path, size, quick_, total_, true, c.compression));
      EXPECT_TRUE(seeds_.back()->Start()) << "seed " << k << ": its files did not start";
      get_node.peers.AddSeed(seed_node.address, -1);
    }
    get_->state.kick = 1;
    net_.Every(1, [this] {
      for (auto& seed : seeds_) seed->Pump(net_.now());
      get_->Pump(net_.now());
    });
    getPath_ = get_path;
    seedPath_ = seed_path;
  }

  bool Run(uint64_t max_ms) {
    return net_.RunUntil([this] { return get_->files.BlockMgr().IsAllFinished(); }, max_ms);
  }

  // The downloaded data and hash list as the files hold them after the stop.
  void ExpectDownloadComplete() {
    get_->files.SaveProgress();
    EXPECT_TRUE(ztp2p_test::ReadBytes(getPath_ + ".zt$") == content_) << "the downloaded data differs";
    EXPECT_TRUE(ztp2p_test::ReadBytes(getPath_ + ".zt") == ztp2p_test::ReadBytes(seedPath_ + ".zt"))
        << "the hash list from the seed was not recorded as it is";
    EXPECT_EQ(get_->badBlocks.load(), 0u);
  }

  SimTaskSide& seed() { return *seeds_[0]; }
  // Payload bytes seed `k` sent.
  int64_t SentBytes(size_t k) const { return seeds_[k]->node().shared.sentBytes.load(); }
  SimTaskSide& downloader() { return *get_; }
  // Payload bytes the downloader received: blocks, and the few command
  // lines around them.
  int64_t ReceivedBytes() const { return get_->node().shared.receivedBytes.load(); }
  SimNet& net() { return net_; }
  const std::string& DownloaderPath() const { return getPath_; }

 private:
  TempDir dir_;
  std::vector<uint8_t> content_;
  ZtHash3 quick_{{11, 12, 13}};
  ZtHash3 total_{};
  SimNet net_{7};
  std::vector<std::unique_ptr<SimTaskSide>> seeds_;
  std::unique_ptr<SimTaskSide> get_;
  std::string getPath_, seedPath_;
};

TEST(ZtTaskEngine, DownloaderFetchesHashListAndEveryBlockThroughALossyLink) {
  TransferCase c;
  c.content = ztp2p_test::PatternBytes(3 * kZtBlockSize + 12345, 21);
  c.loss = 0.02;
  TaskPair pair(c);
  ASSERT_TRUE(pair.Run(600'000)) << "the download did not complete in ten simulated minutes";
  pair.ExpectDownloadComplete();
}

TEST(ZtTaskEngine, PackedBlocksArriveWhole) {
  TransferCase c;
  const std::string line = "a line that packs well, again and again\n";
  for (size_t i = 0; c.content.size() < 2 * kZtBlockSize + 777; ++i) c.content.push_back(line[i % line.size()]);
  c.compression = KX_ZtDirFile::kCompressMode;
  TaskPair pair(c);
  ASSERT_TRUE(pair.Run(600'000)) << "the download did not complete in ten simulated minutes";
  pair.ExpectDownloadComplete();
  EXPECT_GT(pair.seed().compressionSaving.load(), 0) << "the seed sent no block packed";
}

// A data file of the content's first `kept` blocks followed by zeros, its
// hash file, and a progress file with `flags`, as written by the library.
void WriteEarlierRun(const TaskFiles& f, uint32_t kept, const std::vector<int32_t>& flags) {
  const int64_t size = static_cast<int64_t>(f.content.size());
  std::vector<uint8_t> data(f.content.size(), 0);
  std::copy(f.content.begin(), f.content.begin() + std::min<int64_t>(size, int64_t{kept} * kZtBlockSize),
            data.begin());
  ASSERT_TRUE(ztp2p_test::WriteBytes(f.path + ".zt$", data));
  ASSERT_TRUE(WriteZtHashFile((f.path + ".zt").c_str(), size, f.quick, f.total, f.hashes));
  ASSERT_TRUE(WriteZtProgressFile(f.path.c_str(), size, f.quick, f.total, flags));
}

// Flips bit 0 of block value `index` in the progress file.
void FlipProgressFlag(const TaskFiles& f, uint32_t index) {
  std::vector<uint8_t> value;
  const uint64_t at = kZtProgressHeaderBytes + 4ull * index;
  ASSERT_TRUE(ztp2p_test::ReadAt(f.path + ".zc$", at, 1, value));
  value[0] ^= 1;
  ASSERT_TRUE(ztp2p_test::WriteAt(f.path + ".zc$", at, value));
}

TEST(ZtTaskEngine, ResumedDownloadChecksTheBlocksItsProgressFileCallsFinished) {
  constexpr uint32_t kBlocks = 6;
  const std::vector<uint8_t> content = ztp2p_test::PatternBytes((kBlocks - 1) * kZtBlockSize + 1000, 33);
  struct Case {
    const char* what;
    std::function<void(const TaskFiles&)> before;
    std::vector<uint32_t> trusted;  // blocks the resumed download keeps
    const char* logged;
  } cases[] = {
      {"one finished block flagged unfinished and one unfinished flagged finished, passing the check words",
       [](const TaskFiles& f) {
         WriteEarlierRun(f, 3, {1, 1, 1, 0, 0, 0});
         FlipProgressFlag(f, 0);
         FlipProgressFlag(f, 3);
         std::vector<int32_t> read(kBlocks);
         EXPECT_TRUE(ReadZtProgressFile(f.path.c_str(), static_cast<int64_t>(f.content.size()), f.quick, f.total,
                                        read))
             << "the flipped progress file no longer passes its check words";
       },
       {0, 1, 2},
       "1 of the 3 blocks"},
      {"every block flagged finished over a data file of zeros",
       [](const TaskFiles& f) { WriteEarlierRun(f, 0, std::vector<int32_t>(kBlocks, 1)); }, {},
       "6 of the 6 blocks"},
      {"a finished block overwritten after the progress was recorded",
       [](const TaskFiles& f) {
         WriteEarlierRun(f, kBlocks, std::vector<int32_t>(kBlocks, 1));
         ASSERT_TRUE(ztp2p_test::WriteAt(f.path + ".zt$", 4ull * kZtBlockSize + 77, {0xEE, 0xEE}));
       },
       {0, 1, 2, 3, 5}, "1 of the 6 blocks"},
  };
  for (const Case& c : cases) {
    ztp2p_test::LogCapture log;
    TransferCase t;
    t.content = content;
    t.before = c.before;
    TaskPair pair(t);
    KX_BlockTaskMgr& blocks = pair.downloader().files.BlockMgr();
    uint64_t refetched = 0;
    for (uint32_t i = 0; i < kBlocks; ++i) {
      const bool kept = std::find(c.trusted.begin(), c.trusted.end(), i) != c.trusted.end();
      EXPECT_EQ(blocks.IsBlockFinished(i), kept) << c.what << ": block " << i;
      if (!kept) refetched += ZtBlockLength(static_cast<int64_t>(content.size()), i);
    }
    EXPECT_TRUE(log.Contains(c.logged)) << c.what << ": " << log.Text();
    ASSERT_TRUE(pair.Run(600'000)) << c.what << ": the download did not complete";
    pair.ExpectDownloadComplete();
    EXPECT_GE(pair.ReceivedBytes(), static_cast<int64_t>(refetched)) << c.what;
    EXPECT_LT(pair.ReceivedBytes(), static_cast<int64_t>(refetched + kZtBlockSize / 2))
        << c.what << ": blocks that were right were fetched again";
  }
}

TEST(ZtTaskEngine, ChannelsThatWaitedForTheHashListStartWhenItIsLoaded) {
  // Two seeds: one channel fetches the hash list while the other waits for
  // it. Both must bring blocks long before the next tick.
  TransferCase t;
  t.content = ztp2p_test::PatternBytes(8 * kZtBlockSize, 77);
  t.seeds = 2;
  TaskPair pair(t);
  ASSERT_TRUE(pair.net().RunUntil([&] { return pair.downloader().files.IsHashListLoaded(); }, 600'000));
  const uint64_t loaded = pair.net().now();
  ASSERT_TRUE(pair.net().RunUntil(
      [&] { return pair.SentBytes(0) >= int64_t{kZtBlockSize} && pair.SentBytes(1) >= int64_t{kZtBlockSize}; },
      kTickMs / 2))
      << "within half a tick of the hash list, seed 0 sent " << pair.SentBytes(0) << " bytes and seed 1 "
      << pair.SentBytes(1) << " (from " << loaded << " ms)";
  ASSERT_TRUE(pair.Run(600'000)) << "the download did not complete";
  pair.ExpectDownloadComplete();
}

TEST(ZtTaskEngine, SeedServesTheAskedBlockWhereItsGuessOfTheNextOneMisses) {
  // The downloader lacks blocks 0, 2, 3 and 5 (it asks for the short last
  // one first): after 0 and 2 the seed reads 4 ahead, at the same
  // distance, and is asked for 3.
  constexpr uint32_t kBlocks = 6;
  TransferCase t;
  t.content = ztp2p_test::PatternBytes((kBlocks - 1) * kZtBlockSize + 4321, 55);
  t.before = [](const TaskFiles& f) { WriteEarlierRun(f, kBlocks, {0, 1, 0, 0, 1, 0}); };
  TaskPair pair(t);
  ASSERT_TRUE(pair.Run(600'000)) << "the download did not complete";
  pair.ExpectDownloadComplete();
  EXPECT_LT(pair.ReceivedBytes(), static_cast<int64_t>(4 * kZtBlockSize))
      << "blocks were fetched more than once";
}

TEST(ZtTaskEngine, ABlockWhoseWriteWaitsForTheNextReplyIsWrittenWhenTheThreadEnds) {
  // Blocks come in on one channel, so the second one's write waits for the
  // reply to the read after it; the link dies before that reply.
  TransferCase t;
  t.content = ztp2p_test::PatternBytes(3 * kZtBlockSize + 999, 66);
  TaskPair pair(t);
  KX_BlockTaskMgr& blocks = pair.downloader().files.BlockMgr();
  auto finished = [&] {
    std::vector<uint32_t> f;
    for (uint32_t i = 0; i < 4; ++i)
      if (blocks.IsBlockFinished(i)) f.push_back(i);
    return f;
  };
  ASSERT_TRUE(pair.net().RunUntil([&] { return finished().size() == 1; }, 600'000));
  const uint32_t first = finished()[0];
  const int64_t before = pair.ReceivedBytes();
  // Every byte of the second block's data (the count holds data only).
  ASSERT_TRUE(pair.net().RunUntil([&] { return pair.ReceivedBytes() >= before + int64_t{kZtBlockSize}; }, 600'000));
  pair.net().SetFaults(1.0, 0, 1, 0);
  pair.net().RunFor(100);
  ASSERT_EQ(finished().size(), 1u) << "the second block was written before the next reply";
  pair.downloader().Stop();
  const std::vector<uint32_t> after = finished();
  ASSERT_EQ(after.size(), 2u) << "the waiting block was not written at the end";
  const uint32_t waiting = after[0] == first ? after[1] : after[0];
  std::vector<uint8_t> written;
  const uint32_t length = ZtBlockLength(static_cast<int64_t>(t.content.size()), waiting);
  ASSERT_TRUE(ztp2p_test::ReadAt(pair.DownloaderPath() + ".zt$", uint64_t{waiting} * kZtBlockSize, length, written));
  EXPECT_TRUE(std::equal(written.begin(), written.end(), t.content.begin() + int64_t{waiting} * kZtBlockSize))
      << "block " << waiting << " was written wrong";
}

TEST(ZtTaskEngine, DownloadWhoseFinalFileIsThereFetchesNothing) {
  // A restart after the final rename, or a kill between the rename and the
  // progress file's removal, with leftovers of both kinds beside it.
  TransferCase t;
  t.content = ztp2p_test::PatternBytes(2 * kZtBlockSize + 99, 44);
  t.before = [](const TaskFiles& f) {
    ASSERT_TRUE(ztp2p_test::WriteBytes(f.path, f.content));
    ASSERT_TRUE(ztp2p_test::WriteBytes(f.path + ".zt$", std::vector<uint8_t>(f.content.size(), 0)));
    ASSERT_TRUE(WriteZtProgressFile(f.path.c_str(), static_cast<int64_t>(f.content.size()), f.quick, f.total,
                                    std::vector<int32_t>(3, 1)));
  };
  TaskPair pair(t);
  const std::string& path = pair.DownloaderPath();
  KX_ZtDirFile& files = pair.downloader().files;
  EXPECT_TRUE(files.FoundFinishedFile());
  EXPECT_TRUE(files.BlockMgr().IsAllFinished()) << "the complete file was not taken as complete";
  EXPECT_FALSE(std::filesystem::exists(path + ".zt$")) << "the leftover data file stayed";
  EXPECT_FALSE(std::filesystem::exists(path + ".zc$")) << "the leftover progress file stayed";
  // Sessions with the seed come and go, but no block moves.
  pair.net().RunFor(20'000);
  EXPECT_LT(pair.ReceivedBytes(), static_cast<int64_t>(kZtBlockSize / 2)) << "blocks were fetched";
  files.SaveProgress();
  EXPECT_FALSE(std::filesystem::exists(path + ".zc$")) << "a progress file was written for the complete file";
  EXPECT_TRUE(ztp2p_test::ReadBytes(path) == t.content) << "the final file changed";
}

}  // namespace

namespace {

// A seed whose block does not hash to the downloader's list (its file
// changed, or the data was damaged on the way) only ever sees its session
// dropped: the downloader's notices count such blocks for each peer, at the
// 1st, 2nd, 4th... so that the user learns which peer sends them.
TEST(ZtTaskEngine, BlocksThatFailTheirHashAreCountedForThePeerThatSentThem) {
  constexpr uint32_t kBlocks = 4;
  TransferCase t;
  t.content = ztp2p_test::PatternBytes(kBlocks * kZtBlockSize, 91);
  // The downloader holds the hash list from the start, so that the seed's
  // copy does not replace the entry the test changes.
  t.before = [](const TaskFiles& f) { WriteEarlierRun(f, 0, std::vector<int32_t>(kBlocks, 0)); };
  ztp2p_test::LogCapture log;
  TaskPair pair(t);
  ASSERT_TRUE(pair.downloader().files.IsHashListLoaded());
  pair.downloader().files.HashList()[2] ^= 1;
  const std::string seed = pair.seed().node().address.Text();
  // The peer table rests a peer whose session was dropped for minutes of
  // the wall clock, which here moves with the simulated one.
  for (uint32_t refused = 1; refused <= 3; ++refused) {
    ASSERT_TRUE(pair.net().RunUntil(
        [&] {
          TestClock::Advance(1);
          return pair.downloader().badBlocks.load() >= refused;
        },
        1'800'000))
        << "the seed's block 2 was not refused " << refused << " times; notices: " << log.Text();
  }
  TestClock::Reset();
  EXPECT_TRUE(log.Contains("Warning: 1 block of " + pair.DownloaderPath() + " from " + seed +
                           " failed the hash check (the last: block 2)"))
      << log.Text();
  EXPECT_TRUE(log.Contains("Warning: 2 blocks of " + pair.DownloaderPath() + " from " + seed)) << log.Text();
  EXPECT_FALSE(log.Contains("3 blocks of")) << "every refused block was told: " << log.Text();
  EXPECT_FALSE(pair.downloader().files.BlockMgr().IsBlockFinished(2));
}

}  // namespace
