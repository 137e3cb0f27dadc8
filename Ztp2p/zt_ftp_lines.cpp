#include "Ztp2p/zt_ftp_lines.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "base/text_numbers.h"

namespace ztp2p {
namespace {

struct VerbEntry {
  std::string_view text;
  int id;
};

constexpr std::array<VerbEntry, 21> kVerbs{{
    {"ABOR", kFtpAbor}, {"ASKF", kFtpAskf}, {"CDUP", kFtpCdup}, {"CWD", kFtpCwd},   {"FEAT", kFtpFeat},
    {"INFO", kFtpInfo}, {"LIST", kFtpList}, {"MODE", kFtpMode}, {"NOOP", kFtpNoop}, {"OPTS", kFtpOpts},
    {"PASS", kFtpPass}, {"PWD", kFtpPwd},   {"PORT", kFtpPort}, {"PASV", kFtpPasv}, {"QUIT", kFtpQuit},
    {"RETR", kFtpRetr}, {"REST", kFtpRest}, {"SIZE", kFtpSize}, {"SYST", kFtpSyst}, {"TYPE", kFtpType},
    {"USER", kFtpUser},
}};

constexpr size_t kLongVerb = 4;
constexpr size_t kShortVerb = 3;
constexpr size_t kReplyCodeDigits = 3;
constexpr int kPortFields = 6;
constexpr uint64_t kByteMax = 255;
constexpr size_t kByteDigits = 3;
constexpr int kByteBits = 8;
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kPasvPrefix = "227 Entering pasv mode (";
constexpr std::string_view kSizePrefix = "213 ";
constexpr std::string_view kRestPrefix = "350 Restart at (";
constexpr std::string_view kInfoLocal = "200 Net mode: Local";
constexpr std::string_view kInfoInternet = "200 Net mode: Internet";
constexpr std::string_view kListingFile = "-rwxrwxrwx   1 user     group                ";
constexpr std::string_view kListingDate = " May 01 01:01 ";
constexpr std::string_view kListingDirs =
    "drw-rw-rw-   1 user     group                0 May 01 01:01 .\r\n"
    "drw-rw-rw-   1 user     group                0 May 01 01:01 ..\r\n";

char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string WithNumber(std::string_view prefix, int64_t value, std::string_view suffix) {
  std::string out(prefix);
  out += std::to_string(value);
  out += suffix;
  return out;
}

// A whole decimal field of one byte's value.
std::optional<uint8_t> ByteField(std::string_view field) {
  uint64_t v = 0;
  if (!ParseDigits(field, 10, kByteDigits, &v) || v > kByteMax) return std::nullopt;
  return static_cast<uint8_t>(v);
}

// Six comma-separated byte fields, the whole text.
std::optional<std::array<uint8_t, kPortFields>> SixBytes(std::string_view text) {
  std::array<uint8_t, kPortFields> out{};
  for (int i = 0; i < kPortFields; ++i) {
    const size_t comma = i + 1 < kPortFields ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return std::nullopt;
    const std::optional<uint8_t> b = ByteField(text.substr(0, comma));
    if (!b) return std::nullopt;
    out[static_cast<size_t>(i)] = *b;
    text.remove_prefix(comma == text.size() ? comma : comma + 1);
  }
  return out;
}

std::string SixBytesText(uint32_t address, uint16_t port) {
  char text[32];
  std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF, port >> kByteBits, port & 0xFF);
  return text;
}

uint32_t AddressOf(const std::array<uint8_t, kPortFields>& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint16_t PortOf(const std::array<uint8_t, kPortFields>& b) {
  return static_cast<uint16_t>((uint32_t{b[4]} << kByteBits) | b[5]);
}

// A number that fills the text from `prefix` up to `suffix` (which ends it).
std::optional<int64_t> NumberBetween(std::string_view line, std::string_view prefix, std::string_view suffix) {
  if (!StartsWith(line, prefix) || line.size() < prefix.size() + suffix.size() ||
      line.substr(line.size() - suffix.size()) != suffix)
    return std::nullopt;
  int64_t v = 0;
  if (!ParseSigned(line.substr(prefix.size(), line.size() - prefix.size() - suffix.size()), &v)) return std::nullopt;
  return v;
}

}  // namespace

int ZtFtpVerbOf(std::string_view text) {
  for (const VerbEntry& v : kVerbs)
    if (SameFolded(text, v.text)) return v.id;
  return kFtpUnknown;
}

int ParseZtFtpVerb(const char* text) { return text ? ZtFtpVerbOf(text) : kFtpUnknown; }

std::string_view ZtFtpVerbText(int verb) {
  for (const VerbEntry& v : kVerbs)
    if (v.id == verb) return v.text;
  return {};
}

std::string ZtFtpCommandLine::Encode() const {
  std::string out = word;
  if (!argument.empty()) out += ' ' + argument;
  out += kLineEnd;
  return out;
}

std::optional<ZtFtpCommandLine> ZtFtpCommandLine::Decode(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && !IsAsciiAlnum(line[start])) ++start;
  line.remove_prefix(start);
  if (line.size() < kShortVerb) return std::nullopt;
  const size_t verb_length = line.size() == kShortVerb || line[kShortVerb] == ' ' ? kShortVerb : kLongVerb;
  ZtFtpCommandLine out;
  out.word = std::string(line.substr(0, verb_length));
  out.verb = ZtFtpVerbOf(out.word);
  if (line.size() > verb_length + 1) out.argument = std::string(line.substr(verb_length + 1));
  return out;
}

