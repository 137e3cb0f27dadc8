// Headless clients (torvane_headless) that meet through others, each in a
// /24 of its own on a LAN without a gateway, so that none finds another by
// probing its network: through a real serving node (the Nimbsvr program),
// whose peer lists carry the other clients' right addresses, and through a
// third client; no client lists itself. A download started together with
// its client, before any login, that asks the seed once it logs in. And a
// routed campus of three /24s whose six clients, started together, all
// meet through the node, run ten times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TorvaneP2p/tests/headless_rig_client.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "base/JQUpnp.h"
#include "tests/rig/rig_gtest.h"

namespace client_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kMeetDeadline = 60s;
constexpr uint16_t kNodeCorePort = 47108;
constexpr char kNodeName[] = "campus-node";
// What the core logs when a peer's address is of a class the network kind
// does not admit: an address read in the wrong byte order is a public one.
constexpr char kRefusedNotice[] = "refused: the network kind";

// The address of a host moved into a /24 of its own: 10.(61 + host).1.1.
std::string SubnetAddress(int host) { return "10." + std::to_string(61 + host) + ".1.1"; }

class PeerExchangeRig : public ::testing::Test {
 protected:
  void SetUp() override {
    JQUpnp::SetDiscoveryAllowed(false);
    setenv("TORVANE_UPNP_DISCOVERY", "0", 1);
  }

  void MakeRig(int hosts) {
    rig::RigOptions options;
    options.hosts = hosts;
    TV_MAKE_RIG_OR_SKIP(made, options);
    rig_ = std::move(made);
  }

  // Each host in a /24 of its own; the hosts still reach each other over
  // the bridge (a route of 10/8 on the link), with no gateway.
  void OwnSubnets() {
    for (int h = 0; h < rig_->hosts(); ++h) {
      std::string why;
      ASSERT_TRUE(rig_->Ip(h, {"-4", "addr", "flush", "dev", "eth0"}, &why)) << why;
      ASSERT_TRUE(rig_->Ip(h, {"addr", "add", SubnetAddress(h) + "/24", "dev", "eth0"}, &why)) << why;
      ASSERT_TRUE(rig_->Ip(h, {"route", "add", "10.0.0.0/8", "dev", "eth0"}, &why)) << why;
    }
  }

  // A serving node in the host, with its overlay core on kNodeCorePort.
  void StartNode(int host) {
    const std::string home = Work("node");
    fs::create_directories(home + "/Config");
    fs::create_directories(home + "/IP");
    std::ofstream(home + "/nimb8.txt") << "\n";
    std::ofstream(home + "/Config/server.ini") << "[Nimb_Service]\nZt_CmdServicePort=2828\nZt_Basicportnum=47200\n";
    std::ofstream(home + "/Config/torvane.ini")
        << "[Torvane_p2p_program]\nTorvaneDefaultPortNum=" << kNodeCorePort
        << "\nMaxPasvChannel=128\nAcceptPeerType=1\n[Torvane_p2p_progstring]\nMyUsername=" << kNodeName << "\n";
    const std::string shm = Work("shm");
    fs::create_directories(shm);
    fs::permissions(shm, fs::perms::all | fs::perms::sticky_bit);
    node_.UseSharedMemoryFolder(shm);
    node_home_ = home;
    std::string why;
    ASSERT_TRUE(rig_->StartProgramIn(host, node_, {NIMBSVR_PATH, "--home", home}, Work("") + "node.out", &why))
        << why;
  }

  // A client of the host named `name` that knows only the given peers
  // ("ADDRESS PORT"); "start" is sent when `start` is set.
  headless::ToolSession& Client(int host, const std::string& name, const std::vector<std::string>& peers,
                                bool start = true) {
    sessions_.push_back(std::make_unique<headless::ToolSession>());
    headless::ToolSession& s = *sessions_.back();
    const std::string work = Work(name);
    fs::create_directories(work + "/user");
    std::vector<std::string> args = {"--user-folder", work + "/user", "--program-folder", ShippedFolder(), "--name",
                                     name, "--net-protocol", "4", "--accept-peer-type", "1"};
    for (const std::string& p : peers) args.insert(args.end(), {"--peer", p});
    std::string why;
    EXPECT_TRUE(s.Start(*rig_, host, TORVANE_HEADLESS_PATH, args, work, &why)) << why;
    if (start) {
      EXPECT_EQ(Last(s.Command("start", 30s)), "ok started") << s.Log();
    }
    return s;
  }

  static std::vector<std::string> Nodes(headless::ToolSession& s) {
    std::vector<std::string> names;
    for (const std::string& line : s.Command("nodes", 10s))
      if (line.rfind("node ", 0) == 0) names.push_back(line.substr(5));
    return names;
  }

