// The transfer part without a network: the scheduler on a test clock with
// stand-in threads, the slot queues, the request handlers over the fake
// core, and the task commands on the client state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TorvaneP2p/tests/fake_client_core.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "TorvaneP2p/tests/test_support.h"
#include "TorvaneP2p/transfer/DownloadThread.h"
#include "TorvaneP2p/transfer/UploadThreads.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "TorvaneP2p/transfer/task_commands.h"
#include "Ztp2p/KX_ZtCore2.h"
#include "base/JQUpnp.h"
#include "tests/rig/net_rig.h"
#include "tests/rig/small_filesystem.h"
#include "tests/rig/library_log_capture.h"
#include "Ztp2p/zt_file_checks.h"
#include "Ztp2p/zt_hash.h"
#include "transfer_formats/zt_link.h"

namespace client_test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1'700'000'000;
constexpr int64_t kRetryGap = 300;

// Hashes a file (writing its ".zt"); its link, empty on failure.
std::string HashedLink(const std::string& path) {
  char link[ztp2p::kZtLinkBufferBytes] = {};
  uint32_t blocks = 0;
  int32_t progress = 0;
  uint8_t abort = 0;
  return ztp2p::MakeLocalFileForZtWithZtlAndProcess(path.c_str(), link, 1, &blocks, &progress, &abort) ? link : "";
}

KX_TorvaneUnionTaskClass Task(const std::string& name, uint64_t serial) {
  KX_TorvaneUnionTaskClass t;
  t.in_use = 1;
  t.name = name;
  t.size = 1000;
  t.link = MadeLink(name, 1000);
  t.serial = serial;
  return t;
}

class TransferSlotsTest : public ::testing::Test {
 protected:
  TransferSlotsTest() {
    TransferEnv env;
    env.now = [this] { return now_; };
    env.start_download = [this](TaskSlotContext& slot) {
      started_.push_back(slot.slot_number);
      return start_ok_;
    };
    env.start_upload = [this](TaskSlotContext& slot) {
      uploads_started_.push_back(slot.slot_number);
      return true;
    };
    transfers_ = std::make_unique<TorvaneTransfers>(env);
    state_.client_settings.Max_DownloadSession = 2;
    state_.client_settings.Max_UploadSession = 3;
    state_.client_settings.Max_MaxPeerPerTask = 512;
    state_.client_settings.Task_RetryTimeGap = kRetryGap;
    auto core = std::make_unique<FakeClientCore>();
    core_ = core.get();
    state_.core = std::move(core);
    state_.started = 1;
    state_.transfers = transfers_.get();
    EXPECT_TRUE(transfers_->BuildSlots(state_));
  }
  ~TransferSlotsTest() override {
    transfers_->FreeSlots();
    state_.transfers = nullptr;
    state_.started = 0;
    state_.core.reset();
  }

  std::vector<int> Slots() {
    std::vector<int> out;
    KX_LockGuard guard(state_.tasks.lock);
    for (const KX_TorvaneUnionTaskClass& t : state_.tasks.items) out.push_back(t.slot);
    return out;
  }
  // A download slot as its thread leaves it while it waits for answers.
  TaskSlotContext& RunningDownload(size_t index, const std::string& link, int32_t queue_size) {
    TaskSlotContext& slot = transfers_->DownloadSlot(index);
    slot.running = 1;
    slot.accepting = 1;
    slot.busy = 1;
    slot.request_id = 0x77;
    slot.serial = 0x55;
    slot.task.type = kTaskTypeZt;
    slot.task.link = link;
    const std::optional<ZtLinkFields> f = SplitZtLink(link);
    slot.task.name = f->name;
    slot.task.size = f->size;
    slot.queue_size = queue_size;
    slot.answers.assign(static_cast<size_t>(queue_size), KX_SubMsgData{});
    return slot;
  }
  size_t UsedAnswers(const TaskSlotContext& slot) {
    size_t used = 0;
    for (const KX_SubMsgData& e : slot.answers) used += e.used != 0 ? 1 : 0;
    return used;
  }

  int64_t now_ = kT0;
  bool start_ok_ = true;
  std::vector<int> started_;
  std::vector<int> uploads_started_;
  QueueSink sink_;
  TorvaneClientState state_{sink_, ShippedFolder()};
  FakeClientCore* core_ = nullptr;
  std::unique_ptr<TorvaneTransfers> transfers_;
};

