// The hand-over of a file request to a work thread, run by the command
// protocol against prepared work slots and a clock the test moves: the
// answer when no work thread can take the file, and the answer after the
// wait for a work thread whose core never comes up.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "Nimbsvr/CmdSession.h"
#include "Nimbsvr/NimbCmdProtocol.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "served_list/nimb_list_file.h"
#include "transfer_formats/nimb_command_lines.h"
#include "transfer_formats/zt_link.h"
#include "text_hashes/zt_text_hash.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kStart = 1800000000;
constexpr int64_t kFileSize = 5000000;
constexpr uint32_t kWorkThreadId = 77;
// What the node answers a request it hands to no transfer core: its
// command port (28 here), no transfer port, an IPv4 core.
constexpr const char* kAnsweredAtOnceNoPort = "200 28 0 0 0 0 0 0 -1 0 4\r\n";
constexpr const char* kAnsweredAfterWaitNoPort = "202 28 0 0 0 0 0 0 -1 0 4\r\n";

struct ServedFileValues {
  const char* name;
  ztp2p::ZtHash3 quick, total;
};
const ServedFileValues kServed[] = {{"a.bin", {{1, 2, 3}}, {{4, 5, 6}}}, {"b.bin", {{7, 8, 9}}, {{10, 11, 12}}}};

// A node's command protocol over one work slot and two served files, with
// its clock, its sent lines and its posted messages in the test's hands.
class WorkHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.accounts.guest_name = "anonymous";
    config_.accounts.guest_pass = "90817263";
    config_.server.Zt_CmdServicePort = 28;
    config_.server.Zt_CmdMaxOnlineTime = 300;
    config_.server.Zt_MaxStartTask = 1;
    ASSERT_TRUE(sessions_.Allocate(1));
    ASSERT_TRUE(files_.Allocate(4, false));
    ASSERT_EQ(files_.LoadNimbList(WriteList().c_str(), kStart), 2);
    InitZtWorkSlot(slot_, 0);
    slot_.alive = 1;
    slot_.thread_id = kWorkThreadId;
    NimbCmdEnvironment env;
    env.now = [this] { return now_; };
    env.tick = [] { return 1000u; };
    env.send = [this](CmdSession&, std::string_view line) {
      sent_.emplace_back(line);
      return true;
    };
    env.post = [this](uint32_t thread, uint32_t message) {
      posted_.push_back({thread, message});
      return true;
    };
    env.memory_for_task = [] { return true; };
    env.low_memory_guard = [] { return true; };
    protocol_ = std::make_unique<NimbCmdProtocol>(config_, sessions_, files_, &slot_, 1, std::move(env));
    protocol_->RefreshFiles();
  }

  void TearDown() override { fs::remove_all(folder_); }

  std::string WriteList() {
    fs::create_directories(folder_);
    std::ofstream out(folder_ / "nimb8.txt");
    out << "\n";
    for (const ServedFileValues& f : kServed) {
      char link[ztp2p::kZtLinkBufferBytes];
      ztp2p::MakeZtlText(f.name, kFileSize, 0, f.quick, f.total, 0, false, link, sizeof link, true, true);
      NimbListLine line;
      line.size = kFileSize;
      line.path = std::string("D:\\files\\") + f.name;
      line.link = link;
      out << line.Encode();
    }
    return (folder_ / "nimb8.txt").string();
  }

  // A logged-in guest's session sends SVOD for served file `index`.
  CmdSession& RequestFile(int index) {
    CmdSession& s = sessions_.Slot(0);
    InitSessionSlot(s, 0);
    s.state = kSessionReading;
    s.connect_time = s.latest_line_time = now_;
    s.flags = kSessionLoginKeyOk | kSessionLoggedIn;
    ztp2p::NimbFileRequest request;
    request.tick = 0x4321;
    request.size = kFileSize;
    request.name_hash = ztp2p::HashStringNoCase(kServed[index].name);
    request.quick = kServed[index].quick;
    request.total = kServed[index].total;
    request.name = kServed[index].name;
    request.check = ztp2p::NimbRequestCheckWord(s.connect_time, request.tick, request.name_hash, request.size);
    const std::string line = request.Encode();
    EXPECT_LT(line.size(), kSessionLineBytes);
    std::memcpy(s.line, line.data(), line.size());
    s.line_length = static_cast<int16_t>(line.size());
    protocol_->TakeLines(s);
    return s;
  }

  fs::path folder_ = fs::temp_directory_path() / ("hand-over-" + std::to_string(::getpid()));
  NimbConfig config_;
  CmdSessionTable sessions_;
  NimbFileTable files_;
  ZtWorkSlot slot_;
  std::unique_ptr<NimbCmdProtocol> protocol_;
  int64_t now_ = kStart;
  std::vector<std::string> sent_;
  std::vector<std::pair<uint32_t, uint32_t>> posted_;
};

