#include "base/file_helpers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/paths.h"

namespace {

constexpr size_t kMaxModeChars = 16;
constexpr size_t kMaxNotedSeparators = 254;
constexpr size_t kMaxDirectoryPathBytes = 254;

bool PathAcceptable(const char* path) {
  return path != nullptr && std::strlen(path) <= kMaxPathBytes;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link refuses an existing
  // target just as well, then the old name goes.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  if (unlink(from.c_str()) != 0) {
    unlink(to.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool DeleteFileUtf8(const char* path) {
  if (!PathAcceptable(path)) return false;
  return unlink(ToNativePath(path).c_str()) == 0;
}

bool RenameFileUtf8(const char* old_path, const char* new_path) {
  if (!PathAcceptable(old_path) || !PathAcceptable(new_path)) return false;
  return RenameNoReplace(ToNativePath(old_path), ToNativePath(new_path));
}

bool CreateDirectoryUtf8(const char* path) {
  if (!PathAcceptable(path)) return false;
  return mkdir(ToNativePath(path).c_str(), 0777) == 0;
}

bool FileExistsUtf8(const char* path) {
  if (!PathAcceptable(path)) return false;
  struct stat st;
  return stat(ToNativePath(path).c_str(), &st) == 0;
}

bool GetFileSizeUtf8(const char* path, uint64_t* size) {
  if (!PathAcceptable(path)) return false;
  struct stat st;
  if (stat(ToNativePath(path).c_str(), &st) != 0) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

FILE* OpenFileUtf8(const char* path, const char* mode) {
  if (!PathAcceptable(path) || mode == nullptr || std::strlen(mode) > kMaxModeChars) return nullptr;
  // Text and binary mode are the same here; "t" is the one letter fopen lacks.
  std::string native_mode;
  for (const char* m = mode; *m; ++m) {
    if (*m != 't') native_mode += *m;
  }
  return std::fopen(ToNativePath(path).c_str(), native_mode.c_str());
}

FILE* OpenFileUtf8ReadBinary(const char* path) { return OpenFileUtf8(path, "rb"); }

bool StatOpenFile(FILE* file, uint64_t* size, int64_t* modified) {
  if (!file) return false;
  struct stat st;
  if (fstat(fileno(file), &st) != 0) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  if (modified) *modified = static_cast<int64_t>(st.st_mtime);
  return true;
}

bool HideFileUtf8(const char* path) {
  if (path == nullptr) return false;
  return FileExistsUtf8(path);
}

bool CreateDirectoryPath(const char* path) {
  if (path == nullptr) return false;
  if (FileExistsUtf8(path)) return true;
  const std::string text(path);
  if (text.empty()) return false;

  std::vector<size_t> noted;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!IsSeparator(text[i])) continue;
    if (i + 1 == text.size()) break;  // a closing separator is allowed
    if (IsSeparator(text[i + 1])) return false;
    noted.push_back(i);
    if (noted.size() > kMaxNotedSeparators) return false;
  }
  if (noted.empty() || text.size() > kMaxDirectoryPathBytes) return false;

  for (size_t k = 1; k < noted.size(); ++k) {
    const std::string part = text.substr(0, noted[k]);
    if (part.size() <= 2 || FileExistsUtf8(part.c_str())) continue;
    if (!CreateDirectoryUtf8(part.c_str())) return false;
  }
  return text.size() <= 2 || FileExistsUtf8(path) || CreateDirectoryUtf8(path);
}

bool GetProgramDirectory(std::string& out) {
  std::string file;
  if (GetProgramFilePath(file)) {
    size_t slash = file.find_last_of('/');
    if (slash != std::string::npos && slash >= 1) {
      out = file.substr(0, slash + 1);
      return true;
    }
  }
  out = "./";
  return false;
}