TEST(TransferNames, NameHashAndUnsafeNames) {
  EXPECT_EQ(StdGetStringHash32Value(""), 4660u);
  EXPECT_EQ(StdGetStringHash32Value("abc"), 0x00637055u);
  EXPECT_EQ(StdGetStringHash32Value("abcd"), ~(0x00637055u ^ (uint32_t{'d'} << 24)));
  for (const char* bad : {"", "a/b", "a\\b", "..", "x..y", "tab\tname", "del\x7f"})
    EXPECT_TRUE(IsUnsafeFileName(bad)) << bad;
  for (const char* good : {"movie.avi", "a.b.c", "name with blanks"}) EXPECT_FALSE(IsUnsafeFileName(good)) << good;
}

TEST_F(TransferSlotsTest, SchedulerGivesOnlyRunnableTasksASlotOnePerPass) {
  std::vector<KX_TorvaneUnionTaskClass> tasks;
  tasks.push_back(Task("paused", 1));
  tasks.back().paused = 1;
  tasks.push_back(Task("jfile", 2));
  tasks.back().type = kTaskTypeJfile;
  tasks.push_back(Task("done", 3));
  tasks.back().state = kTaskDone;
  tasks.push_back(Task("target there", 4));
  tasks.back().state = kTaskTargetExists;
  tasks.push_back(Task("first", 5));
  tasks.push_back(Task("second", 6));
  tasks.push_back(Task("third", 7));
  state_.tasks.items = tasks;

  transfers_->ScheduleTasks(kScheduleFromTimer);
  EXPECT_EQ(started_, std::vector<int>{0});
  EXPECT_EQ(Slots(), (std::vector<int>{-1, -1, -1, -1, 0, -1, -1}));
  std::vector<SinkEvent> posted = sink_.TakeAll();
  ASSERT_EQ(posted.size(), 1u) << "a start asks for the next pass";
  EXPECT_EQ(posted[0].message, WM_SCHEDULE_TASKS);
  {
    const KX_TorvaneUnionTaskClass& first = state_.tasks.items[4];
    EXPECT_EQ(first.state, kTaskWorking);
    EXPECT_EQ(first.loop_count, 1);
    TaskSlotContext& slot = transfers_->DownloadSlot(0);
    EXPECT_EQ(slot.task.state, kTaskWaiting) << "the slot's copy keeps the state from before";
    EXPECT_EQ(slot.serial, 5u);
    EXPECT_EQ(slot.busy.load(), 1);
  }
  transfers_->ScheduleTasks(kScheduleFromTimer);
  EXPECT_EQ(started_, (std::vector<int>{0, 1}));
  // Every slot busy: nothing changes.
  transfers_->ScheduleTasks(kScheduleFromTimer);
  EXPECT_EQ(started_, (std::vector<int>{0, 1}));
  EXPECT_EQ(Slots(), (std::vector<int>{-1, -1, -1, -1, 0, 1, -1}));
}

TEST_F(TransferSlotsTest, FailedTaskWaitsThreeSecondsPerLoopBeyondTheRetryGap) {
  state_.tasks.items.push_back(Task("failed", 1));
  KX_TorvaneUnionTaskClass& t = state_.tasks.items.back();
  t.state = kTaskFailed;
  t.loop_count = 4;
  t.last_end_time = kT0;
  now_ = kT0 + kRetryGap + 11;
  transfers_->ScheduleTasks(kScheduleFromTimer);
  EXPECT_TRUE(started_.empty());
  now_ = kT0 + kRetryGap + 12;
  transfers_->ScheduleTasks(kScheduleFromTimer);
  EXPECT_EQ(started_, std::vector<int>{0});
}

// An authentication client that only reports its state.
class StateOnlyAuthentication : public ClientAuthentication {
 public:
  uint16_t state = 10;
  Result Login(TorvaneClientState&, PrivateLoginOutcome*, std::string*) override { return Result::kOk; }
  void Stop() override {}
  uint16_t GetState() const override { return state; }
  bool AddTraffic(int64_t, int64_t) override { return state > 9; }
  bool ThreadRunning() const override { return true; }
  bool LoggedIn() const override { return state > 9; }
  uint64_t NetworkKey() const override { return 1; }
  bool HasAttributes() const override { return false; }
  int64_t AttributeValue() const override { return 0; }
  int64_t UserValue() const override { return -1; }
};

