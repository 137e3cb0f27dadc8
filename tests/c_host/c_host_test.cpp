// What the two shared libraries export, and a host program in C that runs
// the whole interface in two rig hosts: the overlay cores find each other
// and exchange a message, a file moves with the transfer exports and again
// through the mini FTP daemon, and every diagnostics text has its format.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "TorvaneCore/tests/dump_text.h"
#include "tests/rig/net_rig.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace std::chrono_literals;

const std::set<std::string> kCoreExports = {
    "TorvaneCore_AddPeerByPasvConnectIPV4", "TorvaneCore_AddPeerByPasvConnectIPV6", "TorvaneCore_DumpSessions",
    "TorvaneCore_ExtAppendBroadCastIp", "TorvaneCore_ExtAppendIPV4PeerToList", "TorvaneCore_ExtAppendIPV6PeerToList",
    "TorvaneCore_ExtBroadCastMessages", "TorvaneCore_ExtGetActiveNodeNum", "TorvaneCore_ExtGetAllChangeMsgCode",
    "TorvaneCore_ExtGetBroadMsgCode", "TorvaneCore_ExtGetCurrentPeerList",
    "TorvaneCore_ExtGetCurrentPeerListForBroad", "TorvaneCore_ExtGetLocalIpv4", "TorvaneCore_ExtGetLocalIpv6",
    "TorvaneCore_ExtGetMaxPasvChannelNum", "TorvaneCore_ExtGetMaxPasvExtChannelNum",
    "TorvaneCore_ExtGetMaxPasvTotalChannelNum", "TorvaneCore_ExtGetMaxPortChannelNum",
    "TorvaneCore_ExtGetSingleMsgCode", "TorvaneCore_ExtGetSwapPeerListIPV4", "TorvaneCore_ExtGetSwapPeerListIPV6",
    "TorvaneCore_ExtGetSwapPeerListServiceIPV4", "TorvaneCore_ExtGetSwapPeerListServiceIPV6",
    "TorvaneCore_ExtGetTotalActivePasvSession", "TorvaneCore_ExtGetTotalActiveProtSession",
    "TorvaneCore_ExtGetTotalDownload", "TorvaneCore_ExtGetTotalPasvConnection",
    "TorvaneCore_ExtGetTotalPortConnection", "TorvaneCore_ExtGetTotalUpload", "TorvaneCore_ExtGetUpnpIpAddress",
    "TorvaneCore_ExtIsSessionStillActive", "TorvaneCore_ExtSendDataByDetail", "TorvaneCore_ExtSendDataByDetail2",
    "TorvaneCore_ExtSendDataBySessionNum", "TorvaneCore_ExtSendMsgByDetail", "TorvaneCore_ExtSendMsgBySessionNum",
    "TorvaneCore_ExtSetMsgThreadId", "TorvaneCore_ExtSetServiceMode", "TorvaneCore_ExtTryAbortSession",
    "TorvaneCore_ExtTryCorePeerBroadCastIpv4", "TorvaneCore_ExtTryCorePeerBroadCastIpv6",
    "TorvaneCore_ExtTryDirectGetAppNodeAdvanceStruct", "TorvaneCore_ExtTryDirectGetAppNodeBasicStruct",
    "TorvaneCore_ExtTryFreeJfileSubChannel", "TorvaneCore_ExtTryGetAppNodeAdvanceStruct",
    "TorvaneCore_ExtTryGetAppNodeBasicStruct", "TorvaneCore_ExtTryGetChannelIpPort",
    "TorvaneCore_ExtTryGetChannelPara", "TorvaneCore_ExtTryGetChannelStartLoginTime",
    "TorvaneCore_ExtTryGetChannelUserid", "TorvaneCore_ExtTryGetCoreDefaultPort",
    "TorvaneCore_ExtTryGetJfileSubChannelStatus", "TorvaneCore_ExtTryGetNewPacket",
    "TorvaneCore_ExtTryGetPortChannelLoginState", "TorvaneCore_ExtTryGetRunningParameters",
    "TorvaneCore_ExtTryInitJfileSubChannel", "TorvaneCore_ExtTryLockChannelData", "TorvaneCore_ExtTrySendDataWithAck",
    "TorvaneCore_ExtTrySendLoginMsgWithAck", "TorvaneCore_ExtTrySetChannelLoginStatusOK",
    "TorvaneCore_ExtTryUnlockChannelData", "TorvaneCore_FreeCore", "TorvaneCore_GetCurrentCopyRight",
    "TorvaneCore_GetCurrentVersion", "TorvaneCore_GetThreadsDebugInfo", "TorvaneCore_IsNetPrivate",
    "TorvaneCore_IsNetPublic", "TorvaneCore_KeepNatBroad", "TorvaneCore_NewCore", "TorvaneCore_ServiceNode",
    "TorvaneCore_SetPrivateModeAndKey", "TorvaneCore_Start", "TorvaneCore_StdGetStringHash32Value",
    "TorvaneCore_Stop",
};

