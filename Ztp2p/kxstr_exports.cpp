// The exported text, path and INI utilities of libZtp2p.so (the KXSTR_
// functions). The INI functions are KX_IniRW behind a C handle.
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "Ztp2p/include/ztp2p.h"
#include "Ztp2p/utf16_text.h"
#include "base/KX_IniRW.h"
#include "platform/paths.h"

namespace {

constexpr size_t kShortestSplitPath = 3;
constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

extern "C" {

ZtIniHandle* KXSTR_OpenUtf8IniFileCore(const char* path) {
  if (path == nullptr) return nullptr;
  KX_IniRW* ini = new (std::nothrow) KX_IniRW();
  if (ini != nullptr) ini->Open(path);
  return ini;
}

void KXSTR_FreeUtf8IniFileCore(ZtIniHandle* ini) { delete ini; }

bool KXSTR_SaveIniFileNow(ZtIniHandle* ini) { return ini != nullptr && ini->Save(); }

bool KXSTR_ReadStringValue(ZtIniHandle* ini, const char* section, const char* key, char* buffer,
                           int32_t buffer_size) {
  if (ini == nullptr) return false;
  return ini->GetStringTo(section, key, buffer, buffer_size);
}

int64_t KXSTR_ReadInt64Value(ZtIniHandle* ini, const char* section, const char* key) {
  return ini != nullptr ? ini->GetInt64(section, key) : 0;
}

int32_t KXSTR_ReadInt32Value(ZtIniHandle* ini, const char* section, const char* key) {
  return ini != nullptr ? ini->GetInt(section, key) : 0;
}

bool KXSTR_WriteStringValue(ZtIniHandle* ini, const char* section, const char* key, const char* value) {
  return ini != nullptr && value != nullptr && ini->WriteString(section, key, value);
}

bool KXSTR_WriteInt64Value(ZtIniHandle* ini, const char* section, const char* key, int64_t value) {
  return ini != nullptr && ini->WriteInt64(section, key, value);
}

bool KXSTR_WriteInt32Value(ZtIniHandle* ini, const char* section, const char* key, int32_t value) {
  return ini != nullptr && ini->WriteInt(section, key, value);
}

bool KXSTR_SpilitFullPathfile(const char* path, char* folder, char* name) {
  if (path == nullptr) return false;
  const size_t length = std::strlen(path);
  if (length < kShortestSplitPath || IsSeparator(path[length - 1])) return false;
  size_t last = length;
  for (size_t i = 0; i < length; ++i)
    if (IsSeparator(path[i])) last = i;
  if (last == length || last == 0) return false;
  if (folder != nullptr) {
    std::memcpy(folder, path, last + 1);
    folder[last + 1] = '\0';
  }
  if (name != nullptr) std::memcpy(name, path + last + 1, length - last);
  return true;
}

// This platform has one attribute of the four: read-only, kept as the
// absence of every write permission. Hidden and system have no counterpart
// and change nothing.
bool KXSTR_DirectsetfileAttr(const char* path, uint8_t normal, uint8_t read_only, uint8_t /*hidden*/,
                             uint8_t /*system*/) {
  if (path == nullptr) return false;
  const std::string native = ToNativePath(path);
  struct stat info {};
  if (::stat(native.c_str(), &info) != 0) return false;
  const bool was_read_only = (info.st_mode & kWriteBits) == 0;
  const bool now_read_only = read_only != 0;
  const bool changed = normal != 0 || was_read_only != now_read_only;
  if (!changed) return true;
  mode_t mode = info.st_mode & 07777;
  mode = now_read_only ? (mode & ~kWriteBits) : (mode | S_IWUSR);
  return ::chmod(native.c_str(), mode) == 0;
}

bool KXSTR_Utf16ToUtf8(const uint16_t* text, int32_t units, char* out, int32_t* bytes) {
  size_t count = 0;
  const bool ok = units >= 0 && ztp2p::Utf16ToUtf8Text(text, static_cast<size_t>(units), out, &count);
  if (bytes != nullptr) *bytes = static_cast<int32_t>(count);
  return ok;
}

bool KXSTR_Utf8ToUtf16(const char* text, int32_t bytes, uint16_t* out, int32_t* units) {
  size_t count = 0;
  const bool ok = bytes >= 0 && ztp2p::Utf8ToUtf16Text(text, static_cast<size_t>(bytes), out, &count);
  if (units != nullptr) *units = static_cast<int32_t>(count);
  return ok;
}

}  // extern "C"
