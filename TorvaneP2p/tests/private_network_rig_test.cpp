// A private network in the hosts of the test rig: a real authentication
// server (its threads, the shipped settings and the embedded SQLite
// database) in one host and headless client processes with real cores in
// the others. Accounts log in or are refused, the clients find each other only
// with the network's key, move a file with the transfer key, their traffic
// reaches the server's database, and a client whose login is lost stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TorvaneAuth/AuthServer.h"
#include "TorvaneAuth/KX_SqlBase.h"
#include "settings_readers/sql_template.h"
#include "TorvaneAuth/tests/auth_test_support.h"
#include "TorvaneP2p/tests/headless_rig_client.h"
#include "TorvaneP2p/auth/auth_client_protocol.h"
#include "base/JQUpnp.h"
#include "base/ServiceFrame.h"
#include "platform/clock.h"
#include "tests/rig/rig_gtest.h"

namespace client_test {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;
// The longest a download may stand still before the wait for it fails.
constexpr int kDownloadStallSeconds = 90;
constexpr uint16_t kAuthPort = 3636;
constexpr int kServerHost = 0;
constexpr char kAlicePassword[] = "wonder land";
constexpr char kBobPassword[] = "builder";
constexpr char kWrongPassword[] = "rabbit hole";
constexpr int64_t kFileSize = 3 * kMiB + 77;

void SetIniValue(std::string& ini, const std::string& key, const std::string& value) {
  const size_t at = ini.find("\n" + key + "=");
  ASSERT_NE(at, std::string::npos) << key;
  ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, key + "=" + value);
}

class PrivateNetworkRigLong : public ::testing::Test {
 protected:
  void SetUp() override { JQUpnp::SetDiscoveryAllowed(false); }
  void TearDown() override {
    sessions_.clear();
    server_.Aio_StopNow();
    rig_.reset();
    TestClock::Reset();
  }

  void StartServer() {
    std::string ini = auth_test::ReadFile(std::string(TORVANEAUTH_SAMPLES_DIR) + "/Config/torvaneauth.ini");
    SetIniValue(ini, "Auth_ServicePort", std::to_string(kAuthPort));
    SetIniValue(ini, "Auth_IpProtocol", "4");
    SetIniValue(ini, "Auth_CountBlockKB", "1");
    auth_test::WriteFile(home_ + "Config/torvaneauth.ini", ini);
    auth_test::WriteFile(home_ + "Config/torvanekey.ini",
              "[T_AuthSvrKey]\nLogin_Key0=1A2B3C4D5E6F7081\nLogin_Key1=92A3B4C5D6E7F809\n"
              "Transfer_Key0=0F1E2D3C4B5A6978\nTransfer_Key1=8796A5B4C3D2E1F0\nUnique_Key=rig-campus\n");
    std::string why;
    ASSERT_TRUE(PrepareServiceHome(home_, server_.SampleFiles(), &why)) << why;
    server_.Context().status_block_name = "Global\\TorvaneAuthClientRig_" + std::to_string(getpid());
    bool started = false;
    rig_->RunIn(kServerHost, [&] { started = server_.Aio_StartNow(home_, &why); });
    ASSERT_TRUE(started) << why;
    KX_SqlBase db;
    ASSERT_TRUE(db.DriverConnect(server_.Context().config.driver_dsn.c_str(), 0)) << db.LastError();
    for (const auto& [user, password] : {std::pair{"alice", kAlicePassword}, std::pair{"bob", kBobPassword}}) {
      const SqlParameter values[] = {SqlParameter::Text(Md5Hex(password, true)), SqlParameter::Text(user)};
      ASSERT_TRUE(db.ExecDirect("UPDATE auth_users SET password_md5 = ? WHERE username = ?", values));
    }
  }

  // Booked traffic of an account: download and upload, in count blocks.
  std::pair<int64_t, int64_t> Booked(const std::string& user) {
    KX_SqlBase db;
    int64_t download = -1, upload = -1;
    const SqlParameter name[] = {SqlParameter::Text(user)};
    if (db.DriverConnect(server_.Context().config.driver_dsn.c_str(), 0) &&
        db.ExecDirect("SELECT download, upload FROM auth_users WHERE username = ?", name) && db.Fetch()) {
      db.GetInt64(1, &download);
      db.GetInt64(2, &upload);
    }
    return {download, upload};
  }