TEST_F(TransferSlotsTest, PrivateModeStartsDownloadsOnlyWhileLoggedInAndPermitted) {
  StateOnlyAuthentication auth;
  const struct {
    const char* what;
    bool attached;
    uint16_t auth_state;
    uint8_t permitted;
    bool starts;
  } cases[] = {
      {"logged in", true, 10, 1, true},
      {"keep-alive out", true, 3, 1, false},
      {"no session", true, 0, 1, false},
      {"downloads forbidden", true, 10, 0, false},
      {"no authentication client", false, 10, 1, false},
  };
  for (const auto& c : cases) {
    started_.clear();
    state_.tasks.items.assign(1, Task("one", 1));
    state_.client_settings.Auth_EnablePrivateMode = 1;
    state_.authentication = c.attached ? &auth : nullptr;
    auth.state = c.auth_state;
    state_.download_permitted = c.permitted;
    transfers_->ScheduleTasks(kScheduleFromTimer);
    EXPECT_EQ(!started_.empty(), c.starts) << c.what;
    // The start is the test's own: free the slot it took for the next case.
    transfers_->DownloadSlot(0).busy = 0;
    transfers_->DownloadSlot(0).running = 0;
  }
  state_.authentication = nullptr;
}

TEST_F(TransferSlotsTest, NothingStartsWhileStoppedOrWhenTheThreadFails) {
  state_.tasks.items.push_back(Task("one", 1));
  state_.started = 0;
  transfers_->ScheduleTasks(kScheduleFromTimer);
  EXPECT_TRUE(started_.empty());
  state_.started = 1;
  start_ok_ = false;
  transfers_->ScheduleTasks(kScheduleFromTimer);
  const KX_TorvaneUnionTaskClass& t = state_.tasks.items[0];
  EXPECT_EQ(t.state, kTaskFailed);
  EXPECT_EQ(t.slot, -1);
  EXPECT_EQ(t.last_error, "Error: failed to start download thread");
  EXPECT_EQ(transfers_->DownloadSlot(0).busy.load(), 0);
}

TEST_F(TransferSlotsTest, AnswerQueueNeverGrowsBeyondItsSize) {
  const std::string link = MadeLink("wanted.bin", 5000);
  TaskSlotContext& slot = RunningDownload(0, link, 3);
  FakeSession& s = core_->Open(2, 1, 42, 0x0A000002, true);
  UrokLine u;
  u.slot = 0;
  u.request_id = 0x77;
  u.serial = 0x55;
  u.identity = {1, 2};
  const std::string line = EncodeUrok(u);
  for (int i = 0; i < 5; ++i) transfers_->OnTransferLine(kVerbUrok, SessionPacket(2, 1, s), line.substr(5));
  EXPECT_EQ(slot.answers.size(), 3u);
  EXPECT_EQ(UsedAnswers(slot), 3u) << "two answers of one node are two candidates";

  // Lines that do not fit the slot change nothing.
  RunningDownload(1, link, 3);
  UrokLine own = u;
  own.slot = 1;
  own.identity = state_.node_identity;
  UrokLine other_request = u;
  other_request.slot = 1;
  other_request.request_id = 0x78;
  UrokLine no_slot = u;
  no_slot.slot = 2;
  for (const UrokLine& l : {own, other_request, no_slot})
    transfers_->OnTransferLine(kVerbUrok, SessionPacket(2, 1, s), EncodeUrok(l).substr(5));
  EXPECT_EQ(UsedAnswers(transfers_->DownloadSlot(1)), 0u);
}

