// Whole headless clients with real cores, each in a host of the test rig:
// they find each other, log in and exchange peers, refuse a node of other
// interests, search each other's shares, and carry messages, pings and node
// commands; one stops and starts again while the others run; and the host
// program drives a client from commands to a download. Finding, searching
// and the host program run over IPv4 and over site-local IPv6; clients of
// an IPv6-only LAN of unique-local addresses start with what their first
// run chose, and so do clients of an IPv4 LAN without a gateway, which
// know no peer and probe their network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/tests/test_support.h"
#include "TorvaneP2p/tests/tool/headless_client.h"
#include "TorvaneP2p/tests/tool/tool_session.h"
#include "transfer_formats/zt_link.h"
#include "base/JQUpnp.h"
#include "tests/rig/library_log_capture.h"
#include "tests/rig/rig_gtest.h"

namespace client_test {
namespace {

using namespace std::chrono_literals;
using headless::ClientOptions;
using headless::HeadlessClient;

constexpr auto kDeadline = 30s;
// Codes that pass each other's filter (22 lies in 20 to 30).
constexpr std::array<uint8_t, 3> kHobbies = {12, 22, 32};

// An address family of the rig's hosts as the clients use it.
struct Family {
  const char* name;
  int32_t net_protocol;
  std::string (*address)(int host);
};
const Family kIpv4{"Ipv4", 4, &rig::NetRig::Ipv4Text};
const Family kSiteLocalIpv6{"SiteLocalIpv6", 6, &rig::NetRig::Ipv6Text};
void PrintTo(const Family& family, std::ostream* out) { *out << family.name; }

// A client of one rig host; started inside the host's namespace.
class RigClient {
 public:
  RigClient(rig::NetRig& rig, int host, const std::string& folder, const ClientOptions& options)
      : rig_(rig), host_(host), folder_(folder), client_(folder, ShippedFolder()) {
    std::filesystem::create_directories(folder);
    // In the host, whose addresses a first run looks at.
    bool prepared = false;
    rig_.RunIn(host_, [&] { prepared = client_.Prepare(options); });
    EXPECT_TRUE(prepared) << "client of host " << host << " not prepared";
    client_.state().command_pause = [](uint32_t) {};
  }

