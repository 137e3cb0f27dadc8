#include "TorvaneCore/KXNcNetCore.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/CoreJfileSubChannel.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CoreSubDataChannel.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_wire.h"
#include "base/JQUpnp.h"
#include "base/socket_helpers.h"
#include "platform/thread_messages.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// A UDP socket made inside a host of the rig, closed with the object.
class HostSocket {
 public:
  HostSocket() = default;
  ~HostSocket() { Close(); }
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  bool Open(rig::NetRig& rig, int host, bool ipv6, uint16_t bind_port = 0) {
    bool bound = false;
    rig.RunIn(host, [&] {
      fd_ = ipv6 ? CreateSocketV6(false) : CreateSocketV4(false);
      if (fd_ == INVALID_SOCKET) return;
      bound = bind_port == 0 || (ipv6 ? BindSocketV6(fd_, bind_port) : BindSocketV4(fd_, bind_port));
    });
    ipv6_ = ipv6;
    return fd_ != INVALID_SOCKET && bound;
  }

  void Close() {
    if (fd_ != INVALID_SOCKET) ::close(fd_);
    fd_ = INVALID_SOCKET;
  }

  bool SendTo(int host, uint16_t port, std::span<const uint8_t> bytes) {
    sockaddr_storage to{};
    socklen_t length;
    if (ipv6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      std::array<uint8_t, 16> address = rig::NetRig::Ipv6(host);
      std::memcpy(&a->sin6_addr, address.data(), 16);
      a->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(rig::NetRig::Ipv4(host));
      a->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    }
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), length) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  SOCKET fd_ = INVALID_SOCKET;
  bool ipv6_ = false;
};

class KXNcNetCoreConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_SKIP_UNLESS_RIG_AVAILABLE();
    // No gateway search unless a test asks for one; each one costs seconds.
    JQUpnp::SetDiscoveryAllowed(false);
    rig::RigOptions options;
    options.hosts = 2;
    // A way out lets the local-address probe find the host's address.
    options.default_routes = true;
    std::string why;
    rig_ = rig::NetRig::Create(options, &why);
    ASSERT_TRUE(rig_ != nullptr) << "the test rig did not come up: " << why;
    dir_ = std::filesystem::temp_directory_path() /
           ("core_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    core_ = std::make_unique<KXNcNetCore>();
  }

  void TearDown() override {
    if (core_ && rig_) StopCore();
    core_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string WriteIni(const std::string& program_lines) {
    const std::string path = (dir_ / "core.ini").string();
    std::ofstream(path) << "[Torvane_p2p_program]\n" << program_lines;
    return path;
  }

  // Starts the core inside host 0, so that its sockets live there.
  bool StartCore(const std::string& ini, std::string* error = nullptr, KXNcNetCore* core = nullptr) {
    KXNcNetCore& target = core ? *core : *core_;
    bool started = false;
    char buffer[kCoreStartErrorSize] = {};
    const bool ran = rig_->RunIn(0, [&] { started = target.Start(ini.c_str(), nullptr, nullptr, nullptr, nullptr, buffer); });
    EXPECT_TRUE(ran) << "could not enter the host's namespace";
    if (error) *error = buffer;
    return started;
  }

  // Stops inside host 0 too: removing a UPnP mapping talks to the host's network.
  bool StopCore() {
    bool stopped = false;
    rig_->RunIn(0, [&] { stopped = core_->Stop(); });
    return stopped;
  }

  const CoreThreadContext& Context(int index) { return core_->ThreadContext(index); }

  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path dir_;
  std::unique_ptr<KXNcNetCore> core_;
};

