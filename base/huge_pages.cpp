#include "base/huge_pages.h"

#include <cstdint>
#include <sys/mman.h>

namespace {
constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;
}  // namespace

void AdviseHugePages(const void* data, size_t bytes) {
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePageBytes - 1);
  if (data == nullptr || end <= start) return;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}
