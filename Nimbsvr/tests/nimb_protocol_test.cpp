// The command port's conversation with a running node over real TCP
// connections on 127.0.0.1 and ::1: greeting, logins with good and bad
// credentials, replies and closes, framing of the received bytes, and the
// time-outs (moved forward with the test clock).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Nimbsvr/tests/node_fixture.h"
#include "Nimbsvr/nimb_login_guard.h"
#include "transfer_formats/nimb_command_lines.h"
#include "base/alog_credential.h"

namespace {

using namespace node_test;

constexpr const char* kAdminName = "$operator";
constexpr const char* kAdminPass = "Secret42";
constexpr const char* kFamilies[] = {"127.0.0.1", "::1"};

std::string UlogLine(const std::string& user, const std::string& password, int64_t token) {
  ztp2p::NimbUlogLine line;
  line.token = ztp2p::MakeNimbLoginToken(user, password, "0", token, 0x1234);
  return line.Encode();
}

std::string AlogLine(const std::string& user, const std::string& password) {
  return AlogLoginLine::FromCredentials(user, password, 0x5EED).Encode() + "\r\n";
}

class NimbProtocolConcurrent : public NimbNodeTest {
 protected:
  // A node with a known administrator account and `service` lines.
  void StartNodeWith(const std::string& service = "", const std::string& more = "") {
    MakeRig(1);
    WriteConfig(service, more);
    WriteAccounts(kAdminName, kAdminPass);
    key_flag_ = more.find("Nimb_antileechkey") != std::string::npos;
    char error[kServiceErrorBytes] = {};
    ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
  }

  // A greeted connection (from `source` when given); `token` gets the
  // session token of its greeting.
  LineClient Greeted(const std::string& address, int64_t* token = nullptr, const std::string& source = "") {
    LineClient client(Connect(kNode, address, source));
    EXPECT_TRUE(client.valid()) << "no connection to " << address;
    if (!client.valid()) return client;
    const std::string greeting = client.ReadLine();
    ztp2p::NimbGreeting read;
    EXPECT_EQ(read.Decode(greeting), 8) << "not a greeting: " << greeting;
    EXPECT_EQ(greeting.substr(0, 15), "218 2 47193028 ") << greeting;
    const std::string tail = std::string(" 150 0 1 ") + (key_flag_ ? "1" : "0") + " 0 0 0 *Nimb server ready!\r\n";
    EXPECT_NE(greeting.find(tail), std::string::npos) << greeting;
    if (token) *token = read.session_token;
    return client;
  }