  // A client process `name` in `host` knowing the nodes at `peers`; in
  // private mode with `account` and `password` (handed over in a file).
  headless::ToolSession& Launch(int host, const std::string& name, const std::vector<int>& peers,
                                const char* account, const char* password) {
    sessions_.push_back(std::make_unique<headless::ToolSession>());
    headless::ToolSession& s = *sessions_.back();
    const std::string work = folder_.Path() + name;
    std::filesystem::create_directories(work + "/user");
    std::vector<std::string> args = {"--user-folder", work + "/user", "--program-folder", ShippedFolder(), "--name",
                                     name, "--hobby", "12,22,32"};
    for (int p : peers) {
      args.push_back("--peer");
      args.push_back(PeerAt(p));
    }
    if (account != nullptr) {
      auth_test::WriteFile(work + "/account", std::string(account) + "\n" + password + "\n");
      // The client reports its traffic every second instead of every 30 s.
      args.insert(args.end(), {"--auth", rig::NetRig::Ipv4Text(kServerHost) + ":" + std::to_string(kAuthPort),
                               "--auth-account", work + "/account", "--auth-interval", "1"});
    }
    std::string why;
    EXPECT_TRUE(s.Start(*rig_, host, TORVANE_HEADLESS_PATH, args, work, &why)) << why;
    return s;
  }
  std::string DownloadFolder(const std::string& name) { return folder_.Path() + name + "/user/TorvaneP2p/download/"; }

  static bool HasNode(headless::ToolSession& s, const std::string& name) {
    const std::vector<std::string> lines = s.Command("nodes", 10s);
    return std::find(lines.begin(), lines.end(), "node " + name) != lines.end();
  }
  static std::string Auth(headless::ToolSession& s) { return Last(s.Command("auth", 10s)); }

  std::unique_ptr<rig::NetRig> rig_;
  TempFolder folder_;
  std::string home_ = folder_.Path() + "authhome/";
  AuthServer server_;
  std::vector<std::unique_ptr<headless::ToolSession>> sessions_;
};

