#include "base/auth_packet.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>

#include "base/byte_order.h"
#include "base/text_numbers.h"
#include "base/wire_constants.h"

namespace {

uint8_t Byte(uint32_t word, int index) { return static_cast<uint8_t>(word >> (8 * index)); }

// Readers of the number texts, scanf's way ("%x", "%d", "%I64x", "%I64d"),
// except that a number too wide for its field does not read.
std::optional<uint32_t> ScanHex32(std::string_view& text) {
  std::string_view probe = text;
  const auto value = ScanUnsigned(probe, 16);
  if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  text = probe;
  return static_cast<uint32_t>(*value);
}

std::optional<uint64_t> ScanHex64(std::string_view& text) { return ScanUnsigned(text, 16); }

std::optional<int32_t> ScanInt32(std::string_view& text) {
  std::string_view probe = text;
  const auto value = ScanSigned(probe);
  if (!value || *value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  text = probe;
  return static_cast<int32_t>(*value);
}

std::optional<int64_t> ScanInt64(std::string_view& text) { return ScanSigned(text); }

// Reads one number of each kind in `kinds` ('x' hex 32, 'X' hex 64, 'd'
// decimal 32, 'D' decimal 64) into `out` (as 64-bit patterns). The count of
// numbers read before the first that does not read.
size_t ScanNumbers(std::string_view& text, std::string_view kinds, uint64_t* out) {
  size_t count = 0;
  for (const char kind : kinds) {
    std::optional<uint64_t> value;
    switch (kind) {
      case 'x':
        if (auto v = ScanHex32(text)) value = *v;
        break;
      case 'X':
        value = ScanHex64(text);
        break;
      case 'd':
        if (auto v = ScanInt32(text)) value = static_cast<uint64_t>(static_cast<int64_t>(*v));
        break;
      default:
        if (auto v = ScanInt64(text)) value = static_cast<uint64_t>(*v);
        break;
    }
    if (!value) break;
    out[count++] = *value;
  }
  return count;
}

}  // namespace

uint8_t AuthPayloadXor(std::span<const uint8_t> plain) {
  uint8_t value = 0;
  for (const uint8_t b : plain) value ^= b;
  return value;
}

uint16_t AuthPayloadCheck(std::span<const uint8_t> scrambled) {
  uint8_t low = 0;
  uint8_t high = 0;
  for (size_t i = 0; i < scrambled.size(); ++i) {
    if (i % 3 == 0) {
      low = static_cast<uint8_t>(~low ^ scrambled[i]);
    } else {
      high = static_cast<uint8_t>(~high ^ scrambled[i]);
    }
  }
  if (low == 0 && high == 0) low = high = 0xFF;
  return static_cast<uint16_t>(low | (high << 8));
}

uint8_t AuthHeaderCheck(const uint8_t* header) {
  uint32_t w = static_cast<uint32_t>(header[4]) | (static_cast<uint32_t>(header[5]) << 8) |
               (static_cast<uint32_t>(header[3]) << 16) | (static_cast<uint32_t>(header[0]) << 24);
  w = ~w;
  w ^= LoadLe16(header + 6);
  w ^= static_cast<uint32_t>(header[2]) << 16;
  w = ~w;
  w ^= LoadLe32(header + 8);
  w = ~w;
  w ^= LoadLe32(header + 12);
  uint8_t c = Byte(w, 0);
  for (int i = 1; i < 4; ++i) c = static_cast<uint8_t>(~c ^ Byte(w, i));
  return c;
}

void AuthScramble(uint8_t* data, size_t size, uint32_t first, uint32_t second) {
  const uint32_t key = first * wire::kAuthScrambleMultiplier32 ^ Rotl32(second, wire::kAuthScrambleRotation8) ^
                       wire::kAuthScrambleWord32;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t k = static_cast<uint8_t>(Byte(key, static_cast<int>(i % 4)) + (i / 4) * wire::kAuthScrambleStep8);
    const uint8_t p = static_cast<uint8_t>(i * wire::kAuthScramblePositionMultiplier8 +
                                           wire::kAuthScramblePositionAddend8);
    data[i] ^= static_cast<uint8_t>(k ^ p);
  }
}

