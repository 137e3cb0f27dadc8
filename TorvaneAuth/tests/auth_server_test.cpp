// The whole server over UDP on 127.0.0.1 and ::1, with its threads, the
// shipped settings and the embedded SQLite database; and its status block as
// another process sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <grp.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TorvaneAuth/AuthServer.h"
#include "TorvaneAuth/KX_SqlBase.h"
#include "TorvaneAuth/tests/auth_test_support.h"
#include "base/Jq_WinMapFile.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "tests/rig/net_rig.h"

namespace {

using namespace auth_test;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;
constexpr const char* kAlicePassword = "wonderland";

// The test's client: one UDP socket connected to the server.
class UdpClient {
 public:
  // `local`: the IPv4 loopback address to send from (the address of
  // another host), and its port when not 0.
  UdpClient(bool ipv6, uint16_t port, const char* local = nullptr, uint16_t local_port = 0) {
    socket_.Reset(ipv6 ? CreateSocketV6(false) : CreateSocketV4(false));
    if (local != nullptr) bound_ = BindSocketV4(socket_.get(), local, local_port);
    const int result = ipv6 ? ConnectSocketV6(socket_.get(), "::1", port)
                            : ConnectSocket(socket_.get(), "127.0.0.1", port);
    EXPECT_EQ(result, 0);
  }
  void Send(const std::vector<uint8_t>& datagram) {
    EXPECT_EQ(send(socket_.get(), datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  // The next datagram, empty when none comes within `wait`.
  std::vector<uint8_t> Receive(std::chrono::milliseconds wait = kDeadline) {
    pollfd ready = {socket_.get(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) != 1) return {};
    std::vector<uint8_t> buffer(2000);
    const ssize_t n = recv(socket_.get(), buffer.data(), buffer.size(), 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  }
  // Sends a request; the ack must come, then the reply's text (acknowledged
  // unless `ack` is false).
  std::string Ask(ClientSession& session, const std::vector<uint8_t>& request, bool ack = true) {
    Send(request);
    const std::vector<uint8_t> first = Receive();
    if (first.size() < kAuthHeaderBytes || HeaderOf(first).type != static_cast<uint8_t>(AuthPacketType::kAck)) {
      return "<no ack>";
    }
    const std::string reply = session.ReplyText(Receive());
    if (ack) Send(session.Signal(AuthPacketType::kAck));
    return reply;
  }
  bool Open(ClientSession& session) {
    Send(session.Hello());
    return session.TakeHelloReply(Receive());
  }
  bool Bound() const { return bound_; }

 private:
  OwnedSocket socket_;
  bool bound_ = false;
};

class AuthServerConcurrent : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    port_ = FreeUdpPort();
    ASSERT_NE(port_, 0);
    std::string ini = ReadFile(std::string(TORVANEAUTH_SAMPLES_DIR) + "/Config/torvaneauth.ini");
    const auto set = [&](const std::string& key, const std::string& value) {
      const size_t at = ini.find("\n" + key + "=");
      ASSERT_NE(at, std::string::npos) << key;
      ini.replace(at + 1, ini.find('\n', at + 1) - at - 1, key + "=" + value);
    };
    set("Auth_ServicePort", std::to_string(port_));
    set("Auth_IpProtocol", GetParam() ? "6" : "4");
    set("AdminPass", "Adm1n");
    set("Auth_AllowGuestLogin", "1");
    WriteFile(home_.path() / "Config/torvaneauth.ini", ini);
    std::string why;
    ASSERT_TRUE(PrepareServiceHome(home_.Home(), server_.SampleFiles(), &why)) << why;
    server_.Context().status_block_name = "Global\\TorvaneAuthTest_" + std::to_string(getpid());
    ASSERT_TRUE(server_.Aio_StartNow(home_.Home(), &why)) << why;
    KX_SqlBase db;
    ASSERT_TRUE(db.DriverConnect(server_.Context().config.driver_dsn.c_str(), 0)) << db.LastError();
    const SqlParameter digest[] = {SqlParameter::Text(Md5Hex(kAlicePassword, true))};
    ASSERT_TRUE(db.ExecDirect("UPDATE auth_users SET password_md5 = ? WHERE username = 'alice'", digest));
  }
  void TearDown() override {
    server_.Aio_StopNow();
    TestClock::Reset();
  }

  bool HasSlot(const ClientSession& session) { return server_.Context().slots.ScanForWire(session.slot) >= 0; }

  AuthUserSlot& Slot(const ClientSession& session) {
    const int32_t index = server_.Context().slots.ScanForWire(session.slot);
    EXPECT_GE(index, 0) << "the session has no slot";
    return server_.Context().slots[index < 0 ? 0 : index];
  }

  uint32_t Sequence(const ClientSession& session) {
    AuthUserSlot& slot = Slot(session);
    KX_LockGuard hold(slot.lock);
    return slot.sequence;
  }

  TempFolder home_{"auth_server"};
  AuthServer server_;
  uint16_t port_ = 0;
};

TEST_P(AuthServerConcurrent, EveryRequestKindOverUdp) {
  UdpClient client(GetParam(), port_);
  ClientSession admin;
  ASSERT_TRUE(client.Open(admin)) << "no hello reply";
  EXPECT_EQ(client.Ask(admin, admin.Login("$quvsaecqeulch", "ADM1N")).substr(0, 4), "221 ");
  EXPECT_EQ(client.Ask(admin, admin.Request("NOOP 0")), "200 OK");
  AuthTrafficReport report;
  report.reply_value = AuthFirstReplyValue(admin.slot);
  report.upload = 4096;
  report.check = report.ExpectedCheck();
  uint32_t next = 0;
  EXPECT_TRUE(DecodeTrafficReply(client.Ask(admin, admin.Request(report.Encode())), &next));
  EXPECT_EQ(client.Ask(admin, admin.Request("ADOP")), "500 Unknown");
  client.Send(admin.Request("EXIT"));
  EXPECT_FALSE(client.Receive().empty()) << "EXIT is acknowledged";
  EXPECT_TRUE(rig::WaitUntil([&] { return !HasSlot(admin); }, kDeadline)) << "EXIT did not free the slot";

  UdpClient guest_client(GetParam(), port_);
  ClientSession guest;
  ASSERT_TRUE(guest_client.Open(guest));
  EXPECT_EQ(guest_client.Ask(guest, guest.Login("anonymous", "")).substr(0, 4), "222 ");

  UdpClient user_client(GetParam(), port_);
  ClientSession user;
  ASSERT_TRUE(user_client.Open(user));
  const std::string reply = user_client.Ask(user, user.Login("alice", kAlicePassword));
  AuthLoginReply login;
  ASSERT_EQ(AuthLoginReply::Decode(reply, &login), AuthLoginReply::DecodeResult::kOk) << reply;
  EXPECT_EQ(login.code, 220);
  EXPECT_EQ(login.user_id, 1);
  EXPECT_EQ(login.identity, server_.Context().keys.identity);

  UdpClient wrong_client(GetParam(), port_);
  ClientSession wrong;
  ASSERT_TRUE(wrong_client.Open(wrong));
  EXPECT_EQ(wrong_client.Ask(wrong, wrong.Login("alice", "rabbit")),
            "550 Login failed [bad username or password]:155");
}

TEST_P(AuthServerConcurrent, UnacknowledgedReplyComesAgainAndForeignPortsAreIgnored) {
  UdpClient client(GetParam(), port_);
  ClientSession session;
  ASSERT_TRUE(client.Open(session));
  ASSERT_EQ(client.Ask(session, session.Login("$quvsaecqeulch", "Adm1n"), false).substr(0, 4), "221 ");
  const std::vector<uint8_t> again = client.Receive();
  EXPECT_EQ(session.ReplyText(again).substr(0, 4), "221 ") << "the unacknowledged reply was not sent again";
  client.Send(session.Signal(AuthPacketType::kAck));

  UdpClient stranger(GetParam(), port_);
  const uint32_t sequence = Sequence(session);
  stranger.Send(session.Request("NOOP 0"));
  stranger.Send(session.Signal(AuthPacketType::kClose));
  session.sequence -= 1;
  // The owner's next request is answered in order, so the stranger's were
  // dropped before it.
  EXPECT_EQ(client.Ask(session, session.Request("NOOP 0")), "200 OK");
  EXPECT_EQ(Sequence(session), sequence + 1);
  EXPECT_TRUE(stranger.Receive(0ms).empty());
  EXPECT_EQ(Slot(session).closing.load(), 0);
}

TEST_P(AuthServerConcurrent, SlotsExpireOnTheServersClock) {
  UdpClient client(GetParam(), port_);
  ClientSession session;
  ASSERT_TRUE(client.Open(session));
  EXPECT_FALSE(HasSlot(session)) << "a hello took a slot";
  ASSERT_EQ(client.Ask(session, session.Login("$quvsaecqeulch", "Adm1n")).substr(0, 4), "221 ");
  ASSERT_TRUE(HasSlot(session));
  TestClock::Advance((server_.Context().config.noop_timeout + 1) * 1000LL);
  EXPECT_TRUE(rig::WaitUntil([&] { return !HasSlot(session); }, kDeadline))
      << "a silent session outlived the keep-alive time-out";
}

TEST_P(AuthServerConcurrent, AnotherProcessReadsTheStatusBlockAndItsCommandCloses) {
  UdpClient client(GetParam(), port_);
  ClientSession session;
  ASSERT_TRUE(client.Open(session));
  ASSERT_EQ(client.Ask(session, session.Login("alice", kAlicePassword)).substr(0, 4), "220 ");
  const std::string name = server_.Context().status_block_name;
  // The tool's side: open, check it is a live server of this port, close
  // every session. The child of this many-threaded process makes only raw
  // system calls (a lock another thread held at the fork stays held in the
  // child), so the block's name is worked out before the fork.
  const std::string posix_name = Jq_WinMapFile::PosixName(name);
  const auto tool = [&](bool as_other_user) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Another user outside the server's group: the block admits its group.
      if (as_other_user && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
      const int fd = shm_open(posix_name.c_str(), O_RDWR, 0);
      if (fd < 0) _exit(1);
      void* view = mmap(nullptr, sizeof(AuthStatusBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (view == MAP_FAILED) _exit(1);
      auto* status = static_cast<AuthStatusBlock*>(view);
      if (AuthStatusLoad(status->version) != kAuthStatusVersion || AuthStatusLoad(status->running) != 1 ||
          AuthStatusLoad(status->port) != port_) {
        _exit(2);
      }
      AuthStatusStore(status->control, kAuthControlCloseAll);
      _exit(0);
    }
    // A child that never ends fails the test instead of hanging it.
    int status = -1;
    const bool ended = rig::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kDeadline);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(tool(false), 0) << "the block was not readable as a live server's";
  EXPECT_TRUE(rig::WaitUntil([&] { return !HasSlot(session); }, kDeadline))
      << "the close-all command did not close the session";
  if (geteuid() != 0) GTEST_SKIP() << "not root: no process of another user can be made to try the block";
  EXPECT_EQ(tool(true), 1) << "a process of another user opened the block";
}

INSTANTIATE_TEST_SUITE_P(Families, AuthServerConcurrent, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Ipv6" : "Ipv4"; });

// Attacks of one host on the whole server; 127.0.0.2 is a member's host.
class AuthServerAttacks : public AuthServerConcurrent {
 protected:
  void SetPassword(const char* user, const char* password) {
    KX_SqlBase db;
    ASSERT_TRUE(db.DriverConnect(server_.Context().config.driver_dsn.c_str(), 0)) << db.LastError();
    const SqlParameter values[] = {SqlParameter::Text(Md5Hex(password, true)), SqlParameter::Text(user)};
    ASSERT_TRUE(db.ExecDirect("UPDATE auth_users SET password_md5 = ? WHERE username = ?", values));
  }
  // What the information log's file holds while the server runs.
  std::string Log() { return ReadFile(home_.path() / "Log/AuthInfoLog.txt"); }
  // A login of `account` in a session of its own from `client`: the reply's
  // text ("" when the hello was refused while the address held its share
  // of the slots, which the closing scan frees again).
  std::string Login(UdpClient& client, const std::string& account, const std::string& password) {
    ClientSession session;
    session.sequence = ++start_;  // each session its own start value, as a client's
    if (!client.Open(session)) {
      EXPECT_TRUE(rig::WaitUntil(
          [&] { return server_.Context().slots.UsedCount() < server_.Context().config.AddressSlotLimit(); }, kDeadline));
      return "";
    }
    return client.Ask(session, session.Login(account, password));
  }
  // `count` wrong passwords for `account` from `client`: how many were
  // judged; every other one must be the guard's refusal.
  int Guess(UdpClient& client, const std::string& account, int count) {
    int judged = 0;
    for (int answered = 0; answered < count && start_ < 0xFFFF;) {
      const std::string reply = Login(client, account, "guess" + std::to_string(start_));
      if (reply.empty()) continue;
      ++answered;
      if (reply == kWrong) {
        ++judged;
      } else {
        EXPECT_EQ(reply, kRefused) << "guess " << answered;
      }
    }
    return judged;
  }

  static constexpr const char* kWrong = "550 Login failed [bad username or password]:155";
  static constexpr const char* kRefused = "550 Login failed [too many failed logins]:120";
  uint32_t start_ = 1000;
};

// 6,500 logins of one account from one address, each from a new port, none
// of whose replies is acknowledged, more than the server's 6,000 slots.
TEST_P(AuthServerAttacks, ManyLoginsOfOneAccountFromOneAddressLeaveAnotherUserLoggingIn) {
  // Ports below the system's ephemeral range, so that no two of the
  // closed sockets share one (a port taken by someone else is passed by).
  uint16_t local_port = 20000;
  for (int i = 0; i < 6500; ++i) {
    UdpClient attacker(false, port_, "127.0.0.1", ++local_port);
    if (!attacker.Bound()) {
      --i;
      continue;
    }
    ClientSession session;
    attacker.Send(session.Hello());
    if (!session.TakeHelloReply(attacker.Receive())) continue;  // refused
    attacker.Send(session.Login("alice", kAlicePassword));
    ASSERT_FALSE(attacker.Receive().empty()) << "no answer to login " << i;
  }
  SetPassword("bob", "builder");
  UdpClient member(false, port_, "127.0.0.2");
  ASSERT_TRUE(member.Bound());
  ClientSession bob;
  ASSERT_TRUE(member.Open(bob)) << "the member's hello was refused";
  EXPECT_EQ(member.Ask(bob, bob.Login("bob", "builder")).substr(0, 4), "220 ");
}

// 5,000 wrong passwords for one user from one address: past the limit they
// are refused with the failure reply, the log tells, and the user's right
// password from another address logs in.
TEST_P(AuthServerAttacks, WrongPasswordsAreRefusedAfterTheLimitAndTheRightOneFromElsewhereLogsIn) {
  UdpClient guesser(false, port_);
  EXPECT_EQ(Guess(guesser, "alice", 5000), server_.Context().config.address_failed_logins)
      << "guesses past the limit were judged";

  UdpClient member(false, port_, "127.0.0.2");
  ASSERT_TRUE(member.Bound());
  ClientSession alice;
  ASSERT_TRUE(member.Open(alice));
  EXPECT_EQ(member.Ask(alice, alice.Login("alice", kAlicePassword)).substr(0, 4), "220 ");
  EXPECT_NE(Log().find("Login guard: login of \"alice\" from 127.0.0.1 refused, this address has"), std::string::npos)
      << Log();
}

// 300 wrong passwords for alice from one address, as from one user behind a
// NAT: bob's right password from the same address logs in.
TEST_P(AuthServerAttacks, GuessesAtOneAccountLeaveOtherAccountsOfTheAddressLoggingIn) {
  SetPassword("bob", "builder");
  UdpClient shared(false, port_);
  EXPECT_EQ(Guess(shared, "alice", 300), server_.Context().config.address_failed_logins);
  EXPECT_EQ(Login(shared, "bob", "builder").substr(0, 4), "220 ") << "alice's guesses refused bob";
}

// An account guessed at from many addresses: logins judged from addresses
// it never logged in from stay within the hour's budget, the log file says
// at once that it is under attack, and the member at its own address
// mistypes and gets in at the next right try.
TEST_P(AuthServerAttacks, AnAccountUnderAttackIsBoundedAndItsMemberStillLogsIn) {
  UdpClient member(false, port_, "127.0.0.2");
  ASSERT_TRUE(member.Bound());
  ASSERT_EQ(Login(member, "alice", kAlicePassword).substr(0, 4), "220 ");

  int judged = 0;
  for (int i = 1; i <= 6; ++i) {
    UdpClient guesser(false, port_, ("127.0.1." + std::to_string(i)).c_str());
    ASSERT_TRUE(guesser.Bound());
    judged += Guess(guesser, "alice", 12);
  }
  EXPECT_EQ(judged, static_cast<int>(LoginGuard::Limits{}.per_account_hour))
      << "guesses from many addresses went past the account's budget";
  const std::string log = Log();
  EXPECT_NE(log.find("Login guard: account \"alice\" is under attack"), std::string::npos)
      << "the attack is not in the log file while the server runs:\n" << log;
  EXPECT_NE(log.find("Login guard: an address (an IPv6 /64) is refused one account's logins after 10 failed"),
            std::string::npos)
      << "the start did not tell how the guard counts";

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login(member, "alice", "typo" + std::to_string(i)), kWrong);
  EXPECT_EQ(Login(member, "alice", kAlicePassword).substr(0, 4), "220 ")
      << "the member was refused at its own address after mistyping";

  UdpClient traveller(false, port_, "127.0.0.3");
  ASSERT_TRUE(traveller.Bound());
  EXPECT_EQ(Login(traveller, "alice", kAlicePassword), kRefused) << "a new address was judged past the budget";
  TestClock::Advance(LoginGuard::kHour / LoginGuard::Limits{}.per_account_hour * 1000);
  EXPECT_EQ(Login(traveller, "alice", kAlicePassword).substr(0, 4), "220 ")
      << "the budget did not refill once the attack stopped";
}

// A restart during a guessing campaign: the member's own address and the
// account's spent budget are read back, so the guessers get no fresh turns
// and the member logs in from her address right after the restart.
TEST_P(AuthServerAttacks, ARestartKeepsTheOwnAddressAndTheSpentBudget) {
  UdpClient member(false, port_, "127.0.0.2");
  ASSERT_TRUE(member.Bound());
  ASSERT_EQ(Login(member, "alice", kAlicePassword).substr(0, 4), "220 ");
  int judged = 0;
  for (int i = 1; i <= 6; ++i) {
    UdpClient guesser(false, port_, ("127.0.1." + std::to_string(i)).c_str());
    ASSERT_TRUE(guesser.Bound());
    judged += Guess(guesser, "alice", 6);
  }
  ASSERT_EQ(judged, static_cast<int>(LoginGuard::Limits{}.per_account_hour));

  server_.Aio_StopNow();
  server_.Context().login_guard.Forget();  // as a new process starts
  std::string why;
  ASSERT_TRUE(server_.Aio_StartNow(home_.Home(), &why)) << why;
  judged = 0;
  for (int i = 7; i <= 12; ++i) {
    UdpClient guesser(false, port_, ("127.0.1." + std::to_string(i)).c_str());
    ASSERT_TRUE(guesser.Bound());
    judged += Guess(guesser, "alice", 6);
  }
  EXPECT_EQ(judged, 0) << "the restart gave the guessers fresh turns";
  EXPECT_EQ(Login(member, "alice", kAlicePassword).substr(0, 4), "220 ")
      << "the restart forgot the member's own address";
  EXPECT_NE(Log().find("Login guard: read 1 own addresses and 1 spent budgets"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(Ipv4, AuthServerAttacks, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return "Ipv4"; });

}  // namespace