TEST_F(PrivateNetworkRigLong, AccountsLogInFindEachOtherByTheKeyMoveAFileAndLoseTheLogin) {
  rig::RigOptions options;
  options.hosts = 4;
  TV_MAKE_RIG_OR_SKIP(made, options);
  rig_ = std::move(made);
  StartServer();
  if (HasFatalFailure()) return;

  // A wrong password refuses the start with the server's message.
  headless::ToolSession& wrong = Launch(3, "mallory", {1, 2}, "alice", kWrongPassword);
  EXPECT_EQ(Last(wrong.Command("start", 60s)), "error start failed");
  const std::string wrong_log = Dump(wrong);
  EXPECT_NE(wrong_log.find("log Failed to get private torvane authorization"), std::string::npos) << wrong_log;
  EXPECT_NE(wrong_log.find("log 550Login failed [bad username or password]:155"), std::string::npos) << wrong_log;
  EXPECT_EQ(wrong.Log().find(kWrongPassword), std::string::npos) << "the password was logged";
  wrong.Quit();

  headless::ToolSession& a = Launch(1, "alice-node", {2}, "alice", kAlicePassword);
  headless::ToolSession& b = Launch(2, "bob-node", {1}, "bob", kBobPassword);
  headless::ToolSession& open = Launch(3, "open-node", {1, 2}, nullptr, nullptr);
  for (headless::ToolSession* s : {&a, &b, &open}) ASSERT_EQ(Last(s->Command("start", 60s)), "ok started") << s->Log();
  EXPECT_NE(Dump(a).find("log Success get private torvane authorization"), std::string::npos);
  EXPECT_EQ(Auth(a), "ok state 10 running 1");
  ASSERT_EQ(Last(a.Command("wait-nodes 1 30", 40s)), "ok 1") << Dump(a);
  ASSERT_EQ(Last(b.Command("wait-nodes 1 30", 40s)), "ok 1") << Dump(b);
  EXPECT_TRUE(HasNode(a, "bob-node"));
  EXPECT_TRUE(HasNode(b, "alice-node"));

  // A file moves from A to B through transfer cores keyed by the login.
  const std::string source = folder_.Path() + "alice-node/shared file.bin";
  MakeFile(source, kFileSize, 7);
  const std::string shared = Last(a.Command("share " + source, 60s));
  ASSERT_EQ(shared.rfind("ok Zt:", 0), 0u) << shared;
  ASSERT_EQ(Last(b.Command("download " + shared.substr(3), 10s)), "ok queued") << Dump(b);
  ASSERT_EQ(Last(b.Command("wait-task 0 2 " + std::to_string(kDownloadStallSeconds), std::chrono::seconds(kDownloadStallSeconds + 10))),
            "ok")
      << "B:\n" << Dump(b) << "A:\n" << Dump(a);
  EXPECT_EQ(auth_test::ReadFile(DownloadFolder("bob-node") + "shared file.bin"), auth_test::ReadFile(source));

  // The open client reached the same cores but none of them let it in.
  EXPECT_FALSE(HasNode(open, "alice-node") || HasNode(open, "bob-node"));
  EXPECT_FALSE(HasNode(a, "open-node") || HasNode(b, "open-node"));

  // The traffic reaches the server with the clients' reports, and its
  // database when the accounts log out.
  ASSERT_TRUE(rig::WaitUntil(
      [&] {
        return server_.Context().upload_total.load() >= kFileSize && server_.Context().download_total.load() >= kFileSize;
      },
      kDeadline))
      << Auth(a) << " / " << Auth(b) << ": reported upload " << server_.Context().upload_total.load() << " download "
      << server_.Context().download_total.load();
  EXPECT_EQ(Last(a.Command("stop", 30s)), "ok stopped");
  EXPECT_EQ(Last(b.Command("stop", 30s)), "ok stopped");
  EXPECT_TRUE(rig::WaitUntil([&] { return Booked("alice").second >= kFileSize / 1024; }, kDeadline))
      << "alice's upload was not booked: " << Booked("alice").second;
  EXPECT_TRUE(rig::WaitUntil([&] { return Booked("bob").first >= kFileSize / 1024; }, kDeadline))
      << "bob's download was not booked: " << Booked("bob").first;

  // The server goes away under a logged-in client: the session ends, the
  // watch counts, and once the login thread gives up the run stops.
  ASSERT_EQ(Last(b.Command("start", 60s)), "ok started") << Dump(b);
  server_.Aio_StopNow();
  ASSERT_TRUE(rig::WaitUntil([&] { return Auth(b) == "ok state 3 running 1"; }, kDeadline)) << Auth(b);
  b.Command("tick-advance " + std::to_string((AuthClientProtocol::kCommandTimeoutSeconds + 1) * 1000), 10s);
  ASSERT_TRUE(rig::WaitUntil([&] { return Auth(b) == "ok state 0 running 1"; }, kDeadline)) << Auth(b);
  EXPECT_EQ(Last(b.Command("watch", 10s)), "ok lost 1");
  EXPECT_EQ(Last(b.Command("started", 10s)), "ok 1") << "the run stopped while the login thread still tries";
  b.Command("tick-advance " + std::to_string(AuthClientProtocol::kIdleEndSeconds * 1000), 10s);
  ASSERT_TRUE(rig::WaitUntil([&] { return Auth(b) == "ok state 0 running 0"; }, kDeadline)) << Auth(b);
  EXPECT_EQ(Last(b.Command("watch", 10s)), "ok lost 2");
  EXPECT_TRUE(rig::WaitUntil([&] { return Last(b.Command("started", 10s)) == "ok 0"; }, kDeadline));
  const std::string b_log = Dump(b);
  EXPECT_NE(b_log.find("log Private torvane authorization failed , will stop now"), std::string::npos) << b_log;
  EXPECT_NE(b_log.find("log TorvaneP2p success stopped"), std::string::npos) << b_log;
}

}  // namespace
}  // namespace client_test
