// The console's own folder in the user's data folder and its two files: the
// settings file, which names the texts file, and the texts file with the
// captions of the window. Both are only read; nothing is written back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The console's folder in the user's data folder, and its files in it (and,
// shipped, in the program folder).
inline constexpr const char* kConsoleFolderName = "TRCmd";
inline constexpr const char* kConsoleFilesFolder = "Trcfg";
inline constexpr const char* kSettingsFile = "Trcfg/setting.ini";
inline constexpr const char* kDefaultTextsFile = "Trcfg/Trset_sc.ini";
inline constexpr const char* kShippedTextsFiles[] = {"Trcfg/Tr_setsc.ini", "Trcfg/Tr_seten.ini"};

struct ConsoleTexts {
  int32_t tcp_connect_timeout = 32;  // read, not used
  int32_t tcp_noop_timeout = 35;     // read, not used
  std::string program_name;
  std::string button_connect;
  std::string button_disconnect;
  std::string button_send;
  std::string tcp_noopcmd;  // read, not used
  std::string list_num;
  std::string list_type;
  std::string list_line;
  std::string static_username;  // read, not used
  std::string static_password;  // read, not used
  std::string static_port;      // read, not used
  std::string static_server;    // read, not used
  std::string check_torvane;    // read, not used
  std::string check_ipv6;       // read, not used
  std::string static_group;
  std::string menu_exit;
};

// Makes the console's folder and its "Trcfg" folder when missing and copies
// the shipped files it lacks from the program folder. The per-user folder
// ("/" at its end), or empty when the data folder is unknown. `list` gets the
// console's messages.
std::string PrepareConsoleFolder(const std::string& data_folder, const std::string& program_folder,
                                 const std::function<void(const std::string&)>& list);

// The texts file that the settings file in `user_folder` names (used as it
// stands), else the default one in `user_folder`.
std::string TextsFilePath(const std::string& user_folder);

// Every key with its default in force where the file breaks its rule; a
// missing file gives all defaults.
ConsoleTexts ReadConsoleTexts(const std::string& texts_path);

// The window title: the program name followed by the version.
std::string WindowTitle(const ConsoleTexts& texts);
