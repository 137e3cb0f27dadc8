#include "TorvaneCore/core_wire.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/wire_constants.h"
#include "platform/clock.h"

namespace {

// The class byte is read modulo 7 and the version bytes modulo 28 and 21, so
// senders vary them with the tick and receivers see only the residue.
constexpr int kClassModulus = 7;
constexpr int kEnvelopeVersionModulus = 28;
constexpr int kHeaderVersionModulus = 21;
constexpr int kEnvelopeKeySpan = 252;
constexpr uint32_t kMessageBodyLimit = 1400;
constexpr uint32_t kJfileSumModulus = 65000;

uint8_t EnvelopeCheckByte(const uint8_t* envelope) {
  return static_cast<uint8_t>(envelope[4] ^ envelope[5] ^ envelope[0] ^ envelope[2] ^ envelope[1] ^
                              wire::kCoreEnvelopeCheck8);
}

// Even positions with (byte 4 XOR byte 2), odd ones with (byte 5 XOR byte 2).
void EnvelopeScramble(const uint8_t* envelope, std::span<uint8_t> payload) {
  const uint8_t even = envelope[4] ^ envelope[2];
  const uint8_t odd = envelope[5] ^ envelope[2];
  const size_t n = payload.size();
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    payload[i] ^= even;
    payload[i + 1] ^= odd;
  }
  if (i < n) payload[i] ^= even;
}

}  // namespace

// ---- record codecs ----

void EncodeCoreHeader(const CoreHeader& h, std::span<uint8_t, kCoreHeaderSize> out) {
  uint8_t* p = out.data();
  p[0] = h.direction;
  p[1] = h.version;
  p[2] = h.sender_sub_channel;
  p[3] = h.receiver_sub_channel;
  p[4] = h.command;
  p[5] = h.check_byte;
  StoreLe16(p + 6, h.check_word);
  StoreLe32(p + 8, static_cast<uint32_t>(h.sender_index));
  StoreLe32(p + 12, static_cast<uint32_t>(h.receiver_index));
  StoreLe16(p + 16, h.payload_length);
  StoreLe16(p + 18, h.word_a);
  StoreLe16(p + 20, h.word_b);
  StoreLe16(p + 22, h.word_c);
}

CoreHeader DecodeCoreHeader(std::span<const uint8_t, kCoreHeaderSize> in) {
  const uint8_t* p = in.data();
  CoreHeader h;
  h.direction = p[0];
  h.version = p[1];
  h.sender_sub_channel = p[2];
  h.receiver_sub_channel = p[3];
  h.command = p[4];
  h.check_byte = p[5];
  h.check_word = LoadLe16(p + 6);
  h.sender_index = static_cast<int32_t>(LoadLe32(p + 8));
  h.receiver_index = static_cast<int32_t>(LoadLe32(p + 12));
  h.payload_length = LoadLe16(p + 16);
  h.word_a = LoadLe16(p + 18);
  h.word_b = LoadLe16(p + 20);
  h.word_c = LoadLe16(p + 22);
  return h;
}

void EncodeControlPacket(const CoreControlPacket& c, std::span<uint8_t, kCoreControlPacketSize> out) {
  uint8_t* p = out.data();
  p[0] = c.marker;
  p[1] = c.version;
  p[2] = c.sub_code;
  std::memcpy(p + 3, c.bytes, 4);
  p[7] = c.check_byte;
  StoreLe64(p + 8, c.node_seed);
  StoreLe64(p + 16, c.derived);
}

CoreControlPacket DecodeControlPacket(std::span<const uint8_t, kCoreControlPacketSize> in) {
  const uint8_t* p = in.data();
  CoreControlPacket c;
  c.marker = p[0];
  c.version = p[1];
  c.sub_code = p[2];
  std::memcpy(c.bytes, p + 3, 4);
  c.check_byte = p[7];
  c.node_seed = LoadLe64(p + 8);
  c.derived = LoadLe64(p + 16);
  return c;
}

void EncodeMessageFrame(const CoreMessageFrame& f, std::span<uint8_t, kCoreMessageFrameSize> out) {
  uint8_t* p = out.data();
  p[0] = f.marker;
  p[1] = f.frame_byte;
  p[2] = f.check1;
  p[3] = f.check2;
  StoreLe16(p + 4, f.body_length);
  StoreLe16(p + 6, f.tick16);
}