  // Waits until the client lists every one of `names`; the names it lists
  // at the end.
  static std::vector<std::string> WaitLists(headless::ToolSession& s, const std::vector<std::string>& names) {
    std::vector<std::string> have;
    rig::WaitUntil(
        [&] {
          have = Nodes(s);
          return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
            return std::find(have.begin(), have.end(), n) != have.end();
          });
        },
        kMeetDeadline);
    return have;
  }

  static std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return "[" + text + "]";
  }

  void ExpectLists(headless::ToolSession& s, const std::string& own, const std::vector<std::string>& names) {
    const std::vector<std::string> have = WaitLists(s, names);
    for (const std::string& n : names)
      EXPECT_NE(std::find(have.begin(), have.end(), n), have.end())
          << own << " does not list " << n << ", only " << Joined(have);
    EXPECT_EQ(std::find(have.begin(), have.end(), own), have.end()) << own << " lists itself: " << Joined(have);
  }

  // A folder of the test's own, under the current run's folder.
  std::string Work(const std::string& name) {
    const std::string path = folder_.Path() + run_folder_ + name;
    fs::create_directories(path.empty() || path.back() == '/' ? path : fs::path(path).parent_path().string());
    return path;
  }

  std::unique_ptr<rig::NetRig> rig_;
  TempFolder folder_;
  std::string run_folder_;
  rig::NsProcess node_;
  std::string node_home_;
  std::vector<std::unique_ptr<headless::ToolSession>> sessions_;
};

TEST_F(PeerExchangeRig, ClientsOfOtherSubnetsLearnEachOthersRightAddressFromTheServingNode) {
  MakeRig(3);
  if (IsSkipped() || HasFatalFailure()) return;
  OwnSubnets();
  if (HasFatalFailure()) return;
  constexpr int kNode = 0, kA = 1, kC = 2;
  StartNode(kNode);
  if (HasFatalFailure()) return;
  const std::string node_peer = SubnetAddress(kNode) + " " + std::to_string(kNodeCorePort);
  // C logs in first, so that the node's peer list at A's login names C.
  headless::ToolSession& c = Client(kC, "c", {node_peer});
  ASSERT_EQ(Last(c.Command("wait-nodes 1 30", 40s)), "ok 1") << c.Log() << ReadFile(Work("") + "node.out");
  headless::ToolSession& a = Client(kA, "a", {node_peer});
  ExpectLists(a, "a", {kNodeName, "c"});
  ExpectLists(c, "c", {kNodeName, "a"});
  // Every entry the node's lists gave was admitted: one read in the wrong
  // byte order (10.63.1.1 as 1.1.63.10) is a public address, refused here.
  EXPECT_EQ(a.Log().find(kRefusedNotice), std::string::npos) << a.Log();
  EXPECT_EQ(c.Log().find(kRefusedNotice), std::string::npos) << c.Log();
  EXPECT_EQ(a.Quit(), 0) << a.Log();
  EXPECT_EQ(c.Quit(), 0) << c.Log();
}

TEST_F(PeerExchangeRig, ClientsOfOtherSubnetsLearnOfEachOtherThroughAThirdClient) {
  MakeRig(3);
  if (IsSkipped() || HasFatalFailure()) return;
  OwnSubnets();
  if (HasFatalFailure()) return;
  constexpr int kHub = 0, kP = 1, kQ = 2;
  headless::ToolSession& hub = Client(kHub, "hub", {});
  const std::string hub_peer = SubnetAddress(kHub) + " 65108";
  headless::ToolSession& p = Client(kP, "p", {hub_peer});
  headless::ToolSession& q = Client(kQ, "q", {hub_peer});
  ExpectLists(p, "p", {"hub", "q"});
  ExpectLists(q, "q", {"hub", "p"});
  ExpectLists(hub, "hub", {"p", "q"});
  for (headless::ToolSession* s : {&p, &q, &hub}) {
    EXPECT_EQ(s->Log().find(kRefusedNotice), std::string::npos) << s->Log();
    EXPECT_EQ(s->Quit(), 0) << s->Log();
  }
}