void AuthScrambleCredentials(uint8_t* block128, uint32_t first, uint32_t second) {
  uint64_t state = ((static_cast<uint64_t>(first) << 32) | second) ^ wire::kAuthCredentialSeed64;
  for (size_t at = 0; at < kAuthCredentialBytes; at += 8) {
    state += wire::kAuthCredentialIncrement64;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * wire::kAuthCredentialMix1_64;
    z = (z ^ (z >> 27)) * wire::kAuthCredentialMix2_64;
    z ^= z >> 31;
    for (int i = 0; i < 8; ++i) block128[at + i] ^= static_cast<uint8_t>(z >> (8 * i));
  }
}

AuthPacketHeader AuthPacketHeader::Read(const uint8_t* bytes) {
  AuthPacketHeader h;
  h.marker = bytes[0];
  h.check = bytes[1];
  h.payload_xor = bytes[2];
  h.type = bytes[3];
  h.payload_check = LoadLe16(bytes + 4);
  h.payload_length = LoadLe16(bytes + 6);
  h.sequence = LoadLe32(bytes + 8);
  h.slot = LoadLe32(bytes + 12);
  return h;
}

void AuthPacketHeader::Write(uint8_t* bytes) const {
  bytes[0] = marker;
  bytes[1] = check;
  bytes[2] = payload_xor;
  bytes[3] = type;
  StoreLe16(bytes + 4, payload_check);
  StoreLe16(bytes + 6, payload_length);
  StoreLe32(bytes + 8, sequence);
  StoreLe32(bytes + 12, slot);
}

bool AuthPacket::OpenPayload(uint32_t first, uint32_t second, uint8_t* out) const {
  std::copy(payload.begin(), payload.end(), out);
  AuthScramble(out, payload.size(), first, second);
  return AuthPayloadXor({out, payload.size()}) == header.payload_xor;
}

bool CheckAuthPacket(std::span<const uint8_t> datagram, AuthPacket* out) {
  if (datagram.size() < kAuthHeaderBytes || datagram.size() > kAuthMaxDatagram) return false;
  const AuthPacketHeader header = AuthPacketHeader::Read(datagram.data());
  if (header.payload_length != datagram.size() - kAuthHeaderBytes) return false;
  if (header.marker != kAuthPacketMarker) return false;
  const std::span<const uint8_t> payload = datagram.subspan(kAuthHeaderBytes);
  if (!payload.empty() && AuthPayloadCheck(payload) != header.payload_check) return false;
  if (AuthHeaderCheck(datagram.data()) != header.check) return false;
  out->header = header;
  out->payload = payload;
  return true;
}

size_t BuildAuthPacket(uint8_t* out, AuthPacketType type, uint32_t sequence, uint32_t slot,
                       std::span<const uint8_t> plain, uint32_t first, uint32_t second) {
  if (plain.size() > kAuthMaxPayload) return 0;
  uint8_t* payload = out + kAuthHeaderBytes;
  std::copy(plain.begin(), plain.end(), payload);
  AuthPacketHeader header;
  header.payload_xor = AuthPayloadXor(plain);
  AuthScramble(payload, plain.size(), first, second);
  header.type = static_cast<uint8_t>(type);
  header.payload_check = plain.empty() ? 0 : AuthPayloadCheck({payload, plain.size()});
  header.payload_length = static_cast<uint16_t>(plain.size());
  header.sequence = sequence;
  header.slot = slot;
  header.Write(out);
  out[1] = AuthHeaderCheck(out);
  return kAuthHeaderBytes + plain.size();
}

size_t BuildAuthSignal(uint8_t* out, AuthPacketType type, uint32_t sequence, uint32_t slot, uint8_t xor_or_reason) {
  AuthPacketHeader header;
  header.payload_xor = xor_or_reason;
  header.type = static_cast<uint8_t>(type);
  header.sequence = sequence;
  header.slot = slot;
  header.Write(out);
  out[1] = AuthHeaderCheck(out);
  return kAuthHeaderBytes;
}

