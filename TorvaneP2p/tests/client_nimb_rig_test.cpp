// A headless client given only the nimb link of a file that a real serving
// node (the Nimbsvr program) serves in another host of the test rig: the
// task resolves the link through the node's command port, asks the node to
// serve the file and downloads it bit-exact, in an open network (SVOD) and
// in a private one (SPOD); with the node down the task fails, waits for its
// retry time and succeeds once the node is up. The open download runs over
// IPv4 and over site-local IPv6; a link of the other family than the
// client's fails with the family's message. And the peers and probe ranges
// a user adds by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "served_list/nimb_list_file.h"
#include "Nimbsvr/tests/node_test_files.h"
#include "TorvaneP2p/tests/resume_watch.h"
#include "TorvaneP2p/tests/headless_rig_client.h"
#include "Ztp2p/zt_file_checks.h"
#include "transfer_formats/zt_link.h"
#include "base/JQUpnp.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "tests/rig/rig_gtest.h"

namespace client_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kNode = 0;
constexpr int kClient = 1;
constexpr int kThird = 2;
constexpr uint16_t kCommandPort = 2828;
constexpr uint16_t kNodeCorePort = 47108;
constexpr uint16_t kWorkBasePort = 47200;
constexpr int64_t kServedBytes = 6 * kMiB + 4321;
// A file large enough to be killed in the middle of, and how far into it
// (by bytes the client's host received) the client is killed.
constexpr int64_t kResumedBytes = 160 * kMiB + 999;
constexpr int64_t kKillAtPercent = 40;
// The longest a download may stand still before the wait for it fails.
constexpr auto kDownloadStall = 90s;
// Beyond the retry time of a task that failed once: 3 s per run and the
// settings' retry gap (at least 300 s).
constexpr int64_t kPastRetrySeconds = 400;

// An address family of the rig's hosts: how a client runs and how a nimb
// link names the node (the letter after the port: "P" IPv6, "T" or none
// IPv4).
struct Family {
  const char* name;
  int32_t net_protocol;
  std::string (*address)(int host);
  const char* letter;
};
const Family kIpv4{"Ipv4", 4, &rig::NetRig::Ipv4Text, ""};
const Family kSiteLocalIpv6{"SiteLocalIpv6", 6, &rig::NetRig::Ipv6Text, "P"};
void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

class ClientNimbRig : public ::testing::Test {
 protected:
  void SetUp() override {
    JQUpnp::SetDiscoveryAllowed(false);
    setenv("TORVANE_UPNP_DISCOVERY", "0", 1);
    rig::RigOptions options;
    options.hosts = 3;
    TV_MAKE_RIG_OR_SKIP(made, options);
    rig_ = std::move(made);
  }

  // The node's home: the served file with its hash file and list line,
  // the command port and, for a private network, its key file.
  void PrepareNode(bool private_network, int64_t served_bytes = kServedBytes) {
    home_ = folder_.Path() + "node";
    fs::create_directories(home_ + "/Config");
    fs::create_directories(home_ + "/IP");
    served_ = folder_.Path() + "served/lecture one.bin";
    fs::create_directories(folder_.Path() + "served");
    MakeFile(served_, served_bytes, 1);
    char link[ztp2p::kZtLinkBufferBytes] = {};
    uint32_t blocks = 0;
    int32_t progress = 0;
    uint8_t abort = 0;
    ASSERT_TRUE(ztp2p::MakeLocalFileForZtWithZtlAndProcess(served_.c_str(), link, 1, &blocks, &progress, &abort));
    zt_link_ = link;
    NimbListLine line;
    line.size = served_bytes;
    line.path = served_;
    line.link = zt_link_;
    std::ofstream(home_ + "/nimb8.txt") << "\n" << line.Encode();
    std::ofstream(home_ + "/Config/server.ini")
        << "[Nimb_Service]\nZt_CmdServicePort=" << kCommandPort << "\nZt_Basicportnum=" << kWorkBasePort << "\n"
        << (private_network ? "Torvane_PrivateMode=1\n" : "");
    std::ofstream(home_ + "/Config/torvane.ini")
        << "[Torvane_p2p_program]\nTorvaneDefaultPortNum=" << kNodeCorePort << "\nMaxPasvChannel=128\nAcceptPeerType=1\n";
    WriteAccountFile(home_, "$operator", "Verbs99");
    key_file_ = home_ + "/Config/torvanekey.ini";
    std::ofstream(key_file_) << "[T_AuthSvrKey]\nLogin_Key0=1A2B3C4D\nLogin_Key1=5E6F7081\nTransfer_Key0=92A3B4C5\n"
                             << "Transfer_Key1=D6E7F809\nUnique_Key=campusnet\n";
  }

