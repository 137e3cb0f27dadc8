// The tool's own settings: the reading rules of both files, the settings
// dialog's taking rules, the language file listing and choice, the
// per-user folder and the local address text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "TorvaneAdmin/admin_settings.h"
#include "TorvaneAdmin/tests/admin_test_support.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace admin_test;

// The "section/key" names of a language file.
std::set<std::string> LanguageKeys(const fs::path& path) {
  std::set<std::string> keys;
  std::ifstream in(path);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
    } else if (const size_t equals = line.find('='); equals != std::string::npos && equals > 0) {
      keys.insert(section + "/" + line.substr(0, equals));
    }
  }
  return keys;
}

LocalAddressProbe FixedProbe(uint32_t v4, std::array<uint8_t, 16> v6) {
  return {[v4](uint32_t* out) {
            *out = v4;
            return v4 != 0;
          },
          [v6](uint8_t* out) {
            std::copy(v6.begin(), v6.end(), out);
            return true;
          }};
}

class AdminSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_.path() / "program/talang8");
    WriteFile(folder_.path() / "program/talang8/TAdmin_English.ini", "");
  }
  AdminProgramSettings Load(const std::string& keys) {
    WriteFile(folder_.path() / "set.ini", "[TorvaneAdmin_Set]\n" + keys);
    return LoadProgramSettings((folder_.path() / "set.ini").string(), program_, probe_);
  }

  TempFolder folder_{"admin_settings"};
  std::string program_ = folder_.Folder() + "program/";
  LocalAddressProbe probe_ = FixedProbe(0x0A000205, {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
};

TEST_F(AdminSettings, NumbersAreClampedOrDefaultedAsRead) {
  const struct {
    const char* keys;
    int32_t refresh, protocol, split;
    uint16_t port;
  } cases[] = {
      {"", 5, 4, 1, 28},
      {"Refresh_Time=0\nUrl_Protocol=5\nZt_SpilitSize=0\nNimb_Port=0\n", 5, 4, 1, 28},
      {"Refresh_Time=-3\nUrl_Protocol=6\nZt_SpilitSize=-1\nNimb_Port=65536\n", 5, 6, 1, 28},
      {"Refresh_Time=abc\nNimb_Port=65537\n", 5, 4, 1, 1},
      {"Refresh_Time=61\nZt_SpilitSize=4096\nNimb_Port=8028\n", 60, 4, 4096, 8028},
      {"Refresh_Time=  60\n", 60, 4, 1, 28},
  };
  for (const auto& c : cases) {
    const AdminProgramSettings s = Load(c.keys);
    EXPECT_EQ(s.refresh_time, c.refresh) << c.keys;
    EXPECT_EQ(s.url_protocol, c.protocol) << c.keys;
    EXPECT_EQ(s.zt_split_size, c.split) << c.keys;
    EXPECT_EQ(s.nimb_port, c.port) << c.keys;
  }
}

TEST_F(AdminSettings, TextsFallBackAndTheLanguageFileIsChosenAmongThoseShipped) {
  EXPECT_EQ(Load("Nimb_AliveKey=" + std::string(16, 'k') + "\n").alive_key, std::string(16, 'k'));
  EXPECT_EQ(Load("Nimb_AliveKey=" + std::string(17, 'k') + "\n").alive_key, "");
  EXPECT_EQ(Load("Nimb_ServerAddr=a.b\n").server_addr, "10.0.2.5");
  EXPECT_EQ(Load("Url_Protocol=6\nNimb_ServerAddr=\n").server_addr, "fec0:0:0:0:0:0:0:1234");
  EXPECT_EQ(Load("Nimb_ServerAddr=" + std::string(255, 'h') + "\n").server_addr, std::string(255, 'h'));
  EXPECT_EQ(Load("Nimb_ServerAddr=" + std::string(256, 'h') + "\n").server_addr, "10.0.2.5");
  // The default Chinese file is not there: the one shipped file is taken.
  EXPECT_EQ(Load("Nimb_LanguageFile=x\n").language_file, "TAdmin_English.ini");
  EXPECT_EQ(Load("Nimb_LanguageFile=TAdmin_Missing.ini\n").language_file, "TAdmin_English.ini");
  WriteFile(folder_.path() / "program/talang8/TAdmin_Mine.ini", "");
  EXPECT_EQ(Load("Nimb_LanguageFile=TAdmin_Mine.ini\n").language_file, "TAdmin_Mine.ini");
}

TEST_F(AdminSettings, SavedSettingsReadBackAndKeepOtherKeys) {
  const std::string path = (folder_.path() / "set.ini").string();
  WriteFile(path, "[Other]\nKeep=1\n");
  AdminProgramSettings s;
  s.refresh_time = 9, s.url_protocol = 6, s.zt_split_size = 77, s.nimb_port = 2828, s.nimb_port_set = true;
  s.alive_key = "key", s.server_addr = "node.example", s.language_file = "TAdmin_English.ini";
  ASSERT_TRUE(SaveProgramSettings(path, s));
  const AdminProgramSettings back = LoadProgramSettings(path, program_, probe_);
  EXPECT_EQ(back.refresh_time, 9);
  EXPECT_EQ(back.url_protocol, 6);
  EXPECT_EQ(back.zt_split_size, 77);
  EXPECT_EQ(back.nimb_port, 2828);
  EXPECT_TRUE(back.nimb_port_set);
  EXPECT_EQ(back.alive_key, "key");
  EXPECT_EQ(back.server_addr, "node.example");
  EXPECT_NE(ReadFile(path).find("[Other]\r\nKeep=1\r\n"), std::string::npos);
}

// The port nimb links name: the operator's when set (a dialog's or the
// file's), else the installed node's, else 28. A port never set stays
// unset through a save.
TEST_F(AdminSettings, NimbLinksNameTheInstalledNodesPortUnlessTheOperatorSetAnother) {
  const struct {
    const char* keys;
    uint16_t node_port;
    uint16_t link_port;
  } cases[] = {
      {"", 0, 28}, {"", 2828, 2828}, {"Nimb_Port=0\n", 2828, 2828}, {"Nimb_Port=8028\n", 2828, 8028},
      {"Nimb_Port=28\n", 2828, 28}, {"Nimb_Port=8028\n", 0, 8028},
  };
  for (const auto& c : cases) EXPECT_EQ(NimbLinkPort(Load(c.keys), c.node_port), c.link_port) << c.keys << c.node_port;

  const std::string path = (folder_.path() / "set.ini").string();
  AdminProgramSettings s = Load("");
  ASSERT_TRUE(SaveProgramSettings(path, s));
  EXPECT_NE(ReadFile(path).find("Nimb_Port=0\r\n"), std::string::npos) << ReadFile(path);
  EXPECT_EQ(NimbLinkPort(LoadProgramSettings(path, program_, probe_), 2828), 2828);
  TakeSettingsDialogValues({0, 5, 1, 3000, "", ""}, &s);
  EXPECT_EQ(NimbLinkPort(s, 2828), 3000);
}

TEST(SettingsDialogValues, OutOfRangeValuesKeepTheOldOnes) {
  AdminProgramSettings s;
  s.server_addr = "old.address", s.language_file = "TAdmin_English.ini";
  TakeSettingsDialogValues({0, 0, 0, 0, "   ", ""}, &s);
  TakeSettingsDialogValues({0, 61, -5, 65535, "", "  "}, &s);
  EXPECT_EQ(s.refresh_time, 5);
  EXPECT_EQ(s.zt_split_size, 1);
  EXPECT_EQ(s.nimb_port, 28);
  EXPECT_EQ(s.server_addr, "old.address");
  EXPECT_EQ(s.language_file, "TAdmin_English.ini");
  EXPECT_EQ(s.url_protocol, 4);
  TakeSettingsDialogValues({1, 60, 2, 65534, " TAdmin_Chinese.ini ", " 10.1.1.1 "}, &s);
  EXPECT_EQ(s.url_protocol, 6);
  EXPECT_EQ(s.refresh_time, 60);
  EXPECT_EQ(s.zt_split_size, 2);
  EXPECT_EQ(s.nimb_port, 65534);
  EXPECT_EQ(s.language_file, "TAdmin_Chinese.ini");
  EXPECT_EQ(s.server_addr, "10.1.1.1");
}

TEST_F(AdminSettings, WindowLayoutKeepsOnlyWidthsInRange) {
  const std::string path = (folder_.path() / "layout.ini").string();
  ColumnWidths widths{1, 4800, 0, 4801, 120, 60, 60, 60, 60, 60};
  ASSERT_TRUE(SaveWindowLayout(path, 800, 500, widths));
  const ColumnWidths back = LoadWindowLayout(path);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[1], 4800);
  EXPECT_EQ(back[2], LoadWindowLayout("")[2]) << "a width out of range takes the default";
  EXPECT_EQ(back[3], LoadWindowLayout("")[3]);
  EXPECT_EQ(back[4], 120);
  for (const char* line : {"Dialog_Width=800\r\n", "Dialog_Height=500\r\n", "ResList_Column3=4801\r\n"}) {
    EXPECT_NE(ReadFile(path).find(line), std::string::npos) << line << " not in\n" << ReadFile(path);
  }
}

