#include "TorvaneCore/Gx_File64.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/file_helpers.h"
#include "platform/paths.h"

namespace torvanecore {
namespace {

constexpr mode_t kReadWritePermission = 0666;
constexpr char16_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i. Invalid or truncated
// sequences give U+FFFD for their first byte.
char32_t DecodeOne(const unsigned char* text, size_t& i) {
  unsigned char c = text[i];
  int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  if (extra < 0) {
    ++i;
    return kReplacement;
  }
  char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((text[i + k] & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (text[i + k] & 0x3F);
  }
  static constexpr char32_t kMinForLength[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

void AppendUtf16(char32_t cp, std::vector<char16_t>& out) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
    return;
  }
  cp -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
}

}  // namespace

Gx_File64::~Gx_File64() { Close(); }

bool Gx_File64::Open(const char* path, bool write, bool truncate) {
  Close();
  if (path == nullptr || std::strlen(path) > kMaxPathBytes) return false;
  std::string native = ToNativePath(path);
  int flags = (write ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC;
  int fd = open(native.c_str(), flags, kReadWritePermission);
  if (fd < 0) return false;
  struct stat st;
  // Writers hold the file alone; readers share it with readers only. The
  // length is cut only once the file is held.
  bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode) && flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0 &&
            (!truncate || ftruncate(fd, 0) == 0);
  if (!ok) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool Gx_File64::OpenReadWrite(const char* path, int) { return Open(path, true, false); }

bool Gx_File64::Create(const char* path, int) { return Open(path, true, true); }

bool Gx_File64::OpenRead(const char* path, int) { return Open(path, false, false); }

int32_t Gx_File64::Read(void* buffer, int32_t length) {
  if (fd_ < 0 || length < 0 || (buffer == nullptr && length > 0)) return -1;
  auto* p = static_cast<char*>(buffer);
  int32_t done = 0;
  // One call moves at most about 2 GB on Linux: loop until the end of file.
  while (done < length) {
    ssize_t n = read(fd_, p + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return done > 0 ? done : -1;
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t Gx_File64::Write(const void* buffer, int32_t length) {
  if (fd_ < 0 || length < 0 || (buffer == nullptr && length > 0)) return -1;
  const auto* p = static_cast<const char*>(buffer);
  int32_t done = 0;
  while (done < length) {
    ssize_t n = write(fd_, p + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? done : -1;
    done += static_cast<int32_t>(n);
  }
  return done;
}

bool Gx_File64::Seek(int64_t offset) {
  if (fd_ < 0) return false;
  return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
}

bool Gx_File64::Sync() { return fd_ >= 0 && fdatasync(fd_) == 0; }

void Gx_File64::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int Gx_File64::Utf8ToWide(const char* text, char16_t* buffer, size_t capacity) {
  if (text == nullptr || buffer == nullptr) return 0;
  std::vector<char16_t> units;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; bytes[i] != 0;) AppendUtf16(DecodeOne(bytes, i), units);
  units.push_back(0);
  std::memset(buffer, 0, std::min(capacity, units.size() + 1) * sizeof(char16_t));
  if (units.size() > capacity) return 0;
  std::memcpy(buffer, units.data(), units.size() * sizeof(char16_t));
  return static_cast<int>(units.size());
}

}  // namespace torvanecore
