#include "TRCmd/console_texts.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class ConsoleFolder : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("trcmd_texts_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string DataFolder() const { return (root_ / "data").string() + "/"; }
  static void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path root_;
};

TEST_F(ConsoleFolder, FirstStartMakesTheFolderAndCopiesTheShippedFilesLaterStartsCopyNothing) {
  std::vector<std::string> messages;
  auto list = [&](const std::string& m) { messages.push_back(m); };
  const std::string folder = PrepareConsoleFolder(DataFolder(), TRCMD_SHIPPED_FILES, list);
  EXPECT_EQ(folder, DataFolder() + "TRCmd/");
  EXPECT_EQ(messages, std::vector<std::string>{"Now will create private application data folder"});
  for (const char* file : {"Trcfg/setting.ini", "Trcfg/Tr_setsc.ini", "Trcfg/Tr_seten.ini"}) {
    EXPECT_TRUE(fs::exists(folder + file)) << file;
  }
  Write(folder + "Trcfg/Tr_seten.ini", "[TRCmd_Para]\nProgram_name=Mine\n");
  messages.clear();
  EXPECT_EQ(PrepareConsoleFolder(DataFolder(), TRCMD_SHIPPED_FILES, list), folder);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(ReadConsoleTexts(folder + "Trcfg/Tr_seten.ini").program_name, "Mine") << "an existing file is kept";

  messages.clear();
  EXPECT_EQ(PrepareConsoleFolder("", TRCMD_SHIPPED_FILES, list), "");
  EXPECT_EQ(messages, std::vector<std::string>{"Failed to get application data floder"});
}

TEST_F(ConsoleFolder, TheSettingsFileNamesTheTextsFileAndBrokenValuesTakeTheirDefaults) {
  const std::string folder = DataFolder();
  EXPECT_EQ(TextsFilePath(folder), folder + "Trcfg/Trset_sc.ini") << "no settings file";
  const std::string texts_path = (root_ / "texts.ini").string();
  Write(folder + "Trcfg/setting.ini", "[Which_File]\nSetting_File=  " + texts_path + "\n");
  EXPECT_EQ(TextsFilePath(folder), texts_path);

  const ConsoleTexts defaults = ReadConsoleTexts(texts_path);  // missing file
  EXPECT_EQ(defaults.program_name, "TRCmd");
  EXPECT_EQ(WindowTitle(defaults), "TRCmd 1.00m");
  EXPECT_EQ(defaults.menu_exit, "E&xit");
  EXPECT_EQ(defaults.tcp_connect_timeout, 32);

  Write(texts_path, "[TRCmd_Para]\nTcp_connecttimeout=9\nTcp_nooptimeout=120\nTcp_noopcmd=NOP\nList_Line=" +
                        std::string(121, 'L') + "\nList_Num=" + std::string(120, 'N') +
                        "\nButton_send=   Go\nStatic_Group=\nProgram_name=Konsole\n");
  const ConsoleTexts read = ReadConsoleTexts(texts_path);
  EXPECT_EQ(read.tcp_connect_timeout, 32);
  EXPECT_EQ(read.tcp_noop_timeout, 120);
  EXPECT_EQ(read.tcp_noopcmd, "NOOP");
  EXPECT_EQ(read.list_line, "Line") << "121 bytes is too long";
  EXPECT_EQ(read.list_num, std::string(120, 'N'));
  EXPECT_EQ(read.button_send, "Go") << "leading blanks are not part of a text";
  EXPECT_EQ(read.static_group, "Setting");
  EXPECT_EQ(WindowTitle(read), "Konsole 1.00m");
  EXPECT_FALSE(fs::exists(folder + "Trcfg/Trset_sc.ini")) << "reading writes nothing";
}

}  // namespace
