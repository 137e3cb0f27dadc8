// A served file downloaded end to end across two hosts of the test rig: the
// node serves a file listed in its "nimb8.txt" with its ".zt"; a downloader
// in another host, given only the file's nimb link, resolves it through the
// node's command port with the transfer library's client and downloads it
// with a transfer core from the port the node reported.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Nimbsvr/nimb_list_file.h"
#include "Nimbsvr/tests/node_fixture.h"
#include "Ztp2p/nimb_command_client.h"
#include "Ztp2p/zt_link.h"
#include "Ztp2p/zt_text_hash.h"
#include "zt_host.h"
#include "zt_rig_hosts.h"

namespace {

using namespace node_test;
using namespace ztp2p;

constexpr const char* kName = "movie.bin";
constexpr uint16_t kWorkBasePort = 47200;
constexpr uint16_t kDownloadPort = 47400;

// The served file's size: 100 MiB (about ten seconds under the sanitizers);
// TORVANE_NIMB_E2E_MIB overrides it.
int64_t ServedBytes() {
  const char* v = std::getenv("TORVANE_NIMB_E2E_MIB");
  const long mib = v ? std::strtol(v, nullptr, 10) : 0;
  return (mib > 0 ? mib : 100) * zt_rig::kMiB + 12345;
}

struct ResolvedLink {
  char host[kLinkHostBufferBytes] = "";
  uint16_t port = 0;
  int64_t size = 0;
  uint64_t word1 = 0, word2 = 0;
  char name[kZtNameBufferBytes] = "";
};

class NimbDownloadRig : public NimbNodeTest {
 protected:
  // The node's home with the served file, its hash file and its list line;
  // the node started with `service` lines.
  void ServeFile(const std::string& service) {
    MakeRig(2);
    ASSERT_TRUE(data_.Ok());
    served_path_ = data_.Folder("served") + kName;
    ASSERT_TRUE(zt_rig::MakeFile(served_path_, ServedBytes(), 91)) << "could not write the served file";
    zt_link_ = zt_host::MakeSeedFiles(served_path_);
    ASSERT_FALSE(zt_link_.empty());
    NimbListLine line;
    line.size = ServedBytes();
    line.path = served_path_;
    line.link = zt_link_;
    std::ofstream(home_ / "nimb8.txt") << "\n" << line.Encode();
    WriteConfig("Zt_Basicportnum=" + std::to_string(kWorkBasePort) + "\n" + service, "", "AcceptPeerType=1\n");
    char error[kServiceErrorBytes] = {};
    ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
    ASSERT_EQ(node_->Files().CountInUse(), 1) << Log();
  }

  // The nimb link an operator hands out for the served file.
  std::string NimbLinkOf(const std::string& host) {
    ZtLinkPara para;
    EXPECT_TRUE(SplitZtlText(zt_link_.c_str(), &para));
    const ZtHash3& q = para.quick_hash;
    char link[512];
    std::snprintf(link, sizeof link, "nimb:%s|%u|Served file||8|%lld|%llX|%llX*%s", host.c_str(), kPort,
                  static_cast<long long>(para.file_size),
                  static_cast<unsigned long long>(q.word[0] ^ q.word[1] ^ q.word[2]),
                  static_cast<unsigned long long>(para.total_hash.word[2]), para.file_name.c_str());
    return link;
  }

  static ResolvedLink Split(const std::string& nimb_link) {
    ResolvedLink r;
    char text1[kNimbText1BufferBytes], text2[kNimbText2BufferBytes];
    EXPECT_EQ(SplitNimbLinkStd(nimb_link.c_str(), r.host, &r.port, text1, text2, &r.size, &r.word1, &r.word2,
                               r.name, nullptr, nullptr),
              kNimbOk)
        << nimb_link;
    return r;
  }

  // The downloader's side: the short link's hashes (DSTR), from which it
  // builds the Zt link.
  std::string TranslateInClient(const ResolvedLink& r, bool ipv6) {
    ZtHash3 quick{}, total{};
    int64_t size = 0;
    int32_t status = 0;
    rig_->RunIn(kClient, [&] {
      status = TranslateSimpleNimbUlr2(r.host, r.port, ipv6, r.size, r.word1, r.word2, r.name, &quick, &total, &size,
                                       nullptr, 3);
    });
    EXPECT_EQ(status, kNimbDone) << "DSTR was not answered with the file's values\n" << Log();
    char link[kZtLinkBufferBytes];
    const int length = MakeZtlText(r.name, size, 0, quick, total, 0, false, link, sizeof link, true, true);
    return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
  }

  // The work slot serving the file, once it serves it.
  int32_t ServingSlot() {
    for (int32_t i = 0; i < node_->WorkSlotCount(); ++i) {
      const ZtWorkSlot& slot = node_->WorkSlot(i);
      if (slot.file_task.load() == 0 && slot.core_running.load() != 0) return i;
    }
    return -1;
  }

