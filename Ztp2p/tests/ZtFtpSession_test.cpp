// The mini FTP daemon's sessions, driven pass by pass by the test with a
// time of its own, over real loopback sockets and a block source whose
// blocks the test finishes at will.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "Ztp2p/ZtFtpSession.h"
#include "transfer_formats/zt_types.h"
#include "base/socket_helpers.h"
#include "zt_ftp_test_support.h"

namespace {

using namespace ztp2p;
using namespace zt_ftp_test;

constexpr int64_t kStart = 1'700'000'000;
constexpr const char* kName = "play0001.mkv";
// Three whole blocks and a short one.
constexpr int64_t kFileSize = 3 * int64_t{kZtBlockSize} + 1000;

class ZtFtpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.servedName = kName;
    settings_.dataPortBase = 40000;
    source_.SetAllFinished(true);
    listen_.Reset(CreateSocketV4(true));
    ASSERT_TRUE(BindSocketV4(listen_.get(), "127.0.0.1", 0));
    ASSERT_EQ(listen(listen_.get(), 8), 0);
    ASSERT_TRUE(GetSockNameV4(listen_.get(), nullptr, &port_));
  }
  // The sessions, made on first use so that a test may change the settings.
  ZtFtpSessionTable& Table() {
    if (!table_) {
      table_ = std::make_unique<ZtFtpSessionTable>(settings_, source_, debug_);
      EXPECT_TRUE(table_->Allocate());
    }
    return *table_;
  }
  std::function<void()> Pump() {
    return [this] { Table().Pass(now_); };
  }
  // A player whose control connection a session has taken.
  std::unique_ptr<FtpClient> Player(bool expect_admitted = true) {
    auto client = std::make_unique<FtpClient>(Pump());
    OwnedSocket near = ConnectLoopback(port_);
    OwnedSocket far(accept(listen_.get(), nullptr, nullptr));
    EXPECT_TRUE(near.valid() && far.valid());
    EXPECT_EQ(Table().Admit(std::move(far), now_), expect_admitted);
    client->Adopt(std::move(near));
    return client;
  }
  std::unique_ptr<FtpClient> LoggedInPlayer() {
    auto client = Player();
    EXPECT_TRUE(client->Login()) << "the player could not log in";
    return client;
  }
  // Runs passes; the waits inside block on nothing (non-blocking sockets).
  void Passes(int n) {
    for (int i = 0; i < n; ++i) Table().Pass(now_);
  }

  ZtFtpSettings settings_;
  FakeBlockSource source_{kFileSize, "movie.mkv"};
  std::atomic<uint8_t> debug_{0};
  int64_t now_ = kStart;
  OwnedSocket listen_;
  uint16_t port_ = 0;
  std::unique_ptr<ZtFtpSessionTable> table_;
};

TEST_F(ZtFtpSessionTest, LoginFollowsTheConfiguredNameAndPassword) {
  const struct {
    const char* user;
    const char* password;
    std::vector<std::pair<std::string, std::string>> exchange;  // command, reply ("" = closed)
  } cases[] = {
      {"", "", {{"USER anyone", "331 Username OK"}, {"PASS anything", "230 Login OK"}, {"SIZE /" + std::string(kName), "213 1573864"}}},
      {"bob", "secret", {{"USER bob", "331 Username OK"}, {"PASS secret", "230 Login OK"}, {"INFO", "200 Net mode: Local"}}},
      {"bob", "secret", {{"USER Bob", "331 Username OK"}, {"PASS secret", "550 Bad username or password!"}, {"", ""}}},
      {"bob", "secret", {{"USER bob", "331 Username OK"}, {"PASS secre", "550 Bad username or password!"}, {"", ""}}},
      {"bob", "", {{"PASS anything", "550 Bad username or password!"}, {"", ""}}},
      {"", "", {{"USER", ""}}},                   // empty user name
      {"", "", {{"USER a", "331 Username OK"}, {"PASS", ""}}},
      {"", "", {{"RETR " + std::string(kName), ""}}},  // before login
      {"", "", {{"PASV", ""}}},
  };
  for (const auto& c : cases) {
    settings_.user = c.user;
    settings_.password = c.password;
    table_.reset();
    auto player = Player();
    ASSERT_EQ(player->Line(), "220 Welcom");
    for (const auto& [command, reply] : c.exchange) {
      if (command.empty()) {
        EXPECT_TRUE(player->ClosedWithoutReply()) << "the session went on after a refused login";
        break;
      }
      if (reply.empty()) {
        player->Send(command + "\r\n");
        EXPECT_TRUE(player->ClosedWithoutReply()) << command << " did not end the session";
        break;
      }
      EXPECT_EQ(player->Command(command), reply) << "user " << c.user << ", " << command;
    }
    EXPECT_EQ(Table().InUseCount(), c.exchange.back().second.empty() ? 0u : 1u);
  }
}