TEST_F(TransferSlotsTest, OffersOfOneSessionUpdateOneEntryAndBadPortsAreIgnored) {
  const std::string link = MadeLink("wanted.bin", 5000);
  TaskSlotContext& slot = RunningDownload(0, link, 4);
  FakeSession& s = core_->Open(3, 1, 43, 0x0A000003, true);
  const ZtLinkFields f = *SplitZtLink(link);
  RpztLine r;
  r.slot = 0;
  r.request_id = 0x77;
  r.serial = 0x55;
  r.size = f.size;
  for (int k = 0; k < 3; ++k) {
    r.hash[static_cast<size_t>(k)] = f.quick.word[k];
    r.hash[static_cast<size_t>(k) + 3] = f.total.word[k];
  }
  r.name = f.name;
  for (uint32_t port : {0u, 65536u}) {
    r.port = port;
    transfers_->OnTransferLine(kVerbRpzt, SessionPacket(3, 1, s), EncodeRpzt(r).substr(5));
  }
  EXPECT_EQ(UsedAnswers(slot), 0u);
  for (uint32_t port : {40000u, 40001u}) {
    r.port = port;
    transfers_->OnTransferLine(kVerbRpzt, SessionPacket(3, 1, s), EncodeRpzt(r).substr(5));
  }
  ASSERT_EQ(UsedAnswers(slot), 1u);
  EXPECT_EQ(slot.answers[0].port, 40001);
  EXPECT_EQ(slot.answers[0].status, kSubMsgAnswered);

  // A refusal marks the outstanding request of that session.
  slot.pending.status = kPendingStztOutstanding;
  slot.pending.local_channel = 3;
  slot.pending.session_id = 43;
  slot.pending.check_word = s.check_word;
  RpztLine refusal = r;
  refusal.offer = false;
  transfers_->OnTransferLine(kVerbRpzt, SessionPacket(3, 1, s), EncodeRpzt(refusal).substr(5));
  EXPECT_EQ(slot.pending.used, kPendingRefused);
}

TEST_F(TransferSlotsTest, RequestsAreServedOnlyForSharedFiles) {
  TempFolder folder;
  const std::string path = folder / "shared.bin";
  WriteFile(path, std::string(70000, 'x'));
  const std::string link = HashedLink(path);
  ASSERT_FALSE(link.empty());
  KX_UResourceClass share;
  share.name = "shared.bin";
  share.folder = folder.Path();
  share.size = 70000;
  share.link = link;
  state_.shares.items.push_back(share);
  const ZtLinkFields f = *SplitZtLink(link);
  FakeSession& s = core_->Open(4, 0, 44, 0x0A000004, true);

  // QFND: a node that has the file answers UROK; a bad query gets nothing.
  QfndLine q;
  q.slot = 1;
  q.request_id = 9;
  q.serial = 10;
  q.size = f.size;
  q.fold_a = f.QuickFold();
  q.fold_b = f.TotalFold();
  q.name_hash = StdGetStringHash32Value("shared.bin");
  QfndLine from_server = q;
  from_server.zero = 1;
  QfndLine no_request = q;
  no_request.request_id = 0;
  QfndLine unshared = q;
  unshared.name_hash = StdGetStringHash32Value("other.bin");
  for (const QfndLine& l : {from_server, no_request, unshared, q})
    transfers_->OnTransferLine(kVerbQfnd, SessionPacket(4, 0, s), EncodeQfnd(l).substr(5));
  std::vector<std::string> sent = core_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].rfind("UROK 0 1 9 A ", 0), 0u) << sent[0];
  core_->sends.clear();

  ServeRequestLine l;
  l.slot = 1;
  l.request_id = 9;
  l.serial = 10;
  l.size = f.size;
  for (int k = 0; k < 3; ++k) {
    l.hash[static_cast<size_t>(k)] = f.quick.word[k];
    l.hash[static_cast<size_t>(k) + 3] = f.total.word[k];
  }
  l.port = 1024;
  l.name = "shared.bin";
  ServeRequestLine other = l;
  other.name = "other.bin";
  // An ASKS finds nothing running and gets no answer; a STZT for a file
  // that is not shared is refused; a STZT for the shared one fills a slot.
  transfers_->OnTransferLine(kVerbAsks, SessionPacket(4, 0, s), EncodeServeRequest(kVerbAsks, l).substr(5));
  EXPECT_TRUE(core_->Sent().empty());
  transfers_->OnTransferLine(kVerbStzt, SessionPacket(4, 0, s), EncodeServeRequest(kVerbStzt, other).substr(5));
  EXPECT_EQ(core_->Sent(), std::vector<std::string>{"RPZT 1 9 A FFFFFFFFFFFFFFFF"});
  EXPECT_TRUE(uploads_started_.empty());
  transfers_->OnTransferLine(kVerbStzt, SessionPacket(4, 0, s), EncodeServeRequest(kVerbStzt, l).substr(5));
  EXPECT_EQ(uploads_started_, std::vector<int>{0});
  TaskSlotContext& upload = transfers_->UploadSlot(0);
  EXPECT_EQ(upload.busy.load(), 1);
  EXPECT_EQ(upload.share.name, "shared.bin");
  EXPECT_EQ(upload.asker_slot, 1);
  EXPECT_EQ(upload.extra_seeds[0].port, 0) << "an asker's port of 1024 is not a seed";

  // Every upload slot busy: the refusal.
  for (size_t i = 0; i + 1 < transfers_->UploadSlotCount(); ++i) {
    transfers_->UploadSlot(i).busy = 1;
    transfers_->UploadSlot(i).running = 1;
    transfers_->UploadSlot(i).share = KX_UResourceClass{};
  }
  core_->sends.clear();
  transfers_->OnTransferLine(kVerbStzt, SessionPacket(4, 0, s), EncodeServeRequest(kVerbStzt, l).substr(5));
  EXPECT_EQ(core_->Sent(), std::vector<std::string>{"RPZT 1 9 A FFFFFFFFFFFFFFFF"});
  EXPECT_EQ(transfers_->CountBusyUploadSlots(), 3) << "the auto-share slot is not running";
}

