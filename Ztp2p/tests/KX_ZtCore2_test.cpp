// The transfer core object: parameters and their clamps, the start stages
// and their status codes, stop, and the final rename of a finished download.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "Ztp2p/KX_ZtCore2.h"
#include "Ztp2p/zt_hash.h"
#include "transfer_formats/zt_link.h"
#include "Ztp2p/zt_task_files.h"
#include "platform/library_log.h"
#include "test_support.h"
#include "tests/rig/net_rig.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"
#include "zt_test_task_thread.h"

namespace {

using namespace ztp2p;
using ztp2p_test::LogCapture;
using ztp2p_test::TempDir;

constexpr int64_t kFileSize = 3 * 524288 + 1000;

// A core with a download (or seed) task in `dir`, the UPnP search off, and
// the test task thread.
void Prepare(KX_ZtCore2& core, const TempDir& dir, bool seed_task, const ZtHash3& quick,
             const ZtHash3& total) {
  const std::string folder = dir.Root() + "/";
  ZtTaskPara para{"data.bin", folder.c_str(), total, quick, nullptr, kFileSize, nullptr,
                  static_cast<uint8_t>(seed_task)};
  ASSERT_TRUE(core.SetTaskByPara(para));
  core.upnp = 0;
  core.SetTaskThreadProc(zt_test::TestTaskThread);
}

// A download whose data, hash list and progress say every block is there.
struct FinishedDownload {
  explicit FinishedDownload(const TempDir& dir) {
    const std::string base = dir.Path("data.bin");
    content = ztp2p_test::PatternBytes(kFileSize, 5);
    std::vector<uint64_t> hashes;
    for (int64_t off = 0; off < kFileSize; off += 524288) {
      const uint32_t len = static_cast<uint32_t>(std::min<int64_t>(524288, kFileSize - off));
      hashes.push_back(ZtBlockHash(content.data() + off, len));
    }
    uint64_t fold = 0;
    ZtTotalHashOfBlocks(hashes.data(), static_cast<uint32_t>(hashes.size()), &total, &fold);
    quick = ZtHash3{{1, 2, 3}};
    EXPECT_TRUE(ztp2p_test::WriteBytes(base + ".zt$", content));
    EXPECT_TRUE(WriteZtHashFile((base + ".zt").c_str(), kFileSize, quick, total, hashes));
    std::vector<int32_t> done(hashes.size(), 1);
    EXPECT_TRUE(WriteZtProgressFile((base + ".zc$").c_str(), kFileSize, quick, total, done));
  }
  std::vector<uint8_t> content;
  ZtHash3 quick{}, total{};
};

TEST(ZtCore, ClampsBringEveryParameterIntoRange) {
  struct Case {
    const char* what;
    void (*set)(KX_ZtCore2&);
    bool (*holds)(const KX_ZtCore2&);
  } cases[] = {
      {"port count 300 becomes 256", [](KX_ZtCore2& c) { c.portCount = 300; },
       [](const KX_ZtCore2& c) { return c.portCount == 256; }},
      {"port and pasv 0 become 7 and 11", [](KX_ZtCore2& c) { c.portCount = c.pasvCount = 0; },
       [](const KX_ZtCore2& c) { return c.portCount == 7 && c.pasvCount == 11; }},
      {"ext 0 becomes 2", [](KX_ZtCore2& c) { c.extCount = 0; },
       [](const KX_ZtCore2& c) { return c.extCount == 2; }},
      {"ext 40 becomes 16", [](KX_ZtCore2& c) { c.extCount = 40; },
       [](const KX_ZtCore2& c) { return c.extCount == 16; }},
      {"pasv 600 becomes 512", [](KX_ZtCore2& c) { c.pasvCount = 600; },
       [](const KX_ZtCore2& c) { return c.pasvCount == 512; }},
      {"window 50 becomes 34", [](KX_ZtCore2& c) { c.windowSlots = 50; },
       [](const KX_ZtCore2& c) { return c.windowSlots == 34; }},
      {"window 5 becomes 18", [](KX_ZtCore2& c) { c.windowSlots = 5; },
       [](const KX_ZtCore2& c) { return c.windowSlots == 18; }},
      {"single mode caps port and pasv at 2",
       [](KX_ZtCore2& c) { c.singleTransferMode = 1; },
       [](const KX_ZtCore2& c) { return c.portCount == 2 && c.pasvCount == 2 && c.extCount == 3; }},
      {"UDP mode forces parallel 12", [](KX_ZtCore2& c) { c.parallelNumber = 5; },
       [](const KX_ZtCore2& c) { return c.parallelNumber == 12; }},
      {"parallel 1 becomes 7 without UDP mode",
       [](KX_ZtCore2& c) { c.udpTransferMode = 0, c.parallelNumber = 1; },
       [](const KX_ZtCore2& c) { return c.parallelNumber == 7; }},
      {"handshake 10 becomes 18", [](KX_ZtCore2& c) { c.handshakeTimeout = 10; },
       [](const KX_ZtCore2& c) { return c.handshakeTimeout == 18; }},
      {"handshake 500 becomes 100", [](KX_ZtCore2& c) { c.handshakeTimeout = 500; },
       [](const KX_ZtCore2& c) { return c.handshakeTimeout == 100; }},
      {"idle 10 becomes 36 and resend 999 becomes 120",
       [](KX_ZtCore2& c) { c.idleTimeout = 10, c.resendLimitSetting = 999; },
       [](const KX_ZtCore2& c) { return c.idleTimeout == 36 && c.resendLimitSetting == 120; }},
      {"window thresholds clamp to 100..400 and 400..1200",
       [](KX_ZtCore2& c) { c.windowLow = 5, c.windowHigh = 5000; },
       [](const KX_ZtCore2& c) { return c.windowLow == 100 && c.windowHigh == 1200; }},
      {"buffers out of range fall back",
       [](KX_ZtCore2& c) { c.receiveBufferSize = 1000, c.sendBufferSize = 5'000'000; },
       [](const KX_ZtCore2& c) { return c.receiveBufferSize == 1048576 && c.sendBufferSize == 786432; }},
      {"base port above 60000 becomes 60000", [](KX_ZtCore2& c) { c.baseUdpPort = 65000; },
       [](const KX_ZtCore2& c) { return c.baseUdpPort == 60000; }},
      {"base port below 1024 moves to 49200..50100", [](KX_ZtCore2& c) { c.baseUdpPort = 80; },
       [](const KX_ZtCore2& c) { return c.baseUdpPort >= 49200 && c.baseUdpPort <= 50100 && c.baseUdpPort % 100 == 0; }},
      {"cache 600 MB becomes 512", [](KX_ZtCore2& c) { c.cacheSize = 600; },
       [](const KX_ZtCore2& c) { return c.cacheSize == 512; }},
  };
  for (const auto& c : cases) {
    KX_ZtCore2 core;
    c.set(core);
    core.ClampParameters();
    EXPECT_TRUE(c.holds(core)) << c.what;
  }
}

// One parameter of the core as a number, for the table below.
struct Param {
  const char* name;
  void (*set)(KX_ZtCore2&, int64_t);
  int64_t (*get)(const KX_ZtCore2&);
};

template <auto Field>
constexpr Param MakeParam(const char* name) {
  return {name,
          [](KX_ZtCore2& c, int64_t v) { c.*Field = static_cast<std::remove_cvref_t<decltype(c.*Field)>>(v); },
          [](const KX_ZtCore2& c) { return static_cast<int64_t>(c.*Field); }};
}

TEST(ZtCore, ClampsHoldAtAndPastEachEdge) {
  constexpr Param kSlots = MakeParam<&KX_ZtCore2::windowSlots>("window slots");
  constexpr Param kExt = MakeParam<&KX_ZtCore2::extCount>("ext count");
  constexpr Param kCache = MakeParam<&KX_ZtCore2::cacheSize>("cache size");
  constexpr Param kPasv = MakeParam<&KX_ZtCore2::pasvCount>("pasv count");
  constexpr Param kPort = MakeParam<&KX_ZtCore2::portCount>("port count");
  constexpr Param kParallel = MakeParam<&KX_ZtCore2::parallelNumber>("parallel number");
  constexpr Param kHandshake = MakeParam<&KX_ZtCore2::handshakeTimeout>("handshake time-out");
  constexpr Param kIdle = MakeParam<&KX_ZtCore2::idleTimeout>("idle time-out");
  constexpr Param kResend = MakeParam<&KX_ZtCore2::resendLimitSetting>("resend limit");
  constexpr Param kReceive = MakeParam<&KX_ZtCore2::receiveBufferSize>("receive buffer");
  constexpr Param kSend = MakeParam<&KX_ZtCore2::sendBufferSize>("send buffer");
  constexpr Param kLow = MakeParam<&KX_ZtCore2::windowLow>("window low");
  constexpr Param kHigh = MakeParam<&KX_ZtCore2::windowHigh>("window high");
  constexpr Param kBasePort = MakeParam<&KX_ZtCore2::baseUdpPort>("base port");
  struct Edge {
    Param param;
    int64_t input, expected;
  } edges[] = {
      {kSlots, 17, 18},          {kSlots, 18, 18},          {kSlots, 34, 34},          {kSlots, 35, 34},
      {kExt, 0, 2},              {kExt, 1, 1},              {kExt, 16, 16},            {kExt, 17, 16},
      {kCache, 0, 0},            {kCache, 512, 512},        {kCache, 513, 512},        {kPasv, 512, 512},
      {kPasv, 513, 512},         {kPort, 256, 256},         {kPort, 257, 256},         {kParallel, 1, 7},
      {kParallel, 2, 2},         {kParallel, 12, 12},       {kParallel, 13, 12},       {kHandshake, 15, 18},
      {kHandshake, 16, 16},      {kHandshake, 100, 100},    {kHandshake, 101, 100},    {kIdle, 27, 36},
      {kIdle, 28, 28},           {kIdle, 120, 120},         {kIdle, 121, 120},         {kResend, 27, 36},
      {kResend, 28, 28},         {kResend, 120, 120},       {kResend, 121, 120},       {kReceive, 32767, 1048576},
      {kReceive, 32768, 32768},  {kReceive, 3145728, 3145728}, {kReceive, 3145729, 1048576}, {kSend, 32767, 786432},
      {kSend, 32768, 32768},     {kSend, 2097152, 2097152}, {kSend, 2097153, 786432},  {kLow, 99, 100},
      {kLow, 100, 100},          {kLow, 400, 400},          {kLow, 401, 400},          {kHigh, 399, 400},
      {kHigh, 400, 400},         {kHigh, 1200, 1200},       {kHigh, 1201, 1200},       {kBasePort, 1024, 1024},
      {kBasePort, 60000, 60000}, {kBasePort, 60001, 60000},
  };
  for (const Edge& e : edges) {
    KX_ZtCore2 core;
    core.udpTransferMode = 0;  // else the parallel number is always 12
    e.param.set(core, e.input);
    core.ClampParameters();
    EXPECT_EQ(e.param.get(core), e.expected) << e.param.name << " " << e.input;
  }
  KX_ZtCore2 core;
  core.baseUdpPort = 1023;
  core.ClampParameters();
  EXPECT_TRUE(core.baseUdpPort >= 49200 && core.baseUdpPort <= 50100 && core.baseUdpPort % 100 == 0)
      << "base port 1023 became " << core.baseUdpPort;
}

TEST(ZtCore, SettersTakeOnlyWhatTheyAccept) {
  KX_ZtCore2 core;
  const uint16_t base = core.baseUdpPort;
  core.SetParaForSocket(1024, 100'000, 131072, 50, 41, 30, 150, 900, 1, 0, 1, 0, 0, 1, 0);
  EXPECT_EQ(core.baseUdpPort, base) << "port 1024 is below what the setter takes";
  EXPECT_EQ(core.receiveBufferSize, 786432) << "a receive buffer below 131072 was taken";
  EXPECT_EQ(core.sendBufferSize, 131072);
  EXPECT_EQ(core.family, 6u);
  EXPECT_EQ(core.localNetMode, 1);
  EXPECT_EQ(core.udpTransferMode, 0);
  EXPECT_EQ(core.ownSocket, 0);
  core.SetParaForSocket(60001, 0, 0, 50, 41, 30, 150, 900, 0, 0, 0, 1, 0, 0, 1);
  EXPECT_EQ(core.baseUdpPort, base);
  core.SetParaForSocket(1025, 0, 0, 50, 41, 30, 150, 900, 0, 0, 0, 1, 0, 0, 1);
  EXPECT_EQ(core.baseUdpPort, 1025);
  core.SetParaForChannel(4, 5, 6, 7, 20, 2);
  EXPECT_EQ(core.parallelNumber, 5) << "the parallel number is brought into 5..12";
  core.SetParaForChannel(4, 5, 6, 7, 20, 40);
  EXPECT_EQ(core.parallelNumber, 12);
  EXPECT_EQ(core.portCount, 4);
  const uint8_t key[32] = {7};
  EXPECT_TRUE(core.SetTransferKey(key));
  EXPECT_EQ(core.transferKey[0], 7);
  EXPECT_TRUE(core.SetTransferKey(nullptr));
  EXPECT_EQ(core.transferKey[0], 0);
}

TEST(ZtCore, TaskComesFromParametersOrALink) {
  KX_ZtCore2 core;
  ZtTaskPara empty{"a.bin", "/tmp/", ZtHash3{}, ZtHash3{}, nullptr, 0, nullptr, 0};
  EXPECT_FALSE(core.SetTaskByPara(empty)) << "a task of size 0 was taken";
  EXPECT_FALSE(core.SetTaskByUrl("zt:|broken", "/tmp/", false));

  char link[2048];
  ASSERT_GT(MakeZtlText("film.mkv", 1234567, 0, ZtHash3{{1, 2, 3}}, ZtHash3{{4, 5, 6}}, 0, false, link,
                        sizeof(link), true, true),
            0);
  ASSERT_TRUE(core.SetTaskByUrl(link, "/data/", true)) << link;
  EXPECT_EQ(core.fileName, "film.mkv");
  EXPECT_EQ(core.fileSize, 1234567);
  EXPECT_EQ(core.taskPath, "/data/film.mkv");
  EXPECT_EQ(core.totalHash, (ZtHash3{{4, 5, 6}}));
  EXPECT_TRUE(core.seed);
  EXPECT_EQ(core.linkText, link);
  EXPECT_EQ(core.files.FileSize(), 1234567);

  ZtTaskPara para{"b.bin", "/x/", ZtHash3{{7, 7, 7}}, ZtHash3{{8, 8, 8}}, nullptr, 99, nullptr, 0};
  ASSERT_TRUE(core.SetTaskByPara(para));
  EXPECT_TRUE(core.linkText.empty()) << "the link of an earlier task stayed";
  EXPECT_EQ(core.taskPath, "/x/b.bin");
  EXPECT_FALSE(core.seed);
}

TEST(ZtCore, DefaultBasePortFollowsTheLocalAddress) {
  KX_ZtCore2 core;
  EXPECT_GE(core.baseUdpPort, 49280);
  EXPECT_EQ((core.baseUdpPort - 49280) % 300, 0);
  EXPECT_LE(core.baseUdpPort, 49280 + 9 * 300);
  EXPECT_NE(core.wakeKey, 0);
}

TEST(ZtCoreConcurrent, StartStagesReportTheirStatus) {
  TempDir dir;
  {
    KX_ZtCore2 core;
    int32_t status = 0;
    EXPECT_FALSE(core.StartCore(&status));
    EXPECT_EQ(status, kZtStartNoTask);
    EXPECT_EQ(core.socket.get(), INVALID_SOCKET) << "a start without a task made a socket";
  }
  {
    // Without a stand-in the core runs its own task thread.
    KX_ZtCore2 core;
    Prepare(core, dir, false, ZtHash3{{1, 1, 1}}, ZtHash3{{2, 2, 2}});
    core.SetTaskThreadProc(nullptr);
    int32_t status = 0;
    EXPECT_TRUE(core.StartCore(&status));
    EXPECT_EQ(status, kZtStartRunning);
    core.StopCore();
    EXPECT_EQ(core.socket.get(), INVALID_SOCKET) << "the socket stayed open after the stop";
  }
  {
    KX_ZtCore2 core;
    Prepare(core, dir, true, ZtHash3{{1, 1, 1}}, ZtHash3{{2, 2, 2}});  // seed without a file
    int32_t status = 0;
    EXPECT_FALSE(core.StartCore(&status));
    EXPECT_EQ(status, kZtStartNoFiles);
    EXPECT_EQ(core.socket.get(), INVALID_SOCKET) << "the socket of a failed start stayed open";
  }
}

TEST(ZtCoreConcurrent, RunningCoreStartsAgainAfterStoppingItself) {
  TempDir dir;
  KX_ZtCore2 core;
  Prepare(core, dir, false, ZtHash3{{1, 1, 1}}, ZtHash3{{2, 2, 2}});
  core.portCount = 300;
  int32_t status = 0;
  ASSERT_TRUE(core.StartCore(&status));
  EXPECT_EQ(status, kZtStartRunning);
  EXPECT_EQ(core.ChannelCount(), 256 + 10 + 3);
  EXPECT_NE(core.socket.get(), INVALID_SOCKET);
  const uint16_t first = static_cast<uint16_t>(core.baseUdpPort + kFileSize % 2000);
  EXPECT_GE(core.boundPort, first);
  EXPECT_LT(core.boundPort, first + 2000);
  EXPECT_TRUE(core.netState.active && core.taskState.active);
  const uint32_t first_task_thread = core.taskState.threadId;

  ASSERT_TRUE(core.StartCore(&status)) << "a running core did not start again";
  EXPECT_EQ(status, kZtStartRunning);
  EXPECT_NE(core.taskState.threadId.Load(), first_task_thread) << "the old task thread kept running";
  EXPECT_NE(core.nodeId[0] | core.nodeId[1], 0u) << "the net thread made no node id";

  core.StopCore();
  EXPECT_FALSE(core.netState.active || core.taskState.active);
  EXPECT_EQ(core.socket.get(), INVALID_SOCKET);
  EXPECT_EQ(core.Channels(), nullptr);
  EXPECT_FALSE(core.downloadFinished) << "an empty download counted as finished";
  EXPECT_TRUE(std::filesystem::exists(dir.Path("data.bin.zt$")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("data.bin")));
}

// A task thread that ends only when the test lets it, whatever the stop says.
std::atomic<bool> g_let_stubborn_end{false};
int StubbornTaskThread(ZtThreadState* state) {
  EnsureMessageQueue();
  state->threadId = GetCurrentThreadId();
  state->active = 1;
  state->started = 1;
  while (!g_let_stubborn_end) SleepMs(1);
  state->active = 0;
  return 0;
}

// A task thread that never begins: it only ends on the stop.
int NeverBeginningTaskThread(ZtThreadState* state) {
  while (!state->stop) SleepMs(1);
  return 0;
}

TEST(ZtCoreConcurrent, StopPastItsDeadlineIsLoggedAndWaitsForTheThread) {
  TempDir dir;
  LogCapture log;
  KX_ZtCore2 core;
  Prepare(core, dir, false, ZtHash3{{1, 1, 1}}, ZtHash3{{2, 2, 2}});
  core.SetTaskThreadProc(StubbornTaskThread);
  g_let_stubborn_end = false;
  // Whatever ends the test, the stubborn thread is let go before the core's
  // destructor waits for it.
  struct LetGo {
    ~LetGo() { g_let_stubborn_end = true; }
  } let_go;
  // The start gets all the time a loaded machine needs; only the stop is
  // held to the short deadline.
  core.threadDeadlineMs = 10000;
  ASSERT_TRUE(core.StartCore(nullptr));
  core.threadDeadlineMs = 50;
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    core.StopCore();
    stopped = true;
  });
  EXPECT_TRUE(rig::WaitUntil([&] { return log.Contains("task thread has not ended"); }, std::chrono::seconds(10)))
      << "the late task thread was not logged: " << log.Text();
  EXPECT_FALSE(stopped) << "the stop went on while the task thread still ran";
  g_let_stubborn_end = true;
  stopper.join();
  EXPECT_TRUE(log.Contains("threads ended")) << log.Text();
  EXPECT_EQ(core.Channels(), nullptr);
}

