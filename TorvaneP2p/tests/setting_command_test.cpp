#include "TorvaneP2p/data/setting_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/data_folder.h"
#include "test_support.h"

namespace {

using client_test::QueueSink;
using client_test::ReadFile;
using client_test::TempFolder;
using client_test::WriteFile;
namespace fs = client_test::fs;

class SettingCommand : public ::testing::Test {
 protected:
  SettingCommand() : state_(sink_, client_test::ShippedFolder()) {
    EXPECT_TRUE(PrepareDataFolderAt(state_, dir_.Path()));
  }
  std::string Data(const char* name) const { return state_.DataPath(name); }
  // What the next start of the client reads from the file.
  void ReadBack(ClientSettings& client, CoreSettingsRecord& core) const {
    ReadClientSettings(client, state_.settings_file, state_.data_folder);
    ReadCoreSettings(core, state_.settings_file);
  }

  TempFolder dir_;
  QueueSink sink_;
  TorvaneClientState state_;
};

TEST_F(SettingCommand, ValuesOfEveryPageAreInUseAtOnceAndReadBackFromTheFile) {
  SettingPages pages = PrepareSettingPages(state_);
  pages.core.ConnectTimeout = 77;
  pages.core.ipv6_choice = 1;
  pages.core.net_type_index = 4;
  pages.core.MyUsername = "node-7";
  pages.core.Auth_EnablePrivateMode = 5;
  pages.client.Task_RetryTimeGap = 900;
  pages.client.Sys_FinishSound = 1;
  pages.client.Zt_BasicPortNum = 3000;
  pages.client.Max_DownloadSession = 5;
  pages.client.Sys_DefaultOpenSiteUrl = "  http://portal.test/  ";
  pages.ext.TorvaneDefaultPortNum = 40000;
  pages.ext.hobby_index[0] = 3;
  pages.ext.hobby_index[1] = -1;
  pages.ext.MyCountry = "de";
  pages.ext.Auth_Username = " alice ";
  pages.ext.Auth_ServicePort = 70000;

  const SettingResult result = ApplySettingPages(state_, pages);
  ASSERT_TRUE(result.ok) << result.message;

  ClientSettings client;
  CoreSettingsRecord core;
  ReadBack(client, core);
  for (const auto* s : {&state_.client_settings, &client}) {
    EXPECT_EQ(s->Task_RetryTimeGap, 900);
    EXPECT_EQ(s->Sys_FinishSound, 1);
    EXPECT_EQ(s->Zt_BasicPortNum, 3000);
    EXPECT_EQ(s->Max_DownloadSession, 5);
    EXPECT_EQ(s->Sys_DefaultOpenSiteUrl, "http://portal.test/");
    EXPECT_EQ(s->Auth_Username, "alice");
    EXPECT_EQ(s->Auth_ServicePort, 4464) << "the low 16 bits of 70000";
    EXPECT_EQ(s->Auth_EnablePrivateMode, 1);
  }
  for (const auto* r : {&state_.core_settings, &core}) {
    EXPECT_EQ(r->ConnectTimeout, 77);
    EXPECT_EQ(r->NetProtocol, 6u);
    EXPECT_EQ(r->MyNetType, 5u);
    EXPECT_EQ(r->MyUsername, "node-7");
    EXPECT_EQ(r->TorvaneDefaultPortNum, 40000);
    EXPECT_EQ(r->MyResourceType0, 3);
    EXPECT_EQ(r->MyResourceType1, 255) << "no hobby chosen";
    EXPECT_EQ(r->MyCountry, "de") << "the Location text decides";
  }
}

TEST_F(SettingCommand, OkWithoutChangesKeepsTheStoredValuesAndTheirMapping) {
  WriteFile(state_.settings_file,
            "[Torvane_p2p_program]\r\nMyNetType=5\r\nNetProtocol=6\r\n"
            "[Torvane_Client]\r\nSys_DefaultSaveTo=" + dir_.Path() + "gone/\r\n");
  const SettingPages pages = PrepareSettingPages(state_);
  EXPECT_EQ(pages.core.net_type_index, 4);
  EXPECT_EQ(pages.core.ipv6_choice, 1);
  EXPECT_EQ(pages.client.Sys_DefaultSaveTo, Data(kDownloadFolderName)) << "a missing save folder is not offered";
  ASSERT_TRUE(ApplySettingPages(state_, pages).ok);
  ClientSettings client;
  CoreSettingsRecord core;
  ReadBack(client, core);
  EXPECT_EQ(core.MyNetType, 5u);
  EXPECT_EQ(core.NetProtocol, 6u);
  EXPECT_EQ(client.Sys_DefaultSaveTo, Data(kDownloadFolderName));

  // A network type the list cannot show comes back as the type of position 1.
  WriteFile(state_.settings_file, "[Torvane_p2p_program]\r\nMyNetType=25\r\n");
  ASSERT_TRUE(ApplySettingPages(state_, PrepareSettingPages(state_)).ok);
  ReadBack(client, core);
  EXPECT_EQ(core.MyNetType, 2u);
}

TEST_F(SettingCommand, KeysAndCommentsThePagesDoNotKnowSurvive) {
  WriteFile(state_.settings_file, "; kept comment\r\n[Torvane_Client]\r\nCustom_Key=7\r\nMax_UploadSession=4\r\n"
                                  "[Other_Section]\r\nFoo=bar\r\n");
  SettingPages pages = PrepareSettingPages(state_);
  pages.client.Max_UploadSession = 6;
  ASSERT_TRUE(ApplySettingPages(state_, pages).ok);
  const std::string text = ReadFile(state_.settings_file);
  EXPECT_NE(text.find("; kept comment"), std::string::npos) << text;
  EXPECT_NE(text.find("Custom_Key=7"), std::string::npos) << text;
  EXPECT_NE(text.find("[Other_Section]\r\nFoo=bar"), std::string::npos) << text;
  EXPECT_NE(text.find("Max_UploadSession=6"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(state_.settings_file + ".bak"));
  EXPECT_FALSE(fs::exists(state_.settings_file + ".tmp"));
}

struct RangeCase {
  const char* name;
  std::function<void(SettingPages&)> set;
  std::function<std::string(const ClientSettings&, const CoreSettingsRecord&)> get;
  std::string expected;
};

TEST_F(SettingCommand, ValuesOutOfRangeAreClampedAsTheReaderDoes) {
  const std::string max_account(kMaxAuthAccountBytes, 'a');
  const std::vector<RangeCase> cases = {
      {"basic port below", [](SettingPages& p) { p.client.Zt_BasicPortNum = 1999; },
       [](auto& s, auto&) { return std::to_string(s.Zt_BasicPortNum); }, "0"},
      {"basic port low end", [](SettingPages& p) { p.client.Zt_BasicPortNum = 2000; },
       [](auto& s, auto&) { return std::to_string(s.Zt_BasicPortNum); }, "2000"},
      {"basic port high end", [](SettingPages& p) { p.client.Zt_BasicPortNum = 60000; },
       [](auto& s, auto&) { return std::to_string(s.Zt_BasicPortNum); }, "60000"},
      {"basic port above", [](SettingPages& p) { p.client.Zt_BasicPortNum = 60001; },
       [](auto& s, auto&) { return std::to_string(s.Zt_BasicPortNum); }, "0"},
      {"search results", [](SettingPages& p) { p.client.Search_MaxReturn = 5000; },
       [](auto& s, auto&) { return std::to_string(s.Search_MaxReturn); }, "512"},
      {"download sessions", [](SettingPages& p) { p.client.Max_DownloadSession = 1; },
       [](auto& s, auto&) { return std::to_string(s.Max_DownloadSession); }, "2"},
      {"retry gap", [](SettingPages& p) { p.client.Task_RetryTimeGap = 5; },
       [](auto& s, auto&) { return std::to_string(s.Task_RetryTimeGap); }, "300"},
      {"short site address", [](SettingPages& p) { p.client.Sys_DefaultOpenSiteUrl = " ab.cd "; },
       [](auto& s, auto&) { return s.Sys_DefaultOpenSiteUrl; }, ""},
      {"connect timeout", [](SettingPages& p) { p.core.ConnectTimeout = 500; },
       [](auto&, auto& r) { return std::to_string(r.ConnectTimeout); }, "40"},
      {"empty user name", [](SettingPages& p) { p.core.MyUsername = ""; },
       [](auto&, auto& r) { return r.MyUsername; }, "Guest"},
      {"long user name", [](SettingPages& p) { p.core.MyUsername = std::string(32, 'u'); },
       [](auto&, auto& r) { return r.MyUsername; }, "Guest"},
      {"empty password", [](SettingPages& p) { p.core.MyPassword = ""; },
       [](auto&, auto& r) { return r.MyPassword; }, kDefaultCorePassword},
      {"long location", [](SettingPages& p) { p.core.MyCountry = "fr"; p.ext.MyCountry = "abcdef"; },
       [](auto&, auto& r) { return r.MyCountry; }, "cn"},
      {"location of five", [](SettingPages& p) { p.ext.MyCountry = "ab-cd"; },
       [](auto&, auto& r) { return r.MyCountry; }, "ab-cd"},
      {"longest account", [max_account](SettingPages& p) { p.ext.Auth_Password = max_account; },
       [](auto& s, auto&) { return s.Auth_Password; }, max_account},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SettingPages pages = PrepareSettingPages(state_);
    c.set(pages);
    const SettingResult result = ApplySettingPages(state_, pages);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(c.get(state_.client_settings, state_.core_settings), c.expected) << "in use";
    ClientSettings client;
    CoreSettingsRecord core;
    ReadBack(client, core);
    EXPECT_EQ(c.get(client, core), c.expected) << "read back";
  }
}

TEST_F(SettingCommand, ValuesNoPageMayHandBackAreRefusedAndNothingChanges) {
  const std::string too_long(kMaxAuthAccountBytes + 1, 'p');
  const std::vector<std::pair<std::function<void(SettingPages&)>, const char*>> cases = {
      {[](SettingPages& p) { p.ext.TorvaneDefaultPortNum = 65536; }, "between 0 and 65535"},
      {[&](SettingPages& p) { p.ext.Auth_Password = too_long; }, "Auth password"},
      {[&](SettingPages& p) { p.ext.Auth_Username = too_long; }, "Auth username"},
      {[](SettingPages& p) { p.ext.Sys_DefaultUrl = "http://a/\r\n[Torvane_Client]"; }, "line end"},
  };
  for (const auto& [set, words] : cases) {
    SCOPED_TRACE(words);
    SettingPages pages = PrepareSettingPages(state_);
    const std::string before = ReadFile(state_.settings_file);
    const ClientSettings client_before = state_.client_settings;
    pages.client.Task_RetryTimeGap = 1000;
    set(pages);
    const SettingResult result = ApplySettingPages(state_, pages);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find(words), std::string::npos) << result.message;
    EXPECT_EQ(ReadFile(state_.settings_file), before);
    EXPECT_EQ(state_.client_settings.Task_RetryTimeGap, client_before.Task_RetryTimeGap);
  }
}

TEST_F(SettingCommand, FailedWritesKeepTheOldWholeFilesAndAreReported) {
  SettingPages pages = PrepareSettingPages(state_);
  LoadPeerPage(pages.peer);
  const std::string settings_before = ReadFile(state_.settings_file);
  const std::string peers_before = ReadFile(state_.user_peer_file);
  // A folder where the temporary file goes makes the replacement fail.
  fs::create_directory(state_.settings_file + ".tmp");
  fs::create_directory(state_.user_peer_file + ".tmp");
  pages.client.Task_RetryTimeGap = 1000;
  pages.peer.static_peers.push_back({"peer.test", 65108, 4, 0});
  pages.peer.broad_ranges.push_back({0xC0A80100, 0, 0, 4, 0});
  pages.peer.lists_changed = true;

  const SettingResult result = ApplySettingPages(state_, pages);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find(state_.settings_file), std::string::npos) << result.message;
  EXPECT_NE(result.message.find(state_.user_peer_file), std::string::npos) << result.message;
  EXPECT_EQ(result.message.find(state_.static_broadcast_file), std::string::npos) << result.message;
  EXPECT_EQ(ReadFile(state_.settings_file), settings_before);
  EXPECT_EQ(ReadFile(state_.user_peer_file), peers_before);
  EXPECT_EQ(state_.client_settings.Task_RetryTimeGap, 1000) << "the values are in use all the same";
  std::vector<BroadRangeEntry> ranges;
  LoadBroadRanges(state_.static_broadcast_file, ranges);
  EXPECT_EQ(ranges, pages.peer.broad_ranges) << "the file that could be written was";
}

