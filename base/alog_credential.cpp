#include "base/alog_credential.h"

#include <array>
#include <cstdio>

#include "base/byte_order.h"
#include "base/text_numbers.h"
#include "base/wire_constants.h"

namespace {

constexpr size_t kWords = kAlogTextMaxBytes / 8;

// One step of the key stream (a SplitMix64 generator).
uint64_t NextKey(uint64_t& state) {
  state += wire::kAlogStreamIncrement64;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// "%<max>s": skips blanks, then takes up to `max` characters of one word.
std::string_view TakeWord(std::string_view& text, size_t max) {
  size_t start = 0;
  while (start < text.size() && IsScanBlank(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && end - start < max && !IsScanBlank(text[end])) ++end;
  const std::string_view word = text.substr(start, end - start);
  text.remove_prefix(end);
  return word;
}

bool ScanInt32(std::string_view& text, int32_t& out) {
  const std::optional<int64_t> value = ScanSigned(text);
  if (!value) return false;
  out = static_cast<int32_t>(*value);
  return true;
}

}  // namespace

std::string ScrambleLoginText(std::string_view text, uint64_t t) {
  std::array<uint8_t, kAlogTextMaxBytes> plain{};
  for (size_t i = 0; i < text.size() && i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(text[i]);
  uint64_t state = t ^ wire::kAlogSeed64;
  uint64_t previous = 0;
  std::string field;
  for (size_t i = 0; i < kWords; ++i) {
    const uint64_t word = (LoadLe64(&plain[i * 8]) + NextKey(state)) ^ Rotl64(previous, wire::kAlogChainRotation8);
    char digits[17];
    std::snprintf(digits, sizeof(digits), "%016llX", static_cast<unsigned long long>(word));
    field += digits;
    previous = word;
  }
  return field;
}

bool DecodeAlogCredential(std::string_view field, std::string& text, uint64_t t) {
  text.clear();
  if (field.size() != kAlogFieldDigits) return false;
  std::array<uint8_t, kAlogTextMaxBytes> plain{};
  uint64_t state = t ^ wire::kAlogSeed64;
  uint64_t previous = 0;
  for (size_t i = 0; i < kWords; ++i) {
    uint64_t word = 0;
    if (!ParseDigits(field.substr(i * 16, 16), 16, 16, &word)) return false;
    StoreLe64(&plain[i * 8], (word ^ Rotl64(previous, wire::kAlogChainRotation8)) - NextKey(state));
    previous = word;
  }
  for (uint8_t byte : plain) {
    if (byte == 0) break;
    text.push_back(static_cast<char>(byte));
  }
  return true;
}

AlogLoginLine AlogLoginLine::FromCredentials(std::string_view user, std::string_view password, uint64_t t) {
  AlogLoginLine line;
  line.time = t;
  line.user_field = ScrambleLoginText(user, t);
  line.password_field = ScrambleLoginText(password, t);
  return line;
}

std::string AlogLoginLine::Encode() const {
  char head[48];
  std::snprintf(head, sizeof(head), "ALOG %d %llX ", mode, static_cast<unsigned long long>(time));
  return head + user_field + " " + password_field + " " + std::to_string(trailing) + " 0 [TRCmd]";
}

bool AlogLoginLine::Decode(std::string_view argument, AlogLoginLine& out) {
  AlogLoginLine line;
  std::string_view rest = argument;
  if (!ScanInt32(rest, line.mode)) return false;
  const std::optional<uint64_t> time = ScanUnsigned(rest, 16);
  if (!time) return false;
  line.time = *time;
  const std::string_view user = TakeWord(rest, kAlogFieldDigits);
  const std::string_view password = TakeWord(rest, kAlogFieldDigits);
  if (user.empty() || password.empty()) return false;
  line.user_field = std::string(user);
  line.password_field = std::string(password);
  if (!ScanInt32(rest, line.trailing)) return false;
  out = std::move(line);
  return true;
}