TEST_F(KXNcNetCoreConcurrent, StartsFromIniInsideHostAndStopsFreeingEverything) {
  const std::string ini = WriteIni("MaxPortChannel=300\nMaxMsgPacketNum=2000\n");
  std::string error;
  ASSERT_TRUE(StartCore(ini, &error)) << "start failed: " << error << " / " << core_->ErrorText();
  EXPECT_TRUE(core_->IsRunning());
  EXPECT_EQ(core_->BoundPort(), 65108);
  EXPECT_EQ(core_->Config().MaxPortChannel, 300) << "the INI file was not read";
  EXPECT_EQ(core_->Pool().SlotCount(), 2000u);
  EXPECT_EQ(core_->Pool().SlotSize(), 1400);
  EXPECT_NE(core_->Socket(false), INVALID_SOCKET);
  EXPECT_EQ(core_->Socket(true), INVALID_SOCKET);
  EXPECT_EQ(core_->LocalIpv4(), rig::NetRig::Ipv4(0)) << "the local address was not found";
  EXPECT_EQ(core_->UpnpExternalPortIpv4(), 0) << "a mapping without a gateway";
  for (int i = 0; i < kCoreThreadCount; ++i) {
    EXPECT_TRUE(Context(i).started) << "thread " << i << " never began";
    EXPECT_EQ(Context(i).running != 0, i != kCoreReadIpv6Thread) << "thread " << i;
  }
  // The arrays are built as free slots.
  ASSERT_NE(core_->Peers(), nullptr);
  EXPECT_EQ(core_->Peers()[0].port_channel_index, -1);
  EXPECT_EQ(core_->Peers()[core_->Config().MaxPeerNum - 1].port_channel_index, -1);
  EXPECT_EQ(core_->SubDataChannels()[5].own_index, 5);
  EXPECT_EQ(core_->JfileChannels()[0].host_byte, 1);
  EXPECT_EQ(core_->JfileChannels()[0].block_size, 4096);
  EXPECT_EQ(core_->BroadcastList()[0].used, 0);

  EXPECT_TRUE(StopCore());
  EXPECT_FALSE(core_->IsRunning());
  for (int i = 0; i < kCoreThreadCount; ++i) EXPECT_FALSE(Context(i).running) << "thread " << i << " still runs";
  EXPECT_EQ(core_->Socket(false), INVALID_SOCKET);
  EXPECT_EQ(core_->PasvChannels(), nullptr);
  EXPECT_EQ(core_->PortChannels(), nullptr);
  EXPECT_EQ(core_->Peers(), nullptr);
  EXPECT_EQ(core_->Config().MaxPortChannel, 300) << "the configuration was cleared by the stop";
  // The port is free again.
  HostSocket probe;
  EXPECT_TRUE(probe.Open(*rig_, 0, false, 65108)) << "the core's port is still bound after the stop";
}

TEST_F(KXNcNetCoreConcurrent, FallsBackToNextPortWhenTheDefaultIsTaken) {
  HostSocket squatter;
  ASSERT_TRUE(squatter.Open(*rig_, 0, false, 65108));
  const std::string ini = WriteIni("");
  ASSERT_TRUE(StartCore(ini)) << core_->ErrorText();
  EXPECT_EQ(core_->BoundPort(), 65109);
  StopCore();

  // A service core insists on its port.
  core_->SetServiceMode(true);
  std::string error;
  EXPECT_FALSE(StartCore(ini, &error));
  EXPECT_EQ(error, "Error: Failed to bind the service port");
  EXPECT_FALSE(core_->IsRunning());
  EXPECT_TRUE(StopCore()) << "stop after a failed start";
}

TEST_F(KXNcNetCoreConcurrent, FailsWhenEveryFallbackPortIsTakenAndStartsAgainAfterStop) {
  std::vector<std::unique_ptr<HostSocket>> squatters;
  for (int i = 0; i < kCoreFallbackPortCount; ++i) {
    squatters.push_back(std::make_unique<HostSocket>());
    ASSERT_TRUE(squatters.back()->Open(*rig_, 0, false, static_cast<uint16_t>(65108 + i)));
  }
  const std::string ini = WriteIni("TorvaneDefaultPortNum=65108\n");
  std::string error;
  EXPECT_FALSE(StartCore(ini, &error));
  EXPECT_EQ(error, "Error: failed to create IPV4 udp socket");
  EXPECT_FALSE(core_->IsRunning());
  EXPECT_TRUE(StopCore());
  EXPECT_EQ(core_->PasvChannels(), nullptr) << "the stop after a failed start left the arrays";

  squatters.back().reset();  // 65127 comes free
  ASSERT_TRUE(StartCore(ini, &error)) << error;
  EXPECT_EQ(core_->BoundPort(), 65127);
}

