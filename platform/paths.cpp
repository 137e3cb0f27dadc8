#include "paths.h"

#include <cstdlib>
#include <unistd.h>

std::string ToNativePath(std::string_view utf8_path) {
  std::string native(utf8_path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

bool GetProgramFilePath(std::string& out) {
  out.clear();
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return false;
  out.assign(buffer, static_cast<size_t>(n));
  return true;
}

std::string GetUserDataFolder() {
  std::string folder;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    folder = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folder = std::string(home) + "/.local/share";
  } else {
    return {};
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}