TEST_F(ZtFtpSessionTest, CommandsOutsideTransfersGetTheirReplies) {
  auto p = Player();
  ASSERT_EQ(p->Line(), "220 Welcom");
  // Served before login.
  EXPECT_EQ(p->Command("TYPE I"), "200 Command OK");
  EXPECT_EQ(p->Command("syst"), "200 UNIX Type:L8");
  EXPECT_EQ(p->Command("EPSV"), "500 Unknown command");
  EXPECT_EQ(p->Command("OPTS UTF8 ON"), "200 Command OK");
  EXPECT_EQ(p->Command("FEAT"), "211-Only little cmds are supported");
  for (const char* line : {"211-SIZE", "211-PASV", "211-PORT", "211-UTF8", "211 End of command"}) EXPECT_EQ(p->Line(), line);
  ASSERT_TRUE(p->Send("USER a\r\n") && p->Line() == "331 Username OK");
  ASSERT_EQ(p->Command("PASS b"), "230 Login OK");
  EXPECT_EQ(p->Command("PWD"), "257 \"/\" is current directory!");
  EXPECT_EQ(p->Command("CWD /"), "250 Directory ok!");
  EXPECT_EQ(p->Command("CWD /.."), "250 Directory ok!");
  EXPECT_EQ(p->Command("CWD /etc"), "550 No such directory!");
  EXPECT_EQ(p->Command("CWD ../x"), "550 No such directory!");
  EXPECT_EQ(p->Command("CDUP"), "250 Command ok!");
  EXPECT_EQ(p->Command("SIZE " + std::string(kName)), "213 1573864");
  EXPECT_EQ(p->Command("SIZE /../" + std::string(kName)), "550 No such file");
  EXPECT_EQ(p->Command("SIZE PLAY0001.MKV"), "550 No such file");
  EXPECT_EQ(p->Command("RETR " + std::string(kName)), "450 Connection not ready");
  EXPECT_EQ(p->Command("RETR ../../etc/passwd"), "550 No such file");
  EXPECT_EQ(p->Command("RETR /Play0001.mkv"), "550 No such file");
  EXPECT_EQ(p->Command("ABOR"), "226 Command OK");
  EXPECT_EQ(p->Command("NOOP"), "200 Command OK");
  // A line past the buffer is refused and the session goes on.
  EXPECT_EQ(p->Command(std::string(3000, 'A')), "500 Command line too long");
  EXPECT_EQ(p->Command("NOOP"), "200 Command OK");
  EXPECT_EQ(p->Command("QUIT"), "200 Goodbye");
  EXPECT_TRUE(p->ClosedWithoutReply());
  EXPECT_EQ(Table().InUseCount(), 0u);
}

TEST_F(ZtFtpSessionTest, RetrSendsTheFileFromTheRestartOffset) {
  for (const int64_t offset : {int64_t{0}, int64_t{kZtBlockSize} + 12345, kFileSize - 1}) {
    auto p = LoggedInPlayer();
    OwnedSocket data = p->OpenPassive();
    ASSERT_TRUE(data.valid());
    if (offset > 0) {
      EXPECT_EQ(p->Command("REST " + std::to_string(offset)), "350 Restart at (" + std::to_string(offset) + ")");
    }
    ASSERT_EQ(p->Command("RETR /" + std::string(kName)), "150 Now start data transfer");
    const std::string got = p->ReadToEnd(data);
    EXPECT_TRUE(got == source_.Tail(offset)) << "from " << offset << ": " << got.size() << " bytes, not the file's "
                                             << kFileSize - offset;
    EXPECT_EQ(p->Line(), "226 Transfer done");
    EXPECT_EQ(source_.Mode(), 1) << "the transfer did not ask for stream order";
    EXPECT_EQ(source_.Position(), 3u) << "the position did not follow the reads to the last block";
    EXPECT_EQ(p->Command("QUIT"), "200 Goodbye");
  }
}

TEST_F(ZtFtpSessionTest, RestOutsideTheFileEndsTheSession) {
  for (const std::string& argument : {std::to_string(kFileSize), std::to_string(kFileSize + 1), std::string("-1"),
                                     std::string("x"), std::string("")}) {
    auto p = LoggedInPlayer();
    p->Send("REST " + argument + "\r\n");
    EXPECT_TRUE(p->ClosedWithoutReply()) << "REST " << argument;
  }
}

