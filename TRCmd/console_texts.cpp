#include "TRCmd/console_texts.h"

#include "base/KX_IniRW.h"
#include "window_layer/ui_texts.h"
#include "window_layer/user_folder.h"

namespace {

constexpr const char* kTextsSection = "TRCmd_Para";
constexpr size_t kMaxTextBytes = 120;

const NumberKeyRule kConnectTimeoutRule{"Tcp_connecttimeout", 10, 120, 32};
const NumberKeyRule kNoopTimeoutRule{"Tcp_nooptimeout", 10, 120, 35};

}  // namespace

std::string PrepareConsoleFolder(const std::string& data_folder, const std::string& program_folder,
                                 const std::function<void(const std::string&)>& list) {
  UserFolderPlan plan;
  plan.data_folder = data_folder;
  plan.program_folder = program_folder;
  plan.folder_name = kConsoleFolderName;
  plan.sub_folders = {kConsoleFilesFolder};
  plan.shipped_files = {kSettingsFile, kShippedTextsFiles[0], kShippedTextsFiles[1]};
  plan.no_data_folder_text = "Failed to get application data floder";
  plan.creating_text = "Now will create private application data folder";
  plan.create_failed_text = "Failed to create application data folder";
  return PrepareUserFolder(plan, list);
}

std::string TextsFilePath(const std::string& user_folder) {
  KX_IniRW settings;
  const std::string path = user_folder + kSettingsFile;
  settings.Open(path.c_str());
  std::string texts;
  settings.GetStringTo("Which_File", "Setting_File", texts);
  return texts.empty() ? user_folder + kDefaultTextsFile : texts;
}

ConsoleTexts ReadConsoleTexts(const std::string& texts_path) {
  KX_IniRW ini;
  ini.Open(texts_path.c_str());
  auto text = [&](const char* key, const char* fallback, size_t min_bytes = 1, size_t max_bytes = 0) {
    return ReadTextKey(ini, kTextsSection, TextKeyRule{key, fallback, min_bytes, max_bytes});
  };
  ConsoleTexts texts;
  texts.tcp_connect_timeout = ReadNumberKey(ini, kTextsSection, kConnectTimeoutRule);
  texts.tcp_noop_timeout = ReadNumberKey(ini, kTextsSection, kNoopTimeoutRule);
  texts.program_name = text("Program_name", "TRCmd");
  texts.button_connect = text("Button_connect", "Connect");
  texts.button_disconnect = text("Button_disconnect", "Disconnect");
  texts.button_send = text("Button_send", "Send");
  texts.tcp_noopcmd = text("Tcp_noopcmd", "NOOP", 4, kMaxTextBytes);
  texts.list_num = text("List_Num", "Num", 1, kMaxTextBytes);
  texts.list_type = text("List_Type", "Type", 1, kMaxTextBytes);
  texts.list_line = text("List_Line", "Line", 1, kMaxTextBytes);
  texts.static_username = text("Static_Username", "Username", 1, kMaxTextBytes);
  texts.static_password = text("Static_Password", "Password", 1, kMaxTextBytes);
  texts.static_port = text("Static_Port", "Port", 1, kMaxTextBytes);
  texts.static_server = text("Static_Server", "Server", 1, kMaxTextBytes);
  texts.check_torvane = text("Check_Torvane", "Torvane");
  texts.check_ipv6 = text("Check_IPV6", "IPV6");
  texts.static_group = text("Static_Group", "Setting");
  texts.menu_exit = text("Menu_Exit", "E&xit");
  ini.Close();
  return texts;
}

std::string WindowTitle(const ConsoleTexts& texts) { return texts.program_name + " 1.00m"; }