  bool key_flag_ = false;
};

// One login conversation: the lines sent (they may depend on the session
// token) with the reply each must get ("" for none), and whether the node
// then closes the session.
struct Step {
  std::string send;
  std::string reply;
};
struct LoginCase {
  const char* what;
  std::function<std::vector<Step>(int64_t token)> steps;
  bool closes;
};

TEST_F(NimbProtocolConcurrent, LoginVerbsAnswerWithTheirCodes) {
  StartNodeWith();
  const std::string admin = kAdminName, pass = kAdminPass;
  const LoginCase cases[] = {
      {"USER and PASS as guest",
       [](int64_t) {
         return std::vector<Step>{{"USER anonymous\r\n", "200 Username OK , please enter password\r\n"},
                                  {"PASS 90817263\r\n", "230 Login as guest!\r\n"}};
       },
       false},
      {"USER and PASS of an unknown name are a guest",
       [](int64_t) {
         return std::vector<Step>{{"USER someone\r\n", "200 Username OK , please enter password\r\n"},
                                  {"PASS x\r\n", "230 Login as guest!\r\n"}};
       },
       false},
      {"guest with a wrong password",
       [](int64_t) {
         return std::vector<Step>{{"USER ANONYMOUS\r\n", "200 Username OK , please enter password\r\n"},
                                  {"PASS 90817264\r\n", "500 Login failed!\r\n"}};
       },
       true},
      {"administrator by USER and PASS; NOOP is allowed",
       [&](int64_t) {
         return std::vector<Step>{{"USER " + admin + "\r\n", "200 Username OK , please enter password\r\n"},
                                  {"PASS " + pass + "\r\n", "230 Login as administrator!\r\n"},
                                  {"NOOP\r\n", "200 Command ok!\r\n"}};
       },
       false},
      {"administrator with a wrong password",
       [&](int64_t) {
         return std::vector<Step>{{"USER " + admin + "\r\n", "200 Username OK , please enter password\r\n"},
                                  {"PASS wrong\r\n", "500 Login failed!\r\n"}};
       },
       true},
      {"PASS without USER", [](int64_t) { return std::vector<Step>{{"PASS 90817263\r\n", ""}}; }, true},
      {"USER with a forbidden character", [](int64_t) { return std::vector<Step>{{"USER ano*nymous\r\n", ""}}; },
       true},
      {"USER of 33 characters", [](int64_t) { return std::vector<Step>{{"USER " + std::string(33, 'u') + "\r\n", ""}}; },
       true},
      {"ALOG as administrator",
       [&](int64_t) { return std::vector<Step>{{AlogLine(admin, pass), "235 "}, {"NOOP\r\n", "200 Command ok!\r\n"}}; },
       false},
      {"ALOG with a wrong password",
       [&](int64_t) { return std::vector<Step>{{AlogLine(admin, "wrong"), "550 Login failed!\r\n"}}; }, true},
      {"ALOG of the guest account",
       [](int64_t) { return std::vector<Step>{{AlogLine("anonymous", "90817263"), "550 Login failed!\r\n"}}; }, true},
      {"ALOG with a field that is not 64 digits",
       [](int64_t) { return std::vector<Step>{{"ALOG 3 5EED ABCD ABCD 0\r\n", ""}}; }, true},
      {"ULOG as guest",
       [](int64_t token) { return std::vector<Step>{{UlogLine("anonymous", "90817263", token), "280 Login as guest!\r\n"}}; },
       false},
      {"ULOG as administrator",
       [&](int64_t token) {
         return std::vector<Step>{{UlogLine(admin, pass, token), "280 Login as administrator!\r\n"},
                                  {"NOOP\r\n", "200 Command ok!\r\n"}};
       },
       false},
      {"ULOG with a wrong password",
       [](int64_t token) { return std::vector<Step>{{UlogLine("anonymous", "nope", token), "500 Login failed!\r\n"}}; },
       true},
      {"ULOG with a malformed token", [](int64_t) { return std::vector<Step>{{"ULOG 0 0 0 123456789ABCDEFXYZ\r\n", ""}}; },
       true},
      {"LKEY without a configured key", [](int64_t) { return std::vector<Step>{{"LKEY abc\r\n", "200 Login key ok!\r\n"}}; },
       false},
      {"NOOP of a guest", [](int64_t) { return std::vector<Step>{{"NOOP\r\n", ""}}; }, true},
      {"an administrator verb from a guest",
       [](int64_t token) {
         return std::vector<Step>{{UlogLine("anonymous", "90817263", token), "280 Login as guest!\r\n"},
                                  {"LVOD 0\r\n", ""}};
       },
       true},
      {"an unknown verb", [](int64_t) { return std::vector<Step>{{"WXYZ 1 2 3\r\n", "550 Unknown error!\r\n"}}; }, false},
      {"a five-character line", [](int64_t) { return std::vector<Step>{{"ALIV \r\n", "550 Unknown error!\r\n"}}; }, false},
      {"PVOD", [](int64_t) { return std::vector<Step>{{"PVOD 1\r\n", "500 Not support in new version\r\n"}}; }, true},
      {"QUIT", [](int64_t) { return std::vector<Step>{{"quit\r\n", ""}}; }, true},
      {"a line of three characters", [](int64_t) { return std::vector<Step>{{"AB\r\n", ""}}; }, true},
  };
  for (const char* family : kFamilies) {
    for (const LoginCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " over " + family);
      int64_t token = 0;
      LineClient client = Greeted(family, &token);
      ASSERT_TRUE(client.valid());
      for (const Step& step : c.steps(token)) {
        ASSERT_TRUE(client.Send(step.send));
        if (step.reply.empty()) continue;
        const std::string reply = client.ReadLine();
        EXPECT_EQ(reply.substr(0, step.reply.size()), step.reply) << "after " << step.send;
      }
      if (c.closes) {
        EXPECT_TRUE(client.ClosedWithoutReply()) << "the session was not closed without a further reply";
      } else {
        ASSERT_TRUE(client.Send("ALIV\r\n"));
        EXPECT_EQ(client.ReadLine(), "450 Unknown error!\r\n") << "the session did not stay open";
      }
    }
  }
}

