// The node's start and stop sequences and its command port, run in the test
// rig's network namespaces: its sockets, its overlay core and every thread
// live in the rig host that started it.
#include "Nimbsvr/NimbServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Nimbsvr/tests/node_fixture.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace node_test;

class NimbNodeConcurrent : public NimbNodeTest {};

TEST_F(NimbNodeConcurrent, AcceptsOnBothFamiliesAndStopsCleanly) {
  MakeRig(1);
  WriteConfig("");
  char error[kServiceErrorBytes] = {};
  ASSERT_TRUE(StartNode(error, sizeof error)) << error << "\n" << Log();
  EXPECT_TRUE(node_->CoreRunning());
  EXPECT_TRUE(node_->CommandSocketOpen(false));
  EXPECT_TRUE(node_->CommandSocketOpen(true));
  EXPECT_NE(node_->StartValue(0), node_->StartValue(1));
  EXPECT_EQ(node_->WorkSlotCount(), 18);
  EXPECT_EQ(node_->FileTaskCount(), 200);

  OwnedSocket v4 = Connect(kNode, "127.0.0.1");
  ASSERT_TRUE(v4.valid());
  ASSERT_TRUE(WaitSessions(1)) << ThreadStates();
  OwnedSocket v6 = Connect(kNode, "::1");
  ASSERT_TRUE(v6.valid());
  ASSERT_TRUE(WaitSessions(2)) << ThreadStates();
  CmdSessionTable& sessions = node_->Sessions();
  ASSERT_EQ(sessions.Slot(0).in_use.load(), 1u);
  EXPECT_EQ(sessions.Slot(0).serial_number, 1u) << "the first connection after start is not serial 1";
  EXPECT_EQ(sessions.Slot(0).peer.Ipv4(), 0x7F000001u);
  EXPECT_TRUE(sessions.Slot(1).peer.IsV6());
  EXPECT_EQ(sessions.Slot(1).serial_number, 2u);
  // The command thread owns the rest of a session: what it did shows on the
  // connection.
  LineClient greeted(std::move(v6));
  EXPECT_EQ(greeted.ReadLine().substr(0, 4), "218 ") << "the session was not greeted";
  EXPECT_EQ(node_->Listener().AdmittedIpv4(), 1);
  EXPECT_EQ(node_->Listener().AdmittedIpv6(), 1);

  // A line from the client is taken by the command thread.
  ASSERT_EQ(send(v4.get(), "ALIV\r\n", 6, 0), 6);
  ASSERT_TRUE(rig::WaitUntil([&] { return ThreadStates().find("last cmd=ALIV") != std::string::npos; }, kDeadline))
      << ThreadStates();
  const std::string running = ThreadStates();
  EXPECT_NE(running.find("Listen thread: state=Active , total=2 , current session=2\n"), std::string::npos)
      << running;
  EXPECT_NE(running.find("Alive thread: state=Active"), std::string::npos) << running;
  EXPECT_NE(running.find("pcore=Normal"), std::string::npos) << running;

  rig_->RunIn(kNode, [&] { node_->NimbServiceStop(); });
  EXPECT_TRUE(ClosedByNode(v4.get())) << "a session outlived the stop";
  EXPECT_TRUE(ClosedByNode(greeted.get())) << "a session outlived the stop";
  EXPECT_FALSE(node_->Sessions().Allocated());
  const std::string stopped = ThreadStates();
  EXPECT_EQ(stopped.find("=Active"), std::string::npos) << "a thread outlived the stop:\n" << stopped;
  EXPECT_NE(stopped.find("pcore=NULL"), std::string::npos) << stopped;
  // The port is free again: a second node starts on it.
  node_ = std::make_unique<NimbServer>();
  node_->SetStatusBlockName(StatusBlockName());
  bool restarted = false;
  rig_->RunIn(kNode, [&] { restarted = node_->NimbServiceStart(home_.string(), error, sizeof error); });
  EXPECT_TRUE(restarted) << error;
}

TEST_F(NimbNodeConcurrent, FullSessionTableClosesTheOldestSessionThatHasNotLoggedIn) {
  MakeRig(1);
  WriteConfig("Maximum_session=16\nExtension_session=0");
  char error[kServiceErrorBytes] = {};
  ASSERT_TRUE(StartNode(error, sizeof error)) << error;
  ASSERT_EQ(node_->Sessions().Size(), 16);
  std::vector<LineClient> held;
  for (int i = 0; i < 16; ++i) {
    held.emplace_back(Connect(kNode, i % 2 == 0 ? "127.0.0.1" : "::1"));
    ASSERT_TRUE(held.back().valid());
    ASSERT_EQ(held.back().ReadLine().substr(0, 4), "218 ") << "connection " << i << " was not greeted";
  }
  ASSERT_TRUE(WaitSessions(16)) << ThreadStates();
  // The next connection takes the slot of the oldest session.
  LineClient next(Connect(kNode, "127.0.0.1"));
  ASSERT_TRUE(next.valid());
  EXPECT_EQ(next.ReadLine().substr(0, 4), "218 ") << "a connection beyond the table was not served";
  EXPECT_TRUE(held[0].ClosedWithoutReply()) << "the oldest session was not closed";
  EXPECT_EQ(node_->Sessions().current_sessions.load(), 16);
  ASSERT_TRUE(held[1].Send("ALIV\r\n"));
  EXPECT_EQ(held[1].ReadLine(), "450 Unknown error!\r\n") << "a newer session was closed";
  // A slot freed by a leaving client is given to the next one.
  held[3] = LineClient();
  ASSERT_TRUE(WaitSessions(15));
  OwnedSocket last = Connect(kNode, "::1");
  ASSERT_TRUE(last.valid());
  EXPECT_TRUE(WaitSessions(16));
}