TEST_F(TransferSlotsTest, LinksBecomeTasksUnlessTheirNameIsNoPlainFileName) {
  DownloadOptions options;
  options.folder = "/tmp/downloads/";
  const std::string good = MadeLink("movie.avi", 4000);
  const std::vector<std::string> links = {good, MadeLink("x..y.bin", 10),
                                          "Zt:|8|0|0|100|1|2|3|4|5|6|0|0|0|0*dir/evil.bin", "http://not.a.link"};
  EXPECT_EQ(AddTasksFromLinks(state_, links, options), 1);
  ASSERT_EQ(state_.tasks.items.size(), 1u);
  EXPECT_EQ(state_.tasks.items[0].name, "movie.avi");
  EXPECT_EQ(state_.tasks.items[0].folder, "/tmp/downloads/");
  size_t refused = 0;
  for (const std::string& line : state_.log.Lines()) refused += line.rfind("Refused link", 0) == 0 ? 1 : 0;
  EXPECT_EQ(refused, 2u) << "one log line for each link with a path name";
  EXPECT_EQ(AddTasksFromLinks(state_, {good}, options), 0);
  EXPECT_EQ(state_.log.Lines().back(), "[Report:] Found same task already exist , will skip");
}

TEST_F(TransferSlotsTest, StopPausesTheRunningTaskAndStartResumesIt) {
  state_.tasks.items.push_back(Task("one", 1));
  transfers_->ScheduleTasks(kScheduleFromTimer);
  ASSERT_EQ(started_, std::vector<int>{0});
  EXPECT_FALSE(StopTask(state_, *transfers_, {0, 0})) << "only one task at a time";
  EXPECT_TRUE(StopTask(state_, *transfers_, {0}));
  EXPECT_EQ(transfers_->DownloadSlot(0).stop.load(), 1);
  EXPECT_EQ(state_.tasks.items[0].paused, 1);
  // The thread ends (as its end writes back): the task waits, paused.
  state_.tasks.items[0].state = kTaskWaiting;
  state_.tasks.items[0].slot = -1;
  transfers_->DownloadSlot(0).busy = 0;
  transfers_->ScheduleTasks(kScheduleFromTimer);
  EXPECT_EQ(started_.size(), 1u) << "a paused task is not started";
  StartTasks(state_, {0});
  EXPECT_EQ(state_.tasks.items[0].paused, 0);
  transfers_->ScheduleTasks(kScheduleFromTimer);
  EXPECT_EQ(started_.size(), 2u);
}

