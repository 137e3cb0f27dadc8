// Jfile uploads over the fake core with the real upload threads: which
// requests are offered and which refused, the sending sub-channel opened to
// meet the asker's, one upload per asking session, and the sub-channel and
// slot freed when the transfer ends or the client stops. Also the seeding
// pass of a download, which takes an answer as a seed only while the
// answering session still gives its user id.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TorvaneP2p/tests/fake_client_core.h"
#include "TorvaneP2p/tests/test_support.h"
#include "TorvaneP2p/transfer/DownloadThread.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "base/KX_JfileUrlClass.h"
#include "tests/rig/net_rig.h"

namespace client_test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kT0 = 1'700'000'000;
constexpr int64_t kSize = 250000;
constexpr uint64_t kHash1 = 0x1234ABCD;
constexpr uint64_t kHash2 = 0x55AA55AA77;
constexpr int32_t kPacketSize = 131072;
constexpr int32_t kSpeedLimit = 65536;

GtjfLine Request() {
  GtjfLine g;
  g.slot = 1;
  g.request_id = 9;
  g.serial = 10;
  g.size = kSize;
  g.hash1 = kHash1;
  g.hash2 = kHash2;
  g.value = 6;
  g.offset = 1000;
  g.value9 = 0x77;
  g.value10 = 0x88;
  g.name = "slides.pdf";
  return g;
}

class JfileUploadsConcurrent : public ::testing::Test {
 protected:
  JfileUploadsConcurrent() {
    TransferEnv env;
    env.now = [] { return kT0; };
    transfers_ = std::make_unique<TorvaneTransfers>(env);
    state_.client_settings.Max_DownloadSession = 1;
    state_.client_settings.Max_UploadSession = 3;
    state_.client_settings.Jfile_SpeedLimit = kSpeedLimit;
    state_.core_settings.JfilePacketSize = kPacketSize;
    auto core = std::make_unique<FakeClientCore>();
    core_ = core.get();
    state_.core = std::move(core);
    state_.started = 1;
    state_.transfers = transfers_.get();
    EXPECT_TRUE(transfers_->BuildSlots(state_));
    path_ = folder_ / "slides.pdf";
    WriteFile(path_, std::string(kSize, 's'));
    Share("slides.pdf", kShareTypeJfile, JfileLink("slides.pdf", kSize));
    // A Zt share of the same size: never served as a Jfile.
    WriteFile(folder_ / "movie.bin", std::string(kSize, 'm'));
    Share("movie.bin", kShareTypeZt, JfileLink("movie.bin", kSize));
  }
  ~JfileUploadsConcurrent() override {
    transfers_->StopAllTransferSlots();
    transfers_->FreeSlots();
    state_.transfers = nullptr;
    state_.started = 0;
    state_.core.reset();
  }

  static std::string JfileLink(const std::string& name, int64_t size) {
    std::string link;
    EXPECT_TRUE(KX_JfileUrlClass().MakeUrl(name.c_str(), static_cast<uint64_t>(size), kHash1, kHash2, false, link));
    return link;
  }
  void Share(const std::string& name, uint8_t type, const std::string& link) {
    KX_UResourceClass s;
    s.name = name;
    s.folder = folder_.Path();
    s.size = kSize;
    s.type = type;
    s.link = link;
    KX_LockGuard guard(state_.shares.lock);
    state_.shares.items.push_back(s);
  }
  // Sends the request from the session and gives what was answered.
  std::vector<std::string> Ask(const GtjfLine& g, int32_t index, uint8_t is_port = 0) {
    core_->sends.clear();
    transfers_->OnTransferLine(kVerbGtjf, SessionPacket(index, is_port, core_->Slot(index, is_port)),
                               EncodeGtjf(g).substr(5));
    return core_->Sent();
  }
  bool SlotFree(size_t i) { return transfers_->UploadSlot(i).Free(); }
  size_t BusyUploads() {
    size_t n = 0;
    for (size_t i = 0; i < transfers_->UploadSlotCount(); ++i) n += SlotFree(i) ? 0 : 1;
    return n;
  }

  TempFolder folder_;
  std::string path_;
  QueueSink sink_;
  TorvaneClientState state_{sink_, ShippedFolder()};
  FakeClientCore* core_ = nullptr;
  std::unique_ptr<TorvaneTransfers> transfers_;
};

