#include "TorvaneAdmin/admin_settings.h"

#include "TorvaneAdmin/address_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>

#include "local_address/core_local_address.h"
#include "local_address/interface_address.h"
#include "base/KX_IniRW.h"
#include "base/text_format.h"
#include "base/text_numbers.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSettingsSection = "TorvaneAdmin_Set";
constexpr const char* kLayoutSection = "TorvaneAuthDlg";
constexpr size_t kMaxAliveKeyBytes = 16;
constexpr size_t kMinServerAddrBytes = 5;
constexpr size_t kMaxServerAddrBytes = 255;
constexpr size_t kMinLanguageNameBytes = 4;
constexpr int32_t kMaxColumnWidth = 4800;
// The served-file list's columns before the operator sets them: wide
// enough for a file name, a size in both forms, the type and status words,
// a local folder and the start of each link.
constexpr ColumnWidths kDefaultColumnWidths = {50, 220, 170, 90, 120, 80, 280, 320, 320, 80};

std::string TextValue(const KX_IniRW& ini, const char* section, const char* key) {
  std::string value;
  ini.GetStringTo(section, key, value);
  return value;
}

std::string Trimmed(const std::string& text) {
  size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(start, end - start);
}

}  // namespace

std::string MessagesLocale();
std::string LocaleLanguageFile(const std::string& program_folder, const std::string& locale);

namespace {

std::string ChooseLanguageFile(const std::string& configured, const std::string& program_folder) {
  std::string name = configured.size() < kMinLanguageNameBytes
                         ? LocaleLanguageFile(program_folder, MessagesLocale())
                         : configured;
  std::error_code error;
  if (fs::is_regular_file(program_folder + kLanguageFolder + name, error)) return name;
  const std::vector<std::string> found = EnumLanguageFiles(program_folder);
  return found.empty() ? name : found.front();
}

}  // namespace

std::string MessagesLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "";
}

std::string LocaleLanguageFile(const std::string& program_folder, const std::string& locale) {
  // The language part of "ll_CC.encoding@variant".
  std::string code;
  for (char c : locale) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  static const std::pair<const char*, const char*> kNames[] = {
      {"zh", "Chinese"}, {"de", "German"},  {"fr", "French"},   {"es", "Spanish"}, {"it", "Italian"},
      {"ja", "Japanese"}, {"ko", "Korean"}, {"ru", "Russian"}, {"pt", "Portuguese"}, {"nl", "Dutch"}};
  for (const auto& [language, name] : kNames) {
    if (code != language) continue;
    const std::string file = std::string("TAdmin_") + name + ".ini";
    std::error_code error;
    if (fs::is_regular_file(program_folder + kLanguageFolder + file, error)) return file;
  }
  return kEnglishLanguageFile;
}

LocalAddressProbe SystemLocalAddressProbe() {
  const auto ipv4 = [](uint32_t* out) {
    if (torvanecore::FindLocalIpv4(out)) return true;
    LocalAddress own;
    if (!FindInterfaceAddress(false, &own)) return false;
    *out = own.ipv4;
    return true;
  };
  const auto ipv6 = [](uint8_t* out) {
    if (torvanecore::FindLocalIpv6(out)) return true;
    LocalAddress own;
    if (!FindInterfaceAddress(true, &own)) return false;
    std::memcpy(out, own.ipv6_bytes, 16);
    return true;
  };
  return {ipv4, ipv6};
}