TEST_F(NimbNodeTest, CommandPortTakenInTheFamilyAskedForFailsTheStart) {
  struct Case {
    int protocol;
    const char* bind_line;
  };
  for (const Case c : {Case{4, "Error:failed to bind server address and port in IPV4\n"},
                       Case{6, "Error:failed to bind server address and port in IPV6\n"}}) {
    MakeRig(1);
    WriteConfig("Cmd_ip_protocol=" + std::to_string(c.protocol));
    // The other family is free: the node does not start on it alone.
    OwnedSocket taken;
    rig_->RunIn(kNode, [&] {
      taken.Reset(c.protocol == 6 ? CreateSocketV6(true) : CreateSocketV4(true));
      ASSERT_TRUE((c.protocol == 6 ? BindSocketV6(taken.get(), kPort) : BindSocketV4(taken.get(), kPort)) &&
                  listen(taken.get(), 1) == 0);
    });
    char error[kServiceErrorBytes] = {};
    EXPECT_FALSE(StartNode(error, sizeof error)) << "protocol " << c.protocol;
    EXPECT_STREQ(error, "Error: failed to init para before service start\n");
    const std::string log = Log();
    for (const char* line : {c.bind_line, "Error:failed to start network , both ipv4 and ipv6 socket failed\n"}) {
      EXPECT_NE(log.find(line), std::string::npos) << "missing \"" << line << "\" in the log:\n" << log;
    }
    EXPECT_FALSE(node_->CommandSocketOpen(c.protocol != 6)) << "protocol " << c.protocol;
    EXPECT_FALSE(node_->CoreRunning());
    TearDown();
  }
}

TEST_F(NimbNodeConcurrent, StopAfterAPartialStartEndsEveryThread) {
  MakeRig(1);
  WriteConfig("");
  // The core binds exactly its configured port in service mode: taking it
  // makes the start fail at its last step, with every thread running.
  OwnedSocket core_port;
  rig_->RunIn(kNode, [&] {
    core_port.Reset(CreateSocketV4(false));
    ASSERT_TRUE(BindSocketV4(core_port.get(), kCorePort));
  });
  char error[kServiceErrorBytes] = {};
  EXPECT_FALSE(StartNode(error, sizeof error));
  EXPECT_STREQ(error, "Error: Failed to run torvane core\n");
  const std::string partial = ThreadStates();
  EXPECT_NE(partial.find("Listen thread: state=Active"), std::string::npos) << partial;
  OwnedSocket client = Connect(kNode, "127.0.0.1");
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(WaitSessions(1));
  rig_->RunIn(kNode, [&] { node_->NimbServiceStop(); });
  const std::string stopped = ThreadStates();
  EXPECT_EQ(stopped.find("=Active"), std::string::npos) << "a thread outlived the stop:\n" << stopped;
  EXPECT_TRUE(ClosedByNode(client.get()));
  EXPECT_FALSE(node_->CommandSocketOpen(false));
  EXPECT_FALSE(node_->Sessions().Allocated());
  rig_->RunIn(kNode, [&] { node_->NimbServiceStop(); });  // a second stop changes nothing
}

TEST_F(NimbNodeConcurrent, WallsAndDynamicBlockingDecideWhoGetsASession) {
  MakeRig(2);
  WriteConfig("", "[IP_Num_Para]\nEnableIpProtect=1\n");
  std::ofstream(home_ / "IP/FBlackIpv6.txt") << rig::NetRig::Ipv6Text(kClient) << " | "
                                            << rig::NetRig::Ipv6Text(kClient) << "\n";
  char error[kServiceErrorBytes] = {};
  ASSERT_TRUE(StartNode(error, sizeof error)) << error;
  const std::string node4 = rig::NetRig::Ipv4Text(kNode);
  const std::string node6 = rig::NetRig::Ipv6Text(kNode);

  OwnedSocket black = Connect(kClient, node6);
  ASSERT_TRUE(black.valid());
  EXPECT_TRUE(ClosedWithoutData(black.get())) << "a black-listed address got a session";

  std::vector<OwnedSocket> kept;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    kept.push_back(Connect(kClient, node4));
    ASSERT_TRUE(kept.back().valid());
    ASSERT_TRUE(WaitSessions(attempt)) << "attempt " << attempt << " was refused";
  }
  OwnedSocket third = Connect(kClient, node4);
  ASSERT_TRUE(third.valid());
  EXPECT_TRUE(ClosedWithoutData(third.get())) << "the third attempt within two minutes was admitted";

  // The node's own machine is never blocked, whatever its count.
  for (int attempt = 0; attempt < 4; ++attempt) {
    kept.push_back(Connect(kNode, node4));
    ASSERT_TRUE(kept.back().valid());
  }
  EXPECT_TRUE(WaitSessions(6)) << ThreadStates();
}

}  // namespace