TEST_F(JfileUploadsConcurrent, RequestsThatCannotBeServedAreRefusedOrIgnored) {
  core_->Open(4, 0, 44, 0x0A000004, true);
  core_->Open(5, 0, 55, 0x0A000005, false);
  core_->Open(2, 1, 22, 0x0A000002, true);
  const std::string refusal = "RPJF 1 9 A 0";
  struct Case {
    const char* what;
    void (*change)(GtjfLine&);
    int32_t index;
    uint8_t is_port;
    bool uploads_permitted;
    std::string answer;  // empty: no answer
  } cases[] = {
      {"a file that is not shared", [](GtjfLine& g) { g.name = "other.pdf"; }, 4, 0, true, refusal},
      {"another size", [](GtjfLine& g) { g.size = kSize + 1; }, 4, 0, true, refusal},
      {"another hash word", [](GtjfLine& g) { g.hash2 ^= 1; }, 4, 0, true, refusal},
      {"a file shared for Zt transfers", [](GtjfLine& g) { g.name = "movie.bin"; }, 4, 0, true, refusal},
      {"no receiving sub-channel", [](GtjfLine& g) { g.value = 0; }, 4, 0, true, refusal},
      {"a receiving sub-channel above 255", [](GtjfLine& g) { g.value = 256; }, 4, 0, true, refusal},
      {"an offset at the size", [](GtjfLine& g) { g.offset = kSize; }, 4, 0, true, ""},
      {"a negative offset", [](GtjfLine& g) { g.offset = -1; }, 4, 0, true, ""},
      {"a session this node opened", [](GtjfLine&) {}, 2, 1, true, ""},
      {"a session without its login", [](GtjfLine&) {}, 5, 0, true, ""},
      {"uploads not permitted", [](GtjfLine&) {}, 4, 0, false, ""},
  };
  for (const Case& c : cases) {
    GtjfLine g = Request();
    c.change(g);
    state_.upload_permitted = c.uploads_permitted ? 1 : 0;
    const std::vector<std::string> sent = Ask(g, c.index, c.is_port);
    EXPECT_EQ(sent, c.answer.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.answer}) << c.what;
    EXPECT_EQ(BusyUploads(), 0u) << c.what;
  }
  EXPECT_TRUE(core_->Jfiles().empty()) << "nothing was to be sent";
}

TEST_F(JfileUploadsConcurrent, SharedJfileIsSentOverASubChannelThatIsFreedAtTheEnd) {
  const FakeSession& first = core_->Open(4, 0, 44, 0x0A000004, true);
  core_->Open(5, 0, 55, 0x0A000005, true);

  const std::vector<std::string> sent = Ask(Request(), 4);
  ASSERT_EQ(sent.size(), 1u);
  const std::optional<RpjfLine> offer = DecodeRpjf(ReadPeerLine(sent[0]).body);
  ASSERT_TRUE(offer.has_value()) << sent[0];
  ASSERT_TRUE(offer->offer) << sent[0];
  EXPECT_EQ(offer->slot, 1);
  EXPECT_EQ(offer->request_id, 9u);
  EXPECT_EQ(offer->serial, 10u);
  EXPECT_EQ(offer->packet_size, static_cast<uint32_t>(kPacketSize));
  EXPECT_EQ(offer->value9, 0x77u);
  EXPECT_EQ(offer->size, static_cast<uint64_t>(kSize));

  ASSERT_TRUE(rig::WaitUntil([&] { return core_->Jfiles().size() == 1; }, 10s)) << "no sub-channel was opened";
  const FakeJfile j = core_->Jfiles()[0];
  EXPECT_EQ(j.path, path_);
  EXPECT_EQ(j.sending, 1);
  EXPECT_EQ(j.is_port, 0);
  EXPECT_EQ(j.index, 4);
  EXPECT_EQ(j.remote_index, first.remote_index);
  EXPECT_EQ(j.session_id, 44);
  EXPECT_EQ(j.local_sub_channel, kJfileServingSubChannel);
  EXPECT_EQ(j.remote_sub_channel, 6);
  EXPECT_EQ(j.sequence_seed, 9 ^ 10);
  EXPECT_EQ(j.start, 1000);
  EXPECT_EQ(j.end, kSize);
  EXPECT_EQ(j.block_size, kPacketSize);
  EXPECT_EQ(j.speed_limit, kSpeedLimit);
  EXPECT_EQ(static_cast<uint32_t>(j.transfer_id), static_cast<uint32_t>(offer->transfer_word));
  EXPECT_EQ(j.first_key, 10u);
  EXPECT_EQ(j.second_key, offer->transfer_word);

  // One upload per asking session; another session is served beside it.
  EXPECT_EQ(Ask(Request(), 4), std::vector<std::string>{"RPJF 1 9 A 0"});
  ASSERT_EQ(Ask(Request(), 5).size(), 1u);
  EXPECT_TRUE(DecodeRpjf(ReadPeerLine(core_->Sent()[0]).body)->offer);
  ASSERT_TRUE(rig::WaitUntil([&] { return core_->Jfiles().size() == 2; }, 10s));
  EXPECT_EQ(BusyUploads(), 2u);

  // The first transfer ends: its sub-channel and slot are freed, and the
  // session may ask again.
  core_->EndJfile(0, 888, kSize - 1000);
  ASSERT_TRUE(rig::WaitUntil([&] { return core_->Jfiles()[0].freed && SlotFree(0); }, 10s))
      << "the ended transfer still holds its sub-channel or slot";
  EXPECT_EQ(transfers_->UploadSlot(0).uploaded.load(), kSize - 1000);
  EXPECT_FALSE(core_->Jfiles()[1].freed);
  ASSERT_EQ(Ask(Request(), 4).size(), 1u);
  EXPECT_TRUE(DecodeRpjf(ReadPeerLine(core_->Sent()[0]).body)->offer);
  ASSERT_TRUE(rig::WaitUntil([&] { return core_->Jfiles().size() == 3; }, 10s));

  // Stopping the transfers ends the running ones and frees their channels.
  transfers_->StopAllTransferSlots();
  for (size_t i = 0; i < transfers_->UploadSlotCount(); ++i) transfers_->UploadSlot(i).thread.Join();
  for (const FakeJfile& f : core_->Jfiles()) EXPECT_TRUE(f.freed);
  EXPECT_EQ(BusyUploads(), 0u);
}