const std::set<std::string> kTransferExports = {
    "KXSTR_DirectsetfileAttr", "KXSTR_FreeUtf8IniFileCore", "KXSTR_OpenUtf8IniFileCore", "KXSTR_ReadInt32Value",
    "KXSTR_ReadInt64Value", "KXSTR_ReadStringValue", "KXSTR_SaveIniFileNow", "KXSTR_SpilitFullPathfile",
    "KXSTR_Utf16ToUtf8", "KXSTR_Utf8ToUtf16", "KXSTR_WriteInt32Value", "KXSTR_WriteInt64Value",
    "KXSTR_WriteStringValue", "TZT2_AppendIpv4Seed", "TZT2_AppendIpv6Seed", "TZT2_AppendUnionSeed",
    "TZT2_AttachSocket", "TZT2_CheckZtUrlWithAllhash", "TZT2_CheckZtUrlWithFilesize", "TZT2_CheckZtUrlWithQuickhash",
    "TZT2_CheckZtUrlWithReHashFile", "TZT2_ClearEndForDll", "TZT2_CreateMiniFtpCore", "TZT2_CreateP2PCore",
    "TZT2_DetachSocket", "TZT2_DirectGetFinishedBlockNumFromCfgFile", "TZT2_DirectLoadAllHashFormHashfile",
    "TZT2_DirectMakeZtFromFile", "TZT2_DumpLibRunUnicode", "TZT2_FreeMiniFtpCore", "TZT2_FreeP2PCore",
    "TZT2_Get3QuickHashFromFile", "TZT2_Get3QuickHashFromFile2", "TZT2_GetActivePasvChannelNum",
    "TZT2_GetActivePortChannelNum", "TZT2_GetActiveSeedIpPeerNum", "TZT2_GetActiveTotalChannelNum",
    "TZT2_GetCompressSaveBytes", "TZT2_GetDaemonThreadCPUKernalTimes", "TZT2_GetDaemonThreadCPUUserTimes",
    "TZT2_GetDownloadBytes", "TZT2_GetDownloadSpeed", "TZT2_GetFinishPercentFloat", "TZT2_GetFinishPercentInt",
    "TZT2_GetFinishedBlocks", "TZT2_GetLastFileFault", "TZT2_GetLostPacketNum", "TZT2_GetMaxExtSessionNum", "TZT2_GetMaxPasvSessionNum",
    "TZT2_GetMaxPortSessionNum", "TZT2_GetMiniFtpAddrAndPort", "TZT2_GetMiniFtpFilename",
    "TZT2_GetNetThreadCPUKernalTimes", "TZT2_GetNetThreadCPUUserTimes", "TZT2_GetNetThreadDebugCode",
    "TZT2_GetNetThreadLasttick", "TZT2_GetPasvConnectSuccTimes", "TZT2_GetPortConnectSuccTimes", "TZT2_GetSDKVersion",
    "TZT2_GetSessionDelay", "TZT2_GetSocketPortNum", "TZT2_GetTaskFilesize", "TZT2_GetTaskSettingInfo",
    "TZT2_GetTaskThreadDebugCode", "TZT2_GetTaskThreadLasttick", "TZT2_GetTotalActiveIpPeer",
    "TZT2_GetTotalBadBlockNum", "TZT2_GetTotalBlocks", "TZT2_GetTotalWaitReleaseChannelNum",
    "TZT2_GetTotalWaitingKillSession", "TZT2_GetUploadBytes", "TZT2_GetUploadSpeed", "TZT2_GetZtConfigExtString",
    "TZT2_GetZtHashExtString", "TZT2_GetZtTempExtString", "TZT2_InitFirstForDll", "TZT2_Ipv4StringToUint",
    "TZT2_IsBlockFinished", "TZT2_IsDownTaskFinish", "TZT2_IsNetThreadActive", "TZT2_IsRunInLocalNetMode",
    "TZT2_IsTaskFinished", "TZT2_IsTaskSuccFinishAndAutoRename", "TZT2_IsTaskThreadActive",
    "TZT2_LoadHashListFromFile", "TZT2_MakeFileCrcHash", "TZT2_MakeLocalFileForZtWithZtlAndProcess",
    "TZT2_MakeZtlByPara", "TZT2_MakeZtpLink", "TZT2_SPilitZtlToPara", "TZT2_SPilitZtlToPara2", "TZT2_SetChannelNum",
    "TZT2_SetCompressMode", "TZT2_SetDownTaskAutoRename", "TZT2_SetGlobalCountPointer", "TZT2_SetMinFtpDebugMode",
    "TZT2_SetMyUniqueCode", "TZT2_SetMyUniqueID", "TZT2_SetNetMode", "TZT2_SetP2PLimitSpeed",
    "TZT2_SetP2pCoreDebugMode", "TZT2_SetParaForChannel", "TZT2_SetParaForMiniFtp", "TZT2_SetParaForSocket",
    "TZT2_SetRandomBlockPos", "TZT2_SetRandomStreamMode", "TZT2_SetSameIpCountSwtich", "TZT2_SetSpeedCountPara",
    "TZT2_SetTaskByPara", "TZT2_SetTaskByUrl", "TZT2_SetUpdParrNum", "TZT2_SetUpdSingleTransferMode",
    "TZT2_SetUpdTransferMode", "TZT2_SetUpnpMode", "TZT2_SetUserAttribute", "TZT2_SetZtDataRestarttime",
    "TZT2_SetZtOutSideIpv4", "TZT2_SetZtOutSideIpv6", "TZT2_SetZtTransferKey", "TZT2_SpilitNimbLinkStd",
    "TZT2_SpilitZtpLink", "TZT2_StartMiniFtp", "TZT2_StartNimbDownload2", "TZT2_StartPrivateNimbDownload2",
    "TZT2_StopMiniFtp", "TZT2_TranslateSimpleNimbUlr2", "TZT2_TryDumpChannelByNum", "TZT2_TryGetUrlDirectFromZtFile",
    "TZT2_TryStartCore", "TZT2_TryStopCore",
};

