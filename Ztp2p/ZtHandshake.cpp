#include "Ztp2p/ZtHandshake.h"
#include "base/byte_order.h"
#include "base/text_numbers.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/wire_constants.h"

namespace ztp2p {

namespace {

constexpr size_t kRequestFields = 21;
constexpr size_t kOkFields = 18;
constexpr size_t kAnnouncementFields = 7;
constexpr size_t kTextBufferBytes = 1500;

uint64_t RotateLeft64(uint64_t v, unsigned n) {
  n &= 63;
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

uint8_t StateByte(const uint64_t s[4], size_t k) {
  return static_cast<uint8_t>(s[k / 8] >> (8 * (k % 8)));
}

void SetStateByte(uint64_t s[4], size_t k, uint8_t b) {
  const unsigned shift = 8 * (k % 8);
  s[k / 8] = (s[k / 8] & ~(0xFFull << shift)) | (static_cast<uint64_t>(b) << shift);
}

// The text up to its first zero byte, as a received C string reads.
std::string_view UpToZero(std::string_view text) {
  const size_t z = text.find('\0');
  return z == std::string_view::npos ? text : text.substr(0, z);
}

// Space-separated tokens of `text`.
std::vector<std::string_view> Tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool ParseHex64(std::string_view t, uint64_t* out) { return ParseDigits(t, 16, 16, out); }

bool ParseHex32(std::string_view t, uint32_t* out) {
  uint64_t v;
  if (!ParseDigits(t, 16, 8, &v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Splits "<head>*<tail>" at the first "*"; the tail must not be empty.
bool SplitAtStar(std::string_view text, std::string_view* head, std::string_view* tail) {
  const size_t star = text.find('*');
  if (star == std::string_view::npos || star + 1 >= text.size()) return false;
  *head = text.substr(0, star);
  *tail = text.substr(star + 1);
  return true;
}

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...) {
  char buffer[kTextBufferBytes];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n < 0) return {};
  return std::string(buffer, static_cast<size_t>(n) < sizeof(buffer) ? n : sizeof(buffer) - 1);
}

}  // namespace

void ZtIdentity::SetKey(const uint8_t key_bytes[32]) {
  for (int i = 0; i < 4; ++i) key[i] = key_bytes ? LoadLe64(key_bytes + 8 * i) : 0;
}

void ZtDeriveKeyWords(const uint64_t* words, size_t count, uint64_t out[4]) {
  uint64_t s[4];
  std::memcpy(s, wire::kZt2DeriveInitialState64, sizeof(s));
  for (size_t j = 0; j < count; ++j) {
    const size_t i = j % 4;
    s[i] = RotateLeft64(~words[j] ^ s[i],
                        static_cast<unsigned>((j + i) % wire::kZt2DeriveRotationModulus8) + 1);
    const size_t partner = (j % wire::kZt2DeriveSwapModulus8) + 4 + i;
    const uint8_t a = StateByte(s, i), b = StateByte(s, partner);
    SetStateByte(s, i, b);
    SetStateByte(s, partner, a);
    if (i == 3) SetStateByte(s, j % 32, StateByte(s, j % 32) ^ wire::kZt2DeriveMaskByte8);
  }
  std::memcpy(out, s, sizeof(s));
}

uint64_t ZtMixTextWithWords(const uint64_t words[7], std::string_view text) {
  uint64_t acc = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    acc ^= static_cast<uint64_t>(static_cast<uint8_t>(text[k])) << (8 * (k % 8));
    if (k % 8 == 7) acc = RotateLeft64(acc, wire::kZt2MixTextRotation8);
  }
  for (unsigned j = 0; j < 7; ++j) {
    acc = RotateLeft64(acc ^ words[j], wire::kZt2MixWordRotation8);
    acc ^= static_cast<uint64_t>(j + 1) << (8 * (j % 8));
  }
  return acc;
}

void ZtRequestProof(const ZtIdentity& id, uint64_t out[4]) {
  const uint64_t w[7] = {id.key[0],         id.key[1],          id.key[2], id.quickHash[2],
                         id.totalHash[2],   id.key[0],          static_cast<uint64_t>(id.fileSize)};
  ZtDeriveKeyWords(w, 7, out);
}

uint64_t ZtNameProof(const ZtIdentity& id, int64_t attribute2, int64_t attribute1) {
  const uint64_t w[7] = {wire::kZt2ProofConstant64, id.quickHash[0], id.quickHash[1],
                         id.quickHash[2],            id.key[3],       static_cast<uint64_t>(attribute2),
                         static_cast<uint64_t>(attribute1)};
  return ZtMixTextWithWords(w, id.fileName);
}

void ZtOkProof(const ZtIdentity& id, uint64_t out[4]) {
  const uint64_t w[10] = {wire::kZt2ProofConstant64, id.key[1],       id.quickHash[1],
                          id.key[2],                 id.key[3],       id.totalHash[2],
                          id.totalHash[1],           id.key[0],       static_cast<uint64_t>(id.fileSize),
                          static_cast<uint64_t>(id.fileName.size())};
  ZtDeriveKeyWords(w, 10, out);
}

ZtSessionRequest ZtMakeSessionRequest(const ZtIdentity& id, uint64_t session_start,
                                      uint16_t channel_index, uint16_t session_counter) {
  ZtSessionRequest r;
  r.sessionStart = session_start;
  r.channelIndex = channel_index;
  r.sessionCounter = session_counter;
  r.attribute1 = id.attribute1;
  r.attribute2 = id.attribute2;
  r.seedWord = id.seed ? kZtSeedWord : 0;
  r.version = kZtProtocolVersion;
  r.fileSize = id.fileSize;
  r.quickHash0 = id.quickHash[0];
  r.quickHash1 = id.quickHash[1];
  ZtRequestProof(id, r.proof);
  r.nameProof = ZtNameProof(id, id.attribute2, id.attribute1);
  r.nodeId[0] = id.nodeId[0];
  r.nodeId[1] = id.nodeId[1];
  r.fileName = id.fileName;
  return r;
}

ZtSessionOk ZtMakeSessionOk(const ZtIdentity& id, uint16_t channel_index, uint16_t session_counter) {
  ZtSessionOk ok;
  ok.quickHash2 = id.quickHash[2];
  ok.totalHash0 = id.totalHash[0];
  ok.totalHash1 = id.totalHash[1];
  ok.channelIndex = channel_index;
  ok.sessionCounter = session_counter;
  ok.version = kZtProtocolVersion;
  ok.attribute1 = id.attribute1;
  ok.attribute2 = id.attribute2;
  ZtOkProof(id, ok.proof);
  ok.seedWord = id.seed ? kZtSeedWord : 0;
  ok.nodeId[0] = id.nodeId[0];
  ok.nodeId[1] = id.nodeId[1];
  return ok;
}

std::string ZtFormatSessionRequest(const ZtSessionRequest& r) {
  return Printed("ZT2 %" PRIx64 " %x %x %" PRId64 " %" PRId64 " %x %" PRId64 " %" PRId64
                 " %" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIx64
                 " 0 %" PRIx64 " 0 %" PRIx64 " %" PRIx64 " 0 0*%s",
                 r.sessionStart, r.channelIndex, r.sessionCounter, r.attribute1, r.attribute2,
                 r.seedWord, r.version, r.fileSize, r.quickHash0, r.quickHash1, r.proof[0],
                 r.proof[1], r.proof[2], r.proof[3], r.nameProof, r.nodeId[0], r.nodeId[1],
                 r.fileName.c_str());
}

std::string ZtFormatSessionOk(const ZtSessionOk& ok) {
  return Printed("ZT2 %" PRIx64 " %" PRIx64 " %" PRIx64 " %x %x %" PRId64 " %" PRId64 " %" PRId64
                 " 0 %" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIx64 " 0 0 %x %" PRIx64 " %" PRIx64
                 " *OK",
                 ok.quickHash2, ok.totalHash0, ok.totalHash1, ok.channelIndex, ok.sessionCounter,
                 ok.version, ok.attribute1, ok.attribute2, ok.proof[0], ok.proof[1], ok.proof[2],
                 ok.proof[3], ok.seedWord, ok.nodeId[0], ok.nodeId[1]);
}

std::string ZtFormatSucc(int32_t receive_limit, int32_t send_limit, bool from_acceptor) {
  return Printed("SUCC %d %d %d *ZT2.0", receive_limit, send_limit, from_acceptor ? 1 : 0);
}

std::string ZtFormatAnnouncement(const ZtAnnouncement& a) {
  return Printed("BMSG %" PRId64 " %" PRIx64 " %" PRIx64 " %x 0 %" PRIx64 " %" PRIx64, a.family,
                 a.address[0], a.address[1], a.port, a.nodeId[0], a.nodeId[1]);
}

bool ZtParseSessionRequest(std::string_view text, ZtSessionRequest* out) {
  text = UpToZero(text);
  std::string_view head, name;
  if (!SplitAtStar(text, &head, &name) || head.substr(0, 4) != "ZT2 ") return false;
  const std::vector<std::string_view> t = Tokens(head.substr(4));
  if (t.size() != kRequestFields) return false;
  ZtSessionRequest r;
  int64_t zero;
  uint64_t reserved;
  const bool ok =
      ParseHex64(t[0], &r.sessionStart) && ParseHex32(t[1], &r.channelIndex) &&
      ParseHex32(t[2], &r.sessionCounter) && ParseSigned(t[3], &r.attribute1) &&
      ParseSigned(t[4], &r.attribute2) && ParseHex32(t[5], &r.seedWord) &&
      ParseSigned(t[6], &r.version) && ParseSigned(t[7], &r.fileSize) &&
      ParseHex64(t[8], &r.quickHash0) && ParseHex64(t[9], &r.quickHash1) &&
      ParseHex64(t[10], &r.proof[0]) && ParseHex64(t[11], &r.proof[1]) &&
      ParseHex64(t[12], &r.proof[2]) && ParseHex64(t[13], &r.proof[3]) &&
      ParseSigned(t[14], &zero) && ParseHex64(t[15], &r.nameProof) && ParseSigned(t[16], &zero) &&
      ParseHex64(t[17], &r.nodeId[0]) && ParseHex64(t[18], &r.nodeId[1]) &&
      ParseHex64(t[19], &reserved) && ParseSigned(t[20], &zero);
  if (!ok) return false;
  r.fileName = std::string(name);
  *out = std::move(r);
  return true;
}

bool ZtParseSessionOk(std::string_view text, ZtSessionOk* out) {
  text = UpToZero(text);
  std::string_view head, tail;
  if (!SplitAtStar(text, &head, &tail) || head.substr(0, 3) != "ZT2") return false;
  const std::vector<std::string_view> t = Tokens(head.substr(3));
  if (t.size() != kOkFields) return false;
  ZtSessionOk ok;
  int64_t zero;
  const bool parsed =
      ParseHex64(t[0], &ok.quickHash2) && ParseHex64(t[1], &ok.totalHash0) &&
      ParseHex64(t[2], &ok.totalHash1) && ParseHex32(t[3], &ok.channelIndex) &&
      ParseHex32(t[4], &ok.sessionCounter) && ParseSigned(t[5], &ok.version) &&
      ParseSigned(t[6], &ok.attribute1) && ParseSigned(t[7], &ok.attribute2) &&
      ParseSigned(t[8], &zero) && ParseHex64(t[9], &ok.proof[0]) &&
      ParseHex64(t[10], &ok.proof[1]) && ParseHex64(t[11], &ok.proof[2]) &&
      ParseHex64(t[12], &ok.proof[3]) && ParseSigned(t[13], &zero) && ParseSigned(t[14], &zero) &&
      ParseHex32(t[15], &ok.seedWord) && ParseHex64(t[16], &ok.nodeId[0]) &&
      ParseHex64(t[17], &ok.nodeId[1]);
  if (!parsed) return false;
  *out = ok;
  return true;
}

bool ZtParseAnnouncement(std::string_view text, ZtAnnouncement* out) {
  text = UpToZero(text);
  if (text.size() < 6 || text.substr(0, 4) != "BMSG") return false;
  const std::vector<std::string_view> t = Tokens(text.substr(5));
  if (t.size() < kAnnouncementFields) return false;
  ZtAnnouncement a;
  uint64_t zero;
  const bool ok = ParseSigned(t[0], &a.family) && ParseHex64(t[1], &a.address[0]) &&
                  ParseHex64(t[2], &a.address[1]) && ParseHex32(t[3], &a.port) &&
                  ParseHex64(t[4], &zero) && ParseHex64(t[5], &a.nodeId[0]) &&
                  ParseHex64(t[6], &a.nodeId[1]);
  if (!ok) return false;
  *out = a;
  return true;
}

}  // namespace ztp2p