TEST_F(KXNcNetCoreConcurrent, IpV6CoreRunsOnlyItsOwnSocketAndReceiveThread) {
  ASSERT_TRUE(StartCore(WriteIni("NetProtocol=6\n"))) << core_->ErrorText();
  EXPECT_EQ(core_->Socket(false), INVALID_SOCKET);
  EXPECT_NE(core_->Socket(true), INVALID_SOCKET);
  EXPECT_EQ(Context(kCoreReadIpv4Thread).running, 0);
  EXPECT_EQ(Context(kCoreReadIpv4Thread).started, 1);
  EXPECT_EQ(Context(kCoreReadIpv4Thread).own_thread_id, 0u) << "an IPv4 receive thread was made";
  EXPECT_EQ(Context(kCoreReadIpv6Thread).running, 1);
  EXPECT_EQ(std::memcmp(core_->LocalIpv6(), rig::NetRig::Ipv6(0).data(), 16), 0) << "the local address was not found";
}

TEST_F(KXNcNetCoreConcurrent, StartsWithoutAGatewayWithNoMapping) {
  // The gateway search runs inside host 0, where nothing answers it.
  JQUpnp::SetDiscoveryAllowed(true);
  ASSERT_TRUE(StartCore(WriteIni(""))) << core_->ErrorText();
  EXPECT_EQ(core_->UpnpExternalPortIpv4(), 0);
  EXPECT_EQ(core_->UpnpExternalIpv4(), 0u);
  EXPECT_TRUE(StopCore());
  JQUpnp::SetDiscoveryAllowed(false);
}

TEST_F(KXNcNetCoreConcurrent, ServiceModeNarrowsArraysAndStartMakesNewSeed) {
  core_->SetServiceMode(true);
  ASSERT_TRUE(StartCore(WriteIni("MaxPortChannel=256\nTorvaneDefaultPortNum=7000\n"))) << core_->ErrorText();
  EXPECT_EQ(core_->Config().MaxPortChannel, 8);
  EXPECT_EQ(core_->Config().DirectBroadCastNum, 10);
  EXPECT_EQ(core_->BoundPort(), 7000);
  EXPECT_EQ(core_->RunState().service_mode, 1);
  const uint64_t first_seed = core_->RunState().node_seed;
  StopCore();
  core_->SetServiceMode(false);
  std::this_thread::sleep_for(2ms);  // a new tick for the seed
  ASSERT_TRUE(StartCore(WriteIni("MaxPortChannel=256\n"))) << core_->ErrorText();
  EXPECT_EQ(core_->Config().MaxPortChannel, 256);
  EXPECT_NE(core_->RunState().node_seed, first_seed) << "a second start kept the node seed";
}

TEST_F(KXNcNetCoreConcurrent, PrivateModeSettersAndTheirAnswers) {
  core_->SetPrivateModeAndKey(false, 0x1234);
  EXPECT_EQ(core_->Config().network_key.load(), 0u) << "off must store key 0";
  EXPECT_TRUE(core_->IsNetPrivate()) << "IsNetPrivate answers true when private mode is off";
  core_->SetPrivateModeAndKey(true, 0x1234);
  EXPECT_EQ(core_->Config().network_key.load(), 0x1234u);
  EXPECT_FALSE(core_->IsNetPrivate());
  // A start does not touch them.
  ASSERT_TRUE(StartCore(WriteIni("AcceptPeerType=1\n"))) << core_->ErrorText();
  EXPECT_EQ(core_->Config().private_mode.load(), 1u);
  EXPECT_EQ(core_->Config().network_key.load(), 0x1234u);
  EXPECT_FALSE(core_->IsNetPublic());
  EXPECT_EQ(core_->RunState().total_upload.load(), 0u);
}

TEST_F(KXNcNetCoreConcurrent, HostThreadReceivesPeriodicTicks) {
  EnsureMessageQueue();
  while (PendingMessageCount() != 0) {
    MSG stale;
    PeekMessage(&stale, true);
  }
  core_->SetHostThreadId(GetCurrentThreadId());
  ASSERT_TRUE(StartCore(WriteIni(""))) << core_->ErrorText();
  EXPECT_EQ(Context(kCoreDaemonThread).host_thread_id, GetCurrentThreadId());
  ASSERT_TRUE(WaitMessageFor(5000)) << "no message reached the host thread";
  MSG message;
  ASSERT_TRUE(PeekMessage(&message, true));
  EXPECT_EQ(message.message, CoreAllChangeMsg);
  EXPECT_EQ(message.wParam, 0u);
  EXPECT_EQ(message.lParam, 0);
}