CoreMessageFrame DecodeMessageFrame(std::span<const uint8_t, kCoreMessageFrameSize> in) {
  const uint8_t* p = in.data();
  CoreMessageFrame f;
  f.marker = p[0];
  f.frame_byte = p[1];
  f.check1 = p[2];
  f.check2 = p[3];
  f.body_length = LoadLe16(p + 4);
  f.tick16 = LoadLe16(p + 6);
  return f;
}

void EncodePeerRecord(const CorePeerRecord& r, std::span<uint8_t, kCorePeerRecordSize> out) {
  uint8_t* p = out.data();
  p[0] = r.version;
  p[1] = r.hops;
  p[2] = r.filter;
  p[3] = r.type;
  p[4] = r.ipv6;
  p[5] = r.fan_out;
  StoreLe16(p + 6, r.port);
  std::memcpy(p + 8, r.address, 16);
}

CorePeerRecord DecodePeerRecord(std::span<const uint8_t, kCorePeerRecordSize> in) {
  const uint8_t* p = in.data();
  CorePeerRecord r;
  r.version = p[0];
  r.hops = p[1];
  r.filter = p[2];
  r.type = p[3];
  r.ipv6 = p[4];
  r.fan_out = p[5];
  r.port = LoadLe16(p + 6);
  std::memcpy(r.address, p + 8, 16);
  return r;
}

void EncodeJfileBlockHead(const JfileBlockHead& h, std::span<uint8_t, kJfileBlockHeadSize> out) {
  uint8_t* p = out.data();
  p[0] = h.marker0;
  p[1] = h.marker1;
  p[2] = h.kind;
  p[3] = h.check_byte;
  StoreLe16(p + 4, h.block_sum);
  StoreLe16(p + 6, h.tick);
  StoreLe32(p + 8, static_cast<uint32_t>(h.length));
  StoreLe32(p + 12, h.block_number);
  StoreLe32(p + 16, h.transfer_id);
  std::memcpy(p + 20, h.reserved, 4);
  StoreLe64(p + 24, h.check_value);
}

JfileBlockHead DecodeJfileBlockHead(std::span<const uint8_t, kJfileBlockHeadSize> in) {
  const uint8_t* p = in.data();
  JfileBlockHead h;
  h.marker0 = p[0];
  h.marker1 = p[1];
  h.kind = p[2];
  h.check_byte = p[3];
  h.block_sum = LoadLe16(p + 4);
  h.tick = LoadLe16(p + 6);
  h.length = static_cast<int32_t>(LoadLe32(p + 8));
  h.block_number = LoadLe32(p + 12);
  h.transfer_id = LoadLe32(p + 16);
  std::memcpy(h.reserved, p + 20, 4);
  h.check_value = LoadLe64(p + 24);
  return h;
}

// ---- envelope ----

uint16_t EnvelopePayloadCheck(std::span<const uint8_t> bytes, uint8_t* first, uint8_t* second) {
  // Positions cycle through three roles; walked three at a time.
  uint8_t a = 0, b = 0;
  uint32_t sum = 0;
  const uint8_t* x = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    a = static_cast<uint8_t>(~(a ^ x[i]) ^ x[i + 1]);
    b = static_cast<uint8_t>(~(b ^ x[i + 2]));
    sum += x[i] + x[i + 1] + x[i + 2];
  }
  if (i < n) a = static_cast<uint8_t>(~(a ^ x[i])), sum += x[i], ++i;
  if (i < n) a ^= x[i], sum += x[i];
  const uint16_t w = static_cast<uint16_t>(((b << 8) | a) ^ sum);
  *first = static_cast<uint8_t>(w);
  *second = static_cast<uint8_t>(w >> 8);
  return static_cast<uint16_t>(sum);
}

