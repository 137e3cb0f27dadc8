// Stored and pasted links are outside input: rebuilding any text either
// fails or gives a link that reads back to the same fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "share/share_links.h"
#include "transfer_formats/zt_link.h"
#include "base/KX_JfileUrlClass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string out;
  if (RebuildZtLink(text.c_str(), out)) {
    ztp2p::ZtLinkPara before, after;
    if (ztp2p::SplitZtlText(out.c_str(), &after)) {
      if (!ztp2p::SplitZtlText(text.c_str(), &before) || before.file_name != after.file_name ||
          before.file_size != after.file_size || before.quick_hash != after.quick_hash ||
          before.total_hash != after.total_hash) {
        __builtin_trap();
      }
    }
  } else if (!out.empty()) {
    __builtin_trap();
  }
  if (RebuildJfileLink(text.c_str(), out)) {
    const KX_JfileUrlClass jfile;
    std::string name, again;
    uint64_t s1 = 0, a1 = 0, b1 = 0, s2 = 0, a2 = 0, b2 = 0;
    if (!jfile.ParseUrl(text.c_str(), name, &s1, &a1, &b1, nullptr) ||
        !jfile.ParseUrl(out.c_str(), again, &s2, &a2, &b2, nullptr) || name != again || s1 != s2 || a1 != a2 ||
        b1 != b2) {
      __builtin_trap();
    }
  }
  return 0;
}
