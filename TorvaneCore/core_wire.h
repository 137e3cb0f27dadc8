// Layouts, checks and scrambles of every datagram on the core's UDP port.
//
// A datagram is an 8-byte envelope followed by N payload bytes (24..1424):
// class 2 carries one 24-byte control packet (node discovery), class 1 a
// 24-byte session header and 0..1400 bytes after it. Inside session payloads
// travel the message frame, the peer record and the Jfile block head. All
// multi-byte fields are little-endian; records are read and written field by
// field, never by casting a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// ---- sizes ----
inline constexpr size_t kCoreEnvelopeSize = 8;
inline constexpr size_t kCoreHeaderSize = 24;
inline constexpr size_t kCoreControlPacketSize = 24;
inline constexpr size_t kCoreMessageFrameSize = 8;
inline constexpr size_t kCorePeerRecordSize = 24;
inline constexpr size_t kJfileBlockHeadSize = 32;
inline constexpr size_t kCoreMinEnvelopePayload = 24;
inline constexpr size_t kCoreMaxEnvelopePayload = 1424;
inline constexpr size_t kCoreMaxSessionPayload = 1400;
inline constexpr size_t kCoreMinDatagram = kCoreEnvelopeSize + kCoreMinEnvelopePayload;  // 32
inline constexpr size_t kCoreMaxDatagram = kCoreEnvelopeSize + kCoreMaxEnvelopePayload;  // 1432
// Receivers read datagrams of up to this many bytes.
inline constexpr size_t kCoreReceiveBufferSize = 2000;

// ---- envelope classes ----
inline constexpr int kCoreClassSession = 1;
inline constexpr int kCoreClassControl = 2;

// ---- session header ----
// For a pasv slot of the receiver (sent from a port slot), and the reverse.
inline constexpr uint8_t kCoreDirectionToPasv = 102;
inline constexpr uint8_t kCoreDirectionToPort = 136;

enum CoreCommand : uint8_t {
  kCoreCmdKeepAlive = 0,
  kCoreCmdKeepAliveAnswer = 1,
  kCoreCmdConnect = 2,
  kCoreCmdConnectAccepted = 3,
  kCoreCmdNoFreeSlot = 4,
  kCoreCmdConnectRefused = 5,
  kCoreCmdLogin = 6,
  kCoreCmdLoginRefused = 7,
  kCoreCmdLoginAccepted = 8,
  kCoreCmdSubChannelControl = 15,
  kCoreCmdReliableData = 16,
  kCoreCmdAcknowledgement = 17,
  kCoreCmdSubChannelBlock = 18,
  kCoreCmdSubChannelBlockAck = 19,
  kCoreCmdData = 22,
  kCoreCmdMessage = 23,
  kCoreCmdGlobalMessage = 24,
  kCoreCmdPeerRecord = 34,
  kCoreCmdClose = 255,
};

struct CoreHeader {
  uint8_t direction = 0;
  uint8_t version = 0;
  uint8_t sender_sub_channel = 0;
  uint8_t receiver_sub_channel = 0;
  uint8_t command = 0;
  uint8_t check_byte = 0;
  uint16_t check_word = 0;
  int32_t sender_index = 0;
  int32_t receiver_index = 0;
  uint16_t payload_length = 0;
  uint16_t word_a = 0;
  uint16_t word_b = 0;
  uint16_t word_c = 0;
};

// ---- control packet (class 2) ----
inline constexpr uint8_t kCoreControlMarker = 134;
inline constexpr uint8_t kCoreControlHello = 8;
inline constexpr uint8_t kCoreControlAnswer = 18;
inline constexpr uint8_t kCoreControlConfirm = 28;

struct CoreControlPacket {
  uint8_t marker = kCoreControlMarker;
  uint8_t version = 1;
  uint8_t sub_code = 0;
  uint8_t bytes[4] = {};  // packet bytes 3..6
  uint8_t check_byte = 0;
  uint64_t node_seed = 0;
  uint64_t derived = 0;
};

// ---- message frame (codes 23 and 24) ----
inline constexpr uint8_t kCoreMessageFrameMarker = 166;
inline constexpr size_t kCoreMaxMessageBody = kCoreMaxEnvelopePayload - kCoreHeaderSize - kCoreMessageFrameSize;  // 1392