TEST_F(KXNcNetCoreConcurrent, StopOnACoreNeverStartedChangesNothing) {
  EXPECT_TRUE(StopCore());
  EXPECT_FALSE(core_->IsRunning());
  EXPECT_EQ(core_->BoundPort(), 65108);
  EXPECT_EQ(core_->PasvChannels(), nullptr);
}

TEST_F(KXNcNetCoreConcurrent, HundredStartStopCyclesRunClean) {
  const std::string ini = WriteIni("MaxMsgPacketNum=1024\n");
  for (int cycle = 0; cycle < 100; ++cycle) {
    std::string error;
    ASSERT_TRUE(StartCore(ini, &error)) << "cycle " << cycle << ": " << error << " / " << core_->ErrorText();
    ASSERT_EQ(core_->BoundPort(), 65108) << "cycle " << cycle << ": the last cycle's socket was not closed";
    ASSERT_TRUE(StopCore());
    ASSERT_FALSE(core_->IsRunning());
  }
}

// ---- receive checks: datagrams crafted here and sent from host 1 ----

class CoreReceiveConcurrent : public KXNcNetCoreConcurrent {
 protected:
  void SetUp() override {
    KXNcNetCoreConcurrent::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
  }

  void StartAndConnect(bool ipv6) {
    ASSERT_TRUE(StartCore(WriteIni(ipv6 ? "NetProtocol=6\n" : ""))) << core_->ErrorText();
    ASSERT_TRUE(sender_.Open(*rig_, 1, ipv6));
    receive_ = ipv6 ? kCoreReadIpv6Thread : kCoreReadIpv4Thread;
  }

  // Sends and waits until the receive thread has read `count` more datagrams.
  void Send(std::span<const uint8_t> bytes, int count = 1) {
    const uint64_t before = Context(receive_).datagrams_read;
    for (int i = 0; i < count; ++i) ASSERT_TRUE(sender_.SendTo(0, core_->BoundPort(), bytes));
    ASSERT_TRUE(rig::WaitUntil([&] { return Context(receive_).datagrams_read >= before + count; }, kDeadline))
        << "the core did not read what was sent";
  }

  uint64_t Refused() { return Context(receive_).datagrams_refused; }

  // The receive thread counts a datagram as read before it judges it, so
  // outcomes are awaited; a count that overshoots fails at once.
  ::testing::AssertionResult RefusedReaches(uint64_t count) {
    rig::WaitUntil([&] { return Refused() >= count; }, kDeadline);
    if (Refused() == count) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "refused count is " << Refused() << ", expected " << count;
  }
  ::testing::AssertionResult StateReaches(uint32_t code) {
    if (rig::WaitUntil([&] { return Context(receive_).state_code == code; }, kDeadline))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dispatch never saw code " << code;
  }
  ::testing::AssertionResult ControlReaches(uint64_t count) {
    rig::WaitUntil([&] { return core_->RunState().control_received >= count; }, kDeadline);
    if (core_->RunState().control_received == count) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "control packets counted: " << core_->RunState().control_received
                                         << ", expected " << count;
  }

  HostSocket sender_;
  int receive_ = kCoreReadIpv4Thread;
};

std::vector<uint8_t> SessionDatagram(uint8_t direction, int32_t receiver_index, uint8_t command,
                                     std::vector<uint8_t> payload = {}) {
  CoreHeader h;
  h.direction = direction;
  h.version = 1;
  h.command = command;
  h.check_word = 0x4242;
  h.sender_index = 3;
  h.receiver_index = receiver_index;
  std::vector<uint8_t> out(kCoreReceiveBufferSize);
  const int length = BuildSessionDatagram(h, payload, !payload.empty(), 0x1111, out);
  out.resize(length > 0 ? length : 0);
  return out;
}

std::vector<uint8_t> ControlDatagram(uint64_t seed) {
  CoreControlPacket p;
  p.sub_code = kCoreControlHello;
  p.node_seed = seed;
  std::vector<uint8_t> out(32);
  BuildControlDatagram(p, out);
  return out;
}

