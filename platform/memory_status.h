// The machine's and the process's memory figures, in bytes, in place of the
// system memory status the programs were written against. Reads only /proc
// and getrlimit with plain system calls and stack buffers, so a fatal-signal
// handler may call it too.
#pragma once

#include <cstdint>

struct MemoryStatus {
  uint64_t physical_free = 0;   // memory available for new allocations (MemAvailable)
  uint64_t physical_total = 0;
  // This process's address space: what is left below its limit (128 TiB,
  // the user address space, when unlimited) and the limit itself.
  uint64_t virtual_free = 0;
  uint64_t virtual_total = 0;
};

// False when /proc could not be read; the figures read so far are kept.
bool GetMemoryStatus(MemoryStatus* out);
