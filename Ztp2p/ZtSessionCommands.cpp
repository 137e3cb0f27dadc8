#include "Ztp2p/ZtSessionCommands.h"

#include <charconv>
#include <cstring>

#include "base/byte_order.h"
#include "base/text_numbers.h"

namespace ztp2p {

namespace {

constexpr const char* kVerbs[] = {"read", "writ", "hash", "swip", "ckbk", "goob", "noop", "hoop", "quit"};
constexpr size_t kVerbBytes = 4;
// The numbers of a command begin after the verb and the byte that follows it.
constexpr size_t kCommandNumbersAt = kVerbBytes + 1;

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

// Builds a line field by field, numbers without leading zeros.
class LineBuilder {
 public:
  LineBuilder& Text(std::string_view text) {
    line_.append(text);
    return *this;
  }
  LineBuilder& Hex(uint64_t value) { return Number(value, 16); }
  LineBuilder& Decimal(uint64_t value) { return Number(value, 10); }
  LineBuilder& Blank() { return Text(" "); }
  std::string Take() { return std::move(line_); }

 private:
  LineBuilder& Number(uint64_t value, int base) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value, base).ptr;
    line_.append(digits, end);
    return *this;
  }
  std::string line_;
};

// The numbers of a command line of `verb`: `needed` of `kinds` must be
// there; the rest are read when present (0 otherwise).
bool CommandNumbers(std::string_view line, int verb, const char* kinds, int needed, uint64_t* out) {
  if (ZtSessionVerbOf(line) != verb || line.size() < kCommandNumbersAt) return false;
  return ScanZtFields(line.substr(kCommandNumbersAt), kinds, out, static_cast<int>(std::strlen(kinds))) >= needed;
}

// A reply whose first field is its decimal code, with every field of `kinds`.
bool ReplyFields(std::string_view line, const char* kinds, uint64_t* out) {
  const int count = static_cast<int>(std::strlen(kinds));
  return ScanZtFields(line, kinds, out, count) == count;
}

// The text after blanks at `text`'s start.
std::string_view SkipBlanks(std::string_view text) {
  size_t p = 0;
  while (p < text.size() && IsScanBlank(text[p])) ++p;
  return text.substr(p);
}

}  // namespace

