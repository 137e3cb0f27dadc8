// The command thread's side of overlay transfer requests: each queued
// request goes to an idle work thread with the request copied into its slot
// (the work thread answers the peer once its core runs), is dropped when
// the file is already being served, and gets the busy reply when no work
// thread is free.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "Nimbsvr/CmdSession.h"
#include "Nimbsvr/CoreMsgProtocol.h"
#include "Nimbsvr/NimbCmdProtocol.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/tests/served_list_lines.h"

namespace {

namespace fs = std::filesystem;

class PeerRequestDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("drain_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    const std::string list = (folder_ / "nimb8.txt").string();
    {
      std::ofstream out(list, std::ios::binary);
      out << "\n" << ServedListLine("a.bin", 4000, {{1, 2, 3}}, {{4, 5, 6}}, "D:\\a.bin");
      out << ServedListLine("b.bin", 5000, {{7, 8, 9}}, {{1, 1, 1}}, "D:\\b.bin");
    }
    ASSERT_TRUE(files_.Allocate(4, false));
    ASSERT_EQ(files_.LoadNimbList(list.c_str(), 1800000000), 2);
    slots_.reset(new ZtWorkSlot[1]);
    InitZtWorkSlot(slots_[0], 0);
    slots_[0].alive = 1;
    slots_[0].thread_id = 99;
    NimbCmdEnvironment env;
    env.now = [] { return int64_t{1800000000}; };
    env.tick = [] { return 1000u; };
    env.send = [](CmdSession&, std::string_view) { return true; };
    env.post = [this](uint32_t thread, uint32_t message) {
      posts_.push_back({thread, message});
      return true;
    };
    env.memory_for_task = [] { return true; };
    env.low_memory_guard = [] { return true; };
    env.peer_busy = [this](const PeerTransferRequest& r) { busy_.push_back(PeerBusyLine(r)); };
    protocol_ = std::make_unique<NimbCmdProtocol>(config_, sessions_, files_, slots_.get(), 1, env);
    protocol_->SetPeerRequests(&queue_);
    protocol_->RefreshFiles();
  }
  void TearDown() override { fs::remove_all(folder_); }

  static PeerTransferRequest Request(int32_t file_task, int32_t number) {
    PeerTransferRequest r;
    r.file_task = file_task;
    r.request_number = number;
    r.request_code = 0xC0DE;
    r.request_value = 0x77;
    r.session.local_index = 5;
    return r;
  }

  fs::path folder_;
  NimbConfig config_;
  CmdSessionTable sessions_;
  NimbFileTable files_;
  std::unique_ptr<ZtWorkSlot[]> slots_;
  PeerTransferQueue queue_;
  std::unique_ptr<NimbCmdProtocol> protocol_;
  std::vector<std::pair<uint32_t, uint32_t>> posts_;
  std::vector<std::string> busy_;
};

TEST_F(PeerRequestDrainTest, RequestsGoToAnIdleThreadOrGetTheBusyReply) {
  ASSERT_TRUE(queue_.Push(Request(0, 1)));
  ASSERT_TRUE(queue_.Push(Request(1, 2)));   // no second thread: busy
  ASSERT_TRUE(queue_.Push(Request(7, 3)));   // outside the table: dropped
  protocol_->DrainPeerRequests();
  EXPECT_EQ(queue_.InUse(), 0);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0], std::make_pair(99u, kWorkThreadServeMsg));
  EXPECT_EQ(slots_[0].file_task.load(), 0);
  EXPECT_EQ(slots_[0].busy.load(), 1);
  EXPECT_TRUE(slots_[0].reply_pending);
  EXPECT_EQ(slots_[0].pending_reply.request_number, 1);
  EXPECT_EQ(slots_[0].pending_reply.session.local_index, 5);
  EXPECT_EQ(files_.Entry(0).work_slot.load(), 0);
  EXPECT_EQ(busy_, (std::vector<std::string>{"RPZT 2 C0DE 77 FFFFFFFFFFFFFFFF"}));
}

TEST_F(PeerRequestDrainTest, RequestForAFileBeingServedIsDropped) {
  slots_[0].busy = 1;
  slots_[0].file_task = 0;
  slots_[0].progress = kTaskServing;
  slots_[0].core_running = 1;
  files_.Entry(0).work_slot = 0;
  ASSERT_TRUE(queue_.Push(Request(0, 1)));
  protocol_->DrainPeerRequests();
  EXPECT_EQ(queue_.InUse(), 0);
  EXPECT_TRUE(posts_.empty());
  EXPECT_TRUE(busy_.empty());
  EXPECT_FALSE(slots_[0].reply_pending);
}

TEST(PeerAnswerLineTest, OfferCarriesTheFileAndPort) {
  ServedFile file;
  file.size = 0x1000;
  file.quick = {{1, 2, 3}};
  file.total = {{4, 5, 6}};
  file.name = "x.iso";
  PeerTransferRequest r;
  r.request_number = 3;
  r.request_code = 0xAB;
  r.request_value = 0x10;
  EXPECT_EQ(PeerOfferLine(r, file, 40000), "RPZT 3 AB 10 1000 1 2 3 4 5 6 9C40 0 *x.iso");
  EXPECT_EQ(PeerBusyLine(r), "RPZT 3 AB 10 FFFFFFFFFFFFFFFF");
}

}  // namespace