TEST_F(NimbProtocolConcurrent, AlogReplyNamesTheSlotAndSerial) {
  StartNodeWith();
  LineClient client = Greeted("::1");
  ASSERT_TRUE(client.Send(AlogLine(kAdminName, kAdminPass)));
  // The first connection after the start has slot 0 and serial 1.
  EXPECT_EQ(client.ReadLine(), "235 0 1 -2 0 150 0\r\n");
}

TEST_F(NimbProtocolConcurrent, PrivateLoginProvesTheNetworkKeys) {
  StartNodeWith("Torvane_PrivateMode=1");
  const DerivedNetworkKeys& keys = node_->Config().derived;
  auto plog = [&](uint64_t value, int64_t user, bool good_words, bool good_proof) {
    ztp2p::NimbPlogLine line;
    line.value = value;
    line.user_id = user;
    for (int i = 0; i < 4; ++i) line.login_words[i] = keys.session_block[i] ^ (good_words ? 0 : 1);
    line.check = ztp2p::NimbPrivateLoginCheck(value, keys.transfer_key);
    line.proof = ztp2p::NimbPrivateProofText(value + (good_proof ? 0 : 1), keys.transfer_key);
    return line.Encode();
  };
  for (const char* family : kFamilies) {
    SCOPED_TRACE(family);
    LineClient good = Greeted(family);
    ASSERT_TRUE(good.Send(plog(0x1234ABCD, 77, true, true)));
    EXPECT_EQ(good.ReadLine(), "200 Login as guest!\r\n");
    ASSERT_TRUE(good.Send("NOOP\r\n"));
    EXPECT_TRUE(good.ClosedWithoutReply()) << "a private user became more than a guest";
    // The administrator's user id gives a guest, never an administrator.
    LineClient minus_two = Greeted(family);
    ASSERT_TRUE(minus_two.Send(plog(0x99, -2, true, true)));
    EXPECT_EQ(minus_two.ReadLine(), "200 Login as guest!\r\n");
    ASSERT_TRUE(minus_two.Send("LVOD 0\r\n"));
    EXPECT_TRUE(minus_two.ClosedWithoutReply());
    for (const auto& bad : {plog(5, 1, false, true), plog(5, 1, true, false)}) {
      LineClient refused = Greeted(family);
      ASSERT_TRUE(refused.Send(bad));
      EXPECT_TRUE(refused.ClosedWithoutReply()) << "a PLOG with wrong keys was taken: " << bad;
    }
  }
}

TEST_F(NimbProtocolConcurrent, LoginKeyGatesFileRequests) {
  StartNodeWith("", "[Server_String_Para]\nNimb_antileechkey=Leech1\n");
  int64_t token = 0;
  LineClient client = Greeted("127.0.0.1", &token);
  ASSERT_TRUE(client.Send(UlogLine("anonymous", "90817263", token)));
  EXPECT_EQ(client.ReadLine(), "280 Login as guest!\r\n");
  // The library's client sends "0" as its key text: without LKEY the node
  // refuses its file requests and keeps the session.
  ztp2p::NimbFileRequest request;
  request.size = 5000000;
  request.name = "x.bin";
  ASSERT_TRUE(client.Send(request.Encode()));
  EXPECT_EQ(client.ReadLine(), "485 Anti-leech key failed!\r\n");
  ASSERT_TRUE(client.Send("LKEY leech1\r\n"));
  EXPECT_EQ(client.ReadLine(), "200 Login key OK!\r\n");
  LineClient wrong = Greeted("::1");
  ASSERT_TRUE(wrong.Send("LKEY other\r\n"));
  EXPECT_EQ(wrong.ReadLine(), "500 Login key failed!\r\n");
  EXPECT_TRUE(wrong.ClosedWithoutReply());
}