// Every way the only work slot can be unable to take the file: the request
// is answered at once with no transfer port, and nothing is handed over.
TEST_F(WorkHandOver, NoFreeWorkThreadAnswersAtOnceWithoutAPort) {
  struct Case {
    const char* what;
    uint8_t alive, busy, exit_request;
    int32_t file_task, progress;
  };
  const Case cases[] = {
      {"busy with another file", 1, 1, 0, 1, kTaskServing},
      {"its thread is not running", 0, 0, 0, -1, kTaskPreparing},
      {"its thread is asked to exit", 1, 0, 1, -1, kTaskPreparing},
      {"still winding down its last task", 1, 0, 0, -1, kTaskServing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slot_.alive = c.alive;
    slot_.busy = c.busy;
    slot_.exit_request = c.exit_request;
    slot_.file_task = c.file_task;
    slot_.progress = c.progress;
    sent_.clear();
    posted_.clear();
    CmdSession& s = RequestFile(0);
    ASSERT_EQ(sent_.size(), 1u) << "the request was not answered at once";
    EXPECT_EQ(sent_[0], kAnsweredAtOnceNoPort);
    EXPECT_EQ(s.state, kSessionReading);
    EXPECT_TRUE(posted_.empty()) << "a work thread was asked to serve";
    EXPECT_EQ(files_.Entry(0).work_slot.load(), -1);
    EXPECT_EQ(slot_.file_task.load(), c.file_task);
  }
}

// A work thread took the file but its core never reports a port: the session
// waits, unanswered, until the wait's limit and then gets the after-wait
// answer with no port.
TEST_F(WorkHandOver, WaitForACoreThatNeverComesUpEndsWithoutAPort) {
  CmdSession& s = RequestFile(0);
  ASSERT_EQ(s.state, kSessionWaitWork) << (sent_.empty() ? "" : sent_[0]);
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(posted_[0], std::make_pair(kWorkThreadId, kWorkThreadServeMsg));
  EXPECT_EQ(slot_.file_task.load(), 0);
  EXPECT_EQ(slot_.busy.load(), 1);

  now_ += NimbCmdProtocol::kWaitForCoreSeconds - 1;
  protocol_->CheckWaiting(s);
  EXPECT_TRUE(sent_.empty()) << "answered before the wait was over: " << sent_[0];
  EXPECT_EQ(s.state, kSessionWaitWork);

  now_ += 1;
  protocol_->CheckWaiting(s);
  ASSERT_EQ(sent_.size(), 1u) << "the wait did not end at its limit";
  EXPECT_EQ(sent_[0], kAnsweredAfterWaitNoPort);
  EXPECT_EQ(s.state, kSessionReading);
  EXPECT_NE(s.flags & kSessionFilePortSent, 0);
}

// The same wait ends at once with the port when the core comes up in time.
TEST_F(WorkHandOver, WaitEndsWithThePortOnceTheCoreServes) {
  CmdSession& s = RequestFile(1);
  ASSERT_EQ(s.state, kSessionWaitWork);
  now_ += 3;
  protocol_->CheckWaiting(s);
  EXPECT_TRUE(sent_.empty());
  slot_.core_running = 1;
  slot_.announced_port = 47300;
  slot_.progress = kTaskServing;
  protocol_->CheckWaiting(s);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], "202 28 1 0 0 0 0 0 -1 47300 4\r\n");
}

}  // namespace
