// A headless client process in one host of the test rig shares a file as a
// Jfile; an overlay core in the other host logs in to it as a node would,
// asks for the file with "GTJF" and receives it over a Jfile sub-channel
// of its session, bit-exact. A request for a file the client does not
// share is refused, and the client's upload slot is free again once the
// transfer has ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TorvaneCore/core_session.h"
#include "TorvaneCore/tests/core_test_nodes.h"
#include "peer_commands/peer_commands.h"
#include "TorvaneP2p/tests/headless_rig_client.h"
#include "base/KX_JfileUrlClass.h"
#include "platform/clock.h"

namespace client_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kClientHost = 0;
constexpr int kAskerHost = 1;
constexpr int64_t kFileBytes = 3 * kMiB + 4321;
constexpr uint8_t kReceivingSubChannel = 6;

class ClientJfileUploadRig : public ::testing::Test {
 protected:
  void SetUp() override {
    rig::RigOptions options;
    options.hosts = 2;
    coretest::MakeRigAndFolder(options, "client_jfile", &rig_, &dir_);
  }
  void TearDown() override {
    asker_.reset();
    client_.Quit();
  }

  bool StartClient() {
    const std::string work = (dir_ / "a").string();
    fs::create_directories(work + "/user");
    std::string why;
    const bool started = client_.Start(*rig_, kClientHost, TORVANE_HEADLESS_PATH,
                                       {"--user-folder", work + "/user", "--program-folder", ShippedFolder(),
                                        "--name", "a"},
                                       work, &why);
    EXPECT_TRUE(started) << why;
    return started && Last(client_.Command("start", 30s)) == "ok started";
  }

  // Opens a session from the asker's port slot 0 to the client and logs in
  // with the plain login line, as a node does.
  void LogIn() {
    asker_ = std::make_unique<coretest::TestNode>(*rig_, kAskerHost, dir_);
    ASSERT_TRUE(asker_->Start("AcceptPeerType=1\nMaxPortChannel=16\nMaxPasvChannel=16\nMaxDownloadChannel=10\n",
                              "SendTimeout=10\nReceiveTimeout=10\n"));
    uint8_t address[16] = {};
    StoreLe32(address, rig::NetRig::Ipv4(kClientHost));
    ASSERT_TRUE(FillPortChannel(asker_->Port(0), -1, false, address, kClientCorePort, 0, GetTimeOfDay()));
    KXNcNetCore& core = asker_->core();
    ASSERT_TRUE(rig::WaitUntil([&] { return core.TryGetPortChannelLoginState(0, &session_id_, &check_word_) == 0; },
                               coretest::kDeadline))
        << "no session to the client\n" << client_.Log();
    HlokLine hlok;
    hlok.node_count = 1;
    const std::string login = EncodeHlok(hlok);
    ASSERT_TRUE(core.TrySendLoginMsgWithAck(0, 1, session_id_, check_word_,
                                            reinterpret_cast<const uint8_t*>(login.data()),
                                            static_cast<int32_t>(login.size())));
    ASSERT_TRUE(core.TrySetChannelLoginStatusOK(0, 1, session_id_, check_word_));
    ASSERT_TRUE(rig::WaitUntil([&] { return !Answers(kVerbHelo).empty(); }, coretest::kDeadline))
        << "the client did not answer the login\n" << client_.Log();
  }

  std::vector<std::string> Answers(int verb) {
    std::vector<std::string> lines;
    for (const auto& p : asker_->host().Packets()) {
      const std::string text = p.Text();
      if (ReadPeerLine(text).code == verb) lines.push_back(text);
    }
    return lines;
  }
  // Sends a GTJF and waits for the RPJF of its request id.
  std::optional<RpjfLine> Ask(const GtjfLine& g) {
    const std::string line = EncodeGtjf(g);
    const bool sent = rig::WaitUntil(
        [&] {
          return asker_->core().TrySendDataWithAck(0, 1, session_id_, check_word_,
                                                   reinterpret_cast<const uint8_t*>(line.data()),
                                                   static_cast<int32_t>(line.size()));
        },
        coretest::kDeadline);
    if (!sent) return std::nullopt;
    std::optional<RpjfLine> answer;
    rig::WaitUntil(
        [&] {
          for (const std::string& text : Answers(kVerbRpjf)) {
            answer = DecodeRpjf(ReadPeerLine(text).body);
            if (answer && answer->request_id == g.request_id) return true;
          }
          answer.reset();
          return false;
        },
        coretest::kDeadline);
    return answer;
  }
  // The client's upload slots that are busy.
  int BusyUploads() {
    int busy = 0;
    for (const std::string& line : client_.Command("uploads", 10s)) {
      if (line.rfind("upload ", 0) != 0) continue;
      const size_t bar = line.find('|');
      busy += bar != std::string::npos && line.compare(bar + 1, 2, "1|") == 0 ? 1 : 0;
    }
    return busy;
  }