  zt_rig::DataDir data_{"/tmp"};
  std::string served_path_, zt_link_;
};

TEST_F(NimbDownloadRig, NimbLinkResolvesAndDownloadsBitExact) {
  ServeFile("");
  const std::string node4 = rig::NetRig::Ipv4Text(kNode);
  const ResolvedLink link4 = Split(NimbLinkOf(node4));
  // The short link turns into the same Zt link over either family.
  EXPECT_EQ(TranslateInClient(link4, false), zt_link_);
  EXPECT_EQ(TranslateInClient(Split(NimbLinkOf(rig::NetRig::Ipv6Text(kNode))), true), zt_link_);

  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(zt_link_.c_str(), &para));
  uint16_t transfer_port = 0;
  int32_t status = 0;
  uint8_t peer[16] = {};
  rig_->RunIn(kClient, [&] {
    status = StartNimbDownload2(link4.host, link4.port, false, para.file_size, link4.name, &para.quick_hash,
                                &para.total_hash, nullptr, peer, &transfer_port, 3);
  });
  ASSERT_EQ(status, kNimbDone) << Log();
  ASSERT_NE(transfer_port, 0) << "the node reported no transfer port";
  const int32_t slot = ServingSlot();
  ASSERT_GE(slot, 0) << "no work slot serves the file";
  EXPECT_EQ(node_->WorkSlot(slot).announced_port.load(), transfer_port);
  EXPECT_EQ(node_->Files().Entry(0).download_requests.load(), 1);

  const std::string folder = data_.Folder("get");
  zt_rig::ToolRun get(*rig_, kClient, folder + "log");
  ASSERT_TRUE(get.Start({"get", folder, zt_link_, zt_rig::EndpointText(kNode, transfer_port), "--port",
                         std::to_string(kDownloadPort)}));
  EXPECT_EQ(get.Wait(300s), 0) << "the download did not complete: " << get.Log();
  EXPECT_EQ(zt_rig::Compare(served_path_, folder + kName), "") << "the downloaded file is not the served one";
  EXPECT_GE(node_->Files().Entry(0).bytes_sent, ServedBytes()) << "the node's counter missed the bytes it sent";

  // A second request for the file is answered at once with the same port.
  uint16_t again = 0;
  rig_->RunIn(kClient, [&] {
    status = StartNimbDownload2(link4.host, link4.port, false, para.file_size, link4.name, &para.quick_hash,
                                &para.total_hash, nullptr, peer, &again, 3);
  });
  EXPECT_EQ(status, kNimbDone);
  EXPECT_EQ(again, transfer_port);

  // Taken off the table, the file is no longer served: its work thread
  // ends the task and the node no longer finds it.
  node_->Files().FreeEntry(0);
  EXPECT_TRUE(rig::WaitUntil(
      [&] { return node_->WorkSlot(slot).busy.load() == 0 && node_->WorkSlot(slot).core_running.load() == 0; },
      kDeadline))
      << "the work thread kept serving a removed file";
  EXPECT_EQ(node_->WorkSlot(slot).file_task.load(), -1);
  rig_->RunIn(kClient, [&] {
    status = StartNimbDownload2(link4.host, link4.port, false, para.file_size, link4.name, &para.quick_hash,
                                &para.total_hash, nullptr, peer, &again, 3);
  });
  EXPECT_EQ(status, kNimbRequestRefused) << "a removed file was still offered";
}

TEST_F(NimbDownloadRig, PrivateNetworkRequestProvesTheKeys) {
  ServeFile("Torvane_PrivateMode=1");
  const DerivedNetworkKeys& keys = node_->Config().derived;
  const ResolvedLink link = Split(NimbLinkOf(rig::NetRig::Ipv6Text(kNode)));
  ZtLinkPara para;
  ASSERT_TRUE(SplitZtlText(zt_link_.c_str(), &para));
  uint16_t transfer_port = 0;
  int32_t status = 0;
  rig_->RunIn(kClient, [&] {
    status = StartPrivateNimbDownload2(link.host, link.port, true, para.file_size, link.name, &para.quick_hash,
                                       &para.total_hash, keys.session_block, keys.transfer_key, 12, &transfer_port,
                                       nullptr, nullptr, 3);
  });
  ASSERT_EQ(status, kNimbDone) << Log();
  EXPECT_NE(transfer_port, 0);
  const int32_t slot = ServingSlot();
  ASSERT_GE(slot, 0);
  EXPECT_EQ(node_->WorkSlot(slot).announced_port.load(), transfer_port);

  // Another network's transfer key is refused at the login.
  uint64_t other_key[4] = {keys.transfer_key[0] ^ 1, keys.transfer_key[1], keys.transfer_key[2], keys.transfer_key[3]};
  uint16_t none = 0;
  rig_->RunIn(kClient, [&] {
    status = StartPrivateNimbDownload2(link.host, link.port, true, para.file_size, link.name, &para.quick_hash,
                                       &para.total_hash, keys.session_block, other_key, 12, &none, nullptr, nullptr, 3);
  });
  EXPECT_LT(status, 0) << "a client of another private network got a port";
  EXPECT_EQ(none, 0);
  // An open-network request is refused on a private node.
  rig_->RunIn(kClient, [&] {
    uint8_t peer[16];
    status = StartNimbDownload2(link.host, link.port, true, para.file_size, link.name, &para.quick_hash,
                                &para.total_hash, nullptr, peer, &none, 3);
  });
  EXPECT_EQ(status, kNimbRequestRefused);
}

}  // namespace