TEST_F(ZtFtpSessionTest, AReadAheadOfTheDownloadWaitsWithoutHoldingOtherSessions) {
  source_.SetFinished(1, false);
  auto p = LoggedInPlayer();
  auto other = LoggedInPlayer();
  OwnedSocket data = p->OpenPassive();
  ASSERT_EQ(p->Command("RETR " + std::string(kName)), "150 Now start data transfer");
  // Block 0 comes; then the read waits on block 1, which is the position.
  const std::string first = p->ReadAvailable(data, 50);
  EXPECT_EQ(first.size(), kZtBlockSize) << "only the finished block may be sent";
  EXPECT_EQ(source_.Position(), 1u) << "the waiting read did not become the stream position";
  // Meanwhile the other session is served in the same passes.
  EXPECT_EQ(other->Command("SYST"), "200 UNIX Type:L8");
  EXPECT_EQ(other->Command("QUIT"), "200 Goodbye");
  // A minute later the block is there and the rest follows.
  now_ += 60;
  source_.SetFinished(1, true);
  const std::string rest = p->ReadToEnd(data);
  EXPECT_TRUE(first + rest == source_.Tail(0)) << "the file did not arrive whole";
  EXPECT_EQ(p->Line(), "226 Transfer done");
}

TEST_F(ZtFtpSessionTest, ATransferEndsOnACommandOrABlockThatNeverComes) {
  source_.SetFinished(0, false);
  auto p = LoggedInPlayer();
  {
    OwnedSocket data = p->OpenPassive();
    ASSERT_EQ(p->Command("RETR " + std::string(kName)), "150 Now start data transfer");
    Passes(5);
    // Any command aborts the transfer, then is served.
    EXPECT_EQ(p->Command("NOOP"), "426 Transfer abort");
    EXPECT_EQ(p->Line(), "200 Command OK");
    EXPECT_EQ(p->ReadToEnd(data), "") << "the aborted transfer sent bytes";
  }
  {
    OwnedSocket data = p->OpenPassive();
    ASSERT_EQ(p->Command("RETR " + std::string(kName)), "150 Now start data transfer");
    now_ += kZtFtpIdleSeconds + 1;
    EXPECT_EQ(p->Line(), "426 Transfer abort") << "the wait for a missing block has no end";
    EXPECT_EQ(p->Command("SYST"), "200 UNIX Type:L8") << "the session did not go on";
  }
  // A block that cannot be read ends the transfer, not the session.
  source_.SetAllFinished(true);
  source_.SetReadsFail(true);
  OwnedSocket data = p->OpenPassive();
  ASSERT_EQ(p->Command("RETR " + std::string(kName)), "150 Now start data transfer");
  EXPECT_EQ(p->Line(), "426 File io error");
  EXPECT_EQ(p->Command("NOOP"), "200 Command OK");
}

TEST_F(ZtFtpSessionTest, IdlePlayersAndUnansweredDataConnectionsEndTheirSessions) {
  auto idle = LoggedInPlayer();
  auto waiting = LoggedInPlayer();
  // The data port is offered but never connected to.
  const std::optional<std::string> pasv = waiting->Command("PASV");
  ASSERT_TRUE(pasv && ZtFtpPasvReply::Decode(*pasv));
  ASSERT_TRUE(waiting->Send("RETR " + std::string(kName) + "\r\n"));
  Passes(3);
  now_ += kZtFtpDataWaitSeconds + 1;
  EXPECT_TRUE(waiting->ClosedWithoutReply()) << "a RETR without a data connection held its session";
  EXPECT_EQ(Table().InUseCount(), 1u);
  now_ += kZtFtpIdleSeconds;
  EXPECT_TRUE(idle->ClosedWithoutReply()) << "a silent player held its session";
  EXPECT_EQ(Table().InUseCount(), 0u);
}

TEST_F(ZtFtpSessionTest, APassivePortTakesTheFirstLoopbackConnectionOnly) {
  auto p = LoggedInPlayer();
  const std::optional<std::string> reply = p->Command("PASV");
  ASSERT_TRUE(reply);
  const std::optional<ZtFtpPasvReply> pasv = ZtFtpPasvReply::Decode(*reply);
  ASSERT_TRUE(pasv);
  EXPECT_EQ(pasv->address, kZtFtpLoopback);
  EXPECT_GE(pasv->port, settings_.dataPortBase);
  OwnedSocket data = ConnectLoopback(pasv->port);
  OwnedSocket intruder = ConnectLoopback(pasv->port);  // waits in the backlog
  ASSERT_TRUE(data.valid());
  ASSERT_EQ(p->Command("RETR " + std::string(kName)), "150 Now start data transfer");
  EXPECT_TRUE(p->ReadToEnd(data) == source_.Tail(0));
  EXPECT_EQ(p->Line(), "226 Transfer done");
  if (intruder.valid()) {
    char byte = 0;
    EXPECT_LE(recv(intruder.get(), &byte, 1, 0), 0) << "a second connection to the data port got file bytes";
  }
  EXPECT_FALSE(ConnectLoopback(pasv->port).valid()) << "the data port still takes connections";
}

