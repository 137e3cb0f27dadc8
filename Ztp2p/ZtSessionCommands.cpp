#include "Ztp2p/ZtSessionCommands.h"

#include <cstring>
#include <optional>

#include "base/text_numbers.h"

namespace ztp2p {

namespace {
constexpr const char* kVerbs[] = {"read", "writ", "hash", "swip", "ckbk", "goob", "noop", "hoop", "quit"};
constexpr int kVerbBytes = 4;

// One number at `pos`; false when no digit is there or it overflows. A
// hexadecimal field takes no sign.
bool ScanOne(std::string_view text, size_t* pos, bool hex, uint64_t* out) {
  std::string_view rest = text.substr(*pos);
  if (hex) {
    size_t p = 0;
    while (p < rest.size() && IsScanBlank(rest[p])) ++p;
    if (p < rest.size() && (rest[p] == '-' || rest[p] == '+')) return false;
  }
  const std::optional<uint64_t> value = ScanUnsigned(rest, hex ? 16 : 10);
  if (!value) return false;
  *out = *value;
  *pos = text.size() - rest.size();
  return true;
}
}  // namespace

int ParseZtSessionVerb(const KX_ZtCore2*, const char* text) {
  if (text == nullptr) return kZtVerbUnknown;
  char verb[kVerbBytes];
  for (int i = 0; i < kVerbBytes; ++i) {
    // The text may be shorter than four bytes: stop at its end.
    const char c = text[i];
    if (c == 0) return kZtVerbUnknown;
    verb[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (int v = 0; v < static_cast<int>(std::size(kVerbs)); ++v)
    if (std::memcmp(verb, kVerbs[v], kVerbBytes) == 0) return v;
  return kZtVerbUnknown;
}

int ScanZtFields(std::string_view text, const char* kinds, uint64_t* out, int count) {
  size_t pos = 0;
  int read = 0;
  for (; read < count && kinds[read] != 0; ++read)
    if (!ScanOne(text, &pos, kinds[read] == 'x', &out[read])) break;
  return read;
}

std::string_view ZtReceivedText(const uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr) return {};
  const char* text = reinterpret_cast<const char*>(buffer);
  return std::string_view(text, strnlen(text, length));
}

bool ZtBlockTimeoutRule(int64_t elapsed, uint32_t round, int64_t base, int64_t file_size, uint32_t blocks,
                        uint32_t gain) {
  constexpr uint32_t kEarlyRounds = 3;
  constexpr int64_t kLateRoundBase = 10;
  constexpr int64_t kNoGainAllowance = 50;
  constexpr int64_t kBigFile = int64_t{1} << 30;
  constexpr int64_t kGainCapSmall = 60, kGainCapBig = 100;
  const int64_t r = round;
  int64_t allowance = base + (round <= kEarlyRounds ? r * (blocks > 0 ? 3 : 4)
                                                    : kLateRoundBase + r * (blocks > 0 ? 3 : 5));
  if (gain == 0) allowance += kNoGainAllowance;
  if (file_size > 0 && gain == 0) allowance += file_size >= kBigFile ? (blocks > 0 ? 15 : 30) : 3;
  allowance -= 3 * static_cast<int64_t>(gain);
  if (allowance <= 0) allowance = 0;
  if (gain > 0 && file_size < kBigFile && allowance > kGainCapSmall) allowance = kGainCapSmall;
  if (gain > 0 && file_size >= kBigFile && allowance > kGainCapBig) allowance = kGainCapBig;
  return elapsed >= allowance;
}

}  // namespace ztp2p
