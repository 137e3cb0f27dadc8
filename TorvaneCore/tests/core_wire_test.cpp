#include "TorvaneCore/core_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "TorvaneCore/core_keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string ToHex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

Bytes Counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

Bytes Seal(Bytes payload, int packet_class, uint32_t tick) {
  Bytes datagram(8);
  EXPECT_EQ(EnvelopeSealWithTick(datagram.data(), payload, packet_class, tick), 1);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  return datagram;
}

// ---- keys ----

TEST(CoreKeys, SipHashMatchesPublishedVectors) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(SipHash24(k0, k1, {}), 0x726fdb47dd0e0e31ULL);
  Bytes fifteen = Counting(15);
  EXPECT_EQ(SipHash24(k0, k1, fifteen), 0xa129ca6149be45e5ULL);
}

TEST(CoreKeys, DerivationsMatchGoldenValues) {
  const uint8_t hello_bytes[4] = {1, 2, 3, 4};
  const uint8_t answer_bytes[4] = {1, 5, 6, 7};
  const uint64_t seed = 0x0123456789ABCDEFULL, key = 0x1122334455667788ULL;
  EXPECT_EQ(DeriveNodeHello(key, seed, hello_bytes), 0x80aac2b280b83781ULL);
  EXPECT_EQ(DeriveNodeHello(0, seed, hello_bytes), 0xa9ceafbf9e1e4cccULL);
  EXPECT_EQ(DeriveNodeAnswer(key, seed, 0xFEDCBA9876543210ULL, answer_bytes), 0x2210ac84b18fd953ULL);
  EXPECT_EQ(NetworkKeyCheck16(key), 0xa16e);
}

// With the key only XORed onto a public mixing, two hellos under two keys
// would differ by exactly the XOR of the keys, and a public-mode hello would
// hand out a private network's key.
TEST(CoreKeys, HelloWordsDoNotCarryTheNetworkKey) {
  const uint8_t bytes[4] = {9, 8, 7, 6};
  const uint64_t seed = 42, a = 0x0F0F0F0F12345678ULL, b = 0x7777000011112222ULL;
  EXPECT_NE(DeriveNodeHello(a, seed, bytes) ^ DeriveNodeHello(b, seed, bytes), a ^ b);
  EXPECT_NE(DeriveNodeHello(a, seed, bytes) ^ DeriveNodeHello(0, seed, bytes), a);
  EXPECT_NE(DeriveNodeAnswer(a, seed, 7, bytes) ^ DeriveNodeAnswer(0, seed, 7, bytes), a);
  EXPECT_NE(NetworkKeyCheck16(a), NetworkKeyCheck16(b));
  // Each argument changes the word.
  const uint8_t other[4] = {9, 8, 7, 5};
  EXPECT_NE(DeriveNodeHello(a, seed, bytes), DeriveNodeHello(a, seed + 1, bytes));
  EXPECT_NE(DeriveNodeHello(a, seed, bytes), DeriveNodeHello(a, seed, other));
  EXPECT_NE(DeriveNodeAnswer(a, seed, 7, bytes), DeriveNodeAnswer(a, 7, seed, bytes));
}

TEST(CoreKeys, RandomWordsVaryAndKeepTheirNonzeroRules) {
  std::set<uint16_t> keys, words, words2;
  for (int i = 0; i < 20000; ++i) {
    uint16_t key = MakeSessionKey16(), word = MakeRandomWord(7);
    ASSERT_NE(key, 0) << "a session key of 0";
    ASSERT_NE(word, 0) << "MakeRandomWord gave 0";
    keys.insert(key);
    words.insert(word);
    words2.insert(MakeRandomWord2(7));
  }
  // 20000 draws from 65535 values give about 15000 different ones.
  EXPECT_GT(keys.size(), 10000u) << "session keys repeat far more than random words would";
  EXPECT_GT(words.size(), 10000u);
  EXPECT_GT(words2.size(), 10000u);
}

