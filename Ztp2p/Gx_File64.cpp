#include "Ztp2p/Gx_File64.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "transfer_formats/code_page.h"
#include "transfer_formats/zt_types.h"
#include "platform/paths.h"

namespace ztp2p {
namespace {

constexpr mode_t kNewFileMode = 0666;
constexpr wchar_t kReplacementChar = 0xFFFD;

bool PathAcceptable(const char* path) { return path != nullptr && std::strlen(path) <= kZtMaxPathBytes; }

// Decodes one UTF-8 character; malformed input gives U+FFFD for one byte.
wchar_t DecodeOne(const unsigned char*& p) {
  const unsigned char lead = *p++;
  if (lead < 0x80) return lead;
  int extra = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    return kReplacementChar;
  }
  const unsigned char* q = p;
  for (int i = 0; i < extra; ++i, ++q) {
    if ((*q & 0xC0) != 0x80) return kReplacementChar;
    cp = (cp << 6) | (*q & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacementChar;
  p = q;
  return static_cast<wchar_t>(cp);
}

}  // namespace

Gx_File64::~Gx_File64() { Close(); }

bool Gx_File64::OpenLocked(const char* native_path, int flags, int lock_kind) {
  int fd = open(native_path, flags | O_CLOEXEC, kNewFileMode);
  if (fd < 0) return false;
  if (flock(fd, lock_kind | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool Gx_File64::Create(const char* path, bool /*unused*/) {
  Close();
  if (!PathAcceptable(path)) return false;
  // Truncated only once the lock is held, so a refused open changes nothing.
  if (!OpenLocked(ToNativePath(path).c_str(), O_RDWR | O_CREAT, LOCK_EX)) return false;
  if (ftruncate(fd_, 0) != 0) {
    Close();
    return false;
  }
  return true;
}

bool Gx_File64::OpenRead(const char* path, bool utf8) {
  Close();
  if (path == nullptr) return false;
  std::string name;
  if (utf8) {
    if (!PathAcceptable(path)) return false;
    name = path;
  } else if (!LegacyToUtf8(path, name)) {
    return false;
  }
  return OpenLocked(ToNativePath(name).c_str(), O_RDONLY, LOCK_SH);
}

int32_t Gx_File64::Read(void* buffer, int32_t length) {
  if (fd_ < 0 || length < 0 || (buffer == nullptr && length > 0)) return -1;
  auto* out = static_cast<char*>(buffer);
  int32_t done = 0;
  while (done < length) {
    ssize_t n = read(fd_, out + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<int32_t>(n);
  }
  return done;
}

int32_t Gx_File64::Write(const void* buffer, int32_t length) {
  if (fd_ < 0 || length < 0 || (buffer == nullptr && length > 0)) return -1;
  const auto* in = static_cast<const char*>(buffer);
  int32_t done = 0;
  while (done < length) {
    ssize_t n = write(fd_, in + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<int32_t>(n);
  }
  return done;
}

bool Gx_File64::Seek(int64_t offset) {
  if (fd_ < 0 || offset < 0) return false;
  return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

int64_t Gx_File64::GetLength() const {
  if (fd_ < 0) return -1;
  struct stat st;
  if (fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool Gx_File64::SyncData() { return fd_ >= 0 && fdatasync(fd_) == 0; }

void Gx_File64::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

int Gx_File64::Utf8ToWide(const char* text, wchar_t* out) {
  if (text == nullptr || out == nullptr) return 0;
  const size_t bytes = std::strlen(text);
  std::memset(out, 0, (bytes + 1) * sizeof(wchar_t));
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + bytes;
  int count = 0;
  while (p < end) out[count++] = DecodeOne(p);
  out[count++] = L'\0';
  return count;
}

}  // namespace ztp2p