// The names in a shared library's table of dynamic symbols that it defines.
std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::string listing;
  EXPECT_EQ(rig::RunProgram({"nm", "-D", "--defined-only", library}, &listing), 0) << "nm failed on " << library;
  std::set<std::string> names;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t space = line.find_last_of(' ');
    if (space != std::string::npos && space + 1 < line.size()) names.insert(line.substr(space + 1));
  }
  return names;
}

std::string Listed(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += " " + n;
  return out;
}

void ExpectExactly(const std::string& library, const std::set<std::string>& wanted) {
  const std::set<std::string> have = DefinedDynamicSymbols(library);
  std::set<std::string> missing, extra;
  std::set_difference(wanted.begin(), wanted.end(), have.begin(), have.end(), std::inserter(missing, missing.end()));
  std::set_difference(have.begin(), have.end(), wanted.begin(), wanted.end(), std::inserter(extra, extra.end()));
  EXPECT_TRUE(missing.empty()) << library << " lacks:" << Listed(missing);
  EXPECT_TRUE(extra.empty()) << library << " also exports:" << Listed(extra);
}

TEST(LibraryExports, EachLibraryExportsItsInterfaceAndNothingElse) {
  ASSERT_EQ(kCoreExports.size(), 74u);
  ASSERT_EQ(kTransferExports.size(), 130u);
  ExpectExactly(TORVANECORE_SO_PATH, kCoreExports);
  ExpectExactly(ZTP2P_SO_PATH, kTransferExports);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using coretest::MaskNumbers;

// The text a host printed between "--- name" and "---".
std::string SectionOf(const std::string& log, const std::string& name) {
  const std::string open = "--- " + name + "\n";
  const size_t start = log.find(open);
  if (start == std::string::npos) return "(missing)";
  const size_t body = start + open.size();
  const size_t end = log.find("---\n", body);
  return end == std::string::npos ? "(unterminated)" : log.substr(body, end - body);
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

class CHostRig : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_SKIP_UNLESS_RIG_AVAILABLE();
    rig::RigOptions options;
    options.hosts = 2;
    options.default_routes = true;
    std::string why;
    rig_ = rig::NetRig::Create(options, &why);
    ASSERT_TRUE(rig_ != nullptr) << why;
    work_ = std::filesystem::temp_directory_path() / ("c_host_" + std::to_string(::getpid()));
    std::filesystem::remove_all(work_);
    std::filesystem::create_directories(work_ / "seed");
    std::filesystem::create_directories(work_ / "fetch");
  }
  void TearDown() override {
    if (!work_.empty()) std::filesystem::remove_all(work_);
  }

  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path work_;
};

