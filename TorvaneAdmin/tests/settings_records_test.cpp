// The settings sheets' records: values read with the servers' own readers,
// entries checked against the ranges inside which a server takes a value as
// it stands, and saves that write only what changed, keep every other line,
// keep the file's owner and mode, and leave the old file whole on failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "settings_readers/NimbConfig.h"
#include "TorvaneAdmin/settings_records.h"
#include "TorvaneAdmin/tests/admin_test_support.h"
#include "base/account_defaults.h"
#include "base/private_network_keys.h"
#include "base/stored_password.h"

namespace {

namespace fs = std::filesystem;
using namespace admin_test;

int Field(const SettingsSheet& sheet, const std::string& key) {
  for (size_t i = 0; i < sheet.fields.size(); ++i) {
    if (key == sheet.fields[i].key) return static_cast<int>(i);
  }
  ADD_FAILURE() << "no field " << key;
  return 0;
}

class SettingsRecords : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_.path() / "Config"); }
  fs::path Config(const char* name) const { return folder_.path() / "Config" / name; }
  std::string Home() const { return folder_.Folder(); }

  // Entries as loaded, with `key` set to `value`; saved; true when saved.
  bool Change(SettingsSheet& sheet, const std::vector<std::pair<std::string, std::string>>& edits, std::string* why) {
    std::vector<std::string> entries = sheet.loaded;
    for (const auto& [key, value] : edits) entries[static_cast<size_t>(Field(sheet, key))] = value;
    std::vector<SettingChange> changes;
    int refused = -1;
    return CollectSettingChanges(sheet, entries, &changes, &refused, why) && SaveSettingChanges(sheet, changes, why);
  }

  TempFolder folder_{"admin_settings_records"};
};

TEST_F(SettingsRecords, OnlyTheChangedKeyIsWrittenAndEveryOtherLineStays) {
  // Values the readers would clamp, keys no reader knows, comments: all
  // must come back as they were.
  const std::string before =
      "; the operator's note\r\n[Nimb_Service]\r\nMaximum_session=10\r\nEncrypt_mode=2\r\nZt_CmdServicePort=28\r\n"
      "My_Own_Key=kept\r\n[Server_String_Para]\r\nNimbUpdateUrl=x\r\n[Unknown]\r\na=b\r\n";
  WriteFile(Config("server.ini"), before);
  SettingsSheet sheet = LoadNimbSettingsSheet(Home());
  EXPECT_EQ(sheet.loaded[static_cast<size_t>(Field(sheet, "Maximum_session"))], "200") << "not the node's reading";
  std::string why;
  ASSERT_TRUE(Change(sheet, {}, &why)) << why;
  EXPECT_EQ(ReadFile(Config("server.ini")), before) << "an unchanged sheet rewrote values";
  EXPECT_FALSE(fs::exists(Config("rootuser.ini"))) << "an unchanged sheet wrote a file";

  ASSERT_TRUE(Change(sheet, {{"Zt_CmdServicePort", " 2828 "}}, &why)) << why;
  std::string expected = before;
  expected.replace(expected.find("Zt_CmdServicePort=28"), 20, "Zt_CmdServicePort=2828");
  EXPECT_EQ(ReadFile(Config("server.ini")), expected);
  NimbServerValues node;
  LoadServerIni(Config("server.ini").c_str(), node);
  EXPECT_EQ(node.Zt_CmdServicePort, 2828);
  EXPECT_FALSE(fs::exists(Config("server.ini.new")));

  // A file with LF line ends keeps them.
  WriteFile(Config("server.ini"), "[Nimb_Service]\nZt_CmdServicePort=28\n# note\n");
  sheet = LoadNimbSettingsSheet(Home());
  ASSERT_TRUE(Change(sheet, {{"Zt_CmdServicePort", "2900"}}, &why)) << why;
  EXPECT_EQ(ReadFile(Config("server.ini")), "[Nimb_Service]\nZt_CmdServicePort=2900\n# note\n");
}