TEST_F(AdminSettings, LanguageFilesAreListedByNameAndKind) {
  const fs::path lang = folder_.path() / "program/talang8";
  WriteFile(lang / "tadmin_Lower.ini", "");
  WriteFile(lang / "Other_English.ini", "");
  WriteFile(lang / "TAdmin_English.txt", "");
  fs::create_directories(lang / "TAdmin_Folder.ini");
  std::vector<std::string> names = EnumLanguageFiles(program_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"TAdmin_English.ini", "tadmin_Lower.ini"}));
  EXPECT_TRUE(EnumLanguageFiles(folder_.Folder() + "none/").empty());
}

TEST_F(AdminSettings, PerUserFolderIsMadeOnceAndTellsSo) {
  std::vector<std::string> lines;
  const auto list = [&](const std::string& line) { lines.push_back(line); };
  const std::string made = PrepareDataFolder(folder_.Folder(), list);
  EXPECT_EQ(made, folder_.Folder() + "TorvaneAdmin/");
  EXPECT_EQ(lines, (std::vector<std::string>{"Now will create private application data folder", made,
                                             "Success create private application data folder"}));
  lines.clear();
  PrepareDataFolder(folder_.Folder(), list);
  EXPECT_EQ(lines, (std::vector<std::string>{made, "Success create private application data folder"}));
}

