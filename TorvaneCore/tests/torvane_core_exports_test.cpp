// The C interface of the overlay core: null answers for a null core,
// answers of a core that is not running, and the diagnostics of a running
// core started through the interface inside a rig host.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TorvaneCore/include/torvane_core.h"
#include "TorvaneCore/tests/dump_text.h"
#include "base/JQUpnp.h"
#include "tests/rig/net_rig.h"
#include "tests/rig/rig_gtest.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct NullCase {
  const char* name;
  std::function<bool()> answers_null;
};

TEST(TorvaneCoreExports, EveryExportGivesItsNullAnswerForANullCoreAndTouchesNothing) {
  KXNcNetCore* const none = nullptr;
  uint8_t bytes[64] = {0xAB};
  int32_t i32 = 77;
  uint16_t u16 = 77;
  uint8_t u8 = 77;
  uint32_t u32 = 77;
  uint64_t u64 = 77;
  int64_t i64 = 77;
  CorePacketInfo info{};
  CorePeerAddr addresses[2]{};
  char text[1000] = "keep";
  auto untouched = [&] {
    return i32 == 77 && u16 == 77 && u8 == 77 && u32 == 77 && u64 == 77 && i64 == 77 && std::strcmp(text, "keep") == 0;
  };
  const std::vector<NullCase> cases = {
      {"Start", [&] { return !TorvaneCore_Start(none, "", "x.ini", 0, 0, 0, 0, text, 0); }},
      {"Stop", [&] { return !TorvaneCore_Stop(none); }},
      {"SetPrivateModeAndKey", [&] { return TorvaneCore_SetPrivateModeAndKey(none, 1, 5), true; }},
      {"ExtSetMsgThreadId", [&] { return TorvaneCore_ExtSetMsgThreadId(none, 1, 0, 1), true; }},
      {"ExtSetServiceMode", [&] { return TorvaneCore_ExtSetServiceMode(none), true; }},
      {"FreeCore", [&] { return TorvaneCore_FreeCore(none), true; }},
      {"IsNetPrivate", [&] { return !TorvaneCore_IsNetPrivate(none); }},
      {"IsNetPublic", [&] { return !TorvaneCore_IsNetPublic(none); }},
      {"ExtTryGetCoreDefaultPort", [&] { return TorvaneCore_ExtTryGetCoreDefaultPort(none) == 0; }},
      {"ExtTryGetNewPacket", [&] { return !TorvaneCore_ExtTryGetNewPacket(none, bytes, &u16, &info); }},
      {"ExtGetSingleMsgCode", [&] { return TorvaneCore_ExtGetSingleMsgCode(nullptr) == 0; }},
      {"ExtGetAllChangeMsgCode", [&] { return TorvaneCore_ExtGetAllChangeMsgCode(nullptr) == 0; }},
      {"ExtGetBroadMsgCode", [&] { return TorvaneCore_ExtGetBroadMsgCode(nullptr) == 0; }},
      {"ExtSendDataByDetail", [&] { return !TorvaneCore_ExtSendDataByDetail(none, bytes, 4, 0, 1, 1, 1, 0, 0); }},
      {"ExtSendDataByDetail2", [&] { return !TorvaneCore_ExtSendDataByDetail2(none, bytes, 4, 0, 1, 1, 1, 0); }},
      {"ExtSendMsgByDetail", [&] { return !TorvaneCore_ExtSendMsgByDetail(none, bytes, 4, 0, 1, 1, 1, 0, 0); }},
      {"ExtSendDataBySessionNum", [&] { return !TorvaneCore_ExtSendDataBySessionNum(none, bytes, 4, 0, 1, 0); }},
      {"ExtSendMsgBySessionNum", [&] { return !TorvaneCore_ExtSendMsgBySessionNum(none, bytes, 4, 0, 1, 0); }},
      {"ExtBroadCastMessages", [&] { return TorvaneCore_ExtBroadCastMessages(none, "hi", 1) == -1; }},
      {"ExtTrySendDataWithAck", [&] { return !TorvaneCore_ExtTrySendDataWithAck(none, 0, 1, 1, 1, bytes, 4); }},
      {"ExtTrySendLoginMsgWithAck", [&] { return !TorvaneCore_ExtTrySendLoginMsgWithAck(none, 0, 1, 1, 1, bytes, 4); }},
      {"ExtTryLockChannelData", [&] { return !TorvaneCore_ExtTryLockChannelData(none, 0, 1, 1, 1); }},
      {"ExtTryUnlockChannelData", [&] { return TorvaneCore_ExtTryUnlockChannelData(none, 0, 1), true; }},
      {"ExtIsSessionStillActive", [&] { return !TorvaneCore_ExtIsSessionStillActive(none, 0, 1, 1, 1); }},
      {"ExtTryGetChannelPara", [&] { return !TorvaneCore_ExtTryGetChannelPara(none, 0, 1, &i32, &i32, &u16, &u8); }},
      {"ExtTryGetChannelIpPort",
       [&] { return !TorvaneCore_ExtTryGetChannelIpPort(none, 0, 1, 1, 1, bytes, &u16, &u8); }},
      {"ExtTryGetChannelUserid", [&] { return !TorvaneCore_ExtTryGetChannelUserid(none, 0, 1, 1, 1, &u64); }},
      {"ExtTryGetChannelStartLoginTime",
       [&] { return !TorvaneCore_ExtTryGetChannelStartLoginTime(none, 0, 1, 1, 1, &i64); }},
      {"ExtTryGetAppNodeBasicStruct", [&] { return !TorvaneCore_ExtTryGetAppNodeBasicStruct(none, 0, 1, &i32); }},
      {"ExtTryDirectGetAppNodeBasicStruct",
       [&] { return !TorvaneCore_ExtTryDirectGetAppNodeBasicStruct(none, 0, 1, &i32); }},
      {"ExtTryGetAppNodeAdvanceStruct",
       [&] { return !TorvaneCore_ExtTryGetAppNodeAdvanceStruct(none, 0, &i32, &u16); }},
      {"ExtTryDirectGetAppNodeAdvanceStruct",
       [&] { return !TorvaneCore_ExtTryDirectGetAppNodeAdvanceStruct(none, 0, &i32, &u16); }},
      {"ExtTryGetPortChannelLoginState",
       [&] { return TorvaneCore_ExtTryGetPortChannelLoginState(none, 0, &i32, &u16) == -1; }},
      {"ExtTrySetChannelLoginStatusOK", [&] { return !TorvaneCore_ExtTrySetChannelLoginStatusOK(none, 0, 1, 1, 1); }},
      {"ExtTryAbortSession", [&] { return !TorvaneCore_ExtTryAbortSession(none, 0, 1, 1, 1); }},
      {"AddPeerByPasvConnectIPV4", [&] { return TorvaneCore_AddPeerByPasvConnectIPV4(none, 0x0A000001, 9) == -1; }},
      {"AddPeerByPasvConnectIPV6", [&] { return TorvaneCore_AddPeerByPasvConnectIPV6(none, bytes, 9) == -1; }},
      {"ExtAppendIPV4PeerToList", [&] { return !TorvaneCore_ExtAppendIPV4PeerToList(none, 0x0A000001, 9, 0, 0, 0); }},
      {"ExtAppendIPV6PeerToList", [&] { return !TorvaneCore_ExtAppendIPV6PeerToList(none, bytes, 9, 0, 0, 0); }},
      {"ExtAppendBroadCastIp", [&] { return !TorvaneCore_ExtAppendBroadCastIp(none, bytes, 1, 4); }},
      {"KeepNatBroad", [&] { return TorvaneCore_KeepNatBroad(none, 0) == -1; }},
      {"ExtGetCurrentPeerList", [&] { return TorvaneCore_ExtGetCurrentPeerList(none, addresses, 2, 1, 1, 1, 0) == 0; }},
      {"ExtGetCurrentPeerListForBroad",
       [&] { return TorvaneCore_ExtGetCurrentPeerListForBroad(none, addresses, 2) == 0; }},
      {"ExtGetSwapPeerListIPV4",
       [&] { return TorvaneCore_ExtGetSwapPeerListIPV4(none, &u32, &u16, 1, 0, 0, 100, 1) == 0; }},
      {"ExtGetSwapPeerListIPV6",
       [&] { return TorvaneCore_ExtGetSwapPeerListIPV6(none, addresses, &u16, 1, 0, 0, 100, 1) == 0; }},
      {"ExtGetSwapPeerListServiceIPV4",
       [&] { return TorvaneCore_ExtGetSwapPeerListServiceIPV4(none, &u32, &u16, 1, 0, 0, 100) == 0; }},
      {"ExtGetSwapPeerListServiceIPV6",
       [&] { return TorvaneCore_ExtGetSwapPeerListServiceIPV6(none, addresses, &u16, 1, 0, 0, 100) == 0; }},
      {"ServiceNode", [&] { return TorvaneCore_ServiceNode(none, addresses, &u16, 1, 1) == 0; }},
      {"ExtTryCorePeerBroadCastIpv4",
       [&] { return TorvaneCore_ExtTryCorePeerBroadCastIpv4(none, 0x0A000001, 9, 0, 1, 0, 0, 4, 1, 0, -1) == -1; }},
      {"ExtTryCorePeerBroadCastIpv6",
       [&] { return TorvaneCore_ExtTryCorePeerBroadCastIpv6(none, bytes, 9, 0, 1, 0, 0, 4, 1, 0, -1) == -1; }},
      {"ExtTryInitJfileSubChannel",
       [&] {
         return TorvaneCore_ExtTryInitJfileSubChannel(none, "f", 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 100, 0, 65536, 1, 0, 1,
                                                      2) == -1;
       }},
      {"ExtTryGetJfileSubChannelStatus", [&] { return TorvaneCore_ExtTryGetJfileSubChannelStatus(none, 0, &i64) == -1; }},
      {"ExtTryFreeJfileSubChannel", [&] { return !TorvaneCore_ExtTryFreeJfileSubChannel(none, 0); }},
      {"ExtGetActiveNodeNum", [&] { return TorvaneCore_ExtGetActiveNodeNum(none) == 0; }},
      {"ExtGetTotalActivePasvSession", [&] { return TorvaneCore_ExtGetTotalActivePasvSession(none) == 0; }},
      {"ExtGetTotalActiveProtSession", [&] { return TorvaneCore_ExtGetTotalActiveProtSession(none) == 0; }},
      {"ExtGetMaxPasvChannelNum", [&] { return TorvaneCore_ExtGetMaxPasvChannelNum(none) == 0; }},
      {"ExtGetMaxPasvExtChannelNum", [&] { return TorvaneCore_ExtGetMaxPasvExtChannelNum(none) == 0; }},
      {"ExtGetMaxPasvTotalChannelNum", [&] { return TorvaneCore_ExtGetMaxPasvTotalChannelNum(none) == 0; }},
      {"ExtGetMaxPortChannelNum", [&] { return TorvaneCore_ExtGetMaxPortChannelNum(none) == 0; }},
      {"ExtGetTotalUpload", [&] { return TorvaneCore_ExtGetTotalUpload(none) == 0; }},
      {"ExtGetTotalDownload", [&] { return TorvaneCore_ExtGetTotalDownload(none) == 0; }},
      {"ExtGetTotalPortConnection", [&] { return TorvaneCore_ExtGetTotalPortConnection(none) == 0; }},
      {"ExtGetTotalPasvConnection", [&] { return TorvaneCore_ExtGetTotalPasvConnection(none) == 0; }},
      {"ExtTryGetRunningParameters",
       [&] {
         return !TorvaneCore_ExtTryGetRunningParameters(none, &u16, &i32, &i32, &i32, &i32, &i32, &i32, &i32, &u64,
                                                        &u64, &u64, &u64, &i64, &i64);
       }},
      {"ExtGetLocalIpv4", [&] { return TorvaneCore_ExtGetLocalIpv4(none, &u32, &u32, &u16, &u16, &u8), true; }},
      {"ExtGetLocalIpv6", [&] { return TorvaneCore_ExtGetLocalIpv6(none, bytes, bytes, &u16, &u16, &u8), true; }},
      {"ExtGetUpnpIpAddress",
       [&] { return TorvaneCore_ExtGetUpnpIpAddress(none, &u32, &u32, bytes, bytes, &u16, &u16, 1), true; }},
      {"GetThreadsDebugInfo", [&] { return TorvaneCore_GetThreadsDebugInfo(none, text), true; }},
      {"DumpSessions", [&] { return TorvaneCore_DumpSessions(none, "/nonexistent/dump.txt", 1), true; }},
  };
  for (const NullCase& c : cases) {
    EXPECT_TRUE(c.answers_null()) << c.name << " gave another answer than its null answer";
    EXPECT_TRUE(untouched()) << c.name << " wrote through an output for a null core";
    EXPECT_EQ(bytes[0], 0xAB) << c.name << " wrote into a buffer for a null core";
  }
}