// The request line of the log gives an IPv6 peer the IPv4 address 0.0.0.0
// and its readable address, never its first bytes read as an IPv4 address.
TEST_F(NimbProtocolConcurrent, FileRequestLogLineGivesThePeersOwnAddress) {
  StartNodeWith("LogNimb=10\n");
  struct Case {
    std::string address;
    std::string logged;
  };
  const Case cases[] = {
      {rig::NetRig::Ipv4Text(kNode), "10.0.0.1 [A000001:0]\n"},
      {rig::NetRig::Ipv6Text(kNode), "0.0.0.0 [C0FE:100000000000000] fec0:0:0:0:0:0:0:1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    int64_t token = 0;
    LineClient client = Greeted(c.address, &token);
    ASSERT_TRUE(client.Send(UlogLine("anonymous", "90817263", token)));
    EXPECT_EQ(client.ReadLine(), "280 Login as guest!\r\n");
    ztp2p::NimbFileRequest request;
    request.size = 5000000;
    request.name = "absent.bin";
    request.tick = 0x1234;
    request.name_hash = 0xABCDEF;
    request.check = ztp2p::NimbRequestCheckWord(token, request.tick, request.name_hash, request.size);
    ASSERT_TRUE(client.Send(request.Encode()));
    EXPECT_EQ(client.ReadLine(), "550 Not exist!\r\n");
    EXPECT_TRUE(rig::WaitUntil([&] { return Log().find(", " + c.logged) != std::string::npos; }, kDeadline))
        << "no request line ending in " << c.logged << "\n" << Log();
  }
}

TEST_F(NimbProtocolConcurrent, FramingOfReceivedBytes) {
  StartNodeWith();
  for (const char* family : kFamilies) {
    SCOPED_TRACE(family);
    // Lines that arrive together are each answered, in order.
    LineClient pipelined = Greeted(family);
    ASSERT_TRUE(pipelined.Send("USER anonymous\r\nPASS 90817263\r\nALIV\r\nWXYZ\r\n"));
    EXPECT_EQ(pipelined.ReadLine(), "200 Username OK , please enter password\r\n");
    EXPECT_EQ(pipelined.ReadLine(), "230 Login as guest!\r\n");
    EXPECT_EQ(pipelined.ReadLine(), "450 Unknown error!\r\n");
    EXPECT_EQ(pipelined.ReadLine(), "550 Unknown error!\r\n");
    // A line cut across sends, ended by a bare LF, is one line.
    ASSERT_TRUE(pipelined.Send("AL"));
    ASSERT_TRUE(pipelined.StaysQuiet(200ms));
    ASSERT_TRUE(pipelined.Send("IV\n"));
    EXPECT_EQ(pipelined.ReadLine(), "450 Unknown error!\r\n");
    // A line cut at its first CR: what follows on the line is not a line.
    ASSERT_TRUE(pipelined.Send("ALIV\rWXYZ\r\n"));
    EXPECT_EQ(pipelined.ReadLine(), "450 Unknown error!\r\n");
    ASSERT_TRUE(pipelined.Send("ALIV\r\n"));
    EXPECT_EQ(pipelined.ReadLine(), "450 Unknown error!\r\n");

    // A full line buffer without a line end closes the session.
    LineClient flood = Greeted(family);
    ASSERT_TRUE(flood.Send("ALIV " + std::string(3700, 'x')));
    EXPECT_TRUE(flood.ClosedWithoutReply()) << "a line over the buffer was kept";
    // 3599 bytes with the line end still make a line.
    LineClient longest = Greeted(family);
    ASSERT_TRUE(longest.Send("WXYZ " + std::string(3599 - 7, 'x') + "\r\n"));
    EXPECT_EQ(longest.ReadLine(), "550 Unknown error!\r\n");
  }
}

// The check pass runs on the command thread's tick; moving the clock makes
// the next pass a check pass that sees the moved time.
TEST_F(NimbProtocolConcurrent, SilenceHalfLinesAndOnlineTimeCloseSessions) {
  StartNodeWith("Zt_CmdMaxOnlineTime=120");
  for (const char* family : kFamilies) {
    SCOPED_TRACE(family);
    LineClient half = Greeted(family);
    LineClient idle = Greeted(family);
    LineClient admin = Greeted(family);
    ASSERT_TRUE(admin.Send(AlogLine(kAdminName, kAdminPass)));
    ASSERT_EQ(admin.ReadLine().substr(0, 4), "235 ");
    ASSERT_TRUE(half.Send("ALIV 1 2"));
    ASSERT_TRUE(half.StaysQuiet(200ms));

    TestClock::Advance(36 * 1000);
    EXPECT_TRUE(half.ClosedWithoutReply()) << "a half line was left hanging past 35 s";
    ASSERT_TRUE(idle.Send("ALIV\r\n"));
    EXPECT_EQ(idle.ReadLine(), "450 Unknown error!\r\n") << "an idle session was closed before 80 s";

    TestClock::Advance(40 * 1000);
    ASSERT_TRUE(admin.Send("NOOP\r\n"));
    EXPECT_EQ(admin.ReadLine(), "200 Command ok!\r\n");
    TestClock::Advance(41 * 1000);
    EXPECT_TRUE(idle.ClosedWithoutReply()) << "a silent session outlived 80 s";
    ASSERT_TRUE(admin.Send("NOOP\r\n"));
    EXPECT_EQ(admin.ReadLine(), "200 Command ok!\r\n");

    // A guest that keeps talking is still ended by the online-time limit;
    // the administrator is not.
    LineClient talker = Greeted(family);
    for (int i = 0; i < 3; ++i) {
      TestClock::Advance(50 * 1000);
      ASSERT_TRUE(admin.Send("NOOP\r\n"));
      EXPECT_EQ(admin.ReadLine(), "200 Command ok!\r\n");
      if (i < 2) {
        ASSERT_TRUE(talker.Send("ALIV\r\n"));
        EXPECT_EQ(talker.ReadLine(), "450 Unknown error!\r\n");
      }
    }
    EXPECT_TRUE(talker.ClosedWithoutReply()) << "a guest outlived the online-time limit";
    ASSERT_TRUE(admin.Send("NOOP\r\n"));
    EXPECT_EQ(admin.ReadLine(), "200 Command ok!\r\n") << "the administrator was held to the online-time limit";
  }
}

TEST_F(NimbProtocolConcurrent, AddressLimitClosesTheSessionOverIt) {
  StartNodeWith("Zt_MaxConnectPerIP=2");
  int64_t token = 0;
  std::vector<LineClient> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Greeted("127.0.0.1"));
  ASSERT_TRUE(rig::WaitUntil([&] { return node_->Sessions().current_sessions.load() == 3; }, kDeadline));
  LineClient& third = clients[2];
  ASSERT_TRUE(third.Send("USER anonymous\r\nPASS 90817263\r\n"));
  EXPECT_EQ(third.ReadLine(), "200 Username OK , please enter password\r\n");
  EXPECT_EQ(third.ReadLine(), "230 Login as guest!\r\n");
  EXPECT_TRUE(third.ClosedWithoutReply()) << "a third session from one address was kept";
  // Another family's address counts on its own.
  LineClient other = Greeted("::1", &token);
  ASSERT_TRUE(other.Send(UlogLine("anonymous", "90817263", token)));
  EXPECT_EQ(other.ReadLine(), "280 Login as guest!\r\n");
  ASSERT_TRUE(other.Send("ALIV\r\n"));
  EXPECT_EQ(other.ReadLine(), "450 Unknown error!\r\n");
}

