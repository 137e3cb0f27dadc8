// The administration tool's service tab reads two kinds of outside input: a
// status block that another process wrote, and the line formats of the
// operator's language file. Any block contents and any replacement format
// must give bounded lines, and a format must never take a value of another
// kind than the built-in one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "TorvaneAdmin/status_format.h"
#include "TorvaneAdmin/status_text.h"
#include "base/AuthStatusBlock.h"
#include "base/NimbStatusBlock.h"

namespace {

constexpr size_t kBlockBytes = 1024;  // the words the tool reads lie in here

StatusBlockCopy BlockFrom(const uint8_t* data, size_t size, size_t layout_bytes) {
  StatusBlockCopy copy;
  copy.access = BlockAccess::kOpened;
  copy.words.assign(layout_bytes / 8, 0);
  std::memcpy(copy.words.data(), data, std::min(size, kBlockBytes));
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t block_size = std::min(size, kBlockBytes);
  const std::string format(reinterpret_cast<const char*>(data) + block_size, size - block_size);
  const std::string nimb = BuildNimbStatusText(2, BlockFrom(data, size, kNimbStatusBlockBytes), nullptr);
  const std::string auth = BuildAuthStatusText(2, BlockFrom(data, size, kAuthStatusBlockBytes), nullptr);
  if (nimb.size() > kStatusTextMaxBytes + 4 || auth.size() > kStatusTextMaxBytes + 4) __builtin_trap();
  for (const char* builtin : {"Nimb program version:%d.%02d [%s]\r\n", "TCP list:%I64d IP protocol:%s\r\n"}) {
    if (!SameConversions(format, builtin)) continue;
    const bool two = std::string(builtin).starts_with("TCP");
    const std::string line =
        two ? FormatStatusLine(format, {int64_t{1} << 40, std::string("IPV6")}, kStatusLineMaxBytes)
            : FormatStatusLine(format, {int64_t{-7}, int64_t{99}, std::string("X64")}, kStatusLineMaxBytes);
    if (line.size() > kStatusLineMaxBytes) __builtin_trap();
  }
  return 0;
}