// The client's seam to the core, where the message thread's fake core
// stands in its unit tests: IPv4 addresses cross it as host-order values,
// the order the fake keeps and the peer-exchange codec's entries are
// converted from. Two clients of the library, in-process.
TEST_F(PeerExchangeRig, RealCoreHandsTheClientIpv4AddressesInHostOrderAsItsFakeDoes) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<std::unique_ptr<headless::HeadlessClient>> clients;
  for (int h = 0; h < 2; ++h) {
    clients.push_back(std::make_unique<headless::HeadlessClient>(Work("lib" + std::to_string(h)), ShippedFolder()));
    headless::ClientOptions options;
    options.user_name = "lib" + std::to_string(h);
    if (h == 1) options.peers = {PeerAt(0)};
    bool ready = false;
    rig_->RunIn(h, [&] { ready = clients.back()->Prepare(options) && clients.back()->Start(); });
    ASSERT_TRUE(ready) << "client " << h << " did not start";
    clients.back()->state().command_pause = [](uint32_t) {};
  }
  ClientCore& core = *clients[1]->state().core;
  uint32_t addresses[4] = {};
  uint16_t ports[4] = {};
  EXPECT_TRUE(rig::WaitUntil(
      [&] {
        for (auto& c : clients) c->Pump();
        return core.GetSwapPeerListIpv4(addresses, ports, 4, 0, 0xFF, 0, false) == 1;
      },
      30s))
      << "the client's core lists no session with the other client";
  EXPECT_EQ(addresses[0], rig::NetRig::Ipv4(0)) << std::hex << "10.0.0.1 should be 0x0A000001, not " << addresses[0];
  EXPECT_EQ(ports[0], 65108);
  for (auto& c : clients) c->Stop();
}

// The first task as the tool lists it: its state and, while it holds a
// slot, the slot's stage and its running channels.
// The task state of a finished download.
constexpr int kTaskDoneState = 2;

TEST_F(PeerExchangeRig, DownloadStartedBeforeAnyLoginAsksItsSeedOnceItLogsIn) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr int kSeed = 0, kDownloader = 1;
  // The seed serves its file on its own (auto-share), so it answers a
  // download's request with a port at once.
  const std::string source = folder_.Path() + "seed/lecture.bin";
  fs::create_directories(folder_.Path() + "seed");
  MakeFile(source, 3 * kMiB, 3);
  headless::ToolSession& seed = Client(kSeed, "seed", {});
  const std::string link = Last(seed.Command("autoshare " + source + " 0", 180s)).substr(3);
  ASSERT_EQ(link.rfind("Zt:", 0), 0u) << seed.Log();

  // The seed's host is cut off while the downloader starts, and comes back
  // once the download asked who holds the file: well within the time the
  // downloader's connect to it is resent.
  std::string why;
  ASSERT_TRUE(rig_->Ip(kSeed, {"link", "set", "eth0", "down"}, &why)) << why;
  headless::ToolSession& d = Client(kDownloader, "d", {PeerAt(kSeed)});
  ASSERT_EQ(Last(d.Command("download " + link, 10s)), "ok queued");
  EXPECT_TRUE(rig::WaitUntil([&] { return FirstTask(d).stage >= 4; }, 20s))
      << "the download never asked who holds the file\n" << d.Log();
  ASSERT_TRUE(Nodes(d).empty()) << "the downloader logged in before its download asked";
  ASSERT_TRUE(rig_->Ip(kSeed, {"link", "set", "eth0", "up"}, &why)) << why;
  ASSERT_EQ(Last(d.Command("wait-nodes 1 20", 30s)), "ok 1") << d.Log();
  // Data flows within seconds of the login, not after the time-out of a
  // download that found no source.
  EXPECT_TRUE(rig::WaitUntil(
      [&] {
        const TaskRow row = FirstTask(d);
        return row.channels > 0 || row.state == kTaskDoneState;
      },
      20s))
      << "no data 20 s after the seed logged in\n"
      << Last(d.Command("tasks", 10s)) << "\n" << d.Log();
  EXPECT_EQ(d.Quit(), 0) << d.Log();
  EXPECT_EQ(seed.Quit(), 0) << seed.Log();
}

// A routed campus: a router host with an address in each of three /24s,
// a serving node in the first, and six clients, two in each /24, whose
// default route is the router of their /24. The clients know only the
// node and are started together; each run is a fresh rig.
class PeerExchangeCampusRigLong : public PeerExchangeRig {
 protected:
  static constexpr int kRouter = 0;
  static constexpr int kNodeHost = 1;
  static constexpr int kClients = 6;
  static constexpr int kRuns = 10;

  static std::string Subnet(int k) { return "10." + std::to_string(71 + k) + ".0."; }
  static std::string ClientAddress(int c) { return Subnet(c / 2) + std::to_string(11 + c % 2); }
  static std::string ClientName(int c) { return "dorm" + std::to_string(c / 2 + 1) + "-" + std::to_string(c % 2 + 1); }