// "PORT ..." for a port of 127.0.0.1, without its line end.
std::string PortLine(uint16_t port) {
  const std::string line = ZtFtpPortCommand{kZtFtpLoopback, port}.Encode();
  return line.substr(0, line.size() - 2);
}

TEST_F(ZtFtpSessionTest, ActiveModeConnectsOnlyToLoopbackPorts) {
  auto p = LoggedInPlayer();
  EXPECT_EQ(p->Command("PORT 10,0,0,1,156,64"), "501 Bad PORT argument");
  EXPECT_EQ(p->Command("PORT 127,0,0,1,0,22"), "501 Bad PORT argument");
  EXPECT_EQ(p->Command("PORT 127,0,0,1"), "501 Bad PORT argument");
  OwnedSocket player_listen(CreateSocketV4(true));
  uint16_t player_port = 0;
  ASSERT_TRUE(BindSocketV4(player_listen.get(), "127.0.0.1", 0) && listen(player_listen.get(), 1) == 0 &&
              GetSockNameV4(player_listen.get(), nullptr, &player_port));
  EXPECT_EQ(p->Command(PortLine(player_port)), "200 Command OK");
  ASSERT_EQ(p->Command("REST 1000"), "350 Restart at (1000)");
  ASSERT_EQ(p->Command("RETR " + std::string(kName)), "150 Now start data transfer");
  OwnedSocket data(accept(player_listen.get(), nullptr, nullptr));
  ASSERT_TRUE(data.valid());
  SetNonBlocking(data.get(), false);
  EXPECT_TRUE(p->ReadToEnd(data) == source_.Tail(1000));
  EXPECT_EQ(p->Line(), "226 Transfer done");
  // A port where nobody listens.
  player_listen.Reset();
  ASSERT_EQ(p->Command(PortLine(player_port)), "200 Command OK");
  EXPECT_EQ(p->Command("RETR " + std::string(kName)), "425 Cannot open data connection");
}

TEST_F(ZtFtpSessionTest, ListSendsTheOneFileOverTheDataConnection) {
  auto p = LoggedInPlayer();
  EXPECT_EQ(p->Command("LIST"), "450 Connection not ready");
  OwnedSocket data = p->OpenPassive();
  ASSERT_EQ(p->Command("LIST -la"), "150 Now start data transfer");
  const std::optional<ZtFtpListing> listing = ZtFtpListing::Decode(p->ReadToEnd(data));
  ASSERT_TRUE(listing) << "no listing came";
  EXPECT_EQ(listing->size, kFileSize);
  EXPECT_EQ(listing->name, kName);
  EXPECT_EQ(p->Line(), "226 Transfer done");
}

TEST_F(ZtFtpSessionTest, AskfTellsWhetherARangeIsThereAndMovesThePosition) {
  source_.SetFinished(2, false);
  auto p = LoggedInPlayer();
  EXPECT_EQ(p->Command("ASKF 0 1048576"), "200 Ready now");
  EXPECT_EQ(source_.Position(), 0u);
  EXPECT_EQ(p->Command("ASKF 1048576 10"), "450 Not ready now");
  EXPECT_EQ(source_.Position(), 2u);
  // A length past the end is cut at the end: only block 3 is asked about.
  EXPECT_EQ(p->Command("ASKF " + std::to_string(3 * int64_t{kZtBlockSize}) + " 999999999"), "200 Ready now");
  EXPECT_EQ(source_.Position(), 3u);
  p->Send("ASKF 10\r\n");
  EXPECT_TRUE(p->ClosedWithoutReply()) << "a malformed ASKF did not end the session";
}

TEST_F(ZtFtpSessionTest, ASixthPlayerIsClosedWithoutAGreeting) {
  std::vector<std::unique_ptr<FtpClient>> players;
  for (int i = 0; i < 5; ++i) {
    players.push_back(Player());
    EXPECT_EQ(players.back()->Line(), "220 Welcom");
  }
  auto sixth = Player(false);
  EXPECT_TRUE(sixth->ClosedWithoutReply()) << "the sixth player was served";
  EXPECT_EQ(players[0]->Command("QUIT"), "200 Goodbye");
  Passes(2);
  auto next = Player();
  EXPECT_EQ(next->Line(), "220 Welcom") << "a freed session was not taken again";
}

}  // namespace