TEST(ZtCoreConcurrent, ThreadThatDoesNotBeginInTimeFailsTheStart) {
  TempDir dir;
  LogCapture log;
  KX_ZtCore2 core;
  Prepare(core, dir, false, ZtHash3{{1, 1, 1}}, ZtHash3{{2, 2, 2}});
  core.SetTaskThreadProc(NeverBeginningTaskThread);
  core.threadDeadlineMs = 50;
  int32_t status = 0;
  EXPECT_FALSE(core.StartCore(&status));
  EXPECT_EQ(status, kZtStartNoTaskThread);
  EXPECT_TRUE(log.Contains("task thread did not begin")) << log.Text();
  EXPECT_FALSE(core.netState.active || core.taskState.active);
  EXPECT_EQ(core.socket.get(), INVALID_SOCKET) << "a failed start left its socket open";
}

TEST(ZtCoreConcurrent, NetThreadPostsTheOneSecondTick) {
  TempDir dir;
  KX_ZtCore2 core;
  Prepare(core, dir, false, ZtHash3{{1, 1, 1}}, ZtHash3{{2, 2, 2}});
  ASSERT_TRUE(core.StartCore(nullptr));
  zt_test::TaskInbox& inbox = zt_test::InboxOf(&core);
  EXPECT_TRUE(rig::WaitUntil([&] { return inbox.Count(kZtMsgTick) > 0; }, std::chrono::seconds(10)))
      << "no tick message reached the task thread";
  core.StopCore();
}