  // Starts the Nimbsvr program and waits until its command port answers.
  void StartNode() {
    std::string why;
    // The node's status block lives in a /dev/shm of the test's own.
    const std::string shm = folder_.Path() + "shm";
    fs::create_directories(shm);
    fs::permissions(shm, fs::perms::all | fs::perms::sticky_bit);
    node_.UseSharedMemoryFolder(shm);
    ASSERT_TRUE(rig_->StartProgramIn(kNode, node_, {NIMBSVR_PATH, "--home", home_}, folder_.Path() + "node.out",
                                     &why))
        << why;
    const std::string address = rig::NetRig::Ipv4Text(kNode);
    ASSERT_TRUE(rig::WaitUntil(
        [&] {
          int rc = -1;
          rig_->RunIn(kClient, [&] {
            OwnedSocket s(CreateSocketV4(true));
            rc = ConnectSocket(s.get(), address.c_str(), kCommandPort);
          });
          return rc == 0;
        },
        30s))
        << "the node's command port never answered\n" << ReadFile(folder_.Path() + "node.out") << NodeLog();
  }

  std::string NodeLog() { return ReadFile(home_ + "/Log/nimblog.txt"); }

  // The nimb link an operator hands out for the served file, reaching the
  // node over the family.
  std::string NimbLink() { return NimbLink(family_); }
  std::string NimbLink(const Family& family) {
    ztp2p::ZtLinkPara para;
    EXPECT_TRUE(ztp2p::SplitZtlText(zt_link_.c_str(), &para));
    const ztp2p::ZtHash3& q = para.quick_hash;
    char link[600];
    std::snprintf(link, sizeof link, "nimb:%s|%u%s|Served file||8|%lld|%llX|%llX*%s",
                  family.address(kNode).c_str(), kCommandPort, family.letter, static_cast<long long>(para.file_size),
                  static_cast<unsigned long long>(q.word[0] ^ q.word[1] ^ q.word[2]),
                  static_cast<unsigned long long>(para.total_hash.word[2]), para.file_name.c_str());
    return link;
  }

  std::string Work(const std::string& name) {
    const std::string work = folder_.Path() + name;
    fs::create_directories(work + "/user");
    return work;
  }
  std::string Downloaded(const std::string& name) {
    return folder_.Path() + name + "/user/TorvaneP2p/download/" + fs::path(served_).filename().string();
  }