TEST_F(TransferSlotsTest, AFileOfTheTargetNameIsNeverReplaced) {
  TempFolder folder;
  const std::string path = folder / "target.bin";
  auto pattern = [](int period) {
    std::string text(70000, ' ');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % static_cast<size_t>(period));
    return text;
  };
  const std::string original = pattern(23);
  WriteFile(path, original);
  const std::string link = HashedLink(path);
  ASSERT_FALSE(link.empty());
  struct Case {
    std::string on_disk;
    uint8_t state;
    const char* last_error;
    size_t shares;
  };
  // The task's own file (finished by a run that ended before it could say
  // so) completes the task; another file of that name ends it for good.
  const std::vector<Case> cases = {{original, kTaskDone, "Success: task success done", 1},
                                   {pattern(29), kTaskTargetExists, "Warning: same file already exists", 0}};
  for (const Case& c : cases) {
    WriteFile(path, c.on_disk);
    state_.shares.items.clear();
    KX_TorvaneUnionTaskClass t = Task("target.bin", 1);
    t.size = 70000;
    t.link = link;
    t.folder = folder.Path();
    state_.tasks.items = {t};
    started_.clear();
    transfers_->ScheduleTasks(kScheduleFromTimer);
    ASSERT_EQ(started_, std::vector<int>{0});
    RunDownloadThread(*transfers_, transfers_->DownloadSlot(0));
    const KX_TorvaneUnionTaskClass& after = state_.tasks.items[0];
    EXPECT_EQ(after.state, c.state) << c.last_error;
    EXPECT_EQ(after.last_error, c.last_error);
    EXPECT_EQ(after.slot, -1);
    EXPECT_EQ(ReadFile(path), c.on_disk) << "the file on disk was changed";
    EXPECT_EQ(state_.shares.items.size(), c.shares);
    EXPECT_EQ(transfers_->DownloadSlot(0).busy.load(), 0);
    state_.log.OnLogQueued();
    EXPECT_EQ(state_.log.Lines().back(), std::string(c.last_error) + " [target.bin]");
  }
  transfers_->ScheduleTasks(kScheduleFromTimer);
  EXPECT_EQ(started_.size(), 1u) << "a task whose target was there is not retried";
}

// A download task of a file of `size` bytes into `folder` (a path with a
// final "/"), its link made from a file of that size in `source`.
KX_TorvaneUnionTaskClass TaskInto(const std::string& folder, const TempFolder& source, size_t size,
                                  std::vector<uint8_t>* content = nullptr) {
  std::string bytes(size, ' ');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  WriteFile(source / "big.bin", bytes);
  if (content) content->assign(bytes.begin(), bytes.end());
  KX_TorvaneUnionTaskClass t = Task("big.bin", 1);
  t.size = static_cast<int64_t>(size);
  t.link = HashedLink(source / "big.bin");
  t.folder = folder;
  return t;
}

// A full or read-only download folder: the task fails at once with the
// state text it always had, the task's detail gives the cause (the file,
// the bytes wanted and the system's reason), and no data file is left.
TEST_F(TransferSlotsTest, DownloadIntoAFullOrReadOnlyFolderFailsAtOnceWithItsCause) {
  TempFolder source, root;
  struct Case {
    rig::FolderFault fault;
    int64_t bytes;
    const char* reason;
  } cases[] = {{rig::FolderFault::kSmallTmpfs, 1 << 20, "No space left on device"},
               {rig::FolderFault::kReadOnly, 0, "Read-only file system"}};
  for (const Case& c : cases) {
    const std::string folder = root / ("dl" + std::to_string(static_cast<int>(c.fault)));
    fs::create_directory(folder);
    state_.tasks.items = {TaskInto(folder + "/", source, 3 << 20)};
    ASSERT_FALSE(state_.tasks.items[0].link.empty());
    started_.clear();
    transfers_->ScheduleTasks(kScheduleFromTimer);
    ASSERT_EQ(started_, std::vector<int>{0});
    std::string why;
    if (!rig::RunWithFolderFault(folder, c.fault, c.bytes,
                                 [&] {
                                   RunDownloadThread(*transfers_, transfers_->DownloadSlot(0));
                                   EXPECT_TRUE(fs::is_empty(folder)) << c.reason << ": a file was left";
                                 },
                                 &why))
      GTEST_SKIP() << why;
    const KX_TorvaneUnionTaskClass after = state_.tasks.items[0];
    EXPECT_EQ(after.state, kTaskFailed) << c.reason;
    EXPECT_EQ(after.last_error, "Error: failed to start zt core");
    EXPECT_NE(after.last_cause.find(folder + "/big.bin.zt$"), std::string::npos) << after.last_cause;
    EXPECT_NE(after.last_cause.find(std::to_string(3 << 20) + " bytes"), std::string::npos) << after.last_cause;
    EXPECT_NE(after.last_cause.find(c.reason), std::string::npos) << after.last_cause;
    EXPECT_NE(TaskDetail(state_, 0).find("\r\nLast error=Error: failed to start zt core\r\nCause=" + after.last_cause),
              std::string::npos)
        << TaskDetail(state_, 0);
    state_.log.OnLogQueued();
    EXPECT_EQ(state_.log.Lines().back(), "Error: failed to start zt core [big.bin]");
  }
}