  std::unique_ptr<rig::NetRig> rig_;
  fs::path dir_;
  headless::ToolSession client_;
  std::unique_ptr<coretest::TestNode> asker_;
  int32_t session_id_ = 0;
  uint16_t check_word_ = 0;
};

TEST_F(ClientJfileUploadRig, SharedJfileReachesTheAskerBitExactAndAnUnsharedOneIsRefused) {
  if (rig_ == nullptr) return;
  ASSERT_TRUE(StartClient()) << client_.Log();
  const std::string shared = (dir_ / "a" / "slides 1.pdf").string();
  MakeFile(shared, kFileBytes, 41);
  const std::string link = Last(client_.Command("share-jfile " + shared, 30s));
  ASSERT_EQ(link.rfind("ok Jfile:", 0), 0u) << link;
  std::string name;
  uint64_t size = 0, hash1 = 0, hash2 = 0, reserved = 0;
  ASSERT_TRUE(KX_JfileUrlClass().ParseUrl(link.substr(3).c_str(), name, &size, &hash1, &hash2, &reserved));
  ASSERT_EQ(name, "slides 1.pdf");
  ASSERT_EQ(size, static_cast<uint64_t>(kFileBytes));
  LogIn();
  if (HasFatalFailure()) return;

  GtjfLine request;
  request.slot = 3;
  request.request_id = 0x21;
  request.serial = 0x4455;
  request.size = kFileBytes;
  request.hash1 = hash1;
  request.hash2 = hash2;
  request.value = kReceivingSubChannel;
  request.name = name;

  GtjfLine unshared = request;
  unshared.request_id = 0x20;
  unshared.name = "slides 2.pdf";
  const std::optional<RpjfLine> refusal = Ask(unshared);
  ASSERT_TRUE(refusal.has_value()) << "no answer to the request for an unshared file\n" << client_.Log();
  EXPECT_FALSE(refusal->offer);

  const std::optional<RpjfLine> offer = Ask(request);
  ASSERT_TRUE(offer.has_value()) << "no answer to the Jfile request\n" << client_.Log();
  ASSERT_TRUE(offer->offer);
  EXPECT_EQ(offer->size, static_cast<uint64_t>(kFileBytes));

  // The receiving end mirrors the sender's settings.
  KXNcNetCore& core = asker_->core();
  const std::string target = (dir_ / "received.pdf").string();
  const int32_t transfer_id = static_cast<int32_t>(offer->transfer_word);
  int32_t slot = -1;
  rig_->RunIn(kAskerHost, [&] {
    slot = core.TryInitJfileSubChannel(
        target.c_str(), 1, 0, kReceivingSubChannel, asker_->Port(0).remote_index.load(), kJfileServingSubChannel,
        session_id_, 0, static_cast<int32_t>(request.request_id ^ static_cast<uint32_t>(request.serial)), 0, 0,
        kFileBytes, 0, static_cast<int32_t>(offer->packet_size), transfer_id, 0, static_cast<uint32_t>(transfer_id),
        request.serial);
  });
  ASSERT_GE(slot, 0) << "the asker could not open its receiving sub-channel";
  int64_t done = 0;
  ASSERT_TRUE(rig::WaitUntil([&] { return core.TryGetJfileSubChannelStatus(slot, &done) != 0; }, 60s))
      << "the transfer did not end; bytes " << done << "\n" << client_.Log();
  EXPECT_EQ(core.TryGetJfileSubChannelStatus(slot, &done), 888);
  EXPECT_EQ(done, kFileBytes);
  EXPECT_TRUE(SameContent(target + ".jf$", shared)) << "the received file differs from the shared one";
  core.TryFreeJfileSubChannel(slot);
  EXPECT_TRUE(rig::WaitUntil([&] { return BusyUploads() == 0; }, 20s))
      << "the client's upload slot was not freed after the transfer";
  EXPECT_EQ(client_.Quit(), 0) << client_.Log();
}

}  // namespace
}  // namespace client_test
