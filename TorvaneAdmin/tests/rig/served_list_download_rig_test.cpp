// The served-file list made by the administration tool's model, served by a
// running node and downloaded from another host of the test rig: the node's
// home is the one the tool installs for a user who cannot bind port 28, the
// folder is added and processed as the tab does, the list saved into the
// node's home, the node reloads it, and a downloader given only the nimb
// link the tool makes resolves it and downloads the file bit-exact.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "Nimbsvr/tests/node_fixture.h"
#include "TorvaneAdmin/admin_settings.h"
#include "TorvaneAdmin/folder_scan.h"
#include "TorvaneAdmin/service_control.h"
#include "TorvaneAdmin/served_file_processing.h"
#include "Ztp2p/nimb_command_client.h"
#include "base/KX_IniRW.h"
#include "transfer_formats/zt_link.h"
#include "zt_rig_hosts.h"

namespace {

using namespace node_test;
using namespace ztp2p;

constexpr uint16_t kWorkBasePort = 47600;
constexpr uint16_t kDownloadPort = 47700;
constexpr int64_t kServedBytes = 12 * zt_rig::kMiB + 4321;

class ServedListDownloadRig : public NimbNodeTest {};

TEST_F(ServedListDownloadRig, ToolMadeListIsReloadedAndItsNimbLinkDownloadsBitExact) {
  MakeRig(2);
  zt_rig::DataDir data("/tmp");
  ASSERT_TRUE(data.Ok());
  // The tool installs the node for a user the system refuses ports below
  // 1024; the node runs from the home it made.
  SupervisorSetup supervisor;
  supervisor.state_folder = data.Folder("services");
  supervisor.may_bind_port = [](uint16_t port, bool) { return port >= 1024; };
  const std::unique_ptr<ServiceControl> services = MakeSupervisorServiceControl(supervisor);
  const ServiceDefinition nimb = NimbServiceDefinition("/");
  const ServiceCallResult installed = services->InstallServiceByName(nimb, false);
  ASSERT_EQ(installed.code, kServiceCallDone) << installed.text;
  fs::remove_all(home_);
  home_ = services->ServiceHome(nimb);
  {
    KX_IniRW settings;
    settings.Open((home_ / "Config/server.ini").string().c_str());
    ASSERT_EQ(settings.GetInt("Nimb_Service", "Zt_CmdServicePort"), 2828);
    ASSERT_TRUE(settings.WriteInt("Nimb_Service", "Zt_Basicportnum", kWorkBasePort) && settings.Save());
  }
  std::ofstream(home_ / "Config/torvane.ini") << "[Torvane_p2p_program]\nTorvaneDefaultPortNum=" << kCorePort
                                              << "\nMaxPasvChannel=128\nAcceptPeerType=1\n";
  WriteAccounts("$operator", "Verbs99");
  char error[kServiceErrorBytes] = {};
  ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
  ASSERT_EQ(node_->Files().CountInUse(), 0);

  // The operator's side: Add dir, processing, save into the node's home.
  const std::string folder = data.Folder("served");
  ASSERT_TRUE(zt_rig::MakeFile(folder + "film one.bin", kServedBytes, 17));
  ASSERT_TRUE(zt_rig::MakeFile(folder + "extra.bin", 3 * zt_rig::kMiB, 18));
  FolderScanResult scan;
  ScanFolderFiles(folder, &scan);
  ServedFileList list;
  ASSERT_EQ(AddScannedFiles(list, scan).added, 2u);
  ProcWaitJob job;
  job.list = &list.Items();
  RunProcWaitJob(job);
  ASSERT_EQ(list.CountWaiting(), 0u);
  ASSERT_EQ(list.Save((home_ / "nimb8.txt").string()), ServedSaveResult::kSaved);

  int32_t added = 0;
  rig_->RunIn(kNode, [&] { added = node_->ReloadNimbList(); });
  EXPECT_EQ(added, 2) << Log();
  ASSERT_EQ(node_->Files().CountInUse(), 2) << Log();

  const KX_ResData& served = list.Items()[1];
  ASSERT_EQ(served.name, "film one.bin");
  // The link as the tab makes it with the tool's settings untouched.
  const uint16_t link_port = NimbLinkPort(AdminProgramSettings{}, InstalledServicePort(*services, nimb));
  EXPECT_EQ(link_port, 2828);
  std::string nimb_link;
  ASSERT_TRUE(MakeNimbLink(served.link, NimbLinkPlace{rig::NetRig::Ipv4Text(kNode), link_port, 4}, &nimb_link));

  // The downloader's side, from the nimb link alone.
  char host[kLinkHostBufferBytes], text1[kNimbText1BufferBytes], text2[kNimbText2BufferBytes];
  char name[kZtNameBufferBytes];
  uint16_t port = 0;
  int64_t size = 0;
  uint64_t word1 = 0, word2 = 0;
  ASSERT_EQ(SplitNimbLinkStd(nimb_link.c_str(), host, &port, text1, text2, &size, &word1, &word2, name, nullptr,
                             nullptr),
            kNimbOk)
      << nimb_link;
  ZtHash3 quick{}, total{};
  int64_t resolved = 0;
  int32_t status = 0;
  rig_->RunIn(kClient, [&] {
    status = TranslateSimpleNimbUlr2(host, port, false, size, word1, word2, name, &quick, &total, &resolved, nullptr, 3);
  });
  ASSERT_EQ(status, kNimbDone) << nimb_link << "\n" << Log();
  char zt_link[kZtLinkBufferBytes];
  const int length = MakeZtlText(name, resolved, 0, quick, total, 0, false, zt_link, sizeof zt_link, true, true);
  ASSERT_GT(length, 0);

  uint16_t transfer_port = 0;
  uint8_t peer[16] = {};
  rig_->RunIn(kClient, [&] {
    status = StartNimbDownload2(host, port, false, resolved, name, &quick, &total, nullptr, peer, &transfer_port, 3);
  });
  ASSERT_EQ(status, kNimbDone) << Log();
  ASSERT_NE(transfer_port, 0);
  const std::string get = data.Folder("get");
  zt_rig::ToolRun download(*rig_, kClient, get + "log");
  ASSERT_TRUE(download.Start({"get", get, zt_link, zt_rig::EndpointText(kNode, transfer_port), "--port",
                              std::to_string(kDownloadPort)}));
  EXPECT_EQ(download.Wait(120s), 0) << "the download did not complete: " << download.Log();
  EXPECT_EQ(zt_rig::Compare(served.FullPath(), get + served.name), "") << "the downloaded file is not the served one";
}

}  // namespace
