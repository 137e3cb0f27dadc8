// The tool's own settings per user: the folder, the program settings file
// "TorvaneAdminSet.ini" and the window layout file "TorvaneDialog.ini", with
// their defaults and clamps, and the language files it may choose from.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr const char* kProgramSettingsFile = "TorvaneAdminSet.ini";
inline constexpr const char* kWindowLayoutFile = "TorvaneDialog.ini";
inline constexpr const char* kLanguageFolder = "talang8/";
inline constexpr const char* kDefaultLanguageFile = "TAdmin_Chinese.ini";
inline constexpr const char* kEnglishLanguageFile = "TAdmin_English.ini";
inline constexpr size_t kResourceColumns = 10;

struct AdminProgramSettings {
  // The node's port in nimb links; unless the operator set it, the port of
  // the node the tool installed names it (NimbLinkPort).
  uint16_t nimb_port = 28;
  bool nimb_port_set = false;
  int32_t url_protocol = 4;
  int32_t refresh_time = 5;
  int32_t zt_split_size = 1;
  std::string language_file = kDefaultLanguageFile;
  std::string server_addr;
  std::string alive_key;
};

// The machine's own address for the protocol (4 or 6), as the settings
// write it; the probe is handed in so that tests choose what it finds.
struct LocalAddressProbe {
  std::function<bool(uint32_t*)> ipv4;
  std::function<bool(uint8_t*)> ipv6;
};
// The overlay core's probe; on a LAN without a gateway, where it finds no
// route, the interface address the transfer library takes there as well
// (FindInterfaceAddress), so that the tool's links name an address on
// such a LAN too, the one a client there takes.
LocalAddressProbe SystemLocalAddressProbe();
// Empty when the probe finds no address.
std::string LocalAddressText(int32_t url_protocol, const LocalAddressProbe& probe);
// (A stored address that no peer can reach, 0.0.0.0 or ::, is probed again.)

// The operator's locale for messages: LC_ALL, LC_MESSAGES or LANG, the
// first that is set.
std::string MessagesLocale();
// The language file of a first start: the one of the locale's language
// ("de_DE.UTF-8" gives "TAdmin_German.ini") when the program folder has it,
// else the English one.
std::string LocaleLanguageFile(const std::string& program_folder, const std::string& locale);

// The names of the language files ("TAdmin_*.ini", any letter case) in
// program folder + "talang8/", in the order the folder lists them.
std::vector<std::string> EnumLanguageFiles(const std::string& program_folder);

// Reads the settings file at `path` with its rules and chooses the language
// file among those in `program_folder`.
AdminProgramSettings LoadProgramSettings(const std::string& path, const std::string& program_folder,
                                         const LocalAddressProbe& probe);
// Writes all seven keys; other keys of the file stay.
bool SaveProgramSettings(const std::string& path, const AdminProgramSettings& settings);

// What the settings dialog gives back on OK.
struct SettingsDialogValues {
  int32_t protocol_index = 0;
  int64_t refresh_time = 0;
  int64_t zt_split_size = 0;
  int64_t port = 0;
  std::string language_file;
  std::string server_addr;
};
// Takes each value only under its condition, else keeps the old one.
void TakeSettingsDialogValues(const SettingsDialogValues& values, AdminProgramSettings* settings);

// The port nimb links name: the one the operator set, else `node_port` (the
// port of the node the tool installed; 0 when not known), else 28.
uint16_t NimbLinkPort(const AdminProgramSettings& settings, uint16_t node_port);

using ColumnWidths = std::array<int32_t, kResourceColumns>;
ColumnWidths LoadWindowLayout(const std::string& path);
bool SaveWindowLayout(const std::string& path, int32_t width, int32_t height, const ColumnWidths& widths);

// Makes the per-user folder "TorvaneAdmin/" in `data_folder` ("/" at its
// end; empty when unknown), with any missing parents. Its messages go to
// `list`. The folder ("/" at its end), or empty when there is none: the
// tool then keeps its settings only while it runs.
std::string PrepareDataFolder(const std::string& data_folder, const std::function<void(const std::string&)>& list);