// ---- envelope ----

TEST(CoreEnvelope, SealMatchesGoldenBytesAndOpensBack) {
  struct Case {
    int packet_class;
    uint32_t tick;
    const char* hex;
  } cases[] = {
      {1, 0x12345, "5c8de27d0c191800eefaecf8eafee8fce6f2e4f0e2f6e0f4feeafce8faeef8ec"},
      {2, 251, "bf55fc580c191800f0e4f2e6f4e0f6e2f8ecfaeefce8feeae0f4e2f6e4f0e6f2"},
  };
  for (const Case& c : cases) {
    Bytes datagram = Seal(Counting(24), c.packet_class, c.tick);
    EXPECT_EQ(ToHex(datagram), c.hex) << "tick " << c.tick;
    EXPECT_EQ(EnvelopeOpen(datagram), c.packet_class);
    EXPECT_EQ(Bytes(datagram.begin() + 8, datagram.end()), Counting(24)) << "payload not restored by open";
  }
}

TEST(CoreEnvelope, PayloadCheckMatchesGoldenValue) {
  const uint8_t bytes[] = {0x10, 0x20, 0x30, 0x40, 0x50};
  uint8_t first, second;
  EXPECT_EQ(EnvelopePayloadCheck(bytes, &first, &second), 240);
  EXPECT_EQ(first, 208);
  EXPECT_EQ(second, 207);
}

TEST(CoreEnvelope, SenderAlwaysScramblesWithAnEvenKeyByte) {
  for (uint32_t tick = 0; tick < 600; ++tick) {
    Bytes datagram = Seal(Counting(24), 1, tick);
    ASSERT_EQ(datagram[2] % 2, 0) << "tick " << tick;
    ASSERT_GE(datagram[2], 2);
    ASSERT_LE(datagram[2], 252);
    ASSERT_EQ(datagram[0] % 7, 1);
    ASSERT_EQ(datagram[1] % 28, 1);
  }
}

TEST(CoreEnvelope, LengthLimitsHoldOnBothSides) {
  Bytes biggest = Seal(Counting(1424), 1, 77);
  EXPECT_EQ(EnvelopeOpen(biggest), 1);

  Bytes payload(1425), envelope(8, 0xAA);
  EXPECT_EQ(EnvelopeSealWithTick(envelope.data(), payload, 1, 1), -1);
  Bytes tiny(23);
  EXPECT_EQ(EnvelopeSealWithTick(envelope.data(), tiny, 1, 1), -2);
  EXPECT_EQ(envelope, Bytes(8, 0xAA)) << "a refused seal wrote the envelope";

  // A 1425-byte payload with a consistent length field is refused by its size.
  Bytes oversized = Seal(Counting(1424), 1, 77);
  oversized.push_back(0);
  oversized[6] = 0x91;  // 1425
  oversized[7] = 0x05;
  EXPECT_EQ(EnvelopeOpen(oversized), -5);
}

TEST(CoreEnvelope, OddKeyByteMeansPlainPayload) {
  Bytes payload = Counting(24);
  Bytes datagram(8);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  datagram[0] = 1;
  datagram[1] = 29;
  datagram[2] = 7;  // odd: plain
  datagram[6] = 24;
  EnvelopePayloadCheck(payload, &datagram[4], &datagram[5]);
  datagram[3] = datagram[4] ^ datagram[5] ^ datagram[0] ^ datagram[2] ^ datagram[1] ^ 0x5B;
  EXPECT_EQ(EnvelopeOpen(datagram), 1);
  EXPECT_EQ(Bytes(datagram.begin() + 8, datagram.end()), payload) << "a plain payload was unscrambled";
}

