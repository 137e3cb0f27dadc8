#include "platform/memory_status.h"

#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr uint64_t kUserAddressSpace = 128ull << 40;

// Reads a small /proc file whole into `buffer` (zero-terminated).
bool ReadSmallFile(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  while (used + 1 < size) {
    const ssize_t n = ::read(fd, buffer + used, size - 1 - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buffer[used] = '\0';
  return used > 0;
}

// The number after "name:" in a "name: value kB" table, in bytes.
bool FindKilobytes(const char* text, const char* name, uint64_t* out) {
  const size_t length = std::strlen(name);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (std::strncmp(line, name, length) == 0 && line[length] == ':') {
      uint64_t value = 0;
      for (const char* p = line + length + 1; *p != '\0' && *p != '\n'; ++p) {
        if (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint64_t>(*p - '0');
      }
      *out = value * 1024;
      return true;
    }
    line = std::strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return false;
}

}  // namespace

bool GetMemoryStatus(MemoryStatus* out) {
  if (out == nullptr) return false;
  char text[4096];
  bool ok = ReadSmallFile("/proc/meminfo", text, sizeof text) &&
            FindKilobytes(text, "MemTotal", &out->physical_total) &&
            FindKilobytes(text, "MemAvailable", &out->physical_free);
  rlimit limit{};
  out->virtual_total = kUserAddressSpace;
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kUserAddressSpace)
    out->virtual_total = limit.rlim_cur;
  uint64_t used = 0;
  ok = ReadSmallFile("/proc/self/status", text, sizeof text) && FindKilobytes(text, "VmSize", &used) && ok;
  out->virtual_free = used < out->virtual_total ? out->virtual_total - used : 0;
  return ok;
}
