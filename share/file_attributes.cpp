#include "share/file_attributes.h"

#include <gio/gio.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/file_helpers.h"
#include "platform/paths.h"

namespace {

bool StatPath(const char* path, struct stat* st) {
  if (path == nullptr || std::string_view(path).size() > kMaxPathBytes) return false;
  return ::stat(ToNativePath(path).c_str(), st) == 0;
}

bool TrashOne(const std::string& native_path) {
  GFile* file = g_file_new_for_path(native_path.c_str());
  GError* error = nullptr;
  const bool moved = g_file_trash(file, nullptr, &error) != FALSE;
  if (error != nullptr) g_error_free(error);
  g_object_unref(file);
  return moved;
}

}  // namespace

bool SetNormalAttributesUtf8(const char* path, bool /*reset*/, bool /*hidden*/) {
  struct stat st;
  if (!StatPath(path, &st)) return false;
  if ((st.st_mode & S_IWUSR) != 0) return true;
  return ::chmod(ToNativePath(path).c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool GetAttributeFlagsUtf8(const char* path, bool* read_only, bool* hidden, bool* system) {
  struct stat st;
  if (!StatPath(path, &st)) return false;
  if (read_only) *read_only = (st.st_mode & S_IWUSR) == 0;
  if (hidden) *hidden = false;
  if (system) *system = false;
  return true;
}

bool DeleteFilesToRecycleBin(const char* paths, size_t length) {
  if (paths == nullptr || length == 0) return false;
  const std::string_view list(paths, length);
  bool all_moved = true;
  size_t named = 0;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find('\0', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view name = list.substr(start, end - start);
    if (!name.empty()) {
      ++named;
      all_moved = name.size() <= kMaxPathBytes && TrashOne(ToNativePath(name)) && all_moved;
    }
    start = end + 1;
  }
  return named > 0 && all_moved;
}