int ZtSessionVerbOf(std::string_view text) {
  if (text.size() < kVerbBytes) return kZtVerbUnknown;
  char verb[kVerbBytes];
  for (size_t i = 0; i < kVerbBytes; ++i) {
    const char c = text[i];
    if (c == 0) return kZtVerbUnknown;
    verb[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (int v = 0; v < static_cast<int>(std::size(kVerbs)); ++v)
    if (std::memcmp(verb, kVerbs[v], kVerbBytes) == 0) return v;
  return kZtVerbUnknown;
}

int ParseZtSessionVerb(const KX_ZtCore2*, const char* text) {
  if (text == nullptr) return kZtVerbUnknown;
  // The text may be shorter than four bytes: look no further than its end.
  return ZtSessionVerbOf(std::string_view(text, strnlen(text, kVerbBytes)));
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

// ---------------------------------------------------------------- commands

std::string ZtReadCommand::Encode() const {
  return LineBuilder().Text("read ").Hex(index).Blank().Hex(offset).Blank().Hex(length).Take();
}

std::optional<ZtReadCommand> ZtReadCommand::Decode(std::string_view line) {
  uint64_t v[3] = {0, 0, 0};
  if (!CommandNumbers(line, kZtVerbRead, "xxx", 2, v)) return std::nullopt;
  return ZtReadCommand{v[0], v[1], v[2]};
}

std::string ZtHashCommand::Encode() const { return LineBuilder().Text("hash ").Hex(blockCount).Text(" 0").Take(); }

std::optional<ZtHashCommand> ZtHashCommand::Decode(std::string_view line) {
  uint64_t v[2];
  if (!CommandNumbers(line, kZtVerbHash, "xx", 2, v)) return std::nullopt;
  return ZtHashCommand{v[0]};
}

std::string ZtSwipCommand::Encode() const { return "swip 0|"; }

std::optional<ZtSwipCommand> ZtSwipCommand::Decode(std::string_view line) {
  if (ZtSessionVerbOf(line) != kZtVerbSwip) return std::nullopt;
  return ZtSwipCommand{};
}

std::string ZtCkbkCommand::Encode() const { return LineBuilder().Text("ckbk ").Hex(index).Text(" 0").Take(); }

std::optional<ZtCkbkCommand> ZtCkbkCommand::Decode(std::string_view line) {
  uint64_t v[2];
  if (!CommandNumbers(line, kZtVerbCkbk, "xx", 2, v)) return std::nullopt;
  return ZtCkbkCommand{v[0]};
}

std::string ZtGoobCommand::Encode() const { return LineBuilder().Text("goob ").Hex(windowBase).Text(" 0").Take(); }

std::optional<ZtGoobCommand> ZtGoobCommand::Decode(std::string_view line) {
  uint64_t v[2];
  if (!CommandNumbers(line, kZtVerbGoob, "xx", 2, v)) return std::nullopt;
  return ZtGoobCommand{v[0]};
}

std::string ZtNoopCommand::Encode() const { return hoop ? "hoop 0" : "noop 0"; }

std::optional<ZtNoopCommand> ZtNoopCommand::Decode(std::string_view line) {
  const int verb = ZtSessionVerbOf(line);
  if (verb != kZtVerbNoop && verb != kZtVerbHoop) return std::nullopt;
  return ZtNoopCommand{verb == kZtVerbHoop};
}

std::string ZtQuitCommand::Encode() const { return "quit 0"; }

std::optional<ZtQuitCommand> ZtQuitCommand::Decode(std::string_view line) {
  if (ZtSessionVerbOf(line) != kZtVerbQuit) return std::nullopt;
  return ZtQuitCommand{};
}

std::optional<ZtUnknownCommand> ZtUnknownCommand::Decode(std::string_view line) {
  const int verb = ZtSessionVerbOf(line);
  if (verb != kZtVerbWrit && verb != kZtVerbUnknown) return std::nullopt;
  return ZtUnknownCommand{verb, std::string(line)};
}

namespace {

template <typename Record>
void Emplace(std::optional<ZtCommand>* out, std::optional<Record>&& record) {
  if (record) out->emplace(std::in_place_type<Record>, std::move(*record));
}

}  // namespace

std::optional<ZtCommand> DecodeZtCommand(std::string_view line) {
  std::optional<ZtCommand> command;
  switch (ZtSessionVerbOf(line)) {
    case kZtVerbRead:
      Emplace(&command, ZtReadCommand::Decode(line));
      break;
    case kZtVerbHash:
      Emplace(&command, ZtHashCommand::Decode(line));
      break;
    case kZtVerbSwip:
      Emplace(&command, ZtSwipCommand::Decode(line));
      break;
    case kZtVerbCkbk:
      Emplace(&command, ZtCkbkCommand::Decode(line));
      break;
    case kZtVerbGoob:
      Emplace(&command, ZtGoobCommand::Decode(line));
      break;
    case kZtVerbNoop:
    case kZtVerbHoop:
      Emplace(&command, ZtNoopCommand::Decode(line));
      break;
    case kZtVerbQuit:
      Emplace(&command, ZtQuitCommand::Decode(line));
      break;
    default:
      Emplace(&command, ZtUnknownCommand::Decode(line));
      break;
  }
  return command;
}

// ---------------------------------------------------------------- replies

std::optional<uint64_t> DecodeZtReplyCode(std::string_view line) {
  uint64_t code = 0;
  if (ScanZtFields(line, "d", &code, 1) != 1) return std::nullopt;
  return code;
}

std::string ZtReadReply::Encode() const {
  return LineBuilder()
      .Decimal(code).Blank().Hex(index).Blank().Hex(offset).Blank().Hex(hash).Blank()
      .Hex(mode).Blank().Hex(length).Blank().Hex(check)
      .Take();
}

std::optional<ZtReadReply> ZtReadReply::Decode(std::string_view line) {
  uint64_t v[7];
  if (!ReplyFields(line, "dxxxxxx", v)) return std::nullopt;
  return ZtReadReply{v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
}

std::string ZtRefusalReply::Encode() const { return unreadable ? "450 0 0" : "450 0"; }

std::optional<ZtRefusalReply> ZtRefusalReply::Decode(std::string_view line) {
  uint64_t v[3];
  const int n = ScanZtFields(line, "dxx", v, 3);
  if (n < 2 || v[0] != kZtReplyRefused) return std::nullopt;
  return ZtRefusalReply{n == 3};
}

std::string ZtCountReply::Encode() const { return LineBuilder().Decimal(code).Blank().Hex(count).Text(" 0").Take(); }

std::optional<ZtCountReply> ZtCountReply::Decode(std::string_view line) {
  uint64_t v[2];
  if (!ReplyFields(line, "dx", v)) return std::nullopt;
  return ZtCountReply{v[0], v[1]};
}

std::string ZtSwipReply::Encode() const {
  return LineBuilder().Decimal(code).Blank().Decimal(entries).Blank().Text(list).Take();
}

std::optional<ZtSwipReply> ZtSwipReply::Decode(std::string_view line) {
  uint64_t v[2] = {0, 0};
  if (ScanZtFields(line, "dd", v, 2) < 1) return std::nullopt;
  const size_t bar = line.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return ZtSwipReply{v[0], v[1], std::string(line.substr(bar))};
}

std::string ZtBitmapReply::Encode() const {
  return LineBuilder().Decimal(code).Blank().Hex(base).Blank().Hex(bitmap).Blank().Hex(finishedCount).Take();
}

std::optional<ZtBitmapReply> ZtBitmapReply::Decode(std::string_view line) {
  uint64_t v[4];
  if (!ReplyFields(line, "dxxx", v)) return std::nullopt;
  return ZtBitmapReply{v[0], v[1], v[2], v[3]};
}

std::string ZtQuitReply::Encode() const { return LineBuilder().Decimal(code).Text(" goodbye").Take(); }

std::optional<ZtQuitReply> ZtQuitReply::Decode(std::string_view line) {
  constexpr std::string_view kWord = "goodbye";
  uint64_t code = 0;
  size_t pos = 0;
  if (!ScanOne(line, &pos, false, &code) || !SkipBlanks(line.substr(pos)).starts_with(kWord)) return std::nullopt;
  return ZtQuitReply{code};
}

std::string ZtUnknownReply::Encode() const { return LineBuilder().Decimal(code).Text(" 0 unknown command").Take(); }

std::optional<ZtUnknownReply> ZtUnknownReply::Decode(std::string_view line) {
  uint64_t v[2];
  if (!ReplyFields(line, "dx", v) || v[0] != kZtReplyUnknown) return std::nullopt;
  return ZtUnknownReply{v[0]};
}

// ---------------------------------------------------------------- hash list

bool EncodeZtHashList(std::span<const uint64_t> hashes, std::span<uint8_t> out) {
  if (out.size() != hashes.size() * kZtHashListEntryBytes) return false;
  for (size_t i = 0; i < hashes.size(); ++i) StoreLe64(out.data() + i * kZtHashListEntryBytes, hashes[i]);
  return true;
}

bool DecodeZtHashList(std::span<const uint8_t> bytes, std::span<uint64_t> out) {
  if (bytes.size() != out.size() * kZtHashListEntryBytes) return false;
  for (size_t i = 0; i < out.size(); ++i) out[i] = LoadLe64(bytes.data() + i * kZtHashListEntryBytes);
  return true;
}

}  // namespace ztp2p