  headless::ToolSession& StartClient(int host, const std::string& name, std::vector<std::string> extra = {}) {
    sessions_.push_back(std::make_unique<headless::ToolSession>());
    headless::ToolSession& s = *sessions_.back();
    const std::string work = Work(name);
    std::vector<std::string> args = {"--user-folder", work + "/user", "--program-folder", ShippedFolder(),
                                     "--name", name, "--net-protocol", std::to_string(family_.net_protocol)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string why;
    EXPECT_TRUE(s.Start(*rig_, host, TORVANE_HEADLESS_PATH, args, work, &why)) << why;
    EXPECT_EQ(Last(s.Command("start", 30s)), "ok started") << s.Log();
    return s;
  }

  void DownloadsBitExact(const std::vector<std::string>& client_options) {
    StartNode();
    if (HasFatalFailure()) return;
    headless::ToolSession& c = StartClient(kClient, "c", client_options);
    ASSERT_EQ(Last(c.Command("download " + NimbLink(), 10s)), "ok queued") << c.Log();
    ASSERT_EQ(Last(c.Command("wait-task 0 2 " + std::to_string(kDownloadStall.count()), kDownloadStall + 10s)),
              "ok")
        << Dump(c) << NodeLog();
    EXPECT_TRUE(SameContent(Downloaded("c"), served_)) << "the downloaded file is not the served one";
    EXPECT_EQ(c.Quit(), 0) << c.Log();
  }

  Family family_ = kIpv4;
  std::unique_ptr<rig::NetRig> rig_;
  TempFolder folder_;
  std::string home_, served_, zt_link_, key_file_;
  rig::NsProcess node_;
  std::vector<std::unique_ptr<headless::ToolSession>> sessions_;
};

// The cases that run over each address family.
class ClientNimbRigFamilies : public ClientNimbRig, public ::testing::WithParamInterface<Family> {
 protected:
  ClientNimbRigFamilies() { family_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Families, ClientNimbRigFamilies, ::testing::Values(kIpv4, kSiteLocalIpv6),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

TEST_P(ClientNimbRigFamilies, NimbLinkOfAnOpenNodeResolvesAndDownloadsBitExact) {
  PrepareNode(false);
  DownloadsBitExact({});
}

// A link that reaches the node over the family the client does not run
// fails at once with the family's message, not as a failed look-up.
TEST_F(ClientNimbRig, NimbLinkOfTheOtherFamilyFailsWithTheFamilysMessage) {
  PrepareNode(false);
  if (HasFatalFailure()) return;
  struct Case {
    Family client;
    Family link;
    const char* error;
  };
  const Case cases[] = {
      {kSiteLocalIpv6, kIpv4, "Error: Bad protocol, not ipv6"},
      {kIpv4, kSiteLocalIpv6, "Error: Bad protocol, not ipv4"},
  };
  int host = kClient;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client.name);
    family_ = c.client;
    headless::ToolSession& s = StartClient(host, std::string("c-") + c.client.name);
    ASSERT_EQ(Last(s.Command("download " + NimbLink(c.link), 10s)), "ok queued");
    ASSERT_EQ(Last(s.Command("wait-task 0 255 60", 70s)), "ok") << Dump(s);
    EXPECT_EQ(FirstTask(s).last_error, c.error);
    EXPECT_EQ(s.Quit(), 0) << s.Log();
    ++host;
  }
}

TEST_F(ClientNimbRig, NimbLinkOfAPrivateNodeDownloadsWithTheNetworksKeys) {
  PrepareNode(true);
  if (HasFatalFailure()) return;
  DownloadsBitExact({"--private-keys", key_file_});
}

TEST_F(ClientNimbRig, TaskOfANodeThatIsDownWaitsAndSucceedsOnceItIsUp) {
  PrepareNode(false);
  if (HasFatalFailure()) return;
  headless::ToolSession& c = StartClient(kClient, "c");
  ASSERT_EQ(Last(c.Command("download " + NimbLink(), 10s)), "ok queued");
  ASSERT_EQ(Last(c.Command("wait-task 0 255 60", 70s)), "ok") << Dump(c);
  EXPECT_EQ(FirstTask(c).last_error, "Error: Failed to do dns for nimb link");

  StartNode();
  if (HasFatalFailure()) return;
  // Up now, but the failed task waits for its retry time: the client's
  // clock is moved past it instead of waiting five minutes.
  EXPECT_EQ(FirstTask(c).state, 255) << "the task was retried before its time";
  ASSERT_EQ(Last(c.Command("clock-advance " + std::to_string(kPastRetrySeconds), 10s)), "ok");
  ASSERT_EQ(Last(c.Command("wait-task 0 2 " + std::to_string(kDownloadStall.count()), kDownloadStall + 10s)),
            "ok")
      << Dump(c) << NodeLog();
  EXPECT_TRUE(SameContent(Downloaded("c"), served_)) << "the downloaded file is not the served one";
  EXPECT_EQ(c.Quit(), 0) << c.Log();
}

// Kills and restarts wait out the download's first wait for its seed twice.
class ClientNimbRigLong : public ClientNimbRig {};

TEST_F(ClientNimbRigLong, KilledNimbDownloadResumesFetchingOnlyWhatWasMissing) {
  PrepareNode(false, kResumedBytes);
  if (HasFatalFailure()) return;
  StartNode();
  if (HasFatalFailure()) return;
  headless::ToolSession* c = &StartClient(kClient, "c");
  {
    KillOnReceived kill_c(*rig_, kClient, c->pid(), kResumedBytes * kKillAtPercent / 100);
    ASSERT_EQ(Last(c->Command("download " + NimbLink(), 10s)), "ok queued") << c->Log();
    ASSERT_TRUE(rig::WaitUntil([&] { return kill_c.Killed(); }, kDownloadStall)) << Dump(*c) << NodeLog();
  }
  c->Reap();
  ASSERT_FALSE(fs::exists(Downloaded("c"))) << "the file finished before the kill; the test cannot see a resume";
  const int64_t missing = MissingBytes(served_, Downloaded("c"));
  ASSERT_LT(missing, kResumedBytes) << "nothing of the file was on disk at the kill";

  // Started again while the node kept running: the task comes back paused
  // and, started, fetches only what was missing.
  const int64_t received_before = HostReceivedBytes(*rig_, kClient);
  c = &StartClient(kClient, "c");
  ASSERT_EQ(Last(c->Command("task start 0", 10s)), "ok") << Dump(*c);
  ASSERT_EQ(Last(c->Command("wait-task 0 2 " + std::to_string(kDownloadStall.count()), kDownloadStall + 10s)),
            "ok")
      << Dump(*c) << NodeLog();
  EXPECT_TRUE(SameContent(Downloaded("c"), served_)) << "the downloaded file is not the served one";
  const int64_t received = HostReceivedBytes(*rig_, kClient) - received_before;
  RecordProperty("missing_at_kill", std::to_string(missing));
  RecordProperty("received_after_restart", std::to_string(received));
  EXPECT_LE(received, ResumeAllowance(missing))
      << "after the restart the client received " << received << " bytes for " << missing << " missing ones";
  EXPECT_EQ(c->Quit(), 0) << c->Log();
}

TEST_F(ClientNimbRig, PeerAddedByHandIsConnectedAndRangeAddedByHandIsProbed) {
  // None of them knows a peer or probes its network by itself.
  headless::ToolSession& a = StartClient(kNode, "a");
  headless::ToolSession& b = StartClient(kClient, "b");
  ASSERT_EQ(Last(a.Command("addpeer " + PeerAt(kClient), 10s)), "ok");
  EXPECT_EQ(Last(a.Command("wait-nodes 1 30", 40s)), "ok 1") << a.Log();
  EXPECT_EQ(Last(b.Command("wait-nodes 1 30", 40s)), "ok 1") << "B never saw A";

  headless::ToolSession& c = StartClient(kThird, "c");
  std::string range = rig::NetRig::Ipv4Text(kNode);
  range = range.substr(0, range.rfind('.') + 1) + "*";
  ASSERT_EQ(Last(c.Command("addbroadcast " + range, 10s)), "ok");
  EXPECT_EQ(Last(c.Command("wait-nodes 1 30", 40s)).rfind("ok ", 0), 0u) << "the range was not probed\n" << c.Log();
  EXPECT_EQ(c.Quit(), 0) << c.Log();
  EXPECT_EQ(b.Quit(), 0) << b.Log();
  EXPECT_EQ(a.Quit(), 0) << a.Log();
}

}  // namespace
}  // namespace client_test