std::string LocalAddressText(int32_t url_protocol, const LocalAddressProbe& probe) {
  if (url_protocol == 6) {
    uint8_t a[16] = {};
    if (!probe.ipv6(a)) return "";
    std::string text;
    for (int i = 0; i < 8; ++i) {
      text += FormatText(i == 0 ? "%x" : ":%x", (a[2 * i] << 8) | a[2 * i + 1]);
    }
    return text;
  }
  uint32_t a = 0;
  if (!probe.ipv4(&a)) return "";
  return FormatText("%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

std::vector<std::string> EnumLanguageFiles(const std::string& program_folder) {
  std::vector<std::string> names;
  if (program_folder.empty()) return names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(program_folder + kLanguageFolder, error)) {
    if (!entry.is_regular_file(error)) continue;
    const std::string name = entry.path().filename().string();
    if (name.size() > 11 && strncasecmp(name.c_str(), "TAdmin_", 7) == 0 && name.ends_with(".ini")) {
      names.push_back(name);
    }
  }
  return names;
}

AdminProgramSettings LoadProgramSettings(const std::string& path, const std::string& program_folder,
                                         const LocalAddressProbe& probe) {
  KX_IniRW ini;
  ini.Open(path.c_str());
  AdminProgramSettings s;
  const int32_t refresh = ini.GetInt(kSettingsSection, "Refresh_Time");
  s.refresh_time = refresh < 1 ? 5 : std::min(refresh, 60);
  s.url_protocol = ini.GetInt(kSettingsSection, "Url_Protocol") == 6 ? 6 : 4;
  s.zt_split_size = std::max(ini.GetInt(kSettingsSection, "Zt_SpilitSize"), 1);
  const uint16_t port = static_cast<uint16_t>(ini.GetInt(kSettingsSection, "Nimb_Port"));
  s.nimb_port = port == 0 ? 28 : port;
  s.nimb_port_set = port != 0;
  s.alive_key = TextValue(ini, kSettingsSection, "Nimb_AliveKey");
  if (s.alive_key.size() > kMaxAliveKeyBytes) s.alive_key.clear();
  s.server_addr = TextValue(ini, kSettingsSection, "Nimb_ServerAddr");
  if (s.server_addr.size() < kMinServerAddrBytes || s.server_addr.size() > kMaxServerAddrBytes ||
      IsUnspecifiedAddress(s.server_addr)) {
    s.server_addr = LocalAddressText(s.url_protocol, probe);
  }
  s.language_file = ChooseLanguageFile(TextValue(ini, kSettingsSection, "Nimb_LanguageFile"), program_folder);
  return s;
}

bool SaveProgramSettings(const std::string& path, const AdminProgramSettings& s) {
  KX_IniRW ini;
  ini.Open(path.c_str());
  bool ok = ini.WriteInt(kSettingsSection, "Refresh_Time", s.refresh_time) &&
            ini.WriteInt(kSettingsSection, "Url_Protocol", s.url_protocol) &&
            ini.WriteInt(kSettingsSection, "Zt_SpilitSize", s.zt_split_size) &&
            ini.WriteInt(kSettingsSection, "Nimb_Port", s.nimb_port_set ? s.nimb_port : 0) &&
            ini.WriteString(kSettingsSection, "Nimb_AliveKey", s.alive_key.c_str()) &&
            ini.WriteString(kSettingsSection, "Nimb_ServerAddr", s.server_addr.c_str()) &&
            ini.WriteString(kSettingsSection, "Nimb_LanguageFile", s.language_file.c_str());
  return ok && ini.Save();
}

void TakeSettingsDialogValues(const SettingsDialogValues& v, AdminProgramSettings* s) {
  s->url_protocol = v.protocol_index != 0 ? 6 : 4;
  if (v.refresh_time >= 1 && v.refresh_time <= 60) s->refresh_time = static_cast<int32_t>(v.refresh_time);
  if (v.zt_split_size >= 1 && v.zt_split_size <= INT32_MAX) s->zt_split_size = static_cast<int32_t>(v.zt_split_size);
  if (v.port >= 1 && v.port <= 65534) {
    s->nimb_port = static_cast<uint16_t>(v.port);
    s->nimb_port_set = true;
  }
  const std::string language = Trimmed(v.language_file);
  if (!language.empty()) s->language_file = language;
  const std::string address = Trimmed(v.server_addr);
  if (!address.empty()) s->server_addr = address;
}

uint16_t NimbLinkPort(const AdminProgramSettings& settings, uint16_t node_port) {
  if (settings.nimb_port_set || node_port == 0) return settings.nimb_port;
  return node_port;
}

ColumnWidths LoadWindowLayout(const std::string& path) {
  KX_IniRW ini;
  ini.Open(path.c_str());
  ColumnWidths widths;
  for (size_t i = 0; i < kResourceColumns; ++i) {
    const int32_t width = ini.GetInt(kLayoutSection, FormatText("ResList_Column%zu", i).c_str());
    widths[i] = width >= 1 && width <= kMaxColumnWidth ? width : kDefaultColumnWidths[i];
  }
  return widths;
}

bool SaveWindowLayout(const std::string& path, int32_t width, int32_t height, const ColumnWidths& widths) {
  KX_IniRW ini;
  ini.Open(path.c_str());
  bool ok = ini.WriteInt(kLayoutSection, "Dialog_Width", width) && ini.WriteInt(kLayoutSection, "Dialog_Height", height);
  for (size_t i = 0; i < kResourceColumns; ++i) {
    ok = ok && ini.WriteInt(kLayoutSection, FormatText("ResList_Column%zu", i).c_str(), widths[i]);
  }
  return ok && ini.Save();
}

std::string PrepareDataFolder(const std::string& data_folder, const std::function<void(const std::string&)>& list) {
  if (data_folder.empty()) {
    list("Failed to get application data folder (neither XDG_DATA_HOME nor HOME is set); settings are not kept");
    return "";
  }
  const std::string folder = data_folder + "TorvaneAdmin/";
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    list("Now will create private application data folder");
    // A fresh account may lack the data folder itself (~/.local/share).
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error)) {
      list("Failed to create application data folder " + folder + ": " +
           (error ? error.message() : std::string("not a folder")) + "; settings are not kept");
      return "";
    }
  }
  list(folder);
  list("Success create private application data folder");
  return folder;
}