TEST_F(SettingCommand, PeerListsAreWrittenOnlyWhenThePageChangedThem) {
  WriteFile(state_.user_peer_file, "old.test 1 4 0\r\n");
  SettingPages pages = PrepareSettingPages(state_);
  LoadPeerPage(pages.peer);
  ASSERT_EQ(pages.peer.static_peers.size(), 1u);
  pages.peer.static_peers.push_back({"new.test", 2, 6, 1});
  ASSERT_TRUE(ApplySettingPages(state_, pages).ok);
  EXPECT_EQ(ReadFile(state_.user_peer_file), "old.test 1 4 0\r\n") << "not marked changed";

  pages.peer.static_peers.push_back({"has blank", 3, 4, 0});
  pages.peer.lists_changed = true;
  ASSERT_TRUE(ApplySettingPages(state_, pages).ok);
  EXPECT_EQ(ReadFile(state_.user_peer_file), "old.test 1 4 0\r\nnew.test 2 6 1\r\n");
}

// A reader of "torvane.ini" that does not take the lock (the overlay core
// reads it itself) always finds the whole file while the command rewrites it.
using SettingCommandConcurrent = SettingCommand;

TEST_F(SettingCommandConcurrent, ReadersAlwaysSeeAWholeSettingsFile) {
  SettingPages pages = PrepareSettingPages(state_);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done.load() || reads.load() == 0) {
      const std::string text = ReadFile(state_.settings_file);
      if (text.find("[Torvane_Client]") == std::string::npos || text.find("MyCountry=") == std::string::npos) ++broken;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    pages.client.Task_RetryTimeGap = 300 + i;
    ASSERT_TRUE(ApplySettingPages(state_, pages).ok);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  ClientSettings client;
  CoreSettingsRecord core;
  ReadBack(client, core);
  EXPECT_EQ(client.Task_RetryTimeGap, 339);
}