TEST_F(SettingsRecords, EveryNumberRangeIsWhatTheServerTakesAsItStands) {
  // The other values leave room for the one tested (pool and channel sizes
  // depend on one another).
  // The tested key comes first in its section, before these lines.
  const std::string nimb_base =
      "Zt_MaxStartTask=1000\r\nZt_ThreadPoolMaximum=100\r\nZt_ThreadPoolMinimum=1\r\n"
      "Zt_ThreadPoolNormal=50\r\nZt_PortChannel=3\r\nZt_PasvChannel=10\r\nZt_ExtChannel=2\r\n";
  const struct {
    bool nimb;
    const char* file;
    const char* base;
  } sheets[] = {{true, "server.ini", nimb_base.c_str()}, {false, "torvaneauth.ini", ""}};
  for (const auto& s : sheets) {
    WriteFile(Config(s.file), std::string("[Nimb_Service]\r\n") + s.base);
    const SettingsSheet shape = s.nimb ? LoadNimbSettingsSheet(Home()) : LoadAuthSettingsSheet(Home());
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      const SettingField& field = shape.fields[i];
      if (field.kind != SettingKind::kNumber) continue;
      std::vector<int64_t> accepted = {field.low, field.high};
      if (field.zero_ok) accepted.push_back(0);
      for (int64_t value : accepted) {
        EXPECT_EQ(CheckSettingEntry(field, std::to_string(value)), "") << field.key << "=" << value;
        const std::string line = std::string("[") + field.section + "]\r\n" + field.key + "=" +
                                 std::to_string(value) + "\r\n";
        const fs::path file = shape.files[static_cast<size_t>(field.file)];
        WriteFile(file, line + (file == Config(s.file) ? s.base : ""));
        const SettingsSheet read = s.nimb ? LoadNimbSettingsSheet(Home()) : LoadAuthSettingsSheet(Home());
        EXPECT_EQ(read.loaded[i], std::to_string(value)) << field.key << ": the server does not take " << value;
      }
      if (field.low > INT32_MIN && !(field.zero_ok && field.low == 1)) {
        EXPECT_NE(CheckSettingEntry(field, std::to_string(field.low - 1)), "") << field.key;
      }
      if (field.high < INT32_MAX) {
        EXPECT_NE(CheckSettingEntry(field, std::to_string(field.high + 1)), "") << field.key;
      }
    }
  }
}

TEST_F(SettingsRecords, EntriesTheServersWouldNotTakeAreRefused) {
  const SettingsSheet nimb = LoadNimbSettingsSheet(Home());
  const SettingsSheet auth = LoadAuthSettingsSheet(Home());
  const auto field = [](const SettingsSheet& sheet, const char* key) {
    return sheet.fields[static_cast<size_t>(Field(sheet, key))];
  };
  const struct {
    SettingField field;
    std::string entry;
    bool accepted;
  } cases[] = {
      {field(nimb, "Admin_pass"), std::string(32, 'p'), true},
      {field(nimb, "Admin_pass"), std::string(33, 'p'), false},
      {field(nimb, "Admin_pass"), "", false},
      {field(nimb, "Admin_pass"), "two\nlines", false},
      {field(nimb, "Guest_pass"), "", true},
      {field(nimb, "Admin_name"), "$boss", true},
      {field(nimb, "Admin_name"), "boss", false},
      {field(nimb, "Zt_CmdServicePort"), "12x", false},
      {field(nimb, "Zt_CmdServicePort"), "", false},
      {field(nimb, "Cmd_ip_protocol"), "6", true},
      {field(nimb, "Cmd_ip_protocol"), "5", false},
      {field(auth, "Auth_SqlLoginType"), "10", true},
      {field(auth, "Auth_SqlLoginType"), "5", false},
      {field(auth, "Sql_LoginStr"), "", false},
      {field(auth, "Sql_LoginStr"), "SELECT 1\r\nDROP", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckSettingEntry(c.field, c.entry).empty(), c.accepted) << c.field.key << " \"" << c.entry << "\"";
  }
  // A refused entry names its field and stops every write.
  std::vector<std::string> entries = nimb.loaded;
  entries[static_cast<size_t>(Field(nimb, "Zt_CmdServicePort"))] = "2900";
  entries[static_cast<size_t>(Field(nimb, "Admin_pass"))] = std::string(40, 'p');
  std::vector<SettingChange> changes;
  int refused = -1;
  std::string why;
  EXPECT_FALSE(CollectSettingChanges(nimb, entries, &changes, &refused, &why));
  EXPECT_EQ(refused, Field(nimb, "Admin_pass"));
  EXPECT_NE(why.find("Administrator password"), std::string::npos) << why;
  EXPECT_TRUE(changes.empty());
}

TEST_F(SettingsRecords, AccountsAreStoredScrambledAsTheNodeReadsThem) {
  SettingsSheet sheet = LoadNimbSettingsSheet(Home());
  EXPECT_EQ(sheet.loaded[static_cast<size_t>(Field(sheet, "Admin_pass"))], "") << "no password is stored yet";
  std::string why;
  ASSERT_TRUE(Change(sheet, {{"Admin_pass", "n3w-Secret"}, {"Guest_pass", ""}}, &why)) << why;
  const std::string stored = ReadFile(Config("rootuser.ini"));
  EXPECT_EQ(stored.find("n3w-Secret"), std::string::npos) << "a password was stored in the clear";
  NimbAccounts accounts;
  LoadAccountFile(Config("rootuser.ini").c_str(), accounts);
  EXPECT_TRUE(accounts.admin_enabled) << accounts.admin_refusal;
  EXPECT_EQ(accounts.admin_pass, "n3w-Secret");
  EXPECT_EQ(accounts.guest_pass, "") << "an empty guest password became the built-in one";
  EXPECT_EQ(accounts.admin_name, account_defaults::kAdminName) << "an unchanged name was not left alone";
}