std::string ZtFtpRestCommand::Encode() const { return WithNumber("REST ", offset, kLineEnd); }

std::optional<ZtFtpRestCommand> ZtFtpRestCommand::Decode(std::string_view argument) {
  const std::optional<int64_t> v = ScanSigned(argument);
  if (!v) return std::nullopt;
  return ZtFtpRestCommand{*v};
}

std::string ZtFtpAskfCommand::Encode() const {
  return "ASKF " + std::to_string(offset) + " " + std::to_string(length) + std::string(kLineEnd);
}

std::optional<ZtFtpAskfCommand> ZtFtpAskfCommand::Decode(std::string_view argument) {
  const std::optional<int64_t> offset = ScanSigned(argument);
  if (!offset) return std::nullopt;
  const std::optional<int64_t> length = ScanSigned(argument);
  if (!length) return std::nullopt;
  return ZtFtpAskfCommand{*offset, *length};
}

std::string ZtFtpPortCommand::Encode() const { return "PORT " + SixBytesText(address, port) + std::string(kLineEnd); }

std::optional<ZtFtpPortCommand> ZtFtpPortCommand::Decode(std::string_view argument) {
  const auto b = SixBytes(argument);
  if (!b) return std::nullopt;
  return ZtFtpPortCommand{AddressOf(*b), PortOf(*b)};
}

std::string_view ZtFtpRequestedName(std::string_view argument) {
  if (!argument.empty() && (argument[0] == '/' || argument[0] == '\\')) argument.remove_prefix(1);
  return argument;
}

std::string ZtFtpReply::Encode() const {
  char code_text[16];
  std::snprintf(code_text, sizeof code_text, "%03d ", code);
  return code_text + text + std::string(kLineEnd);
}

std::optional<ZtFtpReply> ZtFtpReply::Decode(std::string_view line) {
  uint64_t code = 0;
  if (TakeDigits(line, 10, kReplyCodeDigits, &code) != kReplyCodeDigits) return std::nullopt;
  if (line.size() > kReplyCodeDigits && line[kReplyCodeDigits] != ' ' && line[kReplyCodeDigits] != '-')
    return std::nullopt;
  ZtFtpReply out;
  out.code = static_cast<int>(code);
  if (line.size() > kReplyCodeDigits + 1) out.text = std::string(line.substr(kReplyCodeDigits + 1));
  return out;
}

std::string ZtFtpPasvReply::Encode() const {
  return std::string(kPasvPrefix) + SixBytesText(address, port) + ")" + std::string(kLineEnd);
}