// A fresh account: HOME exists, ~/.local/share does not. The folder is made
// there with its parents; where it cannot be made (or no folder is known)
// the tool says so and names no folder, never the program's own.
TEST_F(AdminSettings, PerUserFolderOfAFreshAccountIsMadeWithItsParentsAndAFailureNamesNoFolder) {
  const fs::path home = folder_.path() / "home";
  fs::create_directories(home);
  const std::string old_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string kept_xdg = old_xdg != nullptr ? old_xdg : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  const std::string data_folder = GetUserDataFolder();
  setenv("HOME", old_home.c_str(), 1);
  if (old_xdg != nullptr) setenv("XDG_DATA_HOME", kept_xdg.c_str(), 1);
  ASSERT_EQ(data_folder, home.string() + "/.local/share/");

  std::vector<std::string> lines;
  const auto list = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(PrepareDataFolder(data_folder, list), data_folder + "TorvaneAdmin/");
  EXPECT_TRUE(fs::is_directory(home / ".local/share/TorvaneAdmin"));

  WriteFile(folder_.path() / "a file", "");
  const std::string blocked = folder_.Folder() + "a file/share/";
  for (const std::string& unusable : {blocked, std::string()}) {
    lines.clear();
    EXPECT_EQ(PrepareDataFolder(unusable, list), "") << unusable;
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("settings are not kept"), std::string::npos) << lines.back();
  }
  EXPECT_NE(lines.front().find("Failed to get application data folder"), std::string::npos);
}