// Another host's address on the loopback network: 127.0.<net>.<host>.
std::string HostAddress(int net, int host) { return "127.0." + std::to_string(net) + "." + std::to_string(host); }

TEST_F(NimbProtocolConcurrent, AdministratorFromAnotherHostGetsTheAnswerOfAWrongPassword) {
  StartNodeWith();
  struct Case {
    const char* verb;
    std::function<std::string(const std::string& password, int64_t token)> line;
    const char* refusal;
  };
  const Case cases[] = {
      {"PASS", [](const std::string& p, int64_t) { return "USER " + std::string(kAdminName) + "\r\nPASS " + p + "\r\n"; },
       "500 Login failed!\r\n"},
      {"ULOG", [](const std::string& p, int64_t token) { return UlogLine(kAdminName, p, token); },
       "500 Login failed!\r\n"},
      {"ALOG", [](const std::string& p, int64_t) { return AlogLine(kAdminName, p); }, "550 Login failed!\r\n"},
  };
  int host = 1;
  for (const Case& c : cases) {
    for (const std::string& password : {std::string(kAdminPass), std::string("wrong")}) {
      SCOPED_TRACE(std::string(c.verb) + " with the password " + password);
      int64_t token = 0;
      LineClient client = Greeted("127.0.0.1", &token, HostAddress(6, host++));
      ASSERT_TRUE(client.Send(c.line(password, token)));
      std::string reply = client.ReadLine();
      if (reply.rfind("200 Username OK", 0) == 0) reply = client.ReadLine();
      EXPECT_EQ(reply, c.refusal) << "another host's login tells a right password from a wrong one";
      EXPECT_TRUE(client.ClosedWithoutReply());
    }
  }
  // The node's own machine logs in.
  LineClient local = Greeted("127.0.0.1");
  ASSERT_TRUE(local.Send(AlogLine(kAdminName, kAdminPass)));
  EXPECT_EQ(local.ReadLine().substr(0, 4), "235 ");
}

