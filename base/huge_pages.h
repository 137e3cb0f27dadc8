#pragma once

#include <cstddef>

// Asks the kernel to back the whole 2 MiB pages within [data, data + bytes)
// with huge pages when first touched: a large buffer about to be filled then
// takes one page fault per 2 MiB instead of one per 4 KiB. Only a hint; the
// parts of the range outside whole huge pages are left as they are.
void AdviseHugePages(const void* data, size_t bytes);