TEST(ZtCoreConcurrent, FinishedDownloadTakesItsFinalNameOnlyWhenSafe) {
  enum Twist { kNone, kShortened, kNameTaken, kNoAutoRename, kBlockChanged };
  for (Twist twist : {kNone, kShortened, kNameTaken, kNoAutoRename, kBlockChanged}) {
    TempDir dir;
    LogCapture log;
    FinishedDownload done(dir);
    KX_ZtCore2 core;
    Prepare(core, dir, false, done.quick, done.total);
    core.autoRename = twist == kNoAutoRename ? 0 : 1;
    int32_t status = 0;
    ASSERT_TRUE(core.StartCore(&status)) << "status " << status;
    const std::string final_path = dir.Path("data.bin");
    if (twist == kShortened) {
      ASSERT_EQ(truncate((final_path + ".zt$").c_str(), kFileSize - 1), 0);
    }
    if (twist == kNameTaken) {
      ASSERT_TRUE(ztp2p_test::WriteBytes(final_path, {'k', 'e', 'e', 'p'}));
    }
    if (twist == kBlockChanged) {
      ASSERT_TRUE(ztp2p_test::WriteAt(final_path + ".zt$", 524288 + 5, {0x42}));
    }
    core.StopCore();
    switch (twist) {
      case kNone:
        EXPECT_TRUE(core.downloadFinished);
        EXPECT_TRUE(core.finishedAndRenamed);
        EXPECT_TRUE(ztp2p_test::ReadBytes(final_path) == done.content) << "the renamed file differs";
        EXPECT_FALSE(std::filesystem::exists(final_path + ".zt$"));
        EXPECT_FALSE(std::filesystem::exists(final_path + ".zc$")) << "the progress file stayed";
        break;
      case kShortened:
        EXPECT_FALSE(core.downloadFinished) << "a shortened data file counted as finished";
        EXPECT_FALSE(std::filesystem::exists(final_path));
        break;
      case kNameTaken:
        EXPECT_FALSE(core.downloadFinished);
        EXPECT_FALSE(core.finishedAndRenamed);
        EXPECT_EQ(ztp2p_test::ReadBytes(final_path).size(), 4u) << "an existing file was replaced";
        EXPECT_TRUE(std::filesystem::exists(final_path + ".zt$"));
        break;
      case kNoAutoRename:
        EXPECT_TRUE(core.downloadFinished);
        EXPECT_FALSE(core.finishedAndRenamed);
        EXPECT_TRUE(std::filesystem::exists(final_path + ".zt$"));
        break;
      case kBlockChanged:
        EXPECT_FALSE(core.downloadFinished) << "a file without the link's total hash counted as finished";
        EXPECT_FALSE(core.finishedAndRenamed);
        EXPECT_FALSE(std::filesystem::exists(final_path)) << "a file without the link's total hash took the name";
        EXPECT_TRUE(std::filesystem::exists(final_path + ".zt$"));
        EXPECT_TRUE(log.Contains("does not have the total hash of its link")) << log.Text();
        break;
    }
  }
}