int EnvelopeSealWithTick(uint8_t* envelope, std::span<uint8_t> payload, int packet_class, uint32_t tick) {
  if (payload.size() > kCoreMaxEnvelopePayload) return -1;
  if (payload.size() < kCoreMinEnvelopePayload) return -2;
  StoreLe16(envelope + 6, static_cast<uint16_t>(payload.size()));
  envelope[0] = static_cast<uint8_t>(kClassModulus * ((tick % 256) % 28) + packet_class);
  envelope[1] = static_cast<uint8_t>(kEnvelopeVersionModulus * (tick % 8) + 1);
  uint8_t key = static_cast<uint8_t>(tick % kEnvelopeKeySpan + 1);
  if (key % 2 != 0) ++key;  // senders always scramble: an even key byte
  envelope[2] = key;
  EnvelopePayloadCheck(payload, &envelope[4], &envelope[5]);
  EnvelopeScramble(envelope, payload);
  envelope[3] = EnvelopeCheckByte(envelope);
  return 1;
}

int EnvelopeSeal(uint8_t* envelope, std::span<uint8_t> payload, int packet_class) {
  return EnvelopeSealWithTick(envelope, payload, packet_class, GetTickCount());
}

int EnvelopeOpen(std::span<uint8_t> datagram) {
  if (datagram.size() < kCoreMinDatagram) return -1;
  uint8_t* envelope = datagram.data();
  const int packet_class = envelope[0] % kClassModulus;
  if (packet_class == kCoreClassControl) {
    if (datagram.size() != kCoreEnvelopeSize + kCoreControlPacketSize) return -1;
  } else if (packet_class != kCoreClassSession) {
    return -1;
  }
  if (envelope[1] % kEnvelopeVersionModulus != 1) return -2;
  if (envelope[2] == 0) return -3;
  const uint16_t length = LoadLe16(envelope + 6);
  if (length != datagram.size() - kCoreEnvelopeSize) return -4;
  if (length > kCoreMaxEnvelopePayload) return -5;
  std::span<uint8_t> payload = datagram.subspan(kCoreEnvelopeSize);
  // An odd key byte marks a plain payload.
  if (envelope[2] % 2 == 0) EnvelopeScramble(envelope, payload);
  uint8_t first, second;
  EnvelopePayloadCheck(payload, &first, &second);
  if (first != envelope[4] || second != envelope[5]) return -6;
  if (envelope[3] != EnvelopeCheckByte(envelope)) return -7;
  return packet_class;
}

// ---- session header and payload ----

uint8_t CoreHeaderCheckByte(std::span<const uint8_t, kCoreHeaderSize> header) {
  uint8_t x = 0;
  for (size_t i : {0, 1, 2, 3, 4, 6, 7}) x ^= header[i];
  for (size_t i = 16; i < kCoreHeaderSize; ++i) x ^= header[i];
  return x;
}

int CoreHeaderValidate(std::span<const uint8_t> payload) {
  if (payload.size() < kCoreHeaderSize) return -1;
  std::span<const uint8_t, kCoreHeaderSize> header = payload.first<kCoreHeaderSize>();
  if (kCoreHeaderSize + LoadLe16(&header[16]) != payload.size()) return -2;
  if (header[0] != kCoreDirectionToPasv && header[0] != kCoreDirectionToPort) return -3;
  if (header[1] % kHeaderVersionModulus != 1) return -4;
  if (LoadLe16(&header[6]) == 0) return -6;
  if (header[5] != CoreHeaderCheckByte(header)) return -9;
  return 1;
}

int CoreHeaderIndexCheck(std::span<const uint8_t, kCoreHeaderSize> header, uint32_t pasv_slots,
                         uint32_t port_slots) {
  const uint32_t receiver_index = LoadLe32(&header[12]);
  if (header[0] == kCoreDirectionToPasv) return receiver_index < pasv_slots ? 1 : -1;
  if (header[0] == kCoreDirectionToPort) return receiver_index < port_slots ? 2 : -11;
  return -3;
}

uint16_t PayloadChecksum(std::span<const uint8_t> bytes, uint16_t* check_bytes) {
  uint8_t a = 0, b = 0;
  uint32_t sum = 0;
  const uint8_t* x = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    a = static_cast<uint8_t>(~(a ^ x[i]));
    b = static_cast<uint8_t>(~(b ^ x[i + 1]));
    sum += x[i] + x[i + 1];
  }
  if (i < n) a = static_cast<uint8_t>(~(a ^ x[i])), sum += x[i];
  *check_bytes = static_cast<uint16_t>(a | (b << 8));
  return static_cast<uint16_t>(sum);
}