std::optional<ZtFtpPasvReply> ZtFtpPasvReply::Decode(std::string_view line) {
  if (!StartsWith(line, kPasvPrefix) || line.empty() || line.back() != ')') return std::nullopt;
  const auto b = SixBytes(line.substr(kPasvPrefix.size(), line.size() - kPasvPrefix.size() - 1));
  if (!b) return std::nullopt;
  return ZtFtpPasvReply{AddressOf(*b), PortOf(*b)};
}

std::string ZtFtpSizeReply::Encode() const { return WithNumber(kSizePrefix, size, kLineEnd); }

std::optional<ZtFtpSizeReply> ZtFtpSizeReply::Decode(std::string_view line) {
  const std::optional<int64_t> v = NumberBetween(line, kSizePrefix, "");
  if (!v) return std::nullopt;
  return ZtFtpSizeReply{*v};
}

std::string ZtFtpRestReply::Encode() const { return WithNumber(kRestPrefix, offset, ")\r\n"); }

std::optional<ZtFtpRestReply> ZtFtpRestReply::Decode(std::string_view line) {
  const std::optional<int64_t> v = NumberBetween(line, kRestPrefix, ")");
  if (!v) return std::nullopt;
  return ZtFtpRestReply{*v};
}

std::string ZtFtpInfoReply::Encode() const {
  return std::string(localNet ? kInfoLocal : kInfoInternet) + std::string(kLineEnd);
}

std::optional<ZtFtpInfoReply> ZtFtpInfoReply::Decode(std::string_view line) {
  if (line == kInfoLocal) return ZtFtpInfoReply{true};
  if (line == kInfoInternet) return ZtFtpInfoReply{false};
  return std::nullopt;
}

std::string ZtFtpListing::Encode() const {
  return WithNumber(kListingFile, size, kListingDate) + name + std::string(kLineEnd) + std::string(kListingDirs);
}

std::optional<ZtFtpListing> ZtFtpListing::Decode(std::string_view text) {
  const size_t end = text.find(kLineEnd);
  if (end == std::string_view::npos || !StartsWith(text, kListingFile)) return std::nullopt;
  std::string_view line = text.substr(kListingFile.size(), end - kListingFile.size());
  const size_t date = line.find(kListingDate);
  if (date == std::string_view::npos) return std::nullopt;
  ZtFtpListing out;
  if (!ParseSigned(line.substr(0, date), &out.size)) return std::nullopt;
  out.name = std::string(line.substr(date + kListingDate.size()));
  return out;
}

void ZtFtpLineBuffer::Commit(uint32_t count) {
  held_ = count > Room() ? kZtFtpLineBytes : held_ + count;
  bytes_[held_] = '\0';
}

bool ZtFtpLineBuffer::HasLine() const { return HeldText().find(kLineEnd) != std::string_view::npos; }

void ZtFtpLineBuffer::KeepFrom(uint32_t start) {
  std::memmove(bytes_, bytes_ + start, held_ - start);
  held_ -= start;
  bytes_[held_] = '\0';
}

void ZtFtpLineBuffer::DropUnfinished() {
  KeepFrom(held_ > 0 && bytes_[held_ - 1] == '\r' ? held_ - 1 : held_);
}

ZtFtpLineBuffer::Next ZtFtpLineBuffer::Take(std::string* line) {
  if (discarding_) {
    const size_t end = HeldText().find(kLineEnd);
    if (end == std::string_view::npos) {
      DropUnfinished();
      return Next::kNone;
    }
    KeepFrom(static_cast<uint32_t>(end + kLineEnd.size()));
    discarding_ = false;
  }
  const size_t end = HeldText().find(kLineEnd);
  if (end != std::string_view::npos) {
    line->assign(bytes_, end);
    KeepFrom(static_cast<uint32_t>(end + kLineEnd.size()));
    return Next::kLine;
  }
  if (held_ < kZtFtpLineBytes) return Next::kNone;
  discarding_ = true;
  DropUnfinished();
  return Next::kTooLong;
}

void ZtFtpLineBuffer::Clear() {
  held_ = 0;
  bytes_[0] = '\0';
  discarding_ = false;
}

}  // namespace ztp2p