TEST_F(JfileUploadsConcurrent, SlotIsFreedWhenNothingCanBeSent) {
  core_->Open(4, 0, 44, 0x0A000004, true);
  // The core has no sub-channel for it.
  core_->refuse_jfile = true;
  ASSERT_EQ(Ask(Request(), 4).size(), 1u);
  ASSERT_TRUE(rig::WaitUntil([&] { return BusyUploads() == 0; }, 10s));
  core_->refuse_jfile = false;
  // The shared file went away after it was shared.
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  ASSERT_EQ(Ask(Request(), 4).size(), 1u);
  ASSERT_TRUE(rig::WaitUntil([&] { return BusyUploads() == 0; }, 10s));
  EXPECT_TRUE(core_->Jfiles().empty());
  // Neither left the session marked as receiving: it is offered again.
  WriteFile(path_, std::string(kSize, 's'));
  ASSERT_EQ(Ask(Request(), 4).size(), 1u);
  EXPECT_TRUE(DecodeRpjf(ReadPeerLine(core_->Sent()[0]).body)->offer);
  ASSERT_TRUE(rig::WaitUntil([&] { return core_->Jfiles().size() == 1; }, 10s));
}

TEST(DownloadSeedingPass, AnAnswerIsASeedOnlyWhileItsSessionGivesItsUserId) {
  FakeClientCore core;
  TaskSlotContext slot;
  slot.queue_size = 8;
  slot.answers.assign(8, KX_SubMsgData{});
  struct Case {
    const char* what;
    uint32_t address;
    bool user_id_gone;
    uint8_t ipv6;
    uint16_t status;
    bool seed;
  } cases[] = {
      {"a logged-in session", 0x0A000001, false, 0, kSubMsgAnswered, true},
      {"a session that no longer gives its user id", 0x0A000002, true, 0, kSubMsgAnswered, false},
      {"an answer of the other address family", 0x0A000003, false, 1, kSubMsgAnswered, false},
      {"a candidate that has not answered yet", 0x0A000004, false, 0, 0, false},
  };
  for (int32_t i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    FakeSession& s = core.Open(i, 1, 70 + i, c.address, true);
    s.user_id_gone = c.user_id_gone;
    KX_SubMsgData& e = slot.answers[static_cast<size_t>(i)];
    e.used = 1;
    e.status = c.status;
    e.ipv6 = c.ipv6;
    e.port = static_cast<uint16_t>(2000 + i);
    e.local_channel = static_cast<uint32_t>(i);
    e.session_id = static_cast<uint32_t>(s.session_id);
    e.check_word = s.check_word;
  }
  const std::vector<AnsweredSeed> seeds = TakeAnsweredSeeds(&core, slot, false);
  ASSERT_EQ(seeds.size(), 1u);
  uint32_t address = 0;
  std::memcpy(&address, seeds[0].address.data(), 4);
  EXPECT_EQ(address, 0x0A000001u);
  EXPECT_EQ(seeds[0].port, 2000);
  for (int32_t i = 0; i < 4; ++i)
    EXPECT_EQ(slot.answers[static_cast<size_t>(i)].used != 0, cases[i].status != kSubMsgAnswered)
        << cases[i].what << ": every answered entry is taken from the queue, the others stay";
}

}  // namespace
}  // namespace client_test