void AuthHello::Encode(uint8_t* out16) const {
  StoreLe16(out16, version);
  StoreLe16(out16 + 2, start);
  StoreLe32(out16 + 4, nonce);
  StoreLe32(out16 + 8, client_value);
  StoreLe32(out16 + 12, LoadLe32(out16) ^ nonce ^ client_value);
}

bool AuthHello::Decode(const uint8_t* in16, AuthHello* out) {
  if ((LoadLe32(in16) ^ LoadLe32(in16 + 4) ^ LoadLe32(in16 + 8)) != LoadLe32(in16 + 12)) return false;
  out->version = LoadLe16(in16);
  out->start = LoadLe16(in16 + 2);
  out->nonce = LoadLe32(in16 + 4);
  out->client_value = LoadLe32(in16 + 8);
  return true;
}

void AuthHelloReply::Encode(uint8_t* out16, uint32_t client_value) const {
  StoreLe16(out16, version);
  StoreLe16(out16 + 2, server_value);
  StoreLe32(out16 + 4, nonce);
  StoreLe32(out16 + 8, session_key);
  StoreLe32(out16 + 12, client_value ^ LoadLe32(out16) ^ nonce ^ session_key);
}

bool AuthHelloReply::Decode(const uint8_t* in16, uint32_t client_value, AuthHelloReply* out) {
  if ((client_value ^ LoadLe32(in16) ^ LoadLe32(in16 + 4) ^ LoadLe32(in16 + 8)) != LoadLe32(in16 + 12)) return false;
  out->version = LoadLe16(in16);
  out->server_value = LoadLe16(in16 + 2);
  out->nonce = LoadLe32(in16 + 4);
  out->session_key = LoadLe32(in16 + 8);
  return true;
}

std::string AuthRequestVerb(std::string_view line) {
  if (line.size() < 4) return "";
  std::string verb(line.substr(0, 4));
  for (char& c : verb) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return verb;
}

std::string AuthLoginRequest::Encode(uint32_t client_value) const {
  uint8_t block[kAuthCredentialBytes] = {};
  std::memcpy(block, user.data(), std::min(user.size(), kAuthCredentialField));
  std::memcpy(block + kAuthCredentialField, password.data(), std::min(password.size(), kAuthCredentialField));
  AuthScrambleCredentials(block, credential_value, client_value);
  char text[160];
  std::snprintf(text, sizeof text, "%x %d %d %x %" PRIx64 " %" PRIx64 " %" PRIx64, credential_value, group, number,
                hex_number, share, reserved[0], reserved[1]);
  std::string payload = "AUTH ";
  payload.append(reinterpret_cast<const char*>(block), sizeof block);
  payload += ' ';
  payload += text;
  return payload;
}

bool AuthLoginRequest::Decode(std::span<const uint8_t> plain, uint32_t client_value, AuthLoginRequest* out) {
  if (plain.size() <= kAuthLoginTextOffset) return false;
  std::string_view text(reinterpret_cast<const char*>(plain.data()) + kAuthLoginTextOffset,
                        plain.size() - kAuthLoginTextOffset);
  uint64_t v[7];
  if (ScanNumbers(text, "xddxXXX", v) != 7) return false;
  out->credential_value = static_cast<uint32_t>(v[0]);
  out->group = static_cast<int32_t>(v[1]);
  out->number = static_cast<int32_t>(v[2]);
  out->hex_number = static_cast<uint32_t>(v[3]);
  out->share = v[4];
  out->reserved[0] = v[5];
  out->reserved[1] = v[6];
  uint8_t block[kAuthCredentialBytes];
  std::memcpy(block, plain.data() + 5, sizeof block);
  AuthScrambleCredentials(block, out->credential_value, client_value);
  const auto field = [&](size_t at) {
    const char* start = reinterpret_cast<const char*>(block + at);
    return std::string(start, strnlen(start, kAuthCredentialField));
  };
  out->user = field(0);
  out->password = field(kAuthCredentialField);
  return true;
}

std::string AuthTrafficReport::Encode() const {
  char text[200];
  std::snprintf(text, sizeof text, "UPDT %x %" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIx64 " %x %" PRIx64 " %" PRIx64,
                reply_value, upload, download, reserved1, reserved2, reserved3, time, check);
  return text;
}