// Guessing from many addresses: each address's failures, and past the
// node-wide budget every address that never logged in, are refused even
// with the right password; an address that logged in still does. The
// failures are logged as one line per interval with their count.
TEST_F(NimbProtocolConcurrent, PasswordGuessingIsStoppedPerAddressAndNodeWide) {
  StartNodeWith("", "[Option_Num_Para]\nRemoteAdministrator=1\n");
  const std::string known = HostAddress(7, 1);
  auto pass_login = [&](const std::string& source, const std::string& password) {
    LineClient client = Greeted("127.0.0.1", nullptr, source);
    client.Send("USER " + std::string(kAdminName) + "\r\nPASS " + password + "\r\n");
    client.ReadLine();
    return client.ReadLine();
  };
  const std::string admin_reply = "230 Login as administrator!\r\n";
  const std::string failed_reply = "500 Login failed!\r\n";
  ASSERT_EQ(pass_login(known, kAdminPass), admin_reply);

  // One address: its failures refuse it, then the right password too.
  const std::string guesser = HostAddress(8, 1);
  for (int i = 0; i < NimbLoginGuard::kAddressFailures; ++i) ASSERT_EQ(pass_login(guesser, "guess" + std::to_string(i)), failed_reply);
  EXPECT_EQ(pass_login(guesser, kAdminPass), failed_reply) << "an address past its failures was let in";
  EXPECT_EQ(pass_login(HostAddress(8, 2), kAdminPass), admin_reply) << "one address's failures shut out another";

  // Rotating addresses: each new one guesses once, until the node-wide
  // budget is spent.
  int failures = NimbLoginGuard::kAddressFailures + 1;
  int host = 1;
  while (failures < NimbLoginGuard::kNodeFailures) {
    ASSERT_EQ(pass_login(HostAddress(9, host++), "guess"), failed_reply);
    ++failures;
  }
  const std::string lock_line =
      "Warning: " + std::to_string(NimbLoginGuard::kNodeFailures) +
      " failed logins on the command port within " + std::to_string(NimbLoginGuard::kNodeWindowSeconds) +
      " s, logins from addresses that never logged in are refused for " +
      std::to_string(NimbLoginGuard::kNodeLockSeconds) + " s\n";
  EXPECT_TRUE(rig::WaitUntil([&] { return Log().find(lock_line) != std::string::npos; }, kDeadline)) << Log();
  int64_t token = 0;
  EXPECT_EQ(pass_login(HostAddress(9, host++), kAdminPass), failed_reply) << "a new address got in past the budget";
  LineClient ulog = Greeted("127.0.0.1", &token, HostAddress(9, host++));
  ASSERT_TRUE(ulog.Send(UlogLine(kAdminName, kAdminPass, token)));
  EXPECT_EQ(ulog.ReadLine(), failed_reply);
  LineClient alog = Greeted("127.0.0.1", nullptr, HostAddress(9, host));
  ASSERT_TRUE(alog.Send(AlogLine(kAdminName, kAdminPass)));
  EXPECT_EQ(alog.ReadLine(), "550 Login failed!\r\n");
  failures += 3;
  // A name that is no account's needs no password and is let in.
  LineClient guest = Greeted("127.0.0.1", &token, HostAddress(9, 250));
  ASSERT_TRUE(guest.Send(UlogLine("someone", "x", token)));
  EXPECT_EQ(guest.ReadLine(), "280 Login as guest!\r\n");
  EXPECT_EQ(pass_login(known, kAdminPass), admin_reply) << "an address that had logged in was shut out";

  // The first failure was logged at once (before the lock's line); the
  // others wait for the interval and come as one line with their count.
  auto failure_lines = [&] {
    const std::string log = Log();
    size_t count = 0;
    for (size_t at = log.find("failed logins on the command port, the latest"); at != std::string::npos;
         at = log.find("failed logins on the command port, the latest", at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(failure_lines(), 1u) << Log();
  EXPECT_NE(Log().find("Warning: 1 failed logins on the command port, the latest from " + guesser + "\n"), std::string::npos)
      << Log();
  TestClock::Advance(NimbLoginGuard::kLogIntervalSeconds * 1000);
  const std::string count_line = "Warning: " + std::to_string(failures - 1) +
                                 " failed logins on the command port, the latest from " + HostAddress(9, host) + "\n";
  EXPECT_TRUE(rig::WaitUntil([&] { return Log().find(count_line) != std::string::npos; }, kDeadline)) << Log();
}

// Idle connections, from one address or from many, neither keep a new
// client from its session nor end one that logged in.
TEST_F(NimbProtocolConcurrent, IdleConnectionsLeaveALoggingInClientServed) {
  for (const int addresses : {1, 125}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    StartNodeWith();
    const int32_t table = node_->Sessions().Size();
    ASSERT_LT(table, 250);
    std::vector<OwnedSocket> idle;
    auto flood = [&] {
      for (int i = 0; i < 250; ++i) {
        idle.push_back(Connect(kNode, "127.0.0.1", HostAddress(10 + i % addresses / 100, 1 + i % addresses % 100)));
        ASSERT_TRUE(idle.back().valid());
      }
    };
    // Every connection the command thread took was greeted or closed.
    auto all_answered = [&] {
      return rig::WaitUntil(
          [&] {
            for (const OwnedSocket& s : idle) {
              pollfd wait = {s.get(), POLLIN, 0};
              if (poll(&wait, 1, 0) != 1) return false;
            }
            return true;
          },
          kDeadline);
    };
    flood();
    ASSERT_TRUE(all_answered());
    const int32_t held = std::min(table, addresses * kMaxLoginPendingPerAddress);
    ASSERT_TRUE(WaitSessions(held)) << node_->Sessions().current_sessions.load();

    int64_t token = 0;
    LineClient client = Greeted("127.0.0.1", &token, HostAddress(20, 1));
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.Send(UlogLine("anonymous", "90817263", token)));
    ASSERT_EQ(client.ReadLine(), "280 Login as guest!\r\n");
    // More idle connections take the oldest idle sessions' slots, never the
    // logged-in one's.
    flood();
    ASSERT_TRUE(all_answered());
    ASSERT_TRUE(client.Send("ALIV\r\n"));
    EXPECT_EQ(client.ReadLine(), "450 Unknown error!\r\n") << "the logged-in client lost its session";
    EXPECT_TRUE(WaitSessions(std::min(table, held + 1))) << node_->Sessions().current_sessions.load();
    idle.clear();
    TearDown();
  }
}

}  // namespace