TEST(PeerPageFiles, BroadcastLinesAreReadAndWrittenBack) {
  struct Case {
    const char* line;
    bool taken;
    BroadRangeEntry entry;
    const char* written;
  };
  const Case cases[] = {
      {"4:C0A80100:0:0:0", true, {0xC0A80100, 0, 0, 4, 0}, "4:C0A80100:0:0:0"},
      {"4:C0A80100:0:1:1", true, {0xC0A80100, 0, 1, 4, 1}, "4:C0A80100:0:1:1"},
      {"4:C0A80100:0:0", true, {0xC0A80100, 0, 0, 4, 0}, "4:C0A80100:0:0:0"},
      {"6:B80D0120:100000000000000:0:0", true, {0xB80D0120, 0x100000000000000, 0, 6, 0},
       "6:B80D0120:100000000000000:0:0"},
      {"4:C0A80100:0:2:0", false, {}, nullptr},
      {"5:C0A80100:0:0:0", false, {}, nullptr},
      {"4:0:0:0:0", false, {}, nullptr},
      {";4:C0A80100:0:0:0", false, {}, nullptr},
      {"4:C0A80100:0", false, {}, nullptr},
      {"4:zz:0:0:0", false, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    BroadRangeEntry entry;
    ASSERT_EQ(ParseBroadRangeLine(c.line, entry), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(entry, c.entry);
    EXPECT_EQ(FormatBroadRangeLine(entry), c.written);
  }
}

TEST(PeerPageFiles, StaticPeerLinesAreReadAndWrittenBack) {
  struct Case {
    const char* line;
    bool taken;
    StaticPeerEntry entry;
  };
  const Case cases[] = {
      {"peer.test 65108 4 0", true, {"peer.test", 65108, 4, 0}},
      {"  10.0.0.1 70000 6 7", true, {"10.0.0.1", 4464, 6, 7}},
      {"peer.test 1 5 0", false, {}},
      {"peer.test 1 4", false, {}},
      {"peer.test x 4 0", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    StaticPeerEntry entry;
    ASSERT_EQ(ParseStaticPeerLine(c.line, entry), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(entry, c.entry);
    StaticPeerEntry again;
    ASSERT_TRUE(ParseStaticPeerLine(FormatStaticPeerLine(entry), again));
    EXPECT_EQ(again, entry);
  }
}

TEST(PeerPageFiles, FilesKeepOnlyValidEntriesUpToTheirLimits) {
  TempFolder dir;
  std::string text = "; comment\r\n\r\n4:0:0:0:0\r\n";
  for (int i = 1; i <= 10005; ++i) text += "4:" + std::to_string(i) + ":0:0:0\r\n";
  WriteFile(dir / "broad.txt", text);
  std::vector<BroadRangeEntry> ranges;
  EXPECT_EQ(LoadBroadRanges(dir / "broad.txt", ranges), 10001);
  ASSERT_EQ(ranges.size(), 10001u);
  EXPECT_EQ(ranges.front().word1, 1u);

  std::vector<StaticPeerEntry> peers;
  EXPECT_EQ(LoadStaticPeers(dir / "missing.txt", peers), 0);
  ASSERT_TRUE(SaveStaticPeers(dir / "peers.txt", {{"a.test", 1, 4, 0}, {"", 2, 4, 0}, {"b.test", 3, 6, 1}}));
  EXPECT_EQ(LoadStaticPeers(dir / "peers.txt", peers), 2);
  EXPECT_EQ(peers.back(), (StaticPeerEntry{"b.test", 3, 6, 1}));
  EXPECT_FALSE(SaveStaticPeers(dir.Path() + std::string(1300, 'n'), peers)) << "a path too long for the page";
}

}  // namespace

namespace {

// While the client runs, the sheet shows and writes the stored values, but
// the running client keeps the core record and the private mode it started
// with; the values it reads as it goes are taken at once.
TEST_F(SettingCommand, RunningClientKeepsItsStartValuesUntilTheNextStart) {
  state_.core_settings.NetProtocol = 4;
  state_.core_settings.ConnectTimeout = 20;
  state_.client_settings.Auth_EnablePrivateMode = 0;
  ASSERT_TRUE(state_.WriteSettings());
  state_.started = 1;

  SettingPages pages = PrepareSettingPages(state_);
  pages.core.ipv6_choice = 1;
  pages.core.ConnectTimeout = 77;
  pages.core.Auth_EnablePrivateMode = 1;
  pages.client.Zt_PortChannelNum = 9;
  pages.client.Task_RetryTimeGap = 901;
  ASSERT_TRUE(ApplySettingPages(state_, pages).ok);

  EXPECT_EQ(state_.core_settings.NetProtocol, 4u);
  EXPECT_EQ(state_.core_settings.ConnectTimeout, 20);
  EXPECT_EQ(state_.client_settings.Auth_EnablePrivateMode, 0);
  EXPECT_EQ(state_.client_settings.Zt_PortChannelNum, 9);
  EXPECT_EQ(state_.client_settings.Task_RetryTimeGap, 901);
  ClientSettings client;
  CoreSettingsRecord core;
  ReadBack(client, core);
  EXPECT_EQ(core.NetProtocol, 6u);
  EXPECT_EQ(core.ConnectTimeout, 77);
  EXPECT_EQ(client.Auth_EnablePrivateMode, 1);
  EXPECT_EQ(client.Zt_PortChannelNum, 9);

  // Opened again while running: the pages show the stored values and the
  // running ones stay.
  const SettingPages again = PrepareSettingPages(state_);
  EXPECT_EQ(again.core.ipv6_choice, 1);
  EXPECT_EQ(again.core.ConnectTimeout, 77);
  EXPECT_EQ(again.core.Auth_EnablePrivateMode, 1);
  EXPECT_EQ(state_.core_settings.NetProtocol, 4u);
  EXPECT_EQ(state_.client_settings.Auth_EnablePrivateMode, 0);

  // Stopped, the next opening takes the stored values into the state.
  state_.started = 0;
  PrepareSettingPages(state_);
  EXPECT_EQ(state_.core_settings.NetProtocol, 6u);
  EXPECT_EQ(state_.client_settings.Auth_EnablePrivateMode, 1);
}

}  // namespace