TEST_F(CoreReceiveConcurrent, EachCheckRefusesItsDatagramAndGoodOnesReachDispatch) {
  StartAndConnect(false);
  if (HasFatalFailure()) return;

  // A good session packet passes every check: its code becomes the state.
  Send(SessionDatagram(102, 0, kCoreCmdData, {1, 2, 3}));
  EXPECT_TRUE(StateReaches(kCoreCmdData));
  EXPECT_EQ(Refused(), 0u);

  std::vector<uint8_t> one_byte = {0x55};
  Send(one_byte);
  EXPECT_TRUE(RefusedReaches(1)) << "a 1-byte datagram passed the envelope";

  std::vector<uint8_t> bad_envelope = SessionDatagram(102, 0, kCoreCmdData, {1, 2, 3});
  bad_envelope[3] ^= 1;
  Send(bad_envelope);
  EXPECT_TRUE(RefusedReaches(2)) << "a bad envelope check byte passed";

  // A header whose check byte is wrong, inside a sound envelope.
  CoreHeader h;
  h.direction = 102;
  h.version = 1;
  h.command = kCoreCmdData;
  h.check_word = 7;
  std::vector<uint8_t> bad_header(kCoreEnvelopeSize + kCoreHeaderSize);
  std::span<uint8_t, kCoreHeaderSize> header_bytes(bad_header.data() + kCoreEnvelopeSize, kCoreHeaderSize);
  EncodeCoreHeader(h, header_bytes);
  header_bytes[5] = CoreHeaderCheckByte(header_bytes) ^ 0x20;
  ASSERT_EQ(EnvelopeSeal(bad_header.data(), header_bytes, kCoreClassSession), 1);
  Send(bad_header);
  EXPECT_TRUE(RefusedReaches(3)) << "a bad header check byte passed";

  const int32_t pasv_slots = core_->Config().PasvSlotCount();
  const int32_t port_slots = core_->Config().MaxPortChannel;
  Send(SessionDatagram(102, pasv_slots, kCoreCmdData, {1}));
  EXPECT_TRUE(RefusedReaches(4)) << "a pasv index at the end of the array passed";
  Send(SessionDatagram(136, port_slots, kCoreCmdData, {1}));
  EXPECT_TRUE(RefusedReaches(5)) << "a port index at the end of the array passed";
  Send(SessionDatagram(136, -1, kCoreCmdData, {1}));
  EXPECT_TRUE(RefusedReaches(6)) << "a negative index passed";
  EXPECT_EQ(Context(receive_).state_code, kCoreCmdData) << "a refused packet reached dispatch";

  // Codes the dispatch does not know pass the checks and are dropped there.
  Send(SessionDatagram(136, port_slots - 1, 9));
  EXPECT_TRUE(StateReaches(9u));
  Send(SessionDatagram(102, pasv_slots - 1, 33));
  EXPECT_TRUE(StateReaches(33u));
  EXPECT_TRUE(RefusedReaches(6));

  // Control packets: a good hello is counted, a bad one dropped uncounted.
  Send(ControlDatagram(77));
  EXPECT_TRUE(ControlReaches(1));
  // One receive thread takes datagrams in order: once the good hello after
  // the bad one is counted, the bad one has been judged.
  Send(ControlDatagram(0));
  Send(ControlDatagram(78));
  EXPECT_TRUE(ControlReaches(2));
  EXPECT_EQ(core_->RunState().control_received, 2u) << "a hello with node seed 0 was taken";
  EXPECT_TRUE(RefusedReaches(6));
  EXPECT_EQ(Context(receive_).datagrams_nonempty, Context(receive_).datagrams_read);
}

TEST_F(CoreReceiveConcurrent, EmptyDatagramsAreSkippedInBurstsOfAtMost512) {
  StartAndConnect(false);
  if (HasFatalFailure()) return;
  const uint32_t passes_before = Context(receive_).loop_counter;
  std::vector<uint8_t> empty;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(sender_.SendTo(0, core_->BoundPort(), empty));
  // One thread reads in order: once the message after the empty datagrams
  // has reached dispatch, every empty one the socket kept has been read. On
  // a loaded machine the socket's buffer may have dropped some.
  Send(SessionDatagram(102, 0, kCoreCmdMessage, {9, 9, 9, 9, 9, 9, 9, 9, 9}));
  ASSERT_TRUE(StateReaches(kCoreCmdMessage)) << "the thread stopped reading after the empty datagrams";
  const uint64_t empties_read = Context(receive_).datagrams_read - 1;
  EXPECT_GT(empties_read, 0u);
  EXPECT_LE(empties_read, 600u);
  EXPECT_EQ(Context(receive_).datagrams_nonempty, 1u) << "an empty datagram was taken for a packet";
  EXPECT_EQ(Refused(), 0u);
  if (empties_read > 512) {
    EXPECT_GE(Context(receive_).loop_counter - passes_before, 2u) << "one wake-up read more than 512 empty datagrams";
  }
}

