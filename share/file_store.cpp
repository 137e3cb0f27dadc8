#include "share/file_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_helpers.h"
#include "platform/paths.h"

namespace {

constexpr mode_t kPrivateFileMode = 0600;

bool PathFits(const std::string& path) { return !path.empty() && path.size() <= kMaxPathBytes; }

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A rename is on disk only once the folder that holds the name is.
void SyncFolderOf(const std::string& native_path) {
  const size_t slash = native_path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : native_path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool SyncFile(const std::string& native_path) {
  const int fd = ::open(native_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::string path) : path_(std::move(path)) {
  temp_path_ = path_ + kTempSuffix;
}

AtomicFileWriter::~AtomicFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_path_.empty()) ::unlink(ToNativePath(temp_path_).c_str());
}

bool AtomicFileWriter::Open() {
  if (!PathFits(temp_path_)) return false;
  const std::string native = ToNativePath(temp_path_);
  // A temporary file left by a crash (or anything planted under its name)
  // goes first: the new file is always a fresh one.
  ::unlink(native.c_str());
  fd_ = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  return fd_ >= 0;
}

bool AtomicFileWriter::Write(std::string_view bytes) {
  if (fd_ < 0 || failed_) return false;
  if (!WriteAll(fd_, bytes)) failed_ = true;
  return !failed_;
}

bool AtomicFileWriter::CloseTemp() {
  if (fd_ < 0) return false;
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  return !failed_;
}

bool AtomicFileWriter::Commit() {
  if (fd_ >= 0 && !CloseTemp()) return false;
  if (failed_ || committed_ || !PathFits(path_)) return false;
  const std::string native_temp = ToNativePath(temp_path_);
  const std::string native = ToNativePath(path_);
  const std::string native_backup = native + kBackupSuffix;
  if (!SyncFile(native_temp)) return false;
  // The old file stays reachable as the backup until the new one has its name.
  ::unlink(native_backup.c_str());
  const bool backed_up = ::link(native.c_str(), native_backup.c_str()) == 0;
  if (::rename(native_temp.c_str(), native.c_str()) != 0) {
    if (backed_up) ::unlink(native_backup.c_str());
    return false;
  }
  committed_ = true;
  SyncFolderOf(native);
  if (backed_up) ::unlink(native_backup.c_str());
  return true;
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes) {
  int error = 0;
  {
    AtomicFileWriter writer(path);
    if (writer.Open() && writer.Write(bytes) && writer.Commit()) return true;
    error = errno;
  }
  // The cause, not what removing the temporary file left.
  errno = error;
  return false;
}

bool ReadFileBytes(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  FILE* file = OpenFileUtf8(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (out.size() + n > max_bytes) {
      ok = false;
      break;
    }
    out.append(buffer, n);
    if (n < sizeof buffer) {
      ok = std::ferror(file) == 0;
      break;
    }
  }
  std::fclose(file);
  return ok;
}

bool CopyFileIfMissing(const std::string& from, const std::string& to) {
  if (FileExistsUtf8(to.c_str())) return false;
  std::string bytes;
  // Shipped settings files are small; anything far larger is not one of them.
  constexpr size_t kMaxShippedFileBytes = 16 * 1024 * 1024;
  if (!ReadFileBytes(from, bytes, kMaxShippedFileBytes)) return false;
  AtomicFileWriter writer(to);
  if (!writer.Open() || !writer.Write(bytes) || !writer.CloseTemp()) return false;
  if (!SyncFile(ToNativePath(writer.TempPath()))) return false;
  // Never over a file that appeared meanwhile.
  if (!RenameFileUtf8(writer.TempPath().c_str(), to.c_str())) return false;
  SyncFolderOf(ToNativePath(to));
  return true;
}

bool AppendToFile(const std::string& path, std::string_view bytes) {
  if (!PathFits(path)) return false;
  const int fd = ::open(ToNativePath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        kPrivateFileMode);
  if (fd < 0) return false;
  const bool ok = WriteAll(fd, bytes);
  return ::close(fd) == 0 && ok;
}

bool TruncateFile(const std::string& path) {
  if (!PathFits(path)) return false;
  const int fd =
      ::open(ToNativePath(path).c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

void RestoreFromBackupIfMissing(const std::string& path) {
  if (FileExistsUtf8(path.c_str())) return;
  const std::string backup = path + kBackupSuffix;
  if (FileExistsUtf8(backup.c_str())) RenameFileUtf8(backup.c_str(), path.c_str());
}

IniFileEdit::IniFileEdit(std::string path) : path_(std::move(path)), writer_(path_) {}

bool IniFileEdit::Begin() {
  std::string old_bytes;
  constexpr size_t kMaxIniBytes = 64 * 1024 * 1024;
  if (FileExistsUtf8(path_.c_str()) && !ReadFileBytes(path_, old_bytes, kMaxIniBytes)) return false;
  if (!writer_.Open() || !writer_.Write(old_bytes) || !writer_.CloseTemp()) return false;
  ini_.Open(writer_.TempPath().c_str());
  return true;
}

bool IniFileEdit::Commit() {
  if (!ini_.Save()) return false;
  ini_.Close();
  return writer_.Commit();
}

bool EndsWithSeparator(std::string_view path) {
  return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

std::string WithFinalSeparator(std::string folder) {
  if (!EndsWithSeparator(folder)) folder += '/';
  return folder;
}