TEST(CoreEnvelope, EachCheckRefusesItsFault) {
  const Bytes good = Seal(Counting(40), 1, 12345);
  struct Case {
    const char* fault;
    int expected;
    void (*spoil)(Bytes&);
  } cases[] = {
      {"31 bytes", -1, [](Bytes& d) { d.resize(31); }},
      {"1 byte", -1, [](Bytes& d) { d.resize(1); }},
      {"class 3", -1, [](Bytes& d) { d[0] = 3; }},
      {"class 2 longer than 32", -1, [](Bytes& d) { d[0] = 2; }},
      {"version byte", -2, [](Bytes& d) { d[1] = 2; }},
      {"key byte 0", -3, [](Bytes& d) { d[2] = 0; }},
      {"length field", -4, [](Bytes& d) { d[6] ^= 1; }},
      {"payload byte", -6, [](Bytes& d) { d[10] ^= 0x01; }},
      {"check byte", -7, [](Bytes& d) { d[3] ^= 1; }},
  };
  for (const Case& c : cases) {
    Bytes datagram = good;
    c.spoil(datagram);
    EXPECT_EQ(EnvelopeOpen(datagram), c.expected) << c.fault;
  }
  Bytes control = Seal(Counting(24), 2, 5);
  control.push_back(0);
  EXPECT_EQ(EnvelopeOpen(control), -1) << "a 33-byte control datagram was taken";
}

// ---- session header and payload ----

TEST(CoreHeaderFormat, EncodesGoldenBytesAndDecodesBack) {
  CoreHeader h;
  h.direction = 102;
  h.version = 22;
  h.command = 22;
  h.check_word = 0xBEEF;
  h.sender_index = 7;
  h.receiver_index = 3;
  h.payload_length = 10;
  h.word_a = 0x111;
  h.word_b = 0x222;
  uint8_t bytes[24];
  EncodeCoreHeader(h, bytes);
  bytes[5] = CoreHeaderCheckByte(bytes);
  EXPECT_EQ(ToHex(bytes), "66160000160defbe07000000030000000a00110122020000");
  CoreHeader back = DecodeCoreHeader(bytes);
  EXPECT_EQ(back.check_byte, 0x0d);
  EXPECT_EQ(back.check_word, 0xBEEF);
  EXPECT_EQ(back.receiver_index, 3);
  EXPECT_EQ(back.word_b, 0x222);
}

TEST(CoreHeaderFormat, SessionDatagramMatchesGoldenBytesAndOpens) {
  CoreHeader h;
  h.direction = 136;
  h.version = 1;
  h.command = kCoreCmdData;
  h.check_word = 0xBEEF;
  h.sender_index = -2;
  h.receiver_index = 5;
  Bytes out(2000);
  int length = BuildSessionDatagramWithTick(h, Text("hello core"), true, 0x1234, out, 4321);
  ASSERT_EQ(length, 42);
  out.resize(length);
  EXPECT_EQ(ToHex(out), "081d262ba6e5220008c280c396806f7d7e3c7f3c85c380c38ac35dc0051f80c3294b016e020e22411f67");

  ASSERT_EQ(EnvelopeOpen(out), 1);
  std::span<uint8_t> payload = std::span(out).subspan(8);
  ASSERT_EQ(CoreHeaderValidate(payload), 1);
  CoreHeader got = DecodeCoreHeader(payload.first<24>());
  EXPECT_EQ(got.sender_index, -2);
  EXPECT_EQ(got.payload_length, 10);
  std::span<uint8_t> body = payload.subspan(24);
  Bytes copy(body.begin(), body.end());
  EXPECT_FALSE(PayloadOpen(copy, 0x4321, got.word_a, got.word_b)) << "a payload opened under the wrong key";
  ASSERT_TRUE(PayloadOpen(body, 0x1234, got.word_a, got.word_b));
  EXPECT_EQ(Bytes(body.begin(), body.end()), Text("hello core"));
}