  bool Start() {
    bool started = false;
    rig_.RunIn(host_, [&] { started = client_.Start(); });
    return started;
  }
  // A file of `size` bytes in the client's folder, shared; its link.
  std::string Share(const std::string& name, size_t size) {
    const std::string path = folder_ + "/" + name;
    std::ofstream(path) << std::string(size, static_cast<char>('a' + name.size() % 26));
    return client_.ShareFile(path);
  }
  bool HasNodes(const std::vector<std::string>& names) {
    const std::vector<std::string> have = client_.NodeNames();
    for (const std::string& n : names)
      if (std::find(have.begin(), have.end(), n) == have.end()) return false;
    return true;
  }
  // Pumps the window messages and keeps every log line.
  const std::vector<std::string>& Log() {
    for (std::string& line : client_.Pump()) log_.push_back(std::move(line));
    return log_;
  }
  bool Logged(const std::string& text) {
    const std::vector<std::string>& lines = Log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  size_t CountLogged(const std::string& text) {
    const std::vector<std::string>& lines = Log();
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // Sends a line to every port session of the client's core.
  int SendToAll(const std::string& line) {
    ClientCore& core = *client_.state().core;
    int sent = 0;
    for (int32_t i = 0; i < core.GetMaxPortChannelNum(); ++i)
      sent += core.SendDataBySessionNum(reinterpret_cast<const uint8_t*>(line.data()),
                                        static_cast<uint16_t>(line.size()), i, 1, 1)
                  ? 1
                  : 0;
    return sent;
  }

  HeadlessClient& client() { return client_; }
  TorvaneClientState& state() { return client_.state(); }

 private:
  rig::NetRig& rig_;
  int host_;
  std::string folder_;
  HeadlessClient client_;
  std::vector<std::string> log_;
};

class ClientNetworkConcurrent : public ::testing::Test {
 protected:
  void MakeRig(int hosts, rig::RigOptions options = {}) {
    JQUpnp::SetDiscoveryAllowed(false);
    options.hosts = hosts;
    TV_MAKE_RIG_OR_SKIP(made, options);
    rig_ = std::move(made);
  }

  std::string PeerAt(int host) const { return family_.address(host) + " 65108"; }

  // Client `name` in `host`, knowing the nodes at `peers`.
  RigClient& AddClient(int host, const std::string& name, std::vector<int> peers,
                       std::array<uint8_t, 3> hobby = kHobbies, int32_t max_return = 512) {
    ClientOptions o;
    o.user_name = name;
    o.hobby = hobby;
    o.search_max_return = max_return;
    for (int p : peers) o.peers.push_back(PeerAt(p));
    return AddClient(host, o);
  }
  RigClient& AddClient(int host, ClientOptions o) {
    if (o.net_protocol != ClientOptions::kFirstRunChoice) o.net_protocol = family_.net_protocol;
    clients_.push_back(std::make_unique<RigClient>(*rig_, host, folder_.Path() + o.user_name, o));
    return *clients_.back();
  }

  void TearDown() override {
    clients_.clear();
    rig_.reset();
  }

  static void WaitNodes(RigClient& c, const std::vector<std::string>& names, const char* who) {
    EXPECT_TRUE(rig::WaitUntil([&] { return c.HasNodes(names); }, kDeadline))
        << who << " never logged in with all of its nodes";
  }

  static std::set<std::tuple<std::string, int64_t, std::string>> Results(RigClient& c) {
    std::set<std::tuple<std::string, int64_t, std::string>> out;
    for (const KX_TorvaneUnionResClass& r : c.state().results.CopyFrom(0)) out.insert({r.name, r.size, r.link});
    return out;
  }

  static bool WaitResults(RigClient& c, size_t count) {
    return rig::WaitUntil([&] { return c.state().results.Size() >= count; }, kDeadline);
  }

  Family family_ = kIpv4;
  TempFolder folder_;
  std::unique_ptr<rig::NetRig> rig_;
  std::vector<std::unique_ptr<RigClient>> clients_;
};

// The cases that run over each address family.
class ClientNetworkFamiliesConcurrent : public ClientNetworkConcurrent, public ::testing::WithParamInterface<Family> {
 protected:
  ClientNetworkFamiliesConcurrent() { family_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Families, ClientNetworkFamiliesConcurrent, ::testing::Values(kIpv4, kSiteLocalIpv6),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

TEST_P(ClientNetworkFamiliesConcurrent, ClientsFindEachOtherRefuseOtherInterestsAndSearchTheirShares) {
  MakeRig(4);
  if (IsSkipped() || HasFatalFailure()) return;
  // A, C and D know only B; D's interests match nobody's.
  RigClient& a = AddClient(0, "client-a", {1});
  RigClient& b = AddClient(1, "client-b", {});
  RigClient& c = AddClient(2, "client-c", {1}, kHobbies, 100);
  RigClient& d = AddClient(3, "client-d", {1}, {5, 5, 5});
  const std::string b_alpha = b.Share("alpha report.txt", 1000);
  const std::string b_beta = b.Share("beta movie.avi", 3000);
  b.Share("gamma.txt", 500);
  const std::string c_alpha = c.Share("ALPHA notes.txt", 2000);
  c.Share("delta.bin", 100);
  ASSERT_FALSE(b_alpha.empty() || b_beta.empty() || c_alpha.empty());
  for (RigClient* client : {&b, &a, &c, &d}) ASSERT_TRUE(client->Start());

  WaitNodes(a, {"client-b", "client-c"}, "A (which learned C from B)");
  WaitNodes(b, {"client-a", "client-c"}, "B");
  WaitNodes(c, {"client-a", "client-b"}, "C");
  EXPECT_TRUE(rig::WaitUntil(
      [&] { return d.state().msg_block.refused_logins.load() >= 1 && b.state().msg_block.refused_logins.load() >= 1; },
      kDeadline))
      << "D and B never refused each other's login";
  EXPECT_TRUE(d.client().NodeNames().empty()) << "D logged in with a node of other interests";
  for (RigClient* client : {&a, &b, &c}) EXPECT_FALSE(client->HasNodes({"client-d"}));

  // Key words: exactly the matching shares of B and C, whatever the case.
  EXPECT_EQ(a.state().OnSearch("ALPHA"), 2);
  ASSERT_TRUE(WaitResults(a, 2));
  using Result = std::tuple<std::string, int64_t, std::string>;
  EXPECT_EQ(Results(a), (std::set<Result>{{"alpha report.txt", 1000, b_alpha}, {"ALPHA notes.txt", 2000, c_alpha}}));

  // The exact look-up of one file by name, size and hash words.
  a.state().results.Clear();
  ztp2p::ZtLinkPara beta;
  ASSERT_TRUE(ztp2p::SplitZtlText(b_beta.c_str(), &beta));
  FindLine exact;
  exact.mode = kFindModeExact;
  exact.type = kFindTypeZt;
  for (size_t i = 0; i < 3; ++i) {
    exact.hash[i] = beta.quick_hash.word[i];
    exact.hash[3 + i] = beta.total_hash.word[i];
  }
  exact.min_size = exact.max_size = 3000;
  exact.tail = "beta movie.avi";
  EXPECT_EQ(a.SendToAll(EncodeFind(exact)), 2);
  ASSERT_TRUE(WaitResults(a, 1));
  EXPECT_EQ(Results(a), (std::set<Result>{{"beta movie.avi", 3000, b_beta}}));

  // The key search: the key in the name and the size given.
  a.state().results.Clear();
  EXPECT_EQ(a.state().OnKeySearch("Alpha", 2000, 0), 2);
  ASSERT_TRUE(WaitResults(a, 1));
  EXPECT_EQ(Results(a), (std::set<Result>{{"ALPHA notes.txt", 2000, c_alpha}}));

  // Node commands to C, which holds 202 shares: PROM answers its 6 newest,
  // TASK nothing (no transfers), DUMP 128 (C's Search_MaxReturn of 100
  // raised to the least a dump gives).
  c.client().GenerateShares(200, "bulk");
  const int c_index = a.client().NodeIndex("client-c");
  ASSERT_GE(c_index, 0);
  a.state().results.Clear();
  a.state().OnNodePress({c_index});
  ASSERT_TRUE(WaitResults(a, 6));
  std::set<std::string> names;
  for (const KX_TorvaneUnionResClass& r : a.state().results.CopyFrom(0)) names.insert(r.name);
  EXPECT_EQ(names, (std::set<std::string>{"bulk199.dat", "bulk198.dat", "bulk197.dat", "bulk196.dat", "bulk195.dat",
                                          "bulk194.dat"}));
  a.state().results.Clear();
  a.state().last_asked_node = -1;
  a.state().OnNodeUpload({c_index});
  a.state().OnDumpResource({c_index});
  ASSERT_TRUE(WaitResults(a, 128));
  EXPECT_FALSE(rig::WaitUntil([&] { return a.state().results.Size() > 128; }, 300ms)) << "more than 128 answers";
}

// Two clients of an IPv6-only LAN of unique-local addresses. Their first
// run takes IPv6 and, since the address classes count fd00:: as public, the
// public network kind: they find each other. Given the local kind, they
// refuse each other's address and the log names the setting that admits it.
TEST_F(ClientNetworkConcurrent, UniqueLocalClientsFindEachOtherWithFirstRunSettingsOrSayWhyNot) {
  rig::RigOptions lan;
  lan.ipv4 = false;
  lan.site_local = false;
  lan.unique_local = true;
  MakeRig(2, lan);
  if (IsSkipped() || HasFatalFailure()) return;
  family_ = {"UniqueLocalIpv6", 6, &rig::NetRig::UniqueLocalText};
  rig::LibraryLogCapture notices;
  struct Case {
    const char* what;
    int32_t accept_peer_type;
  };
  const Case cases[] = {{"first-run", ClientOptions::kFirstRunChoice}, {"local-kind", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clients_.clear();
    std::vector<RigClient*> pair;
    for (int host : {0, 1}) {
      ClientOptions o;
      o.user_name = std::string(c.what) + "-" + std::to_string(host);
      o.hobby = kHobbies;
      o.peers = {PeerAt(1 - host)};
      o.net_protocol = ClientOptions::kFirstRunChoice;
      o.accept_peer_type = c.accept_peer_type;
      pair.push_back(&AddClient(host, o));
    }
    for (int host : {0, 1}) {
      EXPECT_TRUE(pair[host]->Logged(
          "First run: IPv6 (NetProtocol=6) because the machine has no IPv4 address but loopback, and network kind "
          "public (AcceptPeerType=0) because the machine has the public IPv6 address fd00:0:0:0:0:0:0:" +
          std::to_string(host + 1) + " (unique-local addresses count as public)"))
          << "host " << host << " did not say what its first run chose";
      ASSERT_TRUE(pair[host]->Start());
    }
    if (c.accept_peer_type == ClientOptions::kFirstRunChoice) {
      WaitNodes(*pair[0], {"first-run-1"}, "A");
      WaitNodes(*pair[1], {"first-run-0"}, "B");
      continue;
    }
    for (int host : {0, 1}) {
      EXPECT_TRUE(notices.Holds("Warning: peer fd00:0:0:0:0:0:0:" + std::to_string(2 - host) +
                                " refused: the network kind is local (AcceptPeerType=1) and its address is a public "
                                "one; public (AcceptPeerType=0) admits it"))
          << "host " << host << " refused its peer without a word";
      EXPECT_TRUE(pair[host]->client().NodeNames().empty());
    }
  }
}

// Two clients of a LAN without a gateway (no default route), with the
// settings of their first run and no peer known: each probes its own
// network, which it finds from its interface's address, and they log in
// with each other.
TEST_F(ClientNetworkConcurrent, ClientsOfALanWithoutAGatewayFindEachOtherWithFirstRunSettings) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  std::vector<RigClient*> pair;
  for (int host : {0, 1}) {
    ClientOptions o;
    o.user_name = "lan-" + std::to_string(host);
    o.hobby = kHobbies;
    o.net_protocol = ClientOptions::kFirstRunChoice;
    o.accept_peer_type = ClientOptions::kFirstRunChoice;
    o.shipped_probe_settings = true;
    pair.push_back(&AddClient(host, o));
  }
  for (int host : {0, 1}) {
    EXPECT_TRUE(pair[host]->Logged("First run: network kind local (AcceptPeerType=1) because the machine's IPv4 "
                                   "addresses are all private (" +
                                   rig::NetRig::Ipv4Text(host) + ")"))
        << "host " << host << " did not say what its first run chose";
    ASSERT_TRUE(pair[host]->Start());
  }
  // The probe passes come every few seconds; the bound only ends a test
  // that never finds its peer.
  EXPECT_TRUE(rig::WaitUntil([&] { return pair[0]->HasNodes({"lan-1"}) && pair[1]->HasNodes({"lan-0"}); }, 90s))
      << "the clients never found each other";
}

TEST_F(ClientNetworkConcurrent, MessagesPingsAndNodeCommandsReachTheChosenNodes) {
  MakeRig(3);
  if (IsSkipped() || HasFatalFailure()) return;
  RigClient& a = AddClient(0, "client-a", {1, 2});
  RigClient& b = AddClient(1, "client-b", {});
  RigClient& c = AddClient(2, "client-c", {1});
  for (RigClient* client : {&b, &a, &c}) ASSERT_TRUE(client->Start());
  WaitNodes(a, {"client-b", "client-c"}, "A");
  // B and C name the sender of a text by their own logged-in session to it,
  // so both must have one to A before A writes.
  WaitNodes(b, {"client-a", "client-c"}, "B");
  WaitNodes(c, {"client-a", "client-b"}, "C");
  const int b_index = a.client().NodeIndex("client-b");
  const int c_index = a.client().NodeIndex("client-c");
  ASSERT_GE(b_index, 0);
  ASSERT_GE(c_index, 0);

  a.state().OnPing({b_index, c_index});
  EXPECT_TRUE(rig::WaitUntil([&] { return a.CountLogged("<Ping> Reply:") >= 2; }, kDeadline))
      << "both nodes answer a ping";
  EXPECT_EQ(a.CountLogged("<Ping> Send:"), 2u);

  a.state().OnNodeMessage({c_index}, [] { return std::optional<std::string>("hello there"); });
  EXPECT_TRUE(rig::WaitUntil([&] { return c.Logged("<client-a|-1>hello there"); }, kDeadline))
      << "C shows the message with its sender";
  EXPECT_FALSE(b.Logged("hello there")) << "B was not chosen";
  a.state().OnBroadcastMessage([] { return std::optional<std::string>("to everyone"); });
  EXPECT_TRUE(rig::WaitUntil(
      [&] { return b.Logged("<client-a|-1 *>to everyone") && c.Logged("<client-a|-1 *>to everyone"); }, kDeadline));

  a.state().OnNodeSwap({b_index, c_index});
  EXPECT_TRUE(a.Logged("Success send [2] swap command"));

  // Advertisements only from serving nodes and only as web addresses.
  EXPECT_EQ(a.SendToAll("PADV ftp://ads.example/x"), 2);
  EXPECT_TRUE(rig::WaitUntil([&] { return b.Logged("Advertisement dropped from channel"); }, kDeadline));
  {
    KX_LockGuard guard(b.state().advertisement_queue.lock);
    EXPECT_TRUE(b.state().advertisement_queue.items.empty());
  }

  a.state().OnNodeDisconnect({b_index});
  EXPECT_TRUE(a.Logged("Success abort [1] sessions"));
}

TEST_F(ClientNetworkConcurrent, OneClientStopsAndStartsAgainWhileTheOthersRun) {
  MakeRig(3);
  if (IsSkipped() || HasFatalFailure()) return;
  RigClient& a = AddClient(0, "client-a", {1, 2});
  RigClient& b = AddClient(1, "client-b", {});
  RigClient& c = AddClient(2, "client-c", {1});
  const std::string a_link = a.Share("after restart.txt", 700);
  for (RigClient* client : {&b, &a, &c}) ASSERT_TRUE(client->Start());
  WaitNodes(a, {"client-b", "client-c"}, "A");
  WaitNodes(c, {"client-a", "client-b"}, "C");

  c.client().Stop();
  EXPECT_FALSE(c.client().Started());
  EXPECT_TRUE(c.Logged("TorvaneP2p success stopped"));
  EXPECT_TRUE(rig::WaitUntil([&] { return !a.HasNodes({"client-c"}); }, kDeadline)) << "A still lists the stopped C";
  EXPECT_TRUE(a.HasNodes({"client-b"}));

  // C comes back: it logs in with both (they take its login on the sessions
  // it opens) and searches them.
  const uint64_t a_logins = a.state().msg_block.sent_logins.load();
  const uint64_t b_logins = b.state().msg_block.sent_logins.load();
  ASSERT_TRUE(c.Start()) << "C did not start again";
  WaitNodes(c, {"client-a", "client-b"}, "C after its second start");
  EXPECT_GT(a.state().msg_block.sent_logins.load(), a_logins);
  EXPECT_GT(b.state().msg_block.sent_logins.load(), b_logins);
  EXPECT_EQ(c.state().OnSearch("restart"), 2);
  ASSERT_TRUE(WaitResults(c, 1));
  EXPECT_EQ(Results(c), (std::set<std::tuple<std::string, int64_t, std::string>>{{"after restart.txt", 700, a_link}}));

  // A stops with its sessions open; the others notice.
  a.client().Stop();
  EXPECT_TRUE(rig::WaitUntil([&] { return !b.HasNodes({"client-a"}) && !c.HasNodes({"client-a"}); }, kDeadline));
}

TEST_P(ClientNetworkFamiliesConcurrent, HostProgramRunsAClientFromCommands) {
  MakeRig(2);
  if (IsSkipped() || HasFatalFailure()) return;
  RigClient& b = AddClient(1, "client-b", {});
  // Two blocks and a part of a third, no two of them alike.
  constexpr size_t kWantedBytes = 1100 * 1024;
  std::string wanted(kWantedBytes, '\0');
  for (size_t i = 0; i < wanted.size(); ++i) wanted[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string wanted_path = folder_.Path() + "client-b/wanted file.iso";
  std::ofstream(wanted_path, std::ios::binary) << wanted;
  const std::string link = b.client().ShareFile(wanted_path);
  ASSERT_TRUE(b.Start());

  const std::string work = folder_.Path() + "tool";
  std::filesystem::create_directories(work + "/user");
  headless::ToolSession tool;
  std::string why;
  ASSERT_TRUE(tool.Start(*rig_, 0, TORVANE_HEADLESS_PATH,
                         {"--user-folder", work + "/user", "--program-folder", ShippedFolder(), "--name", "tool-a",
                          "--peer", PeerAt(1), "--net-protocol", std::to_string(family_.net_protocol)},
                         work, &why))
      << why;
  auto last = [](const std::vector<std::string>& lines) { return lines.empty() ? std::string() : lines.back(); };
  EXPECT_EQ(last(tool.Command("start", 30s)), "ok started") << tool.Log();
  EXPECT_EQ(last(tool.Command("wait-nodes 1 30", 40s)), "ok 1") << tool.Log();
  EXPECT_EQ(last(tool.Command("search wanted", 10s)), "ok sent 1");
  std::vector<std::string> listed;
  EXPECT_TRUE(rig::WaitUntil(
      [&] {
        listed = tool.Command("list", 10s);
        return last(listed) == "ok 1";
      },
      kDeadline));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], "result 0|0|" + std::to_string(kWantedBytes) + "|0|wanted file.iso|" + link);
  EXPECT_EQ(last(tool.Command("download " + link, 10s)), "ok queued");
  EXPECT_EQ(last(tool.Command("download " + link, 10s)), "error already a task");
  // The task waits 40 s for more seeds before it asks one: once it waits,
  // its clock is moved past that. Done is state 2. B's window part runs
  // meanwhile.
  auto task_row = [&] {
    for (const std::string& line : tool.Command("tasks", 10s))
      if (line.rfind("task 0|", 0) == 0) return line;
    return std::string();
  };
  std::string row;
  EXPECT_TRUE(rig::WaitUntil(
      [&] {
        b.Log();
        row = task_row();
        return row.find(" stage 4 ") != std::string::npos;
      },
      30s))
      << "the task never waited for seeds: " << row;
  EXPECT_EQ(last(tool.Command("clock-advance 41", 10s)), "ok");
  EXPECT_TRUE(rig::WaitUntil(
      [&] {
        b.Log();
        row = task_row();
        return row.rfind("task 0|2|", 0) == 0;
      },
      60s))
      << row << "\n" << tool.Log();
  EXPECT_TRUE(ReadFile(work + "/user/TorvaneP2p/download/wanted file.iso") == wanted)
      << "the downloaded file is not the shared one";
  EXPECT_EQ(last(tool.Command("stop", 30s)), "ok stopped");
  // Started again, it ends with its session open: the program must exit
  // cleanly (a sanitizer's finding would change its status).
  EXPECT_EQ(last(tool.Command("start", 30s)), "ok started") << tool.Log();
  EXPECT_EQ(last(tool.Command("wait-nodes 1 30", 40s)), "ok 1") << tool.Log();
  EXPECT_EQ(tool.Quit(), 0) << tool.Log();
}

}  // namespace
}  // namespace client_test