struct CoreMessageFrame {
  uint8_t marker = kCoreMessageFrameMarker;
  uint8_t frame_byte = 0;
  uint8_t check1 = 0;
  uint8_t check2 = 0;
  uint16_t body_length = 0;
  uint16_t tick16 = 0;
};

// ---- peer record (code 34) ----
struct CorePeerRecord {
  uint8_t version = 1;
  uint8_t hops = 0;
  uint8_t filter = 0;
  uint8_t type = 0;
  uint8_t ipv6 = 0;
  uint8_t fan_out = 0;
  uint16_t port = 0;
  // IPv4: the host-order u32 in the first four bytes (little-endian) and 12
  // zero bytes; IPv6: the 16 address bytes in network order.
  uint8_t address[16] = {};
};

// ---- Jfile block head ----
inline constexpr uint8_t kJfileHeadMarker0 = 95;
inline constexpr uint8_t kJfileHeadMarker1 = 128;
inline constexpr uint8_t kJfileKindData = 8;
inline constexpr uint8_t kJfileKindDataOld = 24;
inline constexpr uint8_t kJfileKindEnd = 255;

struct JfileBlockHead {
  uint8_t marker0 = kJfileHeadMarker0;
  uint8_t marker1 = kJfileHeadMarker1;
  uint8_t kind = 0;
  uint8_t check_byte = 0;
  uint16_t block_sum = 0;
  uint16_t tick = 0;
  int32_t length = 0;
  uint32_t block_number = 0;
  uint32_t transfer_id = 0;
  uint8_t reserved[4] = {};
  uint64_t check_value = 0;
};

// ---- record codecs ----
void EncodeCoreHeader(const CoreHeader& header, std::span<uint8_t, kCoreHeaderSize> out);
CoreHeader DecodeCoreHeader(std::span<const uint8_t, kCoreHeaderSize> in);
void EncodeControlPacket(const CoreControlPacket& packet, std::span<uint8_t, kCoreControlPacketSize> out);
CoreControlPacket DecodeControlPacket(std::span<const uint8_t, kCoreControlPacketSize> in);
void EncodeMessageFrame(const CoreMessageFrame& frame, std::span<uint8_t, kCoreMessageFrameSize> out);
CoreMessageFrame DecodeMessageFrame(std::span<const uint8_t, kCoreMessageFrameSize> in);
void EncodePeerRecord(const CorePeerRecord& record, std::span<uint8_t, kCorePeerRecordSize> out);
CorePeerRecord DecodePeerRecord(std::span<const uint8_t, kCorePeerRecordSize> in);
void EncodeJfileBlockHead(const JfileBlockHead& head, std::span<uint8_t, kJfileBlockHeadSize> out);
JfileBlockHead DecodeJfileBlockHead(std::span<const uint8_t, kJfileBlockHeadSize> in);

// ---- envelope ----
// Seals `payload` (scrambled in place) behind the 8-byte envelope, with the
// envelope's varying bytes taken from the millisecond tick. 1; -1 for a
// payload above 1424 bytes, -2 below 24 (nothing written).
int EnvelopeSeal(uint8_t* envelope, std::span<uint8_t> payload, int packet_class);
// The same with the tick given, for reproducible datagrams.
int EnvelopeSealWithTick(uint8_t* envelope, std::span<uint8_t> payload, int packet_class, uint32_t tick);
// Checks a received datagram and unscrambles its payload in place. The class
// (1 or 2); -1 bad class or length for it, -2 bad version byte, -3 key byte
// 0, -4 length field not datagram length - 8, -5 length field above 1424,
// -6 payload check bytes differ, -7 envelope check byte differs.
int EnvelopeOpen(std::span<uint8_t> datagram);
// The two payload check bytes of the envelope; returns the 16-bit byte sum.
uint16_t EnvelopePayloadCheck(std::span<const uint8_t> bytes, uint8_t* first, uint8_t* second);