TEST(CoreHeaderFormat, PayloadChecksumAndScrambleMatchGoldenValues) {
  Bytes text = Text("hello core");
  uint16_t check_bytes;
  EXPECT_EQ(PayloadChecksum(text, &check_bytes), 989);
  EXPECT_EQ(check_bytes, 56453);
  EXPECT_EQ(PayloadChecksum({}, &check_bytes), 0);
  EXPECT_EQ(check_bytes, 0);
  PayloadScramble(text, 0x1234);
  EXPECT_EQ(ToHex(text), "a98881ad82cda2829fa4");
  PayloadScramble(text, 0x1234);
  EXPECT_EQ(text, Text("hello core")) << "the scramble is not its own inverse";
}

CoreHeader ValidHeader() {
  CoreHeader h;
  h.direction = 102;
  h.version = 43;
  h.command = kCoreCmdKeepAlive;
  h.check_word = 0x0102;
  h.sender_index = 1;
  h.receiver_index = 2;
  return h;
}

Bytes HeaderBytes(const CoreHeader& h, bool fix_check = true) {
  Bytes b(24);
  EncodeCoreHeader(h, std::span<uint8_t, 24>(b.data(), 24));
  if (fix_check) b[5] = CoreHeaderCheckByte(std::span<const uint8_t, 24>(b.data(), 24));
  return b;
}

TEST(CoreHeaderFormat, ValidateRefusesEachFaultInOrder) {
  EXPECT_EQ(CoreHeaderValidate(HeaderBytes(ValidHeader())), 1);
  EXPECT_EQ(CoreHeaderValidate(Bytes(23)), -1);
  Bytes longer = HeaderBytes(ValidHeader());
  longer.push_back(0);
  EXPECT_EQ(CoreHeaderValidate(longer), -2) << "payload length field not checked";
  CoreHeader h = ValidHeader();
  h.direction = 103;
  EXPECT_EQ(CoreHeaderValidate(HeaderBytes(h)), -3);
  h = ValidHeader();
  h.version = 2;
  EXPECT_EQ(CoreHeaderValidate(HeaderBytes(h)), -4);
  h = ValidHeader();
  h.check_word = 0;
  EXPECT_EQ(CoreHeaderValidate(HeaderBytes(h)), -6) << "a check word of 0 passed with a right check byte";
  Bytes spoilt = HeaderBytes(ValidHeader());
  spoilt[22] ^= 1;
  EXPECT_EQ(CoreHeaderValidate(spoilt), -9);
  // The channel indices are not covered by the check byte.
  Bytes moved = HeaderBytes(ValidHeader());
  moved[12] = 9;
  EXPECT_EQ(CoreHeaderValidate(moved), 1);
}

TEST(CoreHeaderFormat, IndexCheckComparesUnsignedAgainstTheNamedArray) {
  struct Case {
    uint8_t direction;
    int32_t receiver;
    int expected;
  } cases[] = {
      {102, 0, 1}, {102, 523, 1}, {102, 524, -1}, {102, -1, -1},
      {136, 255, 2}, {136, 256, -11}, {136, INT32_MIN, -11}, {101, 0, -3},
  };
  for (const Case& c : cases) {
    CoreHeader h = ValidHeader();
    h.direction = c.direction;
    h.receiver_index = c.receiver;
    Bytes b = HeaderBytes(h);
    EXPECT_EQ(CoreHeaderIndexCheck(std::span<const uint8_t, 24>(b.data(), 24), 524, 256), c.expected)
        << "direction " << int(c.direction) << " index " << c.receiver;
  }
}

// ---- message frame ----

TEST(CoreMessageFrameFormat, PayloadMatchesGoldenBytesAndOpens) {
  Bytes out(100);
  int length = BuildMessagePayload(Text("message body!"), 0x42, 0xA1B2, 0xC3D4, 0x5566, out);
  ASSERT_EQ(length, 21);
  out.resize(length);
  EXPECT_EQ(ToHex(out), "a642ae2b0d006655b9a6a7b0b5a4b1e3b6acb0baf5");
  Bytes wrong_key = out;
  // An odd body length keys the check bytes with the high byte of the word.
  EXPECT_EQ(MessageFrameOpen(wrong_key, 0xC3D4, 0xA2B2), -5) << "check bytes not keyed";
  ASSERT_EQ(MessageFrameOpen(out, 0xC3D4, 0xA1B2), 1);
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Text("message body!"));
  EXPECT_EQ(DecodeMessageFrame(std::span<const uint8_t, 8>(out.data(), 8)).frame_byte, 0x42);
}

