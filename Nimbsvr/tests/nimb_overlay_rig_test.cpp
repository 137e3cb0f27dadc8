// An overlay peer gets a served file from the node across two hosts of the
// test rig: a client core opens a session to the node's core, logs in with
// its login line, asks for the file with a transfer request (queued, since
// no work thread serves it yet), receives the port of the work thread the
// command thread handed it to, and downloads the file from there.
#include <gtest/gtest.h>

#include <string>

#include "served_list/nimb_list_file.h"
#include "Nimbsvr/tests/node_fixture.h"
#include "TorvaneCore/tests/core_test_nodes.h"
#include "Nimbsvr/KX_JfileTaskList.h"
#include "Nimbsvr/CoreMsgProtocol.h"
#include "peer_commands/peer_commands.h"
#include "base/KX_JfileUrlClass.h"
#include "base/private_network_keys.h"
#include "transfer_formats/zt_link.h"
#include "base/alog_credential.h"
#include "base/program_log.h"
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
  // `service_lines` go into the node's service section; a private node's
  // client core takes the network key derived from the node's key file.
  void ServeFile(const std::string& jfile_list = "", const std::string& service_lines = "") {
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
    if (!jfile_list.empty()) std::ofstream(home_ / "_u8_.txt") << jfile_list;
    WriteConfig("Zt_Basicportnum=" + std::to_string(kWorkBasePort) + "\n" + service_lines, "",
                "AcceptPeerType=1\nMaxUploadChannel=10\n[Torvane_Client]\nSys_DefaultUrl=http://node.example/\n");
    WriteAccounts("$operator", "Verbs99");
    char error[kServiceErrorBytes] = {};
    ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
    client_ = std::make_unique<coretest::TestNode>(*rig_, kClient, home_);
    if (node_->Config().server.Torvane_PrivateMode)
      client_->core().SetPrivateModeAndKey(true, node_->Config().derived.network_key);
    ASSERT_TRUE(client_->Start("AcceptPeerType=1\nMaxPortChannel=16\nMaxPasvChannel=16\nMaxDownloadChannel=10\n",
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

  // Opens a session from the client's port slot 0 to the node's core and
  // logs in with the plain login line.
  void LogIn() {
    HlokLine hlok;
    hlok.node_count = 1;
    SendLogin(EncodeHlok(hlok));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitForLine(kVerbHelo)) << "the node did not answer the login\n" << Log();
    const auto helo = DecodeHelo(ReadPeerLine(LineFromNode(kVerbHelo)).body);
    ASSERT_TRUE(helo.has_value());
    EXPECT_EQ(helo->serving_node, 1u);
    EXPECT_EQ(helo->tail.tag, "NimbServer");
    ASSERT_TRUE(WaitForLine(kVerbAwfd)) << "the node's web address did not come";
    EXPECT_EQ(LineFromNode(kVerbAwfd), "AWFD 0 0 4 0 0*http://node.example/");
  }
  // Opens the session and sends `login` as its login line.
  void SendLogin(const std::string& login) {
  uint8_t node_address[16] = {};
  StoreLe32(node_address, rig::NetRig::Ipv4(kNode));
  ASSERT_TRUE(FillPortChannel(client_->Port(0), -1, false, node_address, kCorePort, 0, GetTimeOfDay()));
  ASSERT_TRUE(rig::WaitUntil(
      [&] { return client_->core().TryGetPortChannelLoginState(0, &session_id_, &check_word_) == 0; }, kDeadline))
      << "no session to the node\n" << Log();

  KXNcNetCore& core = client_->core();
  ASSERT_TRUE(core.TrySendLoginMsgWithAck(0, 1, session_id_, check_word_, reinterpret_cast<const uint8_t*>(login.data()),
                                          static_cast<int32_t>(login.size())));
  ASSERT_TRUE(core.TrySetChannelLoginStatusOK(0, 1, session_id_, check_word_));
  }
  // Sends a line as the session's acknowledged packet once the core takes it.
  bool SendLine(const std::string& line) {
    return rig::WaitUntil(
        [&] {
          return client_->core().TrySendDataWithAck(0, 1, session_id_, check_word_,
                                                    reinterpret_cast<const uint8_t*>(line.data()),
                                                    static_cast<int32_t>(line.size()));
        },
        kDeadline);
  }

  // The transfer request for the file of `para` from the client's slot 1.
  static std::string StztLine(const ztp2p::ZtLinkPara& para, uint32_t request_id, uint64_t serial) {
    ServeRequestLine request;
    request.slot = 1;
    request.request_id = request_id;
    request.serial = serial;
    request.size = para.file_size;
    request.hash = {para.quick_hash.word[0], para.quick_hash.word[1], para.quick_hash.word[2],
                    para.total_hash.word[0], para.total_hash.word[1], para.total_hash.word[2]};
    request.name = para.file_name;
    return EncodeServeRequest(kVerbStzt, request);
  }

  zt_rig::DataDir data_{"/tmp"};
  int32_t session_id_ = 0;
  uint16_t check_word_ = 0;
  std::string served_path_, zt_link_;
  std::unique_ptr<coretest::TestNode> client_;
};

TEST_F(NimbOverlayRig, PeerLogsInIsQueuedThenServedAndDownloadsBitExact) {
  ServeFile();
  LogIn();
  if (HasFatalFailure()) return;

  ztp2p::ZtLinkPara para;
  ASSERT_TRUE(ztp2p::SplitZtlText(zt_link_.c_str(), &para));
  ASSERT_TRUE(SendLine(StztLine(para, 0x51, 0x99)));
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

TEST_F(NimbOverlayRig, PrivateNodeTakesTheNetworksLoginAndAnswersWhatTheClientChecks) {
  ServeFile("", "Torvane_PrivateMode=1\n");
  if (HasFatalFailure()) return;
  // The values a client of the network holds after its login to the
  // authentication server: derived from the same key file.
  const DerivedNetworkKeys& keys = node_->Config().derived;
  const std::array<uint64_t, 4> record_a = {keys.transfer_key[0], keys.transfer_key[1], keys.transfer_key[2],
                                            keys.transfer_key[3]};
  const std::array<uint64_t, 4> record_b = {keys.session_block[0], keys.session_block[1], keys.session_block[2],
                                            keys.session_block[3]};
  ZlogLine zlog;
  zlog.open.node_count = 1;
  zlog.session_words = {keys.login_block[0], keys.login_block[1], keys.login_block[2]};
  zlog.network_key = keys.network_key;
  zlog.value32 = 7;
  zlog.record_a_mix = MixRecord64(record_a);
  SendLogin(EncodeZlog(zlog));
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitForLine(kVerbZlok)) << "the node did not answer the private login\n" << Log();
  const auto zlok = DecodeZlok(ReadPeerLine(LineFromNode(kVerbZlok)).body);
  ASSERT_TRUE(zlok.has_value()) << LineFromNode(kVerbZlok);
  EXPECT_EQ(zlok->record_a_fold, FoldRecord64(record_a));
  EXPECT_EQ(zlok->record_b_fold, FoldRecord64(record_b));
  EXPECT_EQ(zlok->open.tail.tag, "NimbServer");
  EXPECT_TRUE(LineFromNode(kVerbHelo).empty());
  ASSERT_TRUE(WaitForLine(kVerbAwfd)) << "the node's web address did not come after the private login";
}

TEST_F(NimbOverlayRig, JfileListFileReachesTheReceivingSlotBitExact) {
  constexpr int64_t kJfileBytes = 1500000 + 77;
  zt_rig::DataDir jdata("/tmp");
  ASSERT_TRUE(jdata.Ok());
  const std::string local = jdata.Folder("jfile") + "slides.pdf";
  ASSERT_TRUE(zt_rig::MakeFile(local, kJfileBytes, 29));
  std::string link;
  ASSERT_TRUE(KX_JfileUrlClass().MakeUrl("slides.pdf", kJfileBytes, 0x1111, 0x2222, false, link));
  char head[64];
  std::snprintf(head, sizeof head, "#%llx %x*", static_cast<unsigned long long>(kJfileBytes),
                JfileListCheck(kJfileBytes, local, link));
  ServeFile(std::string(head) + local + "*" + link + "\n");
  LogIn();
  if (HasFatalFailure()) return;

  GtjfLine request;
  request.slot = 3;
  request.request_id = 0x21;
  request.serial = 0x4455;
  request.size = kJfileBytes;
  request.hash1 = 0x1111;
  request.hash2 = 0x2222;
  request.value = 6;  // the client's receiving sub-channel
  request.name = "slides.pdf";
  ASSERT_TRUE(SendLine(EncodeGtjf(request)));
  ASSERT_TRUE(WaitForLine(kVerbRpjf)) << "no answer to the Jfile request\n" << Log();
  const auto offer = DecodeRpjf(ReadPeerLine(LineFromNode(kVerbRpjf)).body);
  ASSERT_TRUE(offer.has_value());
  ASSERT_TRUE(offer->offer) << LineFromNode(kVerbRpjf);
  EXPECT_EQ(offer->size, static_cast<uint64_t>(kJfileBytes));

  KXNcNetCore& core = client_->core();
  const std::string target = jdata.Folder("received") + "slides.pdf";
  const int32_t transfer_id = static_cast<int32_t>(offer->transfer_word);
  int32_t slot = -1;
  rig_->RunIn(kClient, [&] {
    slot = core.TryInitJfileSubChannel(target.c_str(), 1, 0, 6, client_->Port(0).remote_index.load(),
                                       kJfileServingSubChannel, session_id_, 0,
                                       static_cast<int32_t>(request.request_id ^ static_cast<uint32_t>(request.serial)),
                                       0, 0, kJfileBytes, 0, static_cast<int32_t>(offer->packet_size), transfer_id, 0,
                                       static_cast<uint32_t>(transfer_id), request.serial);
  });
  ASSERT_GE(slot, 0) << "the client could not open its receiving slot";
  int64_t done = 0;
  ASSERT_TRUE(rig::WaitUntil([&] { return core.TryGetJfileSubChannelStatus(slot, &done) != 0; }, 60s))
      << "the transfer did not end; bytes " << done << "\n" << Log();
  EXPECT_EQ(core.TryGetJfileSubChannelStatus(slot, &done), 888) << Log();
  EXPECT_EQ(done, kJfileBytes);
  EXPECT_EQ(zt_rig::Compare(local, target + ".jf$"), "") << "the received file differs from the offered one";
  core.TryFreeJfileSubChannel(slot);
}


// The figures an operator reads while a peer is logged in to the node's
// overlay core and after it left: the status block's words 43 and 44, the
// online figure of INFO, and the snapshot's session counts and the core's
// own diagnostics.
TEST_F(NimbOverlayRig, FiguresFollowTheLoggedInPeerAndItsDownload) {
  ServeFile("", "LogNimb=6\n");
  LogIn();
  if (HasFatalFailure()) return;
  Jq_WinMapFile reader;
  const NimbStatusBlock* block = ReadStatusBlock(reader);
  ASSERT_NE(block, nullptr) << "no status block";
  auto words = [&] {
    return std::to_string(NimbStatusLoad(block->overlay_logins)) + " " +
           std::to_string(NimbStatusLoad(block->pasv_sessions));
  };
  EXPECT_TRUE(rig::WaitUntil([&] { return words() == "1 1"; }, 30s)) << "words 43 and 44: " << words();

  LineClient admin(Connect(kNode, "::1"));
  ASSERT_FALSE(admin.ReadLine().empty());
  ASSERT_TRUE(admin.Send(AlogLoginLine::FromCredentials("$operator", "Verbs99", 9).Encode() + "\r\n"));
  ASSERT_EQ(admin.ReadLine().substr(0, 4), "235 ");
  // The last line of INFO holds "torvane online:<logged-in peers>[<pasv total>]".
  auto online = [&] {
    if (!admin.Send("INFO\r\n")) return std::string();
    for (std::string line = admin.ReadLine(); !line.empty(); line = admin.ReadLine()) {
      if (line.rfind("200 ", 0) != 0) continue;
      const size_t at = line.find("torvane online:");
      return at == std::string::npos ? line : line.substr(at + 15, line.find('[', at) - at - 15);
    }
    return std::string();
  };
  EXPECT_EQ(online(), "1");

  // The peer downloads a file; once its downloader is gone, the work thread
  // still serves the file but has no data session.
  ztp2p::ZtLinkPara para;
  ASSERT_TRUE(ztp2p::SplitZtlText(zt_link_.c_str(), &para));
  ASSERT_TRUE(SendLine(StztLine(para, 0x52, 0x98)));
  ASSERT_TRUE(WaitForLine(kVerbRpzt)) << "no transfer answer\n" << Log();
  const auto offer = DecodeRpzt(ReadPeerLine(LineFromNode(kVerbRpzt)).body);
  ASSERT_TRUE(offer.has_value() && offer->offer);
  const std::string folder = data_.Folder("get");
  zt_rig::ToolRun get(*rig_, kClient, folder + "log");
  ASSERT_TRUE(get.Start({"get", folder, zt_link_, zt_rig::EndpointText(kNode, static_cast<uint16_t>(offer->port)),
                         "--port", std::to_string(kDownloadPort)}));
  ASSERT_EQ(get.Wait(120s), 0) << "the download did not complete: " << get.Log();
  EXPECT_EQ(zt_rig::Compare(served_path_, folder + kName), "");

  const fs::path snapshot = home_ / "nsvrshot.txt";
  auto snap = [&] {
    fs::remove(snapshot);
    if (!admin.Send("SNAP\r\n") || admin.ReadLine() != "200 Command success\r\n") return std::string();
    return ReadWholeFile(snapshot);
  };
  std::string text;
  EXPECT_TRUE(rig::WaitUntil(
      [&] {
        text = snap();
        return text.find("current data session=0 ,") != std::string::npos;
      },
      60s))
      << "the work thread still counts the downloader that left:\n" << text;
  EXPECT_NE(text.find("current session=1,"), std::string::npos) << "the administrator's session alone is open\n"
                                                                  << text;
  EXPECT_NE(text.find("Tick and Code , ipv4:"), std::string::npos) << "no core threads line\n" << text;
  EXPECT_NE(text.find("End of torvane core dump"), std::string::npos) << "no core session dump\n" << text;

  // The peer leaves: the logins stay counted, the online figures drop.
  client_.reset();
  EXPECT_TRUE(rig::WaitUntil([&] { return words() == "1 0"; }, 120s)) << "words 43 and 44: " << words();
  EXPECT_EQ(online(), "0");
  char states[8192];
  node_->DumpThreadStates(states, sizeof states);
  EXPECT_NE(std::string(states).find("total pasv connect=1 , current=0 , pcore=Normal"), std::string::npos)
      << states;
  EXPECT_NE(std::string(states).find("Tick and Code , ipv4:"), std::string::npos) << states;
}

}  // namespace