TEST(ZtCoreConcurrent, DownloadFoundCompleteUnderItsFinalNameEndsWithNothingLeft) {
  enum Left { kAfterRename, kKilledBeforeProgressRemoval, kDataFileToo, kOtherFileThere };
  for (Left left : {kAfterRename, kKilledBeforeProgressRemoval, kDataFileToo, kOtherFileThere}) {
    TempDir dir;
    LogCapture log;
    FinishedDownload done(dir);
    const std::string base = dir.Path("data.bin");
    std::vector<uint8_t> there = done.content;
    if (left == kOtherFileThere) there[700000] ^= 1;
    ASSERT_TRUE(ztp2p_test::WriteBytes(base, there));
    if (left == kAfterRename) {
      std::filesystem::remove(base + ".zt$");
      std::filesystem::remove(base + ".zc$");
    }
    if (left == kKilledBeforeProgressRemoval) std::filesystem::remove(base + ".zt$");
    KX_ZtCore2 core;
    Prepare(core, dir, false, done.quick, done.total);
    core.autoRename = 1;
    ASSERT_TRUE(core.StartCore(nullptr));
    // Another file under the final name leaves the download as it was: it
    // finishes from its own data file and cannot take the name.
    const bool adopted = left != kOtherFileThere;
    EXPECT_EQ(core.files.FoundFinishedFile(), adopted) << left;
    EXPECT_TRUE(core.files.BlockMgr().IsAllFinished()) << left;
    EXPECT_EQ(std::filesystem::exists(base + ".zt$"), !adopted) << left;
    EXPECT_EQ(std::filesystem::exists(base + ".zc$"), !adopted) << left;
    core.StopCore();
    EXPECT_EQ(core.downloadFinished != 0, adopted) << left;
    EXPECT_EQ(core.finishedAndRenamed != 0, adopted) << left;
    EXPECT_TRUE(ztp2p_test::ReadBytes(base) == there) << left << ": the file under the final name changed";
    EXPECT_EQ(std::filesystem::exists(base + ".zc$"), !adopted) << left << ": progress file after the stop";
    if (left == kOtherFileThere) {
      EXPECT_TRUE(log.Contains("is not the task's file")) << log.Text();
      EXPECT_TRUE(ztp2p_test::ReadBytes(base + ".zt$") == done.content) << "the download in progress was lost";
    }
  }
}

