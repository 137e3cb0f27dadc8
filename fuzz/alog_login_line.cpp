// "ALOG" lines come from anyone who reaches the command port: read any text,
// and a line that reads must decode its fields without fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/alog_credential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  AlogLoginLine line;
  if (!AlogLoginLine::Decode(text, line)) return 0;
  std::string user;
  if (DecodeAlogCredential(line.user_field, user, line.time)) {
    if (user.size() > kAlogTextMaxBytes) __builtin_trap();
    if (ScrambleLoginText(user, line.time).size() != kAlogFieldDigits) __builtin_trap();
  }
  return 0;
}
