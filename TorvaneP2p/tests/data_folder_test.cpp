#include "TorvaneP2p/data/data_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/client_files.h"
#include "TorvaneP2p/data/deny_list.h"
#include "TorvaneP2p/transfer/DownloadThread.h"
#include "base/KX_IniRW.h"
#include "base/network_kind.h"
#include "platform/clock.h"
#include "test_support.h"

namespace {

using client_test::QueueSink;
using client_test::ReadFile;
using client_test::SinkEvent;
using client_test::TempFolder;
using client_test::WriteFile;
namespace fs = client_test::fs;

// Points the user's data folder at a folder of the test for its lifetime.
class ScopedUserDataFolder {
 public:
  explicit ScopedUserDataFolder(const std::string& folder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    old_ = old ? old : "";
    setenv("XDG_DATA_HOME", folder.c_str(), 1);
  }
  ~ScopedUserDataFolder() { setenv("XDG_DATA_HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

LocalAddress Ipv4(uint32_t address) {
  LocalAddress a;
  a.ipv4 = address;
  return a;
}
std::vector<LocalAddress> PublicMachine() { return {Ipv4(0x7F000001), Ipv4(0xC0A80105), Ipv4(0x08080404)}; }
std::vector<LocalAddress> PrivateMachine() {
  LocalAddress link_local;
  link_local.ipv6 = true;
  link_local.ipv6_bytes[0] = 0xFE;
  link_local.ipv6_bytes[1] = 0x80;
  return {Ipv4(0x7F000001), Ipv4(0x0A000002), Ipv4(0xC0A80105), link_local};
}
std::vector<LocalAddress> NoNetworkMachine() { return {Ipv4(0x7F000001)}; }
LocalAddress Ipv6(std::initializer_list<uint8_t> head, uint8_t last) {
  LocalAddress a;
  a.ipv6 = true;
  std::copy(head.begin(), head.end(), a.ipv6_bytes);
  a.ipv6_bytes[15] = last;
  return a;
}
// IPv6-only LANs: unique-local (which the address classes count as public)
// and site-local addresses, with loopback and link-local beside them.
std::vector<LocalAddress> UniqueLocalMachine() {
  return {Ipv4(0x7F000001), Ipv6({}, 1), Ipv6({0xFE, 0x80}, 9), Ipv6({0xFD, 0x00, 0x00, 0x77}, 1)};
}
std::vector<LocalAddress> SiteLocalMachine() { return {Ipv4(0x7F000001), Ipv6({0xFE, 0xC0}, 2)}; }
// An interface just up: IPv6 has given it its link-local address, DHCPv4 has
// not answered yet.
std::vector<LocalAddress> LinkLocalOnlyMachine() { return {Ipv4(0x7F000001), Ipv6({}, 1), Ipv6({0xFE, 0x80}, 7)}; }

class DataFolder : public ::testing::Test {
 protected:
  DataFolder() : user_(dir_ / "xdg"), state_(sink_, client_test::ShippedFolder()) {
    SetLocalAddressSource(PublicMachine);
  }
  ~DataFolder() override { SetLocalAddressSource(nullptr); }
  std::string Data(const char* name) { return dir_ / (std::string("xdg/TorvaneP2p/") + name); }
  std::vector<uint32_t> Posts() {
    std::vector<uint32_t> posts;
    for (const SinkEvent& e : sink_.TakeAll()) {
      if (e.kind == SinkEvent::kPost) posts.push_back(e.message);
    }
    return posts;
  }

  TempFolder dir_;
  ScopedUserDataFolder user_;
  QueueSink sink_;
  TorvaneClientState state_;
};

TEST_F(DataFolder, FirstStartCreatesTheFolderWithTheShippedFiles) {
  ASSERT_TRUE(PrepareDataFolder(state_));
  EXPECT_EQ(state_.data_folder, dir_ / "xdg/TorvaneP2p/");
  EXPECT_EQ(state_.settings_file, Data("torvaneset/torvane.ini"));
  ASSERT_EQ(state_.log.Lines().size(), 2u);
  EXPECT_EQ(state_.log.Lines()[0], "Now will create private application data folder");
  EXPECT_TRUE(fs::is_directory(Data("download")));
  for (const char* name : kShippedSettingsFiles) {
    EXPECT_EQ(ReadFile(state_.DataPath(name)), ReadFile(client_test::ShippedFolder() + name)) << name;
  }
  EXPECT_EQ(client_test::FileMode(Data("torvaneset/torvane.ini")), 0600u);
}

TEST_F(DataFolder, NewSettingsGetTheNetworkKindOfTheMachineAndSayWhy) {
  struct Case {
    LocalAddressSource machine;
    int32_t kind;
    int32_t protocol;
    const char* why;
  };
  const Case cases[] = {
      {PublicMachine, 0, 4, "First run: network kind public (AcceptPeerType=0) because the machine has the public IPv4 "
                            "address 8.8.4.4"},
      {PrivateMachine, 1, 4,
       "First run: network kind local (AcceptPeerType=1) because the machine's IPv4 addresses are all private "
       "(10.0.0.2, 192.168.1.5)"},
      {NoNetworkMachine, 1, 4,
       "First run: network kind local (AcceptPeerType=1) because the machine has no public IPv4 address"},
      {UniqueLocalMachine, 0, 6,
       "First run: IPv6 (NetProtocol=6) because the machine has no IPv4 address but loopback, and network kind "
       "public (AcceptPeerType=0) because the machine has the public IPv6 address fd00:77:0:0:0:0:0:1 (unique-local "
       "addresses count as public)"},
      {LinkLocalOnlyMachine, 1, 4,
       "First run: network kind local (AcceptPeerType=1) because the machine has no public IPv4 address"},
      {SiteLocalMachine, 1, 6,
       "First run: IPv6 (NetProtocol=6) because the machine has no IPv4 address but loopback, and network kind "
       "local (AcceptPeerType=1) because the machine's IPv6 addresses are all private (fec0:0:0:0:0:0:0:2)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(Data(""));
    state_.log.Clear();
    SetLocalAddressSource(c.machine);
    ASSERT_TRUE(PrepareDataFolder(state_));
    KX_IniRW ini;
    ini.Open(state_.settings_file.c_str());
    EXPECT_EQ(ini.GetInt("Torvane_p2p_program", "AcceptPeerType"), c.kind) << c.why;
    EXPECT_EQ(ini.GetInt("Torvane_p2p_program", "NetProtocol"), c.protocol) << c.why;
    EXPECT_EQ(ini.GetInt("Torvane_p2p_program", "MaxPortChannel"), 256) << "the rest of the file was lost";
    const std::vector<std::string> lines = state_.log.Lines();
    ASSERT_EQ(lines.size(), 2u) << c.why;
    EXPECT_NE(lines[1].find(c.why), std::string::npos) << lines[1];
    const std::string change = "; in " + state_.settings_file + " change AcceptPeerType to " +
                               (c.kind == 0 ? "1 for a private LAN" : "0 to reach peers on the Internet") +
                               ", NetProtocol to " +
                               (c.protocol == 4 ? "6 for an IPv6 network" : "4 for an IPv4 network");
    EXPECT_NE(lines[1].find(change), std::string::npos) << "the line says how to change both: " << lines[1];
  }
  // A later start on a public machine leaves the local kind chosen before.
  state_.log.Clear();
  const std::string before = ReadFile(state_.settings_file);
  SetLocalAddressSource(PublicMachine);
  ASSERT_TRUE(PrepareDataFolder(state_));
  EXPECT_EQ(ReadFile(state_.settings_file), before);
  EXPECT_TRUE(state_.log.Lines().empty());
}

TEST_F(DataFolder, ExistingSettingsFolderGetsOnlyTheSettingsAndColumnFiles) {
  SetLocalAddressSource(PrivateMachine);
  fs::create_directories(Data("torvaneset"));
  WriteFile(Data("torvaneset/torvane.ini"), "[Torvane_Client]\r\nSys_AutoConnect=1\r\n");
  ASSERT_TRUE(PrepareDataFolder(state_));
  EXPECT_TRUE(state_.log.Lines().empty());
  EXPECT_EQ(ReadFile(Data("torvaneset/torvane.ini")), "[Torvane_Client]\r\nSys_AutoConnect=1\r\n")
      << "a copy never replaces a file";
  EXPECT_TRUE(fs::exists(Data("torvaneset/default_pos.ini")));
  EXPECT_FALSE(fs::exists(Data("torvaneset/deny.txt")));
  EXPECT_FALSE(fs::exists(Data("torvaneset/taskcfg.ldb")));
}

TEST_F(DataFolder, UserDataFolderThatCannotBeMadeIsLogged) {
  WriteFile(dir_ / "file", "x");
  ScopedUserDataFolder broken(dir_ / "file/xdg");
  EXPECT_FALSE(PrepareDataFolder(state_));
  const std::vector<std::string>& lines = state_.log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Failed to get application data floder");
  // The reason follows, with the folder.
  EXPECT_EQ(lines[1].rfind("Error: the folder " + (dir_ / "file/xdg"), 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" cannot be made: Not a directory"), std::string::npos) << lines[1];
  EXPECT_TRUE(state_.data_folder.empty());
}

TEST_F(DataFolder, SettingsFolderThatCannotBeWrittenEndsTheStart) {
  ASSERT_TRUE(PrepareDataFolder(state_));
  fs::remove(Data("torvaneset/sharecfg.ldb"));
  fs::create_directory(Data("torvaneset/sharecfg.ldb"));  // cannot be opened for writing, even by root
  WriteFile(dir_ / "lang.ini", "[TorvaneP2p-StringLines]\r\nSLine_NeedAdmin1=First\r\nSLine_NeedAdmin3=Third\r\n");
  state_.language_file.Open((dir_ / "lang.ini").c_str());
  state_.client_settings.Sys_AutoConnect = 1;
  EXPECT_FALSE(CheckConfigFiles(state_));
  const std::vector<SinkEvent> events = sink_.TakeAll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, SinkEvent::kMessage);
  EXPECT_EQ(events[0].text, "First\r\nThird\r\n" + Data("torvaneset/"));
  EXPECT_EQ(events[1].kind, SinkEvent::kQuit) << "no start of the core";

  // The shipped language files explain it.
  for (const char* language : {"lang8/Lang_English.ini", "lang8/Lang_Deutsch.ini"}) {
    state_.language_file.Open((client_test::ShippedFolder() + language).c_str());
    EXPECT_FALSE(CheckConfigFiles(state_));
    const std::string text = sink_.TakeAll().at(0).text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << language << ": " << text;
    EXPECT_TRUE(text.ends_with(":\r\n" + Data("torvaneset/"))) << language << ": " << text;
  }

  state_.language_file.Close();
  state_.language_file.Open((dir_ / "none.ini").c_str());
  state_.data_folder.clear();  // no data folder at all
  EXPECT_FALSE(CheckConfigFiles(state_));
  EXPECT_EQ(sink_.TakeAll().at(0).text, "Need administrator account");
}

TEST_F(DataFolder, ChecksMakeSettingsWritableAndStartTheCore) {
  ASSERT_TRUE(PrepareDataFolder(state_));
  fs::permissions(Data("torvaneset/torvane.ini"), fs::perms(0400));
  state_.client_settings.Sys_AutoConnect = 1;
  state_.client_settings.Sys_DefaultUrl = "http://Denied.Invalid/search?q=";
  EXPECT_TRUE(CheckConfigFiles(state_));
  EXPECT_EQ(client_test::FileMode(Data("torvaneset/torvane.ini")), 0600u) << "a read-only settings file";
  EXPECT_EQ(Posts(), std::vector<uint32_t>{WM_START_CORE});
  EXPECT_EQ(state_.deny_list.size(), 2u);
  EXPECT_EQ(state_.client_settings.Sys_DefaultUrl, "") << "a denied web address is dropped";
  EXPECT_EQ(state_.web_button_enabled, 0);
}

TEST_F(DataFolder, StateKeepsItsFilesAcrossARestart) {
  ASSERT_TRUE(PrepareDataFolder(state_));
  ASSERT_TRUE(state_.ReadSettings());
  EXPECT_EQ(state_.client_settings.Sys_DefaultSaveTo, Data("download/"));
  EXPECT_EQ(state_.core_settings.TorvaneDefaultPortNum, 65108);
  state_.LoadHobbyTable();
  EXPECT_EQ(state_.hobbies[10], "Movies");
  state_.LoadListColumnWidths();
  EXPECT_EQ(state_.LoadTaskList(), 0);
  EXPECT_TRUE(state_.tasks.items.empty());
  EXPECT_TRUE(state_.LoadShareList());
  EXPECT_FALSE(state_.LoadAutoShare());

  state_.client_settings.Max_DownloadSession = 9;
  KX_TorvaneUnionTaskClass task;
  task.name = "f.bin";
  task.folder = state_.client_settings.Sys_DefaultSaveTo;
  task.link = "Zt:|8|0|0|5|1|2|3|4|5|6|0|0|0|0*f.bin";
  state_.tasks.items.push_back(task);
  state_.column_widths.task[0] = 300;
  ASSERT_TRUE(state_.WriteSettings());
  ASSERT_TRUE(state_.SaveTaskList());
  ASSERT_TRUE(state_.SaveShareList());
  ASSERT_TRUE(state_.SaveListColumnWidths());

  QueueSink sink;
  TorvaneClientState restarted(sink, client_test::ShippedFolder());
  ASSERT_TRUE(PrepareDataFolder(restarted));
  restarted.ReadSettings();
  restarted.LoadTaskList();
  restarted.LoadListColumnWidths();
  EXPECT_EQ(restarted.client_settings.Max_DownloadSession, 9);
  ASSERT_EQ(restarted.tasks.items.size(), 1u);
  EXPECT_EQ(restarted.tasks.items[0].name, "f.bin");
  EXPECT_EQ(restarted.tasks.items[0].paused, 1) << "a waiting task is paused after a restart";
  EXPECT_EQ(restarted.column_widths.task[0], 300);
}

TEST_F(DataFolder, AFinishedDownloadIsSharedFromTheListOnDiskAtOnce) {
  ASSERT_TRUE(PrepareDataFolder(state_));
  ASSERT_TRUE(state_.ReadSettings());
  ASSERT_TRUE(state_.LoadShareList());
  KX_TorvaneUnionTaskClass task;
  task.name = "f.bin";
  task.folder = state_.client_settings.Sys_DefaultSaveTo;
  task.size = 5;
  task.link = "Zt:|8|0|0|5|1|2|3|4|5|6|0|0|0|0*f.bin";
  WriteFile(task.folder + "f.bin", "12345");
  WriteFile(task.folder + "f.bin.zt", "hashes");
  ShareFinishedFile(state_, task, task.link);

  // A client killed now: what its next start reads.
  QueueSink sink;
  TorvaneClientState restarted(sink, client_test::ShippedFolder());
  ASSERT_TRUE(PrepareDataFolder(restarted));
  ASSERT_TRUE(restarted.LoadShareList());
  ASSERT_EQ(restarted.shares.items.size(), 1u) << "the finished download was not in the share list on disk";
  EXPECT_EQ(restarted.shares.items[0].name, "f.bin");
  EXPECT_EQ(restarted.shares.items[0].link, task.link);
}

// Moves the clock to noon of the next `weekday` (Sunday 0) for a scope.
class ScopedWeekday {
 public:
  explicit ScopedWeekday(int weekday) {
    std::tm now{};
    GetLocalTimeOfDay(&now);
    const int days = (weekday - now.tm_wday + 7) % 7;
    TestClock::Advance((int64_t{days} * 86400 + (12 - now.tm_hour) * 3600 - now.tm_min * 60 - now.tm_sec) * 1000);
  }
  ~ScopedWeekday() { TestClock::Reset(); }
};

TEST_F(DataFolder, PendingSharesOpenTheEditorOnTuesdaysOnly) {
  ASSERT_TRUE(PrepareDataFolder(state_));
  WriteFile(Data("torvaneset/tmpshare.txt"), "0*/srv/file.bin\r\n");
  {
    ScopedWeekday tuesday(2);
    EXPECT_TRUE(CheckConfigFiles(state_));
    EXPECT_EQ(Posts(), std::vector<uint32_t>{WM_OPEN_SHARE_DIALOG});
  }
  {
    ScopedWeekday wednesday(3);
    EXPECT_TRUE(CheckConfigFiles(state_));
    EXPECT_TRUE(Posts().empty());
  }
  WriteFile(Data("torvaneset/tmpshare.txt"), "0*/x");
  ScopedWeekday tuesday(2);
  EXPECT_TRUE(CheckConfigFiles(state_));
  EXPECT_TRUE(Posts().empty()) << "a file of 4 bytes lists nothing";
}

}  // namespace

namespace {

TEST(ClientState, IsTheOneGlobalAndPicksItsPeerCacheFile) {
  QueueSink sink;
  {
    TorvaneClientState state(sink, "/opt/torvane/");
    EXPECT_EQ(g_pMainDlg, &state);
    EXPECT_EQ(state.download_permitted, 1) << "open mode downloads without further checks";
    EXPECT_EQ(state.upload_permitted, 1);
    EXPECT_EQ(state.last_asked_node, -1);
    EXPECT_EQ(state.search_options.start_node, 100);
    state.data_folder = "/d/";
    struct Case {
      uint8_t private_mode;
      uint32_t protocol;
      const char* file;
    } cases[] = {{0, 4, "/d/torvaneset/memdata4.bin"},
                 {0, 6, "/d/torvaneset/memdata6.bin"},
                 {1, 4, "/d/torvaneset/memdatap4.bin"},
                 {1, 6, "/d/torvaneset/memdatap6.bin"}};
    for (const Case& c : cases) {
      state.client_settings.Auth_EnablePrivateMode = c.private_mode;
      state.core_settings.NetProtocol = c.protocol;
      EXPECT_EQ(state.PeerCachePath(), c.file);
    }
    state.deny_list = {"bad-name", std::string(1000, 'd')};
    EXPECT_TRUE(state.IsInDenyList("xx BAD-NAME xx"));
    state.OnShowDenyList();
    EXPECT_EQ(state.log.Lines(), (std::vector<std::string>{"bad-name", std::string(980, 'd')}));
    EXPECT_EQ(state.ProgramPath(kHobbyFile), "/opt/torvane/lang8/hobby.ini");
  }
  EXPECT_EQ(g_pMainDlg, nullptr);
}

}  // namespace

namespace {

// A settings file the client cannot use is named in the log with the reason;
// the defaults stand and the file is left as it is.
TEST_F(DataFolder, UnreadableSettingsFileIsNamedInTheLogAndKept) {
  ASSERT_TRUE(PrepareDataFolder(state_));
  static const char kRandom[] = "\x13\x00\xfe[\x88]\x00\x01=\n\xc4\x00";
  struct Case {
    const char* name;
    std::string bytes;  // empty: a folder in place of the file
    const char* why;
  };
  const Case cases[] = {
      {"random bytes", std::string(kRandom, sizeof kRandom - 1), " is not a text file (it holds NUL bytes)"},
      {"folder", "", " cannot be read (Is a directory)"},
      {"bad number", "[Torvane_p2p_program]\r\nMaxPortChannel=abc\r\n",
       ", [Torvane_p2p_program] MaxPortChannel=abc is not a number"},
  };
  for (const Case& c : cases) {
    fs::remove_all(state_.settings_file);
    if (c.bytes.empty()) {
      fs::create_directory(state_.settings_file);
    } else {
      WriteFile(state_.settings_file, c.bytes);
    }
    state_.log.Clear();
    state_.ReadSettings();
    EXPECT_EQ(state_.core_settings.MaxPortChannel, 256) << c.name << ": the default was not taken";
    const std::vector<std::string>& lines = state_.log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("settings file " + state_.settings_file), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
    if (!c.bytes.empty()) {
      EXPECT_EQ(ReadFile(state_.settings_file), c.bytes) << c.name << ": the file was changed";
    }
  }
}

}  // namespace

namespace {

// A second start names its data folder however its HOME or XDG_DATA_HOME
// spells it: relative to its working folder, through a link, with extra
// separators. The running client takes it as its own only when it is.
TEST(SameFolder, ComparesFoldersByTheirCanonicalPaths) {
  TempFolder dir;
  fs::create_directories(dir / "home/.local/share/TorvaneP2p");
  fs::create_directories(dir / "other/TorvaneP2p");
  fs::create_directory_symlink(dir / "home", dir / "linked");
  const std::string data = dir / "home/.local/share/TorvaneP2p/";
  const fs::path before = fs::current_path();
  fs::current_path(dir.Path());
  const struct {
    std::string other;
    bool same;
  } cases[] = {
      {data, true},
      {"home/.local/share/TorvaneP2p/", true},
      {"./home//.local/share/../share/TorvaneP2p", true},
      {dir / "linked/.local/share/TorvaneP2p/", true},
      {"other/TorvaneP2p/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameFolder(data, c.other), c.same) << "'" << c.other << "'";
  fs::current_path(before);
}

}  // namespace