TEST(ZtCoreConcurrent, SettersRefusedWhileRunningTakeEffectAfterTheStop) {
  TempDir dir;
  KX_ZtCore2 core;
  Prepare(core, dir, false, ZtHash3{{1, 1, 1}}, ZtHash3{{2, 2, 2}});
  ASSERT_TRUE(core.StartCore(nullptr));
  const uint8_t key[32] = {9};
  core.SetParaForChannel(4, 5, 6, 7, 20, 9);
  EXPECT_NE(core.portCount, 4) << "a setter was taken while the task thread ran";
  EXPECT_FALSE(core.SetTransferKey(key));
  core.StopCore();
  core.SetParaForChannel(4, 5, 6, 7, 20, 9);
  EXPECT_EQ(core.portCount, 4) << "the stopped core refused a setter";
  EXPECT_EQ(core.parallelNumber, 9);
  core.SetParaForSocket(2000, 0, 0, 50, 41, 30, 150, 900, 0, 0, 0, 1, 0, 0, 1);
  EXPECT_EQ(core.baseUdpPort, 2000);
  EXPECT_TRUE(core.SetTransferKey(key)) << "the stopped core refused a new key";
  EXPECT_EQ(core.transferKey[0], 9);
}

TEST(ZtCoreConcurrent, SeedNeverRenamesNorWritesProgress) {
  TempDir dir;
  FinishedDownload done(dir);
  const std::string base = dir.Path("data.bin");
  std::filesystem::rename(base + ".zt$", base);
  std::filesystem::remove(base + ".zc$");
  KX_ZtCore2 core;
  Prepare(core, dir, true, done.quick, done.total);
  core.autoRename = 1;
  int32_t status = 0;
  ASSERT_TRUE(core.StartCore(&status)) << "a seed did not start: status " << status;
  core.StopCore();
  EXPECT_FALSE(core.downloadFinished);
  EXPECT_FALSE(core.finishedAndRenamed);
  EXPECT_TRUE(ztp2p_test::ReadBytes(base) == done.content);
  EXPECT_FALSE(std::filesystem::exists(base + ".zc$")) << "a seed wrote a progress file";
}

}  // namespace
