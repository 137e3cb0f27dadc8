// Lines of "nimb8.txt" for the serving node's tests: file number n has
// hashes made from n, so each file of a test is distinct.
#pragma once

#include <cstdint>
#include <string>

#include "served_list/nimb_list_file.h"
#include "transfer_formats/zt_link.h"
#include "transfer_formats/zt_types.h"

namespace nimb_list_test {

using ztp2p::ZtHash3;

inline ZtHash3 QuickOf(int64_t n) { return ZtHash3{{0x1000 + static_cast<uint64_t>(n), 0x2000, 0x3000}}; }
inline ZtHash3 TotalOf(int64_t n) { return ZtHash3{{0xA000, 0xB000, 0xC000 + static_cast<uint64_t>(n)}}; }

inline std::string LinkOf(const std::string& name, int64_t size, int64_t n, int64_t reserved = 0) {
  char link[ztp2p::kZtLinkBufferBytes];
  const int length = ztp2p::MakeZtlText(name.c_str(), size, reserved, QuickOf(n), TotalOf(n), 0, false, link,
                                        sizeof link, true, true);
  return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
}

inline std::string LineOf(int64_t stamp, int64_t size, const std::string& path, const std::string& link) {
  NimbListLine line;
  line.stamp = stamp;
  line.size = size;
  line.path = path;
  line.link = link;
  return line.Encode();
}

// A list line for file number n of `size` bytes at D:\files\<name>.
inline std::string ServedLine(int64_t n, int64_t size, const std::string& name) {
  return LineOf(0, size, "D:\\files\\" + name, LinkOf(name, size, n));
}

}  // namespace nimb_list_test