void PayloadScramble(std::span<uint8_t> bytes, uint16_t key) {
  const uint16_t w = static_cast<uint16_t>(bytes.size() ^ key);
  const uint8_t low = static_cast<uint8_t>(~w);
  const uint8_t high = static_cast<uint8_t>(~(w >> 8));
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    bytes[i] ^= low;
    bytes[i + 1] ^= high;
    bytes[i + 2] ^= high;
  }
  for (; i < n; ++i) bytes[i] ^= (i % 3 == 0) ? low : high;
}

bool PayloadOpen(std::span<uint8_t> bytes, uint16_t own_key, uint16_t word_a, uint16_t word_b) {
  PayloadScramble(bytes, own_key);
  uint16_t check_bytes;
  const uint16_t sum = PayloadChecksum(bytes, &check_bytes);
  return sum == word_a && check_bytes == word_b;
}

int BuildSessionDatagramWithTick(CoreHeader header, std::span<const uint8_t> payload, bool checked,
                                 uint16_t receiver_key, std::span<uint8_t> out, uint32_t tick) {
  if (payload.size() > kCoreMaxEnvelopePayload - kCoreHeaderSize) return -1;
  const size_t total = kCoreEnvelopeSize + kCoreHeaderSize + payload.size();
  if (out.size() < total) return -1;
  std::span<uint8_t> body = out.subspan(kCoreEnvelopeSize + kCoreHeaderSize, payload.size());
  if (!payload.empty()) std::memcpy(body.data(), payload.data(), payload.size());
  header.payload_length = static_cast<uint16_t>(payload.size());
  header.check_byte = 0;
  if (checked) {
    header.word_a = PayloadChecksum(body, &header.word_b);
    PayloadScramble(body, receiver_key);
  }
  std::span<uint8_t, kCoreHeaderSize> header_bytes = out.subspan<kCoreEnvelopeSize, kCoreHeaderSize>();
  EncodeCoreHeader(header, header_bytes);
  header_bytes[5] = CoreHeaderCheckByte(header_bytes);
  if (EnvelopeSealWithTick(out.data(), out.subspan(kCoreEnvelopeSize, total - kCoreEnvelopeSize),
                           kCoreClassSession, tick) != 1)
    return -1;
  return static_cast<int>(total);
}

int BuildSessionDatagram(CoreHeader header, std::span<const uint8_t> payload, bool checked,
                         uint16_t receiver_key, std::span<uint8_t> out) {
  return BuildSessionDatagramWithTick(header, payload, checked, receiver_key, out, GetTickCount());
}

// ---- message frame ----

void MessageFrameCheckBytes(std::span<const uint8_t> body, uint16_t check_word, uint8_t* first,
                            uint8_t* second) {
  uint8_t c1 = 0, c2 = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (i % 3 == 2)
      c1 = static_cast<uint8_t>(~(c1 ^ body[i]));
    else
      c2 = static_cast<uint8_t>(~(c2 ^ body[i]));
  }
  const uint8_t m = static_cast<uint8_t>(body.size() % 2 == 0 ? check_word : check_word >> 8);
  *first = c1 ^ m;
  *second = c2 ^ m;
}

void MessageFrameScramble(std::span<uint8_t> body, uint16_t word) {
  const uint8_t low = static_cast<uint8_t>(word);
  const uint8_t high = static_cast<uint8_t>(word >> 8);
  for (size_t i = 0; i < body.size(); ++i) body[i] ^= (i % 2 == 0) ? low : high;
}

int MessageFrameOpen(std::span<uint8_t> payload, uint16_t scramble_word, uint16_t check_word) {
  if (payload.size() <= kCoreMessageFrameSize) return -1;
  const CoreMessageFrame frame = DecodeMessageFrame(payload.first<kCoreMessageFrameSize>());
  if (frame.marker != kCoreMessageFrameMarker) return -2;
  if (frame.body_length != payload.size() - kCoreMessageFrameSize) return -3;
  if (frame.body_length >= kMessageBodyLimit) return -4;
  std::span<uint8_t> body = payload.subspan(kCoreMessageFrameSize);
  MessageFrameScramble(body, scramble_word);
  uint8_t first, second;
  MessageFrameCheckBytes(body, check_word, &first, &second);
  if (first != frame.check1 || second != frame.check2) return -5;
  return 1;
}

