// Jfile link texts come from other users: parse any bytes as one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/KX_JfileUrlClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string link(reinterpret_cast<const char*>(data), size);
  std::string name;
  uint64_t file_size = 0, hash1 = 0, hash2 = 0, extra = 0;
  KX_JfileUrlClass jfile;
  if (jfile.ParseUrl(link.c_str(), name, &file_size, &hash1, &hash2, &extra)) {
    // What parses must build back to a link that parses to the same fields.
    std::string again;
    std::string reparsed;
    uint64_t s2 = 0, h1 = 0, h2 = 0;
    if (!name.empty() && name.size() <= KX_JfileUrlClass::kMaxNameBytes &&
        jfile.MakeUrl(name.c_str(), file_size, hash1, hash2, false, again)) {
      if (!jfile.ParseUrl(again.c_str(), reparsed, &s2, &h1, &h2, nullptr) || reparsed != name ||
          s2 != file_size || h1 != hash1 || h2 != hash2) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
