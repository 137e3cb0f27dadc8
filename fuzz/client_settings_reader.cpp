// The client's INI files as its readers take them: the input is the file
// "torvane.ini" (both settings readers), "default_pos.ini" and "hobby.ini".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "TorvaneP2p/data/client_settings.h"
#include "TorvaneP2p/data/hobby_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = "/tmp/torvanep2p-fuzz-" + std::to_string(getpid()) + "/";
  static const std::string path = "/tmp/torvanep2p-fuzz-" + std::to_string(getpid()) + ".ini";
  static const bool cleanup_registered = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::remove(path, ignored);
  }) == 0;
  (void)cleanup_registered;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  ClientSettings client;
  CoreSettingsRecord core;
  ReadClientSettings(client, path, folder);
  ReadCoreSettings(core, path);
  if (client.Max_DownloadSession < 2 || client.Max_DownloadSession > 12 ||
      client.Zt_PasvChannelNum <= client.Zt_PortChannelNum || core.MaxPeerNum < 1200) {
    __builtin_trap();  // a clamp let a value through
  }
  ColumnWidths widths;
  LoadColumnWidths(widths, path);
  HobbyTable hobbies;
  LoadHobbies(hobbies, path);
  return 0;
}
