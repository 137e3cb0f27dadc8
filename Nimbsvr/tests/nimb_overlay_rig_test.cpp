// An overlay peer gets a served file from the node across two hosts of the
// test rig: a client core opens a session to the node's core, logs in with
// its login line, asks for the file with a transfer request (queued, since
// no work thread serves it yet), receives the port of the work thread the
// command thread handed it to, and downloads the file from there.
#include <gtest/gtest.h>

#include <string>

#include "Nimbsvr/nimb_list_file.h"
#include "Nimbsvr/tests/node_fixture.h"
#include "TorvaneCore/tests/core_test_nodes.h"
#include "TorvaneP2p/engine/peer_commands.h"
#include "Ztp2p/zt_link.h"
#include "zt_host.h"
#include "zt_rig_hosts.h"

namespace {

using namespace node_test;

constexpr const char* kName = "course.bin";
constexpr uint16_t kWorkBasePort = 47250;
constexpr uint16_t kDownloadPort = 47450;
constexpr int64_t kBytes = 3 * zt_rig::kMiB + 4321;

class NimbOverlayRig : public NimbNodeTest {
 protected:
  void ServeFile() {
    MakeRig(2);
    ASSERT_TRUE(data_.Ok());
    served_path_ = data_.Folder("served") + kName;
    ASSERT_TRUE(zt_rig::MakeFile(served_path_, kBytes, 17)) << "could not write the served file";
    zt_link_ = zt_host::MakeSeedFiles(served_path_);
    ASSERT_FALSE(zt_link_.empty());
    NimbListLine line;
    line.size = kBytes;
    line.path = served_path_;
    line.link = zt_link_;
    std::ofstream(home_ / "nimb8.txt") << "\n" << line.Encode();
    WriteConfig("Zt_Basicportnum=" + std::to_string(kWorkBasePort) + "\n", "",
                "AcceptPeerType=1\n[Torvane_Client]\nSys_DefaultUrl=http://node.example/\n");
    WriteAccounts("$operator", "Verbs99");
    char error[kServiceErrorBytes] = {};
    ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
    client_ = std::make_unique<coretest::TestNode>(*rig_, kClient, home_);
    ASSERT_TRUE(client_->Start("AcceptPeerType=1\nMaxPortChannel=16\nMaxPasvChannel=16\n",
                               "SendTimeout=10\nReceiveTimeout=10\n"));
  }
  void TearDown() override {
    client_.reset();
    NimbNodeTest::TearDown();
  }

  // The first line the client took whose verb is `verb`, or empty.
  std::string LineFromNode(int verb) {
    for (const auto& p : client_->host().Packets()) {
      const std::string text = p.Text();
      if (ReadPeerLine(text).code == verb) return text;
    }
    return {};
  }
  bool WaitForLine(int verb) {
    return rig::WaitUntil([&] { return !LineFromNode(verb).empty(); }, kDeadline);
  }

  zt_rig::DataDir data_{"/tmp"};
  std::string served_path_, zt_link_;
  std::unique_ptr<coretest::TestNode> client_;
};

TEST_F(NimbOverlayRig, PeerLogsInIsQueuedThenServedAndDownloadsBitExact) {
  ServeFile();
  uint8_t node_address[16] = {};
  StoreLe32(node_address, rig::NetRig::Ipv4(kNode));
  ASSERT_TRUE(FillPortChannel(client_->Port(0), -1, false, node_address, kCorePort, 0, GetTimeOfDay()));
  int32_t session_id = 0;
  uint16_t check_word = 0;
  ASSERT_TRUE(rig::WaitUntil(
      [&] { return client_->core().TryGetPortChannelLoginState(0, &session_id, &check_word) == 0; }, kDeadline))
      << "no session to the node\n" << Log();

  HlokLine hlok;
  hlok.node_count = 1;
  const std::string login = EncodeHlok(hlok);
  KXNcNetCore& core = client_->core();
  ASSERT_TRUE(core.TrySendLoginMsgWithAck(0, 1, session_id, check_word, reinterpret_cast<const uint8_t*>(login.data()),
                                          static_cast<int32_t>(login.size())));
  ASSERT_TRUE(core.TrySetChannelLoginStatusOK(0, 1, session_id, check_word));
  ASSERT_TRUE(WaitForLine(kVerbHelo)) << "the node did not answer the login\n" << Log();
  const auto helo = DecodeHelo(ReadPeerLine(LineFromNode(kVerbHelo)).body);
  ASSERT_TRUE(helo.has_value());
  EXPECT_EQ(helo->serving_node, 1u);
  EXPECT_EQ(helo->tail.tag, "NimbServer");
  ASSERT_TRUE(WaitForLine(kVerbAwfd)) << "the node's web address did not come";
  EXPECT_EQ(LineFromNode(kVerbAwfd), "AWFD 0 0 4 0 0*http://node.example/");

  ztp2p::ZtLinkPara para;
  ASSERT_TRUE(ztp2p::SplitZtlText(zt_link_.c_str(), &para));
  ServeRequestLine request;
  request.slot = 1;
  request.request_id = 0x51;
  request.serial = 0x99;
  request.size = para.file_size;
  request.hash = {para.quick_hash.word[0], para.quick_hash.word[1], para.quick_hash.word[2],
                  para.total_hash.word[0], para.total_hash.word[1], para.total_hash.word[2]};
  request.name = para.file_name;
  const std::string stzt = EncodeServeRequest(kVerbStzt, request);
  ASSERT_TRUE(rig::WaitUntil(
      [&] {
        return core.TrySendDataWithAck(0, 1, session_id, check_word, reinterpret_cast<const uint8_t*>(stzt.data()),
                                       static_cast<int32_t>(stzt.size()));
      },
      kDeadline));
  ASSERT_TRUE(WaitForLine(kVerbRpzt)) << "no transfer answer\n" << Log();
  const auto offer = DecodeRpzt(ReadPeerLine(LineFromNode(kVerbRpzt)).body);
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(offer->offer) << LineFromNode(kVerbRpzt);
  EXPECT_EQ(offer->slot, 1);
  EXPECT_EQ(offer->request_id, 0x51u);
  EXPECT_EQ(offer->name, para.file_name);
  ASSERT_GT(offer->port, 1024u);
  EXPECT_EQ(node_->Files().Entry(0).download_requests.load(), 1);

  const std::string folder = data_.Folder("get");
  zt_rig::ToolRun get(*rig_, kClient, folder + "log");
  ASSERT_TRUE(get.Start({"get", folder, zt_link_, zt_rig::EndpointText(kNode, static_cast<uint16_t>(offer->port)),
                         "--port", std::to_string(kDownloadPort)}));
  EXPECT_EQ(get.Wait(120s), 0) << "the download did not complete: " << get.Log();
  EXPECT_EQ(zt_rig::Compare(served_path_, folder + kName), "") << "the downloaded file is not the served one";
}

}  // namespace