TEST(TorvaneCoreExports, CoreIndependentAnswersAndACoreNeverStarted) {
  EXPECT_EQ(TorvaneCore_GetCurrentVersion(), 106);
  char copyright[64];
  std::memset(copyright, 'z', sizeof copyright);
  TorvaneCore_GetCurrentCopyRight(copyright);
  EXPECT_EQ(std::strlen(copyright), 51u);
  const struct {
    const char* text;
    uint32_t hash;
  } hashes[] = {{"", 4660}, {"abc", 0x00637055}, {"abcd", ~(4660u ^ 0x64636261u)}, {"abcde", ~(4660u ^ 0x64636261u) ^ 0x65}};
  for (const auto& h : hashes) EXPECT_EQ(TorvaneCore_StdGetStringHash32Value(h.text), h.hash) << '"' << h.text << '"';

  int any = 0;
  EXPECT_EQ(TorvaneCore_ExtGetSingleMsgCode(&any), 1125);
  EXPECT_EQ(TorvaneCore_ExtGetAllChangeMsgCode(&any), 1131);
  EXPECT_EQ(TorvaneCore_ExtGetBroadMsgCode(&any), 1135);

  KXNcNetCore* core = TorvaneCore_NewCore();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(TorvaneCore_ExtTryGetCoreDefaultPort(core), 65108);
  TorvaneCore_SetPrivateModeAndKey(core, 1, 42);
  EXPECT_FALSE(TorvaneCore_IsNetPrivate(core)) << "private mode on answers false";
  TorvaneCore_SetPrivateModeAndKey(core, 0, 42);
  EXPECT_TRUE(TorvaneCore_IsNetPrivate(core));

  uint32_t local = 9, external = 9;
  uint16_t bound = 9, external_port = 9;
  uint8_t mapped = 9;
  TorvaneCore_ExtGetLocalIpv4(core, &local, &external, &bound, &external_port, &mapped);
  EXPECT_EQ(local | external | bound | external_port | mapped, 0u) << "figures before the first start must be 0";

  char line[1000] = "";
  TorvaneCore_GetThreadsDebugInfo(core, line);
  EXPECT_STREQ(line, "x");
  EXPECT_FALSE(TorvaneCore_ExtTryGetRunningParameters(core, &bound, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(bound, 0) << "a refused call wrote a value";
  EXPECT_EQ(TorvaneCore_ExtBroadCastMessages(core, "hi", 1), 0);
  EXPECT_EQ(TorvaneCore_ExtTryCorePeerBroadCastIpv4(core, 0x0A000001, 9, 0, 1, 0, 0, 4, 1, 0, -1), -100);
  uint8_t start[16] = {};
  start[0] = 1;
  EXPECT_FALSE(TorvaneCore_ExtAppendBroadCastIp(core, start, 1, 4));
  TorvaneCore_FreeCore(core);
}

// A core started through the interface in a rig host: the running
// diagnostics, then the same core stopped.
class TorvaneCoreExportsConcurrent : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_SKIP_UNLESS_RIG_AVAILABLE();
    JQUpnp::SetDiscoveryAllowed(false);
    rig::RigOptions options;
    options.hosts = 1;
    options.default_routes = true;
    std::string why;
    rig_ = rig::NetRig::Create(options, &why);
    ASSERT_TRUE(rig_ != nullptr) << why;
    dir_ = std::filesystem::temp_directory_path() / ("core_exports_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    core_ = TorvaneCore_NewCore();
  }
  void TearDown() override {
    if (core_ != nullptr && rig_) rig_->RunIn(0, [&] { TorvaneCore_Stop(core_); });
    TorvaneCore_FreeCore(core_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path dir_;
  KXNcNetCore* core_ = nullptr;
};

using coretest::MaskNumbers;

TEST_F(TorvaneCoreExportsConcurrent, RunningCoreDiagnosticsHaveTheirFormats) {
  const std::string ini = (dir_ / "core.ini").string();
  std::ofstream(ini) << "[Torvane_p2p_program]\nMaxPortChannel=16\nMaxPasvChannel=20\nMaxExtPasvChannel=3\n";
  char error[64] = "";
  bool started = false;
  ASSERT_TRUE(rig_->RunIn(0, [&] { started = TorvaneCore_Start(core_, "", ini.c_str(), 0, 0, 0, 0, error, 0); }));
  ASSERT_TRUE(started) << error;

  char line[1000] = "";
  TorvaneCore_GetThreadsDebugInfo(core_, line);
  EXPECT_EQ(MaskNumbers(line),
            "Tick and Code , ipvN:N:N core_io:N:N subio:N:N session_start:N:N, daemon:N:N , jfile:N:N\n");

  uint16_t port = 0;
  int32_t protocol = 0, max_port = 0, zero = 9;
  uint64_t totals[4] = {9, 9, 9, 9};
  ASSERT_TRUE(TorvaneCore_ExtTryGetRunningParameters(core_, &port, &protocol, nullptr, &max_port, nullptr, nullptr,
                                                     nullptr, &zero, &totals[0], &totals[1], &totals[2], &totals[3],
                                                     nullptr, nullptr));
  EXPECT_EQ(port, 65108);
  EXPECT_EQ(protocol, 4);
  EXPECT_EQ(max_port, TorvaneCore_ExtGetMaxPortChannelNum(core_));
  EXPECT_EQ(zero, 0);
  EXPECT_EQ(totals[0] | totals[1] | totals[2] | totals[3], 0u);
  EXPECT_TRUE(TorvaneCore_ExtTryGetRunningParameters(core_, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  const int32_t max_pasv = TorvaneCore_ExtGetMaxPasvTotalChannelNum(core_);
  EXPECT_EQ(max_pasv, TorvaneCore_ExtGetMaxPasvChannelNum(core_) + TorvaneCore_ExtGetMaxPasvExtChannelNum(core_));
  EXPECT_EQ(TorvaneCore_ExtGetTotalUpload(core_), 0u);

  uint16_t external_port = 9;
  uint8_t mapped = 9;
  TorvaneCore_ExtGetLocalIpv4(core_, nullptr, nullptr, &port, &external_port, &mapped);
  EXPECT_EQ(port, 65108);
  EXPECT_EQ(external_port, 0) << "no gateway, no mapping";
  EXPECT_EQ(mapped, 0);

  const std::filesystem::path dump = dir_ / "dump.txt";
  TorvaneCore_DumpSessions(core_, dump.c_str(), 1);
  TorvaneCore_DumpSessions(core_, dump.c_str(), 0);
  const std::string one =
      "\n=========================Dump torvane core session, time=T =============================\n"
      "Peer count, total 0 active peers , errors:0\n"
      "=======================End of torvane core dump , max pasv=" + std::to_string(max_pasv) +
      " , max port=" + std::to_string(max_port) + " ====================\n\n";
  EXPECT_EQ(coretest::MaskTimes(ReadFile(dump)), one + one)
      << "two dumps of a core without sessions, one after the other";

  // A path of 1280 bytes is refused, one of 1279 is written.
  std::filesystem::path deep = dir_;
  while (deep.string().size() < 1000) deep /= std::string(200, 'd');
  std::filesystem::create_directories(deep);
  const size_t room = 1280 - deep.string().size() - 1;
  const std::string too_long = (deep / std::string(room, 'f')).string();
  const std::string longest = (deep / std::string(room - 1, 'f')).string();
  ASSERT_EQ(too_long.size(), 1280u);
  TorvaneCore_DumpSessions(core_, too_long.c_str(), 1);
  TorvaneCore_DumpSessions(core_, longest.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(too_long)) << "a path of 1280 bytes was written";
  EXPECT_TRUE(std::filesystem::exists(longest)) << "a path of 1279 bytes was not written";

  bool stopped = false;
  rig_->RunIn(0, [&] { stopped = TorvaneCore_Stop(core_); });
  EXPECT_TRUE(stopped);
  TorvaneCore_GetThreadsDebugInfo(core_, line);
  EXPECT_STREQ(line, "x");
  EXPECT_FALSE(TorvaneCore_ExtTryGetRunningParameters(core_, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
}

}  // namespace