TEST_F(SettingsRecords, NetworkKeysAreEnteredInHexadecimalAsBothServersReadThem) {
  WriteFile(Config("torvanekey.ini"), "[T_AuthSvrKey]\r\nLogin_Key0=1f\r\nUnique_Key=\r\n; kept\r\n");
  for (bool nimb : {true, false}) {
    SettingsSheet sheet = nimb ? LoadNimbSettingsSheet(Home()) : LoadAuthSettingsSheet(Home());
    EXPECT_EQ(sheet.loaded[static_cast<size_t>(Field(sheet, "Login_Key0"))], "1F");
    EXPECT_EQ(sheet.loaded[static_cast<size_t>(Field(sheet, "Unique_Key"))], kDefaultKeyText);
    EXPECT_TRUE(sheet.fields[static_cast<size_t>(Field(sheet, "Transfer_Key1"))].hidden) << "a key is shown";
    const SettingField& key = sheet.fields[static_cast<size_t>(Field(sheet, "Transfer_Key0"))];
    for (const char* bad : {"", "12345678901234567", "0x12", "12G"}) EXPECT_NE(CheckSettingEntry(key, bad), "") << bad;
  }
  SettingsSheet sheet = LoadAuthSettingsSheet(Home());
  std::string why;
  ASSERT_TRUE(Change(sheet, {{"Login_Key0", "001F"}, {"Transfer_Key1", "fedcba9876543210"}}, &why)) << why;
  const std::string file = ReadFile(Config("torvanekey.ini"));
  EXPECT_NE(file.find("Login_Key0=1f\r\n"), std::string::npos) << "the same key written again:\n" << file;
  EXPECT_NE(file.find("; kept\r\n"), std::string::npos) << file;
  const PrivateNetworkKeys keys = ReadKeyFile(Config("torvanekey.ini").c_str());
  EXPECT_EQ(keys.login_key[0], 0x1Fu);
  EXPECT_EQ(keys.transfer_key[1], 0xFEDCBA9876543210u);
  EXPECT_FALSE(fs::exists(Config("torvaneauth.ini"))) << "an unchanged file was written";
}

TEST_F(SettingsRecords, TheIpProtocolGoesToTheCoreFileToo) {
  WriteFile(Config("torvane.ini"), "[Torvane_p2p_program]\r\nNetProtocol=4\r\nMaxPeerNum=2000\r\n");
  SettingsSheet sheet = LoadNimbSettingsSheet(Home());
  std::string why;
  ASSERT_TRUE(Change(sheet, {{"Cmd_ip_protocol", "6"}}, &why)) << why;
  EXPECT_EQ(ReadFile(Config("torvane.ini")), "[Torvane_p2p_program]\r\nNetProtocol=6\r\nMaxPeerNum=2000\r\n");
  EXPECT_NE(ReadFile(Config("server.ini")).find("Cmd_ip_protocol=6\r\n"), std::string::npos);
}

TEST_F(SettingsRecords, ASaveKeepsOwnerAndModeAndAFailedOneKeepsTheOldFile) {
  const std::string before = "[T_AuthSvr]\r\nAuth_ServicePort=36\r\n";
  WriteFile(Config("torvaneauth.ini"), before);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(Config("torvaneauth.ini").c_str(), 4243, 4242), 0);
  }
  ASSERT_EQ(chmod(Config("torvaneauth.ini").c_str(), 0640), 0);
  SettingsSheet sheet = LoadAuthSettingsSheet(Home());
  std::string why;
  ASSERT_TRUE(Change(sheet, {{"Auth_ServicePort", "3636"}}, &why)) << why;
  struct stat st {};
  ASSERT_EQ(stat(Config("torvaneauth.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 4243u);
    EXPECT_EQ(st.st_gid, 4242u);
  }

  // The temporary file cannot be made: the save fails and says so.
  const std::string saved = ReadFile(Config("torvaneauth.ini"));
  fs::create_directories(Config("torvaneauth.ini.new") / "blocker");
  sheet = LoadAuthSettingsSheet(Home());
  EXPECT_FALSE(Change(sheet, {{"Auth_ServicePort", "3700"}}, &why));
  EXPECT_NE(why.find("torvaneauth.ini.new"), std::string::npos) << why;
  EXPECT_EQ(ReadFile(Config("torvaneauth.ini")), saved);
  // No Config folder: nothing can be saved.
  fs::remove_all(folder_.path() / "Config");
  sheet = LoadAuthSettingsSheet(Home());
  EXPECT_FALSE(Change(sheet, {{"Auth_ServicePort", "3700"}}, &why));
  EXPECT_FALSE(why.empty());
}

}  // namespace