TEST(CoreMessageFrameFormat, OpenRefusesEachFault) {
  Bytes good(100);
  good.resize(BuildMessagePayload(Text("abcdef"), 0, 1, 2, 3, good));
  Bytes empty_body = {166, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(MessageFrameOpen(empty_body, 2, 1), -1) << "an empty body was taken";
  Bytes bad_marker = good;
  bad_marker[0] = 165;
  EXPECT_EQ(MessageFrameOpen(bad_marker, 2, 1), -2);
  Bytes bad_length = good;
  bad_length[4] = 5;
  EXPECT_EQ(MessageFrameOpen(bad_length, 2, 1), -3);
  Bytes huge(8 + 1400);
  huge[0] = 166;
  huge[4] = 1400 & 0xff;
  huge[5] = 1400 >> 8;
  EXPECT_EQ(MessageFrameOpen(huge, 2, 1), -4);
  Bytes bad_body = good;
  bad_body[9] ^= 4;
  EXPECT_EQ(MessageFrameOpen(bad_body, 2, 1), -5);
  EXPECT_EQ(BuildMessagePayload({}, 0, 1, 2, 3, good), -1);
  Bytes too_long(1393);
  Bytes room(2000);
  EXPECT_EQ(BuildMessagePayload(too_long, 0, 1, 2, 3, room), -1);
}

TEST(CoreMessageFrameFormat, BodyScrambleIsItsOwnInverse) {
  Bytes body = Counting(33);
  MessageFrameScramble(body, 0xBEEF);
  EXPECT_NE(body, Counting(33));
  MessageFrameScramble(body, 0xBEEF);
  EXPECT_EQ(body, Counting(33));
}

// ---- control packet ----

TEST(CoreControlFormat, HelloMatchesGoldenBytesAndPassesCheck) {
  CoreControlPacket p;
  p.sub_code = kCoreControlHello;
  p.bytes[0] = 1, p.bytes[1] = 2, p.bytes[2] = 3, p.bytes[3] = 4;
  p.node_seed = 0x0123456789ABCDEFULL;
  p.derived = 0x8877665544332211ULL;
  Bytes out(32);
  ASSERT_EQ(BuildControlDatagramWithTick(p, out, 99), 32);
  EXPECT_EQ(ToHex(out), "6b5564c771b7180093d21dd217d011d0fa1ebe5a729636d204f1269740b5625b");
  ASSERT_EQ(EnvelopeOpen(out), 2);
  std::span<const uint8_t, 24> packet(out.data() + 8, 24);
  EXPECT_EQ(ToHex(packet), "8601080102030403efcdab89674523011122334455667788");
  EXPECT_TRUE(ControlPacketCheck(packet));
  CoreControlPacket back = DecodeControlPacket(packet);
  EXPECT_EQ(back.node_seed, p.node_seed);
  EXPECT_EQ(back.derived, p.derived);
}

TEST(CoreControlFormat, CheckRefusesEachFault) {
  auto make = [](void (*spoil)(CoreControlPacket&)) {
    CoreControlPacket p;
    p.sub_code = kCoreControlAnswer;
    p.node_seed = 5;
    spoil(p);
    Bytes b(24);
    EncodeControlPacket(p, std::span<uint8_t, 24>(b.data(), 24));
    b[7] = ControlPacketCheckByte(std::span<const uint8_t, 24>(b.data(), 24));
    return b;
  };
  auto check = [](const Bytes& b) { return ControlPacketCheck(std::span<const uint8_t, 24>(b.data(), 24)); };
  EXPECT_TRUE(check(make([](CoreControlPacket&) {})));
  EXPECT_TRUE(check(make([](CoreControlPacket& p) { p.sub_code = kCoreControlConfirm; })));
  EXPECT_FALSE(check(make([](CoreControlPacket& p) { p.sub_code = 9; }))) << "unknown sub-code";
  EXPECT_FALSE(check(make([](CoreControlPacket& p) { p.marker = 133; }))) << "bad marker";
  EXPECT_FALSE(check(make([](CoreControlPacket& p) { p.version = 2; }))) << "bad second byte";
  EXPECT_FALSE(check(make([](CoreControlPacket& p) { p.node_seed = 0; }))) << "node seed 0";
  Bytes spoilt = make([](CoreControlPacket&) {});
  spoilt[20] ^= 1;
  EXPECT_FALSE(check(spoilt)) << "bad check byte";
  // Bytes that XOR to 0 carry check byte 1.
  EXPECT_EQ(ControlPacketCheckByte(std::span<const uint8_t, 24>(Bytes(24).data(), 24)), 1);
}

// ---- peer record and Jfile head ----

TEST(CorePeerRecordFormat, EncodesGoldenBytesAndDecodesBack) {
  CorePeerRecord r;
  r.hops = 3;
  r.filter = 255;
  r.type = 7;
  r.fan_out = 60;
  r.port = 65108;
  const uint32_t ipv4 = 0x0A000102;  // 10.0.1.2
  std::memcpy(r.address, &ipv4, 4);
  uint8_t bytes[24];
  EncodePeerRecord(r, bytes);
  EXPECT_EQ(ToHex(bytes), "0103ff07003c54fe0201000a000000000000000000000000");
  CorePeerRecord back = DecodePeerRecord(bytes);
  EXPECT_EQ(back.port, 65108);
  EXPECT_EQ(back.fan_out, 60);
  EXPECT_EQ(std::memcmp(back.address, r.address, 16), 0);
}

TEST(JfileBlockFormat, ChecksumHeadAndScrambleMatchGoldenValues) {
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  uint64_t check_value;
  uint16_t block_sum;
  JfileBlockChecksum(data, &check_value, &block_sum);
  EXPECT_EQ(check_value, 0x008ba0a0878eb5bcULL);
  EXPECT_EQ(block_sum, 13406);
  JfileBlockChecksum({}, &check_value, &block_sum);
  EXPECT_EQ(check_value, 0u);
  EXPECT_EQ(block_sum, 0);

  JfileBlockHead h;
  h.kind = kJfileKindData;
  h.block_sum = 13406;
  h.tick = 1234;
  h.length = 100;
  h.block_number = 5;
  h.transfer_id = 0xCAFEBABE;
  std::memset(h.reserved, 9, 4);
  h.check_value = 0x008ba0a0878eb5bcULL;
  uint8_t head[32];
  EncodeJfileBlockHead(h, head);
  head[3] = JfileBlockHeadCheck(head);
  EXPECT_EQ(ToHex(head), "5f8008b15e34d2046400000005000000bebafeca09090909bcb58e87a0a08b00");
  // The reserved bytes are outside the check byte.
  uint8_t changed[32];
  std::memcpy(changed, head, 32);
  changed[21] = 0;
  EXPECT_EQ(JfileBlockHeadCheck(changed), head[3]);
  JfileBlockHead back = DecodeJfileBlockHead(head);
  EXPECT_EQ(back.transfer_id, 0xCAFEBABE);
  EXPECT_EQ(back.check_value, h.check_value);

  Bytes zeros(20);
  JfileBlockScramble(zeros, 0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL);
  EXPECT_EQ(ToHex(zeros), "0102030405060708090a0b0c0d0e0f1001020304");
  JfileBlockScramble(zeros, 0x0807060504030201ULL, 0x100F0E0D0C0B0A09ULL);
  EXPECT_EQ(zeros, Bytes(20));
}

}  // namespace