// ---- session header and payload ----
// `payload` is the whole envelope payload (header first). 1 valid; -1 fewer
// than 24 bytes, -2 header length field disagrees, -3 bad direction, -4 bad
// version byte, -6 check word 0, -9 check byte differs.
int CoreHeaderValidate(std::span<const uint8_t> payload);
// Whether the receiver index names a slot of the array the direction points
// at: 1 pasv slot in range, 2 port slot in range, -1 pasv index out of range,
// -11 port index out of range, -3 other direction. Indices compare unsigned.
int CoreHeaderIndexCheck(std::span<const uint8_t, kCoreHeaderSize> header, uint32_t pasv_slots,
                         uint32_t port_slots);
// XOR of header bytes 0..4, 6, 7 and 16..23 (the channel indices and the
// check byte itself are not covered).
uint8_t CoreHeaderCheckByte(std::span<const uint8_t, kCoreHeaderSize> header);
// Byte sum (word A) and the two check bytes (word B) of a session payload.
uint16_t PayloadChecksum(std::span<const uint8_t> bytes, uint16_t* check_bytes);
// Session payload scramble under a session key; its own inverse.
void PayloadScramble(std::span<uint8_t> bytes, uint16_t key);
// Unscrambles a received session payload (the bytes after the header) with
// the receiver's own key and checks it against words A and B.
bool PayloadOpen(std::span<uint8_t> bytes, uint16_t own_key, uint16_t word_a, uint16_t word_b);

// Builds a whole session datagram into `out` in the order every sender
// keeps: words A and B from the plain payload when `checked` (and the payload
// then scrambled under the receiver's key), the header check byte, the
// envelope. Returns the datagram length, or a negative value when the payload
// is too long or `out` too small.
int BuildSessionDatagram(CoreHeader header, std::span<const uint8_t> payload, bool checked,
                         uint16_t receiver_key, std::span<uint8_t> out);
// The same with the envelope tick given.
int BuildSessionDatagramWithTick(CoreHeader header, std::span<const uint8_t> payload, bool checked,
                                 uint16_t receiver_key, std::span<uint8_t> out, uint32_t tick);

// ---- message frame ----
void MessageFrameCheckBytes(std::span<const uint8_t> body, uint16_t check_word, uint8_t* first,
                            uint8_t* second);
// Body scramble; its own inverse.
void MessageFrameScramble(std::span<uint8_t> body, uint16_t word);
// Checks a message payload (frame and body) and unscrambles its body in
// place. 1; -1 payload of 8 bytes or fewer, -2 bad marker, -3 body length is
// not payload length - 8, -4 body of 1400 bytes or more, -5 check bytes
// differ.
int MessageFrameOpen(std::span<uint8_t> payload, uint16_t scramble_word, uint16_t check_word);
// Writes frame and scrambled body into `out` (8 + body bytes): check bytes
// keyed with `check_word` over the plain body, body scrambled with
// `scramble_word`. Returns the payload length, or -1 for an empty or too long
// body or too small an output.
int BuildMessagePayload(std::span<const uint8_t> body, uint8_t frame_byte, uint16_t check_word,
                        uint16_t scramble_word, uint16_t tick16, std::span<uint8_t> out);

// ---- control packet ----
// XOR of bytes 0..6 and 8..23; 1 when that is 0.
uint8_t ControlPacketCheckByte(std::span<const uint8_t, kCoreControlPacketSize> packet);
bool ControlPacketCheck(std::span<const uint8_t, kCoreControlPacketSize> packet);
// Fills the check byte, seals the packet as a class-2 datagram; `out` must
// hold 32 bytes. Returns 32, or -1 when it does not.
int BuildControlDatagram(CoreControlPacket packet, std::span<uint8_t> out);
int BuildControlDatagramWithTick(CoreControlPacket packet, std::span<uint8_t> out, uint32_t tick);

// ---- Jfile blocks ----
// XOR of head bytes 0, 1, 2, 4..19 and 24..31; 255 when that is 0.
uint8_t JfileBlockHeadCheck(std::span<const uint8_t, kJfileBlockHeadSize> head);
void JfileBlockChecksum(std::span<const uint8_t> data, uint64_t* check_value, uint16_t* block_sum);
// XOR with the 16-byte key (first word then second, little-endian); its own
// inverse.
void JfileBlockScramble(std::span<uint8_t> data, uint64_t first_key, uint64_t second_key);