// A disk that fills after the data file was reserved: the hash list that
// arrives cannot be recorded, and the task ends at once with that reason
// instead of waiting minutes for sources and blaming the network.
TEST_F(TransferSlotsTest, HashFileThatCannotBeWrittenEndsTheTaskAtOnceWithItsReason) {
  TempFolder source, root;
  const std::string folder = root / "dl";
  fs::create_directory(folder);
  std::vector<uint8_t> content;
  state_.tasks.items = {TaskInto(folder + "/", source, (1 << 20) + 5, &content)};
  transfers_->ScheduleTasks(kScheduleFromTimer);
  TaskSlotContext& slot = transfers_->DownloadSlot(0);
  std::string why;
  const bool mounted = rig::RunWithFolderFault(folder, rig::FolderFault::kSmallTmpfs, 4 << 20, [&] {
    std::thread download([&] { RunDownloadThread(*transfers_, slot); });
    const bool core_made = rig::WaitUntil([&] { return slot.stage.load() >= kStageQuerying; }, std::chrono::seconds(60));
    EXPECT_TRUE(core_made) << "the download did not make its core";
    if (core_made) {
      EXPECT_GT(rig::FillFolder(folder), 0);
      // What the requester does with a hash list that arrived from a peer.
      KX_LockGuard guard(slot.lock);
      ztp2p::KX_ZtDirFile& files = slot.core->files;
      EXPECT_TRUE(files.TryTakeHashLock(0));
      for (uint32_t i = 0; i < files.BlockCount(); ++i) {
        const size_t at = size_t{i} * ztp2p::kZtBlockSize;
        files.HashList()[i] = ztp2p::ZtBlockHash(content.data() + at, ztp2p::ZtBlockLength(files.FileSize(), i));
      }
      EXPECT_FALSE(files.FinishHashFile());
    }
    const bool ended = rig::WaitUntil([&] { return slot.running.load() == 0; }, std::chrono::seconds(60));
    if (!ended) slot.stop = 1;
    download.join();
    EXPECT_TRUE(ended) << "the task went on after its hash file could not be written";
  }, &why);
  if (!mounted) GTEST_SKIP() << why;
  const KX_TorvaneUnionTaskClass after = state_.tasks.items[0];
  EXPECT_EQ(after.state, kTaskFailed);
  EXPECT_NE(after.last_error.find("the hash file " + folder + "/big.bin.zt"), std::string::npos) << after.last_error;
  EXPECT_NE(after.last_error.find("No space left on device"), std::string::npos) << after.last_error;
}

// A shared file removed or cut after it was shared: the seed says so
// (the client's own line for a file that is gone, the library's notice
// for one that changed) and marks the share unavailable, so the next
// request is refused at once.
TEST_F(TransferSlotsTest, SharedFileRemovedOrCutIsSaidAndTheShareMarkedUnavailable) {
  TempFolder folder;
  const std::string path = folder / "shared.bin";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string client_line;
    std::string notice;
  } cases[] = {
      {"removed", [&] { fs::remove(path); }, "Error: the shared file " + path + " is missing: it is not served", ""},
      {"cut", [&] { fs::resize_file(path, 35000); }, "",
       "Error: the shared file " + path + " has 35000 bytes, not the 70000 it was shared with"},
  };
  for (const Case& c : cases) {
    WriteFile(path, std::string(70000, 'x'));
    KX_UResourceClass share;
    share.name = "shared.bin";
    share.folder = folder.Path();
    share.size = 70000;
    share.link = HashedLink(path);
    ASSERT_FALSE(share.link.empty());
    state_.shares.items = {share};
    c.change();
    rig::LibraryLogCapture notices;
    TaskSlotContext& slot = transfers_->UploadSlot(0);
    {
      KX_LockGuard guard(slot.lock);
      slot.task.type = kUploadZt;
      slot.share = share;
      slot.busy = 1;
    }
    RunUploadServeThread(*transfers_, slot);
    EXPECT_EQ(state_.shares.items[0].unavailable, 1) << c.what;
    EXPECT_EQ(slot.running.load(), 0) << c.what;
    state_.log.OnLogQueued();
    const std::vector<std::string>& lines = state_.log.Lines();
    const bool said = std::find(lines.begin(), lines.end(), c.client_line) != lines.end();
    EXPECT_EQ(said, !c.client_line.empty()) << c.what;
    if (!c.notice.empty()) {
      EXPECT_EQ(notices.Count(c.notice), 1) << c.what;
    }
  }
}