  void Campus() {
    std::string why;
    auto ip = [&](int host, const std::vector<std::string>& args) {
      ASSERT_TRUE(rig_->Ip(host, args, &why)) << why;
    };
    for (int h = 0; h < rig_->hosts(); ++h) ip(h, {"-4", "addr", "flush", "dev", "eth0"});
    for (int k = 0; k < 3; ++k) ip(kRouter, {"addr", "add", Subnet(k) + "254/24", "dev", "eth0"});
    for (const char* setting : {"net.ipv4.ip_forward=1", "net.ipv4.conf.all.send_redirects=0",
                                "net.ipv4.conf.eth0.send_redirects=0"})
      ASSERT_EQ(rig_->RunProgramIn(kRouter, {"sysctl", "-qw", setting}, &why), 0) << why;
    auto place = [&](int host, const std::string& address, int subnet) {
      ip(host, {"addr", "add", address + "/24", "dev", "eth0"});
      ip(host, {"route", "add", "default", "via", Subnet(subnet) + "254", "dev", "eth0"});
    };
    place(kNodeHost, Subnet(0) + "1", 0);
    for (int c = 0; c < kClients; ++c) place(kNodeHost + 1 + c, ClientAddress(c), c / 2);
  }

  // One run: the seconds until every client listed the node and the five
  // others, or -1 when one did not within the deadline (with what it
  // listed in `missing`).
  double Run(std::string* missing) {
    StartNode(kNodeHost);
    if (HasFatalFailure()) return -1;
    const std::string node_peer = Subnet(0) + "1 " + std::to_string(kNodeCorePort);
    std::vector<headless::ToolSession*> clients;
    for (int c = 0; c < kClients; ++c) clients.push_back(&Client(kNodeHost + 1 + c, ClientName(c), {node_peer}, false));
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> starts;
    for (headless::ToolSession* s : clients)
      starts.emplace_back([s] { EXPECT_EQ(Last(s->Command("start", 30s)), "ok started") << s->Log(); });
    for (std::thread& t : starts) t.join();
    std::vector<bool> done(kClients, false);
    std::vector<std::vector<std::string>> lists(kClients);
    const bool met = rig::WaitUntil(
        [&] {
          for (int c = 0; c < kClients; ++c) {
            if (done[static_cast<size_t>(c)]) continue;
            lists[static_cast<size_t>(c)] = Nodes(*clients[static_cast<size_t>(c)]);
            const std::vector<std::string>& have = lists[static_cast<size_t>(c)];
            bool all = std::find(have.begin(), have.end(), kNodeName) != have.end();
            for (int other = 0; other < kClients && all; ++other)
              all = other == c || std::find(have.begin(), have.end(), ClientName(other)) != have.end();
            done[static_cast<size_t>(c)] = all;
          }
          return std::all_of(done.begin(), done.end(), [](bool d) { return d; });
        },
        kMeetDeadline);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (int c = 0; c < kClients; ++c) {
      const std::vector<std::string> have = Nodes(*clients[static_cast<size_t>(c)]);
      EXPECT_EQ(std::find(have.begin(), have.end(), ClientName(c)), have.end())
          << ClientName(c) << " lists itself: " << Joined(have);
      if (!done[static_cast<size_t>(c)]) *missing += ClientName(c) + " lists only " + Joined(have) + "\n";
    }
    for (headless::ToolSession* s : clients) EXPECT_EQ(s->Quit(), 0) << s->Log();
    node_.Stop();
    return met ? seconds : -1;
  }
};

TEST_F(PeerExchangeCampusRigLong, SixClientsInThreeRoutedSubnetsStartedTogetherAllMeetThroughTheNode) {
  std::vector<double> seconds;
  for (int run = 0; run < kRuns; ++run) {
    rig_.reset();
    sessions_.clear();
    run_folder_ = "run" + std::to_string(run) + "/";
    MakeRig(1 + 1 + kClients);
    if (IsSkipped() || HasFatalFailure()) return;
    Campus();
    if (HasFatalFailure()) return;
    std::string missing;
    const double took = Run(&missing);
    EXPECT_GE(took, 0) << "run " << run + 1 << ": the clients did not all meet within "
                       << kMeetDeadline.count() << " s\n" << missing;
    seconds.push_back(took);
    std::printf("campus run %d: %s\n", run + 1,
                took < 0 ? "not met" : (std::to_string(took).substr(0, 5) + " s to a full node list").c_str());
    std::fflush(stdout);
  }
  const auto met = std::count_if(seconds.begin(), seconds.end(), [](double s) { return s >= 0; });
  std::printf("campus: %d of %d runs met\n", static_cast<int>(met), kRuns);
}

}  // namespace
}  // namespace client_test