constexpr int kFetchHost = 0;
constexpr int kSeedHost = 1;

TEST_F(CHostRig, CHostMovesAMessageAndAFileAndPrintsEveryDiagnostic) {
  std::string data(3 * 524288 + 777, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(work_ / "seed" / "data.bin", std::ios::binary) << data;

  rig::NsProcess seed, fetch;
  const std::string seed_log = (work_ / "seed.log").string();
  const std::string fetch_log = (work_ / "fetch.log").string();
  std::string why;
  ASSERT_TRUE(rig_->StartProgramIn(kSeedHost, seed, {C_HOST_PATH, "seed", work_.string(), rig::NetRig::Ipv4Text(kFetchHost)},
                                   seed_log, &why)) << why;
  ASSERT_TRUE(rig_->StartProgramIn(kFetchHost, fetch,
                                   {C_HOST_PATH, "fetch", work_.string(), rig::NetRig::Ipv4Text(kSeedHost)}, fetch_log,
                                   &why)) << why;
  int fetch_status = -1, seed_status = -1;
  EXPECT_TRUE(fetch.Wait(180s, &fetch_status)) << "the fetching host did not end";
  EXPECT_TRUE(seed.Wait(60s, &seed_status)) << "the seeding host did not end";
  const std::string seed_text = ReadFile(seed_log);
  const std::string fetch_text = ReadFile(fetch_log);
  ASSERT_EQ(fetch_status, 0) << fetch_text;
  ASSERT_EQ(seed_status, 0) << seed_text;

  EXPECT_NE(seed_text.find("message received: hello from the C host\n"), std::string::npos) << seed_text;
  EXPECT_TRUE(ReadFile(work_ / "fetch" / "data.bin") == data) << "the downloaded file differs";
  EXPECT_TRUE(ReadFile(work_ / "fetch" / "ftp_copy.bin") == data) << "the copy read through the mini FTP daemon differs: "
      << ReadFile(work_ / "fetch" / "ftp_copy.bin").size() << " bytes\n" << fetch_text;
  EXPECT_NE(fetch_text.find("download finish flag 1, renamed 1\n"), std::string::npos) << fetch_text;

  const std::string threads = "Tick and Code , ipvN:N:N core_io:N:N subio:N:N session_start:N:N, daemon:N:N , jfile:N:N\n";
  EXPECT_EQ(MaskNumbers(SectionOf(seed_text, "core threads")), threads);
  EXPECT_EQ(MaskNumbers(SectionOf(fetch_text, "core threads")), threads);
  const std::string parameters =
      "port=N protocol=N nodes=N max port=N accept=N private=N pasv=N zero=N totals=N N N N connections=N N\n";
  EXPECT_EQ(MaskNumbers(SectionOf(fetch_text, "core parameters")), parameters);

  const std::string head = "\n=========================Dump torvane core session, time=N =============================\n"
                           "Peer count, total N active peers , errors:N\n";
  const std::string tail = "=======================End of torvane core dump , max pasv=N , max port=N ====================\n\n";
  EXPECT_EQ(MaskNumbers(ReadFile(work_ / "seed" / "sessions.txt")),
            head + "Torvane pasv session [N] , ip=N.N.N.N , last transfer time=N login=Yes ses=OK\n" + tail);
  EXPECT_EQ(MaskNumbers(ReadFile(work_ / "fetch" / "sessions.txt")),
            head + "Torvane port session [N] , ip=N.N.N.N , last transfer time=N login=Yes ses=OK\n" + tail);

  EXPECT_EQ(MaskNumbers(SectionOf(seed_text, "transfer state")), "Dump N: N : N\nDump N: N : N\nDump N: N:Seed \n");
  EXPECT_EQ(MaskNumbers(SectionOf(fetch_text, "transfer state")), "Dump N: N : N\nDump N: N : N\nDump N: N:Down \n");
  // The task reports, line by line; the hash words vary with the data.
  for (const auto& [text, side, seed_mode] : {std::tuple{&seed_text, "seed", "Yes"}, std::tuple{&fetch_text, "fetch", "No"}}) {
    const std::vector<std::string> lines = LinesOf(SectionOf(*text, "transfer task"));
    ASSERT_EQ(lines.size(), 7u) << SectionOf(*text, "transfer task");
    EXPECT_EQ(lines[0], "Report: task filesize=" + std::to_string(data.size()));
    EXPECT_EQ(lines[1], std::string("Seed mode=") + seed_mode + " Net mode=Local");
    EXPECT_EQ(lines[2], "Pathfile=" + (work_ / side / "data.bin").string());
    EXPECT_EQ(lines[3], "File name=data.bin");
    EXPECT_EQ(lines[4].rfind("Quick hash=", 0), 0u) << lines[4];
    EXPECT_NE(lines[4].find(" Total hash="), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], "Channel port=12 pasv=10 ext=3 protocol=4");
    EXPECT_EQ(lines[6], "Create socket:Yes Upnp:No");
  }

  // A channel dump: its first line, then a line pair per half still open.
  const std::vector<std::string> channel = LinesOf(MaskNumbers(SectionOf(fetch_text, "transfer channel")));
  ASSERT_GE(channel.size(), 2u) << SectionOf(fetch_text, "transfer channel");
  EXPECT_EQ(channel[0], "");
  EXPECT_EQ(channel[1], "Channel :N , active , start dump [pasv:N port:N] debugcode=N:N");
  for (size_t i = 2; i + 1 < channel.size(); i += 2) {
    EXPECT_TRUE(channel[i] == "Pasv: active [N] , delay=N,packnum=N" || channel[i] == "Port: active [N] , delay=N,packnum=N")
        << channel[i];
    EXPECT_EQ(channel[i + 1], " Cmd=N status=N step=N");
  }
}

}  // namespace
