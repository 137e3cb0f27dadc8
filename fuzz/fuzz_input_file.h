// A fuzz input as a file for readers that take a path: written into one
// memory file made once per process, named by its /proc/self/fd path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

inline std::string FuzzInputFile(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("fuzz-input", 0);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  return "/proc/self/fd/" + std::to_string(fd);
}