TEST(LocalAddress, AFailedProbeGivesNoAddressAndAStoredUnspecifiedOneIsProbedAgain) {
  const LocalAddressProbe none{[](uint32_t*) { return false; }, [](uint8_t*) { return false; }};
  EXPECT_EQ(LocalAddressText(4, none), "");
  EXPECT_EQ(LocalAddressText(6, none), "");
  TempFolder folder("admin_probe");
  const std::string path = folder.Folder() + "set.ini";
  admin_test::WriteFile(path, "[TorvaneAdmin_Set]\nNimb_ServerAddr=0.0.0.0\n");
  EXPECT_EQ(LoadProgramSettings(path, folder.Folder(), none).server_addr, "");
  const LocalAddressProbe found{[](uint32_t* a) { return *a = 0x0A000205, true; }, [](uint8_t*) { return false; }};
  EXPECT_EQ(LoadProgramSettings(path, folder.Folder(), found).server_addr, "10.0.2.5");
  admin_test::WriteFile(path, "[TorvaneAdmin_Set]\nNimb_ServerAddr=files.example.lan\n");
  EXPECT_EQ(LoadProgramSettings(path, folder.Folder(), none).server_addr, "files.example.lan");
}

}  // namespace

// Every shipped language file names every text the English one has; a
// missing one would leave its label empty.
TEST(AdminLanguageFiles, EachShippedFileHoldsEveryText) {
  const fs::path folder = fs::path(ADMIN_SHIPPED_FILES) / "talang8";
  const std::set<std::string> english = LanguageKeys(folder / "TAdmin_English.ini");
  ASSERT_GT(english.size(), 100u);
  int files = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".ini") continue;
    ++files;
    const std::set<std::string> keys = LanguageKeys(entry.path());
    for (const std::string& key : english) EXPECT_TRUE(keys.count(key)) << entry.path().filename() << " lacks " << key;
  }
  EXPECT_GE(files, 2);
}

namespace {

TEST(LanguageChoice, AFirstStartTakesTheFileOfTheOperatorsLocaleElseEnglish) {
  admin_test::TempFolder folder("admin_locale");
  std::filesystem::create_directories(folder.path() / "talang8");
  for (const char* name : {"TAdmin_English.ini", "TAdmin_Chinese.ini", "TAdmin_German.ini"}) {
    admin_test::WriteFile(folder.path() / "talang8" / name, "[Main_Dialog]\n");
  }
  const std::string program = folder.Folder();
  const std::pair<const char*, const char*> cases[] = {
      {"de_DE.UTF-8", "TAdmin_German.ini"},   {"de", "TAdmin_German.ini"},
      {"zh_CN.UTF-8", "TAdmin_Chinese.ini"},  {"zh_TW.Big5@variant", "TAdmin_Chinese.ini"},
      {"fr_FR.UTF-8", "TAdmin_English.ini"},  {"en_US.UTF-8", "TAdmin_English.ini"},
      {"C.UTF-8", "TAdmin_English.ini"},      {"", "TAdmin_English.ini"},
  };
  for (const auto& [locale, file] : cases) EXPECT_EQ(LocaleLanguageFile(program, locale), file) << locale;

  // Through the settings: no file chosen yet, the locale of the messages
  // decides; a chosen file stays.
  const std::string settings = folder.Folder() + "set.ini";
  admin_test::WriteFile(settings, "[TorvaneAdmin_Set]\nRefresh_Time=5\n");
  const LocalAddressProbe none{[](uint32_t*) { return false; }, [](uint8_t*) { return false; }};
  setenv("LC_ALL", "zh_CN.UTF-8", 1);
  EXPECT_EQ(LoadProgramSettings(settings, program, none).language_file, "TAdmin_Chinese.ini");
  setenv("LC_ALL", "de_AT.UTF-8", 1);
  EXPECT_EQ(LoadProgramSettings(settings, program, none).language_file, "TAdmin_German.ini");
  setenv("LC_ALL", "sv_SE.UTF-8", 1);
  EXPECT_EQ(LoadProgramSettings(settings, program, none).language_file, "TAdmin_English.ini");
  admin_test::WriteFile(settings, "[TorvaneAdmin_Set]\nNimb_LanguageFile=TAdmin_Chinese.ini\n");
  EXPECT_EQ(LoadProgramSettings(settings, program, none).language_file, "TAdmin_Chinese.ini");
  unsetenv("LC_ALL");
}

}  // namespace