TEST_F(TransferSlotsTest, DeleteMovesPartialFilesToTheTrashAndRemoveKeepsThem) {
  const std::string trash = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash/files/";
  const std::string folder = std::string(std::getenv("XDG_DATA_HOME")) + "/dl/";
  fs::create_directories(folder);
  for (const char* name : {"kept.bin.zt$", "gone.bin.zt$", "gone.bin.zc$"}) WriteFile(folder + name, "partial");
  KX_TorvaneUnionTaskClass kept = Task("kept.bin", 1), gone = Task("gone.bin", 2), working = Task("busy.bin", 3);
  kept.folder = gone.folder = working.folder = folder;
  working.state = kTaskWorking;
  state_.tasks.items = {kept, working, gone};
  EXPECT_EQ(RemoveTasks(state_, {0, 1}, false), 1) << "a working task stays";
  EXPECT_TRUE(fs::exists(folder + "kept.bin.zt$"));
  EXPECT_EQ(RemoveTasks(state_, {1}, true), 1);
  EXPECT_FALSE(fs::exists(folder + "gone.bin.zt$"));
  EXPECT_TRUE(fs::exists(trash + "gone.bin.zt$"));
  EXPECT_TRUE(fs::exists(trash + "gone.bin.zc$"));
  ASSERT_EQ(state_.tasks.items.size(), 1u);
  EXPECT_EQ(state_.tasks.items[0].name, "busy.bin");
}

}  // namespace
}  // namespace client_test

namespace client_test {
namespace {

// The auto-share thread with a real seeding core on a test clock.
TEST(AutoShareThreadConcurrent, ServesUntilItsShareTimeEndsAndThenForgetsTheFile) {
  JQUpnp::SetDiscoveryAllowed(false);
  std::atomic<int64_t> now{kT0};
  TransferEnv env;
  env.now = [&] { return now.load(); };
  TorvaneTransfers transfers(env);
  QueueSink sink;
  TorvaneClientState state(sink, ShippedFolder());
  state.client_settings.Max_DownloadSession = 2;
  state.client_settings.Max_UploadSession = 3;
  state.core = std::make_unique<FakeClientCore>();
  state.started = 1;
  state.transfers = &transfers;
  ASSERT_TRUE(transfers.BuildSlots(state));
  EXPECT_EQ(transfers.StartAutoShareThread(), 0) << "no auto-share file chosen";

  TempFolder folder;
  const std::string path = folder / "offered.bin";
  WriteFile(path, std::string(600000, 'o'));
  const std::string link = HashedLink(path);
  ASSERT_FALSE(link.empty());
  {
    KX_LockGuard guard(state.auto_share_lock);
    AutoShareState& a = state.auto_share;
    a.enabled = 1;
    a.file.name = "offered.bin";
    a.file.folder = folder.Path();
    a.file.size = 600000;
    a.file.link = link;
    a.start_time = kT0;
    a.seed_seconds = kMinAutoShareSeconds;
  }
  ASSERT_EQ(transfers.StartAutoShareThread(), 1);
  auto serving = [&] {
    KX_LockGuard guard(state.auto_share_lock);
    return state.auto_share.running != 0 && state.auto_share.transfer_port != 0;
  };
  ASSERT_TRUE(rig::WaitUntil(serving, std::chrono::seconds(10))) << "the auto-share file is not served";
  EXPECT_EQ(transfers.CountBusyUploadSlots(), 1);

  now = kT0 + kMinAutoShareSeconds + 1;
  TaskSlotContext& slot = *transfers.AutoShareSlot();
  ASSERT_TRUE(rig::WaitUntil([&] { return slot.running.load() == 0; }, std::chrono::seconds(10)))
      << "the share time ended but the file is still served";
  {
    KX_LockGuard guard(state.auto_share_lock);
    EXPECT_EQ(state.auto_share.enabled, 0) << "an ended share time forgets the file";
    EXPECT_EQ(state.auto_share.transfer_port, 0);
  }
  transfers.StopAutoShareThread();
  EXPECT_EQ(state.log.Lines().back(), "Success stop auto share thread...");
  transfers.FreeSlots();
  state.transfers = nullptr;
  state.started = 0;
  state.core.reset();
}

}  // namespace
}  // namespace client_test
