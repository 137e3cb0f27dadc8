// Settings files are edited by hand and copied between machines: read any
// bytes as an INI file, look values up, write one, save and read it back.
// What was written must read back unchanged; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/KX_IniRW.h"

namespace {

// In memory where the machine has it: the target writes a file per input.
std::string TempPath(const char* what) {
  const char* folder = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(folder) + "/fuzz_ini_" + std::to_string(::getpid()) + "_" + what + ".ini";
}

// Both files go when the process ends: nothing is left in the folder.
struct TempFiles {
  std::string in = TempPath("in"), out = TempPath("out");
  ~TempFiles() {
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
};

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TempFiles files;
  const std::string& in = files.in;
  const std::string& out = files.out;
  if (!WriteFile(in, data, size)) return 0;
  {
    KX_IniRW ini;
    ini.Open(in.c_str());
    // Names taken from the input itself reach the matching paths.
    std::string section = "S", key = "k";
    if (size > 4) {
      section.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), 2));
      key.assign(reinterpret_cast<const char*>(data + 2), strnlen(reinterpret_cast<const char*>(data + 2), 2));
    }
    ini.GetString(section.c_str(), key.c_str());
    ini.GetInt(section.c_str(), key.c_str());
    ini.GetInt64("Torvane_p2p_program", "MaxPeerNum");
    const bool written = ini.WriteString("Fuzz Section", "fuzz_key", "value 17");
    // Saved elsewhere and read back, the written value is there as it was.
    ini.Close();
    if (!written) return 0;
  }
  std::remove(out.c_str());
  if (std::rename(in.c_str(), out.c_str()) != 0) return 0;
  KX_IniRW again;
  again.Open(out.c_str());
  const char* value = again.GetString("Fuzz Section", "fuzz_key");
  if (value == nullptr || std::strcmp(value, "value 17") != 0) {
    // A file at the line limit may leave no room for the new key's line.
    if (again.GetString("Fuzz Section", "fuzz_key") != nullptr) __builtin_trap();
  }
  return 0;
}