int BuildMessagePayload(std::span<const uint8_t> body, uint8_t frame_byte, uint16_t check_word,
                        uint16_t scramble_word, uint16_t tick16, std::span<uint8_t> out) {
  if (body.empty() || body.size() > kCoreMaxMessageBody) return -1;
  const size_t total = kCoreMessageFrameSize + body.size();
  if (out.size() < total) return -1;
  CoreMessageFrame frame;
  frame.frame_byte = frame_byte;
  frame.body_length = static_cast<uint16_t>(body.size());
  frame.tick16 = tick16;
  MessageFrameCheckBytes(body, check_word, &frame.check1, &frame.check2);
  EncodeMessageFrame(frame, out.first<kCoreMessageFrameSize>());
  std::span<uint8_t> scrambled = out.subspan(kCoreMessageFrameSize, body.size());
  std::memcpy(scrambled.data(), body.data(), body.size());
  MessageFrameScramble(scrambled, scramble_word);
  return static_cast<int>(total);
}

// ---- control packet ----

uint8_t ControlPacketCheckByte(std::span<const uint8_t, kCoreControlPacketSize> packet) {
  uint8_t x = 0;
  for (size_t i = 0; i < kCoreControlPacketSize; ++i)
    if (i != 7) x ^= packet[i];
  return x == 0 ? 1 : x;
}

bool ControlPacketCheck(std::span<const uint8_t, kCoreControlPacketSize> packet) {
  const uint8_t sub_code = packet[2];
  return packet[7] == ControlPacketCheckByte(packet) &&
         (sub_code == kCoreControlHello || sub_code == kCoreControlAnswer || sub_code == kCoreControlConfirm) &&
         packet[0] == kCoreControlMarker && packet[1] == 1 && LoadLe64(&packet[8]) != 0;
}

int BuildControlDatagramWithTick(CoreControlPacket packet, std::span<uint8_t> out, uint32_t tick) {
  constexpr size_t kTotal = kCoreEnvelopeSize + kCoreControlPacketSize;
  if (out.size() < kTotal) return -1;
  std::span<uint8_t, kCoreControlPacketSize> bytes = out.subspan<kCoreEnvelopeSize, kCoreControlPacketSize>();
  EncodeControlPacket(packet, bytes);
  bytes[7] = ControlPacketCheckByte(bytes);
  EnvelopeSealWithTick(out.data(), bytes, kCoreClassControl, tick);
  return static_cast<int>(kTotal);
}

int BuildControlDatagram(CoreControlPacket packet, std::span<uint8_t> out) {
  return BuildControlDatagramWithTick(packet, out, GetTickCount());
}

// ---- Jfile blocks ----

uint8_t JfileBlockHeadCheck(std::span<const uint8_t, kJfileBlockHeadSize> head) {
  uint8_t x = head[0] ^ head[1] ^ head[2];
  for (size_t i = 4; i < 20; ++i) x ^= head[i];
  for (size_t i = 24; i < kJfileBlockHeadSize; ++i) x ^= head[i];
  return x == 0 ? 255 : x;
}

void JfileBlockChecksum(std::span<const uint8_t> data, uint64_t* check_value, uint16_t* block_sum) {
  uint8_t v[8] = {};
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t x = data[i];
    const size_t p = i % 6;
    v[p] = static_cast<uint8_t>(~(v[p] ^ x));
    sum += v[p];
    if (i % 11 == 0) v[6] = static_cast<uint8_t>(~(v[6] ^ x));
    v[7] ^= x;
  }
  *check_value = LoadLe64(v);
  *block_sum = static_cast<uint16_t>(sum % kJfileSumModulus);
}

void JfileBlockScramble(std::span<uint8_t> data, uint64_t first_key, uint64_t second_key) {
  uint8_t key[16];
  StoreLe64(key, first_key);
  StoreLe64(key + 8, second_key);
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= key[i % 16];
}