bool AuthTrafficReport::Decode(std::string_view line, AuthTrafficReport* out) {
  if (line.size() < 5) return false;
  std::string_view text = line.substr(5);
  uint64_t v[8];
  if (ScanNumbers(text, "xXXXXxXX", v) != 8) return false;
  out->reply_value = static_cast<uint32_t>(v[0]);
  out->upload = v[1];
  out->download = v[2];
  out->reserved1 = v[3];
  out->reserved2 = v[4];
  out->reserved3 = static_cast<uint32_t>(v[5]);
  out->time = v[6];
  out->check = v[7];
  return true;
}

std::string EncodeTrafficReply(uint16_t reply_value) {
  char text[32];
  std::snprintf(text, sizeof text, "200 %x 0 0", reply_value);
  return text;
}

bool DecodeTrafficReply(std::string_view line, uint32_t* reply_value) {
  if (line.size() < 4) return false;
  std::string_view text = line.substr(4);
  uint64_t v[3];
  if (ScanNumbers(text, "xxx", v) != 3) return false;
  *reply_value = static_cast<uint32_t>(v[0]);
  return true;
}

std::string AuthLoginReply::Encode() const {
  char text[400];
  std::snprintf(text, sizeof text,
                "%u %d %d %" PRId64 " %d %" PRIx64 " %" PRIx64 " %" PRIx64 " %d %d %d %d %" PRIx64 " %" PRIx64
                " %" PRIx64 " %" PRIx64 " %" PRIx64 " %" PRIx64 " %x *%s",
                code, version, slot, user_id, group, download, upload, attribute, block_bytes, reserved9,
                noop_seconds, update_seconds, login_key[0], login_key[1], reserved14, credit, transfer_key[0],
                transfer_key[1], identity_check, identity.c_str());
  return text;
}

AuthLoginReply::DecodeResult AuthLoginReply::Decode(std::string_view line, AuthLoginReply* out) {
  std::string_view text = line;
  uint64_t code = 0;
  if (TakeDigits(text, 10, 3, &code) != 3 || code < 200 || code > 299) return DecodeResult::kNotLogin;
  text.remove_prefix(3);
  uint64_t v[18];
  if (ScanNumbers(text, "ddDdXXXddddXXXXXXx", v) != 18) return DecodeResult::kTooFewNumbers;
  while (!text.empty() && IsScanBlank(text.front())) text.remove_prefix(1);
  if (text.empty() || text.front() != '*') return DecodeResult::kNoIdentityMark;
  text.remove_prefix(1);
  if (text.empty()) return DecodeResult::kEmptyIdentity;
  out->code = static_cast<uint16_t>(code);
  out->version = static_cast<int32_t>(v[0]);
  out->slot = static_cast<int32_t>(v[1]);
  out->user_id = static_cast<int64_t>(v[2]);
  out->group = static_cast<int32_t>(v[3]);
  out->download = v[4];
  out->upload = v[5];
  out->attribute = v[6];
  out->block_bytes = static_cast<int32_t>(v[7]);
  out->reserved9 = static_cast<int32_t>(v[8]);
  out->noop_seconds = static_cast<int32_t>(v[9]);
  out->update_seconds = static_cast<int32_t>(v[10]);
  out->login_key[0] = v[11];
  out->login_key[1] = v[12];
  out->reserved14 = v[13];
  out->credit = v[14];
  out->transfer_key[0] = v[15];
  out->transfer_key[1] = v[16];
  out->identity_check = static_cast<uint32_t>(v[17]);
  out->identity = std::string(text.substr(0, 32));
  return DecodeResult::kOk;
}

uint32_t AuthIdentityCheck(std::string_view identity) {
  uint8_t bytes[4] = {};
  const size_t count = std::min<size_t>(identity.size(), 32);
  for (size_t i = 0; i < count; ++i) {
    bytes[i % 4] = static_cast<uint8_t>(~(bytes[i % 4] ^ static_cast<uint8_t>(identity[i])));
  }
  return LoadLe32(bytes);
}
