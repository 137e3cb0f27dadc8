// The C interface of the transfer library: null answers for a null core,
// daemon or INI object; setters refused while the threads run; the task
// report and state dump; the address, path, INI and UTF-16 utilities.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Ztp2p/KX_ZtCore2.h"
#include "Ztp2p/include/ztp2p.h"
#include "Ztp2p/tests/test_support.h"

namespace {

using ztp2p::KX_ZtCore2;
using ztp2p_test::TempDir;

struct NullCase {
  const char* name;
  std::function<bool()> answers_null;
};

TEST(Ztp2pExports, EveryCoreAndDaemonExportGivesItsNullAnswerForNull) {
  ZtCoreHandle* const core = nullptr;
  ZtFtpHandle* const ftp = nullptr;
  ZtIniHandle* const ini = nullptr;
  ZtHash3 hash{{1, 2, 3}};
  int32_t i32 = 77;
  int64_t i64 = 77;
  uint16_t u16 = 77;
  uint8_t key[32] = {1};
  char text[1024] = "keep";
  auto untouched = [&] { return i32 == 77 && i64 == 77 && u16 == 77 && std::strcmp(text, "keep") == 0; };
  const std::vector<NullCase> cases = {
      {"FreeP2PCore", [&] { return TZT2_FreeP2PCore(core), true; }},
      {"TryStartCore", [&] { return !TZT2_TryStartCore(core, &i32); }},
      {"TryStopCore", [&] { return TZT2_TryStopCore(core), true; }},
      {"SetTaskByPara", [&] { return !TZT2_SetTaskByPara(core, "a", "/tmp/", &hash, &hash, 0, 10, 0, 0); }},
      {"SetTaskByUrl", [&] { return !TZT2_SetTaskByUrl(core, "zt:|", "/tmp/", 0); }},
      {"GetTaskFilesize", [&] { return TZT2_GetTaskFilesize(core) == 0; }},
      {"SetDownTaskAutoRename", [&] { return TZT2_SetDownTaskAutoRename(core, 1), true; }},
      {"IsDownTaskFinish", [&] { return !TZT2_IsDownTaskFinish(core); }},
      {"IsTaskSuccFinishAndAutoRename", [&] { return !TZT2_IsTaskSuccFinishAndAutoRename(core); }},
      {"IsTaskFinished", [&] { return !TZT2_IsTaskFinished(core); }},
      {"IsBlockFinished", [&] { return !TZT2_IsBlockFinished(core, 0); }},
      {"GetFinishedBlocks", [&] { return TZT2_GetFinishedBlocks(core) == 0; }},
      {"GetTotalBlocks", [&] { return TZT2_GetTotalBlocks(core) == 0; }},
      {"GetFinishPercentFloat", [&] { return TZT2_GetFinishPercentFloat(core) == 0.0f; }},
      {"GetFinishPercentInt", [&] { return TZT2_GetFinishPercentInt(core) == 0; }},
      {"SetRandomBlockPos", [&] { return !TZT2_SetRandomBlockPos(core, 1); }},
      {"SetRandomStreamMode", [&] { return TZT2_SetRandomStreamMode(core, 1) == 0; }},
      {"GetTaskSettingInfo", [&] { return TZT2_GetTaskSettingInfo(core, text), true; }},
      {"SetParaForSocket",
       [&] { return TZT2_SetParaForSocket(core, 5000, 1 << 20, 1 << 20, 48, 40, 40, 200, 800, 0, 0, 0, 1, 0, 0, 1), true; }},
      {"SetParaForChannel", [&] { return TZT2_SetParaForChannel(core, 1, 1, 1, 1, 18, 8), true; }},
      {"SetChannelNum", [&] { return TZT2_SetChannelNum(core, 1, 1, 1), true; }},
      {"SetNetMode", [&] { return TZT2_SetNetMode(core, 1, 1), true; }},
      {"IsRunInLocalNetMode", [&] { return !TZT2_IsRunInLocalNetMode(core); }},
      {"SetUpdParrNum", [&] { return TZT2_SetUpdParrNum(core, 6), true; }},
      {"SetUpdSingleTransferMode", [&] { return TZT2_SetUpdSingleTransferMode(core, 1), true; }},
      {"SetUpdTransferMode", [&] { return TZT2_SetUpdTransferMode(core, 1), true; }},
      {"SetUpnpMode", [&] { return TZT2_SetUpnpMode(core, 1), true; }},
      {"SetCompressMode", [&] { return TZT2_SetCompressMode(core, 1) == 0; }},
      {"GetCompressSaveBytes", [&] { return TZT2_GetCompressSaveBytes(core) == 0; }},
      {"SetP2PLimitSpeed", [&] { return !TZT2_SetP2PLimitSpeed(core, 100000, 100000); }},
      {"SetUserAttribute", [&] { return TZT2_SetUserAttribute(core, 1, 2, 3, 4, 5), true; }},
      {"SetSpeedCountPara", [&] { return TZT2_SetSpeedCountPara(core, 1, 2, 3), true; }},
      {"SetZtDataRestarttime", [&] { return TZT2_SetZtDataRestarttime(core, 10), true; }},
      {"SetSameIpCountSwtich", [&] { return TZT2_SetSameIpCountSwtich(core, 1), true; }},
      {"SetZtTransferKey", [&] { return !TZT2_SetZtTransferKey(core, key); }},
      {"SetMyUniqueID", [&] { return TZT2_SetMyUniqueID(core, key), true; }},
      {"SetMyUniqueCode", [&] { return TZT2_SetMyUniqueCode(core, nullptr), true; }},
      {"SetZtOutSideIpv4", [&] { return TZT2_SetZtOutSideIpv4(core, 1), true; }},
      {"SetZtOutSideIpv6", [&] { return TZT2_SetZtOutSideIpv6(core, key), true; }},
      {"SetGlobalCountPointer", [&] { return TZT2_SetGlobalCountPointer(core, &i64, &i64), true; }},
      {"AttachSocket", [&] { return !TZT2_AttachSocket(core, 0); }},
      {"DetachSocket", [&] { return !TZT2_DetachSocket(core); }},
      {"SetP2pCoreDebugMode", [&] { return TZT2_SetP2pCoreDebugMode(core, 1) == 0; }},
      {"GetMaxPortSessionNum", [&] { return TZT2_GetMaxPortSessionNum(core) == 0; }},
      {"GetMaxPasvSessionNum", [&] { return TZT2_GetMaxPasvSessionNum(core) == 0; }},
      {"GetMaxExtSessionNum", [&] { return TZT2_GetMaxExtSessionNum(core) == 0; }},
      {"GetSocketPortNum", [&] { return TZT2_GetSocketPortNum(core) == 0; }},
      {"AppendIpv4Seed", [&] { return !TZT2_AppendIpv4Seed(core, 0x0A000001, 5000); }},
      {"AppendIpv6Seed", [&] { return !TZT2_AppendIpv6Seed(core, key, 5000); }},
      {"AppendUnionSeed", [&] { return !TZT2_AppendUnionSeed(core, key, 5000); }},
      {"GetActiveSeedIpPeerNum", [&] { return TZT2_GetActiveSeedIpPeerNum(core) == 0; }},
      {"GetTotalActiveIpPeer", [&] { return TZT2_GetTotalActiveIpPeer(core) == 0; }},
      {"GetUploadSpeed", [&] { return TZT2_GetUploadSpeed(core) == 0; }},
      {"GetDownloadSpeed", [&] { return TZT2_GetDownloadSpeed(core) == 0; }},
      {"GetUploadBytes", [&] { return TZT2_GetUploadBytes(core) == 0; }},
      {"GetDownloadBytes", [&] { return TZT2_GetDownloadBytes(core) == 0; }},
      {"GetLostPacketNum", [&] { return TZT2_GetLostPacketNum(core) == 0; }},
      {"GetTotalBadBlockNum", [&] { return TZT2_GetTotalBadBlockNum(core) == 0; }},
      {"GetLastFileFault", [&] {
         char text[8] = "x";
         return !TZT2_GetLastFileFault(core, text, sizeof text) && text[0] == '\0';
       }},
      {"GetPortConnectSuccTimes", [&] { return TZT2_GetPortConnectSuccTimes(core) == 0; }},
      {"GetPasvConnectSuccTimes", [&] { return TZT2_GetPasvConnectSuccTimes(core) == 0; }},
      {"GetActivePortChannelNum", [&] { return TZT2_GetActivePortChannelNum(core) == 0; }},
      {"GetActivePasvChannelNum", [&] { return TZT2_GetActivePasvChannelNum(core) == 0; }},
      {"GetActiveTotalChannelNum", [&] { return TZT2_GetActiveTotalChannelNum(core) == 0; }},
      {"GetTotalWaitReleaseChannelNum", [&] { return TZT2_GetTotalWaitReleaseChannelNum(core) == 0; }},
      {"GetTotalWaitingKillSession", [&] { return TZT2_GetTotalWaitingKillSession(core) == 0; }},
      {"GetSessionDelay", [&] { return !TZT2_GetSessionDelay(core, 0, &i32, &i32); }},
      {"IsTaskThreadActive", [&] { return !TZT2_IsTaskThreadActive(core); }},
      {"IsNetThreadActive", [&] { return !TZT2_IsNetThreadActive(core); }},
      {"GetTaskThreadLasttick", [&] { return TZT2_GetTaskThreadLasttick(core) == 0; }},
      {"GetNetThreadLasttick", [&] { return TZT2_GetNetThreadLasttick(core) == 0; }},
      {"GetTaskThreadDebugCode", [&] { return TZT2_GetTaskThreadDebugCode(core) == 0; }},
      {"GetNetThreadDebugCode", [&] { return TZT2_GetNetThreadDebugCode(core) == 0; }},
      {"GetDaemonThreadCPUUserTimes", [&] { return TZT2_GetDaemonThreadCPUUserTimes(core) == 0; }},
      {"GetDaemonThreadCPUKernalTimes", [&] { return TZT2_GetDaemonThreadCPUKernalTimes(core) == 0; }},
      {"GetNetThreadCPUUserTimes", [&] { return TZT2_GetNetThreadCPUUserTimes(core) == 0; }},
      {"GetNetThreadCPUKernalTimes", [&] { return TZT2_GetNetThreadCPUKernalTimes(core) == 0; }},
      {"TryDumpChannelByNum", [&] { return TZT2_TryDumpChannelByNum(core, 0, text), true; }},
      {"DumpLibRunUnicode", [&] { return TZT2_DumpLibRunUnicode(core, text), true; }},
      {"SetParaForMiniFtp", [&] { return !TZT2_SetParaForMiniFtp(ftp, nullptr, 2121, 30000, 0, 0, 0, 0); }},
      {"StartMiniFtp", [&] { return !TZT2_StartMiniFtp(ftp, &i32); }},
      {"StopMiniFtp", [&] { return TZT2_StopMiniFtp(ftp), true; }},
      {"FreeMiniFtpCore", [&] { return TZT2_FreeMiniFtpCore(ftp), true; }},
      {"GetMiniFtpFilename", [&] { return TZT2_GetMiniFtpFilename(ftp, text), true; }},
      {"GetMiniFtpAddrAndPort", [&] { return TZT2_GetMiniFtpAddrAndPort(ftp, text, &u16), true; }},
      {"SetMinFtpDebugMode", [&] { return TZT2_SetMinFtpDebugMode(ftp, 1), true; }},
      {"KXSTR_FreeUtf8IniFileCore", [&] { return KXSTR_FreeUtf8IniFileCore(ini), true; }},
      {"KXSTR_SaveIniFileNow", [&] { return !KXSTR_SaveIniFileNow(ini); }},
      {"KXSTR_ReadStringValue", [&] { return !KXSTR_ReadStringValue(ini, "s", "k", text, 5); }},
      {"KXSTR_ReadInt64Value", [&] { return KXSTR_ReadInt64Value(ini, "s", "k") == 0; }},
      {"KXSTR_ReadInt32Value", [&] { return KXSTR_ReadInt32Value(ini, "s", "k") == 0; }},
      {"KXSTR_WriteStringValue", [&] { return !KXSTR_WriteStringValue(ini, "s", "k", "v"); }},
      {"KXSTR_WriteInt64Value", [&] { return !KXSTR_WriteInt64Value(ini, "s", "k", 1); }},
      {"KXSTR_WriteInt32Value", [&] { return !KXSTR_WriteInt32Value(ini, "s", "k", 1); }},
      {"KXSTR_OpenUtf8IniFileCore", [&] { return KXSTR_OpenUtf8IniFileCore(nullptr) == nullptr; }},
  };
  for (const NullCase& c : cases) {
    EXPECT_TRUE(c.answers_null()) << c.name << " gave another answer than its null answer";
    EXPECT_TRUE(untouched()) << c.name << " wrote through an output for a null object";
  }
}

// What the setters may change, in one comparable record.
struct Settings {
  std::vector<int64_t> values;
  static Settings Of(const KX_ZtCore2& c) {
    return {{c.baseUdpPort, c.receiveBufferSize, c.sendBufferSize, c.idleTimeout, c.portCount, c.pasvCount,
             c.extCount, c.cacheSize, c.windowSlots, c.parallelNumber, c.localNetMode, c.family,
             c.singleTransferMode, c.udpTransferMode, c.upnp, c.compressionMode, c.net.receiveLimit, c.net.sendLimit,
             c.speedInterval, c.notifyWindow, c.transferKey[0], reinterpret_cast<intptr_t>(c.net.callerSent.load()),
             c.socket.get()}};
  }
};

TEST(Ztp2pExports, SettersRefusedWhileTheThreadsRunChangeNothing) {
  int64_t counter = 0;
  const uint8_t key[32] = {9};
  // Each setter under the rule that names the thread it looks at.
  struct Rule {
    const char* name;
    bool task_thread_is_enough;
    std::function<void(KX_ZtCore2*)> call;
  };
  const std::vector<Rule> rules = {
      {"SetParaForSocket", true,
       [](KX_ZtCore2* c) { TZT2_SetParaForSocket(c, 5000, 1 << 20, 1 << 20, 60, 60, 60, 300, 900, 1, 0, 1, 0, 0, 1, 0); }},
      {"SetParaForChannel", true, [](KX_ZtCore2* c) { TZT2_SetParaForChannel(c, 3, 4, 5, 6, 20, 6); }},
      {"SetNetMode", true, [](KX_ZtCore2* c) { TZT2_SetNetMode(c, 1, 1); }},
      {"SetUpnpMode", true, [](KX_ZtCore2* c) { TZT2_SetUpnpMode(c, 0); }},
      {"SetSpeedCountPara", true, [](KX_ZtCore2* c) { TZT2_SetSpeedCountPara(c, 5, 6, 3); }},
      {"SetGlobalCountPointer", true, [&](KX_ZtCore2* c) { TZT2_SetGlobalCountPointer(c, &counter, &counter); }},
      {"AttachSocket", true, [](KX_ZtCore2* c) { TZT2_AttachSocket(c, 1234); }},
      {"SetChannelNum", false, [](KX_ZtCore2* c) { TZT2_SetChannelNum(c, 3, 4, 5); }},
      {"SetUpdParrNum", false, [](KX_ZtCore2* c) { TZT2_SetUpdParrNum(c, 6); }},
      {"SetUpdSingleTransferMode", false, [](KX_ZtCore2* c) { TZT2_SetUpdSingleTransferMode(c, 1); }},
      {"SetUpdTransferMode", false, [](KX_ZtCore2* c) { TZT2_SetUpdTransferMode(c, 0); }},
      {"SetCompressMode", false, [](KX_ZtCore2* c) { TZT2_SetCompressMode(c, 1); }},
      {"SetP2PLimitSpeed", false, [](KX_ZtCore2* c) { TZT2_SetP2PLimitSpeed(c, 1 << 20, 1 << 20); }},
      {"SetZtTransferKey", false, [&](KX_ZtCore2* c) { TZT2_SetZtTransferKey(c, key); }},
  };
  for (const Rule& rule : rules) {
    for (int running : {1, 2}) {  // 1: the task thread, 2: the net thread only
      if (running == 2 && rule.task_thread_is_enough) continue;
      KX_ZtCore2 core;
      (running == 1 ? core.taskState : core.netState).active = 1;
      const Settings before = Settings::Of(core);
      rule.call(&core);
      EXPECT_EQ(Settings::Of(core).values, before.values)
          << rule.name << " changed the core while the " << (running == 1 ? "task" : "net") << " thread ran";
      (running == 1 ? core.taskState : core.netState).active = 0;
    }
    KX_ZtCore2 idle;
    const Settings before = Settings::Of(idle);
    rule.call(&idle);
    if (std::string(rule.name) != "AttachSocket") {
      EXPECT_NE(Settings::Of(idle).values, before.values) << rule.name << " changed nothing on an idle core";
    }
    idle.socket.Release();
  }
}

TEST(Ztp2pExports, SetterRangesOnAStoppedCore) {
  ZtCoreHandle* core = TZT2_CreateP2PCore();
  ASSERT_NE(core, nullptr);
  const int32_t receive_before = core->net.receiveLimit;
  EXPECT_TRUE(TZT2_SetP2PLimitSpeed(core, 1000, 100000));
  EXPECT_EQ(core->net.receiveLimit, receive_before) << "a limit below 65,536 must be ignored";
  EXPECT_EQ(core->net.sendLimit, 100000);
  TZT2_SetSpeedCountPara(core, 0, 0, 20);
  EXPECT_EQ(core->speedInterval, 16000u);
  TZT2_SetSpeedCountPara(core, 0, 0, -1);
  EXPECT_EQ(core->speedInterval, 16000u);
  TZT2_SetSpeedCountPara(core, 0, 0, 2);
  EXPECT_EQ(core->speedInterval, 2000u);
  EXPECT_EQ(TZT2_SetCompressMode(core, 7), 0u) << "only 0 and 1 are modes";
  EXPECT_EQ(TZT2_SetCompressMode(core, 1), 1u);
  TZT2_SetUpdParrNum(core, 13);
  EXPECT_EQ(TZT2_GetMaxPortSessionNum(core), 12);
  EXPECT_EQ(core->parallelNumber, 8) << "13 is outside 5 to 12";
  TZT2_SetZtDataRestarttime(core, 4);
  EXPECT_EQ(core->dataRestartTime.Load(), 35);
  TZT2_SetZtDataRestarttime(core, 100);
  EXPECT_EQ(core->dataRestartTime.Load(), 100);
  EXPECT_FALSE(TZT2_SetZtTransferKey(core, nullptr));
  EXPECT_FALSE(TZT2_AppendIpv4Seed(core, 0x0A000001, 5000)) << "no seed while the task thread is not running";
  int32_t status = 0;
  EXPECT_FALSE(TZT2_TryStartCore(core, &status));
  EXPECT_EQ(status, -2) << "a core without a task";
  char dump[128] = "old";
  TZT2_DumpLibRunUnicode(core, dump);
  EXPECT_STREQ(dump, "") << "a stopped core dumps an empty text";
  TZT2_FreeP2PCore(core);
  EXPECT_EQ(TZT2_GetSDKVersion(), 20120520);
}

TEST(Ztp2pExports, TaskReportAndStateDumpHaveTheirFormats) {
  TempDir dir;
  ZtCoreHandle* core = TZT2_CreateP2PCore();
  const std::string folder = dir.Root() + "/";
  const ZtHash3 total{{0xA1, 0xB2, 0xC3}};
  const ZtHash3 quick{{0x1F, 0x2E, 0x3D}};
  ASSERT_TRUE(TZT2_SetTaskByPara(core, "movie.bin", folder.c_str(), &total, &quick, nullptr, 1048577, nullptr, 0));
  TZT2_SetParaForSocket(core, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1);
  char report[1024];
  TZT2_GetTaskSettingInfo(core, report);
  EXPECT_EQ(std::string(report),
            "Report: task filesize=1048577\nSeed mode=No Net mode=Local\nPathfile=" + folder +
                "movie.bin\nFile name=movie.bin\nQuick hash=1f 2e 3d Total hash=a1 b2 c3\n"
                "Channel port=12 pasv=10 ext=3 protocol=4\nCreate socket:Yes Upnp:No\n");

  core->SetTaskThreadProc(nullptr);
  int32_t status = 0;
  ASSERT_TRUE(TZT2_TryStartCore(core, &status)) << status;
  char dump[128];
  TZT2_DumpLibRunUnicode(core, dump);
  EXPECT_EQ(std::string(dump), "Dump 6: 0 : 0\nDump 7: 0 : 0\nDump 8: 1048577:Down \n");
  char channel[400] = "before";
  TZT2_TryDumpChannelByNum(core, 0, channel);
  TZT2_TryDumpChannelByNum(core, 60000, channel);
  EXPECT_STREQ(channel, "before") << "an idle or missing channel has no dump";
  EXPECT_EQ(TZT2_GetActivePortChannelNum(core), 0u);
  TZT2_TryStopCore(core);
  TZT2_DumpLibRunUnicode(core, dump);
  EXPECT_STREQ(dump, "");
  TZT2_FreeP2PCore(core);
}

TEST(Ztp2pExports, AddressTextsAndPaths) {
  const struct {
    const char* text;
    uint32_t address;
  } addresses[] = {{"10.1.2.3", 0x0A010203}, {"10.1.2", 0}, {"256.1.2.3", 0x00010203}, {"1.2.3.257", 0x01020301},
                   {" 192.168.1.20", 0xC0A80114}, {"", 0}, {"a.b.c.d", 0}};
  for (const auto& a : addresses) EXPECT_EQ(TZT2_Ipv4StringToUint(a.text), a.address) << '"' << a.text << '"';
  EXPECT_EQ(TZT2_Ipv4StringToUint(nullptr), 0u);

  const struct {
    const char* path;
    bool ok;
    const char* folder;
    const char* name;
  } paths[] = {{"C:\\dir\\file.txt", true, "C:\\dir\\", "file.txt"}, {"/home/a/b.bin", true, "/home/a/", "b.bin"},
               {"\\file", false, "", ""},   {"a\\", false, "", ""},   {"ab", false, "", ""},
               {"name.txt", false, "", ""}, {"x/y", true, "x/", "y"}};
  for (const auto& p : paths) {
    char folder[64] = "";
    char name[64] = "";
    EXPECT_EQ(KXSTR_SpilitFullPathfile(p.path, folder, name), p.ok) << p.path;
    if (!p.ok) continue;
    EXPECT_STREQ(folder, p.folder);
    EXPECT_STREQ(name, p.name);
  }
  EXPECT_FALSE(KXSTR_SpilitFullPathfile(nullptr, nullptr, nullptr));

  char ext[5];
  TZT2_GetZtHashExtString(ext);
  EXPECT_STREQ(ext, ".zt");
  TZT2_GetZtTempExtString(ext);
  EXPECT_STREQ(ext, ".zt$");
  TZT2_GetZtConfigExtString(ext);
  EXPECT_STREQ(ext, ".zc$");
}

TEST(Ztp2pExports, IniUtilitiesReadWriteAndSave) {
  TempDir dir;
  const std::string path = dir.Path("set.ini");
  std::ofstream(path) << "[main]\nname=  hello\ncount=42\nbig=-9000000000\n";
  ZtIniHandle* ini = KXSTR_OpenUtf8IniFileCore(path.c_str());
  ASSERT_NE(ini, nullptr);
  char buffer[16] = "old";
  EXPECT_TRUE(KXSTR_ReadStringValue(ini, "main", "name", buffer, 6));
  EXPECT_STREQ(buffer, "hello");
  std::strcpy(buffer, "old");
  EXPECT_FALSE(KXSTR_ReadStringValue(ini, "main", "name", buffer, 5)) << "5 characters need 6 bytes";
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(KXSTR_ReadStringValue(ini, "main", "name", buffer, 0));
  EXPECT_EQ(KXSTR_ReadInt32Value(ini, "main", "count"), 42);
  EXPECT_EQ(KXSTR_ReadInt64Value(ini, "main", "big"), -9000000000);
  EXPECT_EQ(KXSTR_ReadInt32Value(ini, "main", "missing"), 0);
  EXPECT_FALSE(KXSTR_WriteStringValue(ini, "main", "x", nullptr));
  EXPECT_TRUE(KXSTR_WriteStringValue(ini, "main", "x", "text"));
  EXPECT_TRUE(KXSTR_WriteInt64Value(ini, "main", "y", -5000000000));
  EXPECT_TRUE(KXSTR_WriteInt32Value(ini, "main", "z", -7));
  EXPECT_TRUE(KXSTR_SaveIniFileNow(ini));
  KXSTR_FreeUtf8IniFileCore(ini);

  ini = KXSTR_OpenUtf8IniFileCore(path.c_str());
  EXPECT_TRUE(KXSTR_ReadStringValue(ini, "main", "x", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "text");
  EXPECT_EQ(KXSTR_ReadInt64Value(ini, "main", "y"), -5000000000);
  EXPECT_EQ(KXSTR_ReadInt32Value(ini, "main", "z"), -7);
  KXSTR_FreeUtf8IniFileCore(ini);

  ZtIniHandle* missing = KXSTR_OpenUtf8IniFileCore(dir.Path("none.ini").c_str());
  ASSERT_NE(missing, nullptr) << "a missing file gives an empty object";
  EXPECT_EQ(KXSTR_ReadInt32Value(missing, "main", "count"), 0);
  KXSTR_FreeUtf8IniFileCore(missing);
}

TEST(Ztp2pExports, ReadOnlyAttributeFollowsItsFlag) {
  TempDir dir;
  const std::string path = dir.Path("f.txt");
  std::ofstream(path) << "x";
  auto writable = [&] {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return (info.st_mode & S_IWUSR) != 0;
  };
  EXPECT_TRUE(KXSTR_DirectsetfileAttr(path.c_str(), 0, 1, 0, 0));
  EXPECT_FALSE(writable());
  EXPECT_TRUE(KXSTR_DirectsetfileAttr(path.c_str(), 1, 0, 0, 0));
  EXPECT_TRUE(writable());
  EXPECT_FALSE(KXSTR_DirectsetfileAttr(dir.Path("missing").c_str(), 1, 0, 0, 0));
  EXPECT_FALSE(KXSTR_DirectsetfileAttr(nullptr, 1, 0, 0, 0));
}

TEST(Ztp2pExports, Utf16AndUtf8Conversions) {
  struct ToUtf8 {
    std::vector<uint16_t> units;
    bool ok;
    std::string bytes;
  };
  const ToUtf8 to_utf8[] = {
      {{'a', 'b'}, true, "ab"},
      {{0x00E9}, true, "\xC3\xA9"},
      {{0x20AC}, true, "\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, true, "\xF0\x9F\x98\x80"},
      {{'a', 0xDC00, 'b'}, false, "a"},
      {{'a', 0xD800}, false, "a"},
      {{0xD800, 'x'}, false, ""},
  };
  for (const ToUtf8& c : to_utf8) {
    char out[16] = {};
    int32_t count = -1;
    int32_t counted = -1;
    EXPECT_EQ(KXSTR_Utf16ToUtf8(c.units.data(), static_cast<int32_t>(c.units.size()), out, &count), c.ok);
    EXPECT_EQ(std::string(out, static_cast<size_t>(count)), c.bytes);
    KXSTR_Utf16ToUtf8(c.units.data(), static_cast<int32_t>(c.units.size()), nullptr, &counted);
    EXPECT_EQ(counted, count) << "counting alone must give the same count";
  }
  struct ToUtf16 {
    std::string bytes;
    bool ok;
    std::vector<uint16_t> units;
  };
  const ToUtf16 to_utf16[] = {
      {"ab", true, {'a', 'b'}},
      {"\xC3\xA9", true, {0x00E9}},
      {"\xF0\x9F\x98\x80", true, {0xD83D, 0xDE00}},
      {"\xC3\x41", true, {0x0003}},
      {"a\x80", false, {'a'}},
      {"\xF8\x88\x80\x80\x80", false, {}},
  };
  for (const ToUtf16& c : to_utf16) {
    uint16_t out[8] = {};
    int32_t count = -1;
    EXPECT_EQ(KXSTR_Utf8ToUtf16(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), out, &count), c.ok);
    EXPECT_EQ(std::vector<uint16_t>(out, out + count), c.units);
  }
}

}  // namespace