TEST_F(CoreReceiveConcurrent, Ipv6ThreadAppliesTheSameChecks) {
  StartAndConnect(true);
  if (HasFatalFailure()) return;
  Send(SessionDatagram(102, 1, kCoreCmdClose));
  EXPECT_TRUE(StateReaches(kCoreCmdClose));
  Send(SessionDatagram(102, core_->Config().PasvSlotCount(), kCoreCmdClose));
  EXPECT_TRUE(RefusedReaches(1));
  std::vector<uint8_t> spoilt = SessionDatagram(136, 0, kCoreCmdData, {4, 5});
  spoilt[1] = 2;  // envelope version byte
  Send(spoilt);
  EXPECT_TRUE(RefusedReaches(2));
  Send(ControlDatagram(5));
  EXPECT_TRUE(ControlReaches(1));
}

TEST(CorePacketInfoRecord, CarriesTheFamilyAndTheSessionQuadruple) {
  CoreReceivedDatagram datagram;
  datagram.from.family = 6;
  datagram.header.command = kCoreCmdMessage;
  datagram.header.check_word = 0xABCD;
  datagram.header.sender_index = 17;
  CorePacketInfo info = MakeCorePacketInfo(datagram, kCorePacketSidePasv, 0x42, 300, 5, 99);
  uint8_t bytes[24];
  std::memcpy(bytes, &info, sizeof bytes);
  const uint8_t expected[24] = {0, 1, 1, 23, 0x42, 0, 0x2C, 0x01, 0xCD, 0xAB, 0, 0,
                                5, 0, 0, 0, 17, 0, 0, 0, 99, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, 24), 0) << "the 24 bytes handed to the host differ";

  datagram.from.family = 4;
  datagram.header.command = kCoreCmdGlobalMessage;
  info = MakeCorePacketInfo(datagram, kCorePacketSideGlobal, 7, 10, 5, 99);
  EXPECT_EQ(info.ipv6, 0);
  EXPECT_EQ(info.side, 100);
  EXPECT_EQ(info.check_word, 0) << "a global message carries no session";
  EXPECT_EQ(info.local_index, 0);
  EXPECT_EQ(info.remote_index, 0);
  EXPECT_EQ(info.session_id, 0);
}

TEST(CoreDispatch, TakesEachCodeOnlyInItsDirections) {
  for (uint8_t code : {2, 6}) {
    EXPECT_TRUE(DispatchTakes(code, 102, false)) << int(code);
    EXPECT_FALSE(DispatchTakes(code, 136, false)) << int(code);
  }
  // A keep-alive and its answer travel both ways: either side probes a
  // session it doubts.
  for (uint8_t code : {0, 1}) {
    EXPECT_TRUE(DispatchTakes(code, 102, false)) << int(code);
    EXPECT_TRUE(DispatchTakes(code, 136, false)) << int(code);
  }
  for (uint8_t code : {3, 4, 5, 7, 8}) {
    EXPECT_FALSE(DispatchTakes(code, 102, false)) << int(code);
    EXPECT_TRUE(DispatchTakes(code, 136, false)) << int(code);
  }
  for (uint8_t code : {15, 16, 17, 18, 19, 22, 23, 24, 255}) {
    EXPECT_TRUE(DispatchTakes(code, 102, true)) << int(code);
    EXPECT_TRUE(DispatchTakes(code, 136, true)) << int(code);
  }
  EXPECT_TRUE(DispatchTakes(34, 102, false));
  EXPECT_FALSE(DispatchTakes(34, 136, true)) << "peer records are not taken in service mode";
  for (uint8_t code : {9, 14, 20, 33, 254}) EXPECT_FALSE(DispatchTakes(code, 102, false)) << int(code);
}

}  // namespace
