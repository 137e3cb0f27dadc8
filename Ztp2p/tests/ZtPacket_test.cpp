#include "Ztp2p/ZtPacket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace ztp2p;

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(std::span<const uint8_t> d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::vector<uint8_t> Datagram(uint8_t marker, uint8_t type, size_t length) {
  std::vector<uint8_t> d(length, 0x5A);
  d[1] = type;
  d[2] = 1;
  d[4] = 7;
  d[5] = 0;
  d[6] = 3;
  d[7] = 0;
  ZtSealDatagram(d, marker);
  return d;
}

// Golden datagrams sealed by an independent reference written from the
// protocol's description of the check.
TEST(ZtPacket, SealMatchesReferenceVectors) {
  struct Case {
    const char* unsealed;
    uint8_t marker;
    const char* sealed;
  } cases[] = {
      {"0004010034120500", 0xA3, "a30401c534120500"},
      {"000100001000020077003930" "68656c6c6f", 0xD6, "d6010005100002007700393068656c6c6f"},
      {"000aff00cdab030000862211", 0xE8, "e80aff31cdab030000862211"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d = FromHex(c.unsealed);
    ZtSealDatagram(d, c.marker);
    EXPECT_EQ(ToHex(d), c.sealed) << "sealing " << c.unsealed;
    EXPECT_TRUE(ZtPacketHeader::Check(d)) << "a sealed datagram failed its own check";
  }
}

TEST(ZtPacket, AcceptanceFollowsMarkerTypeAndLength) {
  struct Case {
    uint8_t marker;
    uint8_t type;
    size_t length;
    bool accepted;
  } cases[] = {
      {0xA3, 4, 8, true},    {0xD6, 4, 8, true},     {0xA3, 4, 12, false},
      {0xA3, 1, 8, false},   {0xA3, 1, 9, false},    {0xA3, 1, 10, false},
      {0xA3, 1, 11, false},  {0xA3, 1, 12, true},    {0xD6, 2, 1412, true},
      {0xA3, 2, 1413, false}, {0xE8, 10, 12, true},  {0xE8, 10, 13, false},
      {0xE8, 10, 8, false},  {0xE8, 4, 8, false},    {0x00, 1, 12, false},
      {0xA4, 1, 12, false},  {0xD6, 9, 12, true},    {0xD6, 200, 100, true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d = Datagram(c.marker, c.type, c.length);
    EXPECT_EQ(ZtPacketHeader::Check(d), c.accepted)
        << "marker " << int(c.marker) << " type " << int(c.type) << " length " << c.length;
  }
}

TEST(ZtPacket, WrongOrZeroHeaderCheckRejects) {
  std::vector<uint8_t> d = Datagram(0xA3, 1, 40);
  ASSERT_TRUE(ZtPacketHeader::Check(d));
  d[3] ^= 1;
  EXPECT_FALSE(ZtPacketHeader::Check(d)) << "a wrong check byte was accepted";
  // A stored 0 is refused even where the computed check would be 0: the
  // computation reports 0 as 255.
  for (int seq = 0; seq < 65536; ++seq) {
    std::vector<uint8_t> e = Datagram(0xA3, 4, 8);
    e[4] = static_cast<uint8_t>(seq);
    e[5] = static_cast<uint8_t>(seq >> 8);
    ZtSealDatagram(e, 0xA3);
    ASSERT_NE(e[3], 0) << "the header check computed 0";
    if (e[3] == 255) {
      e[3] = 0;
      EXPECT_FALSE(ZtPacketHeader::Check(e)) << "a zero check byte was accepted";
      return;
    }
  }
}

TEST(ZtPacket, EveryCoveredBitChangesTheHeaderCheck) {
  std::vector<uint8_t> d = Datagram(0xD6, 2, 60);
  ZtPacketHeader h;
  ZtPacketHeader::Decode(d, &h);
  const uint8_t base = h.Checksum(std::span<const uint8_t>(d).subspan(8));
  for (size_t byte = 0; byte < d.size(); ++byte) {
    if (byte == 3) continue;  // the check byte itself is not covered
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<uint8_t> e = d;
      e[byte] ^= static_cast<uint8_t>(1 << bit);
      ZtPacketHeader g;
      ZtPacketHeader::Decode(e, &g);
      const uint8_t changed = g.Checksum(std::span<const uint8_t>(e).subspan(8));
      // Only a computed 0 folded into 255 can coincide.
      if (base != 255 && changed != 255) {
        EXPECT_NE(changed, base) << "flipping bit " << bit << " of byte " << byte
                                 << " left the check unchanged";
      }
    }
  }
}

TEST(ZtPacket, HeaderRoundTripsLittleEndian) {
  ZtPacketHeader h;
  h.marker = 0xA3;
  h.type = 2;
  h.half = 1;
  h.headerCheck = 9;
  h.sequence = 0xBEEF;
  h.channelIndex = 0x0102;
  h.payloadCheck = 0x77;
  h.flag = 3;
  h.sessionCounter = 0xCAFE;
  uint8_t bytes[12];
  h.Encode(bytes);
  EXPECT_EQ(ToHex(bytes), "a3020109efbe02017703feca");
  ZtPacketHeader back;
  ASSERT_TRUE(ZtPacketHeader::Decode(bytes, &back));
  EXPECT_EQ(back.sequence, 0xBEEF);
  EXPECT_EQ(back.channelIndex, 0x0102);
  EXPECT_EQ(back.sessionCounter, 0xCAFE);
  EXPECT_FALSE(ZtPacketHeader::Decode(std::span<const uint8_t>(bytes, 7), &back));
}

TEST(ZtPacket, PayloadChecksumVectors) {
  EXPECT_EQ(ZtPayloadChecksum({}), 255);
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(ZtPayloadChecksum(abc), 0xB8);
}

// The checksums work a word at a time; these are the byte-at-a-time forms
// that peers compute, so every length and alignment must agree with them.
uint8_t BytewisePayloadChecksum(const std::vector<uint8_t>& d) {
  uint8_t x[2] = {0, 0};
  uint16_t sum = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    x[i % 2] ^= d[i];
    x[(i + 1) % 2] = static_cast<uint8_t>(~x[(i + 1) % 2]);
    sum = static_cast<uint16_t>(sum + d[i]);
  }
  const uint16_t w = static_cast<uint16_t>(sum ^ (x[0] + 256 * x[1]));
  const uint8_t r = static_cast<uint8_t>((w & 0xFF) ^ (w >> 8));
  return r == 0 ? 255 : r;
}

uint8_t BytewiseHeaderChecksum(const ZtPacketHeader& h, std::span<const uint8_t> region) {
  uint8_t b[4] = {static_cast<uint8_t>(~(h.marker ^ 0x40)), static_cast<uint8_t>(~(h.half ^ 0x30)),
                  static_cast<uint8_t>(~0x20), static_cast<uint8_t>(~(h.type ^ 0x10))};
  b[0] ^= static_cast<uint8_t>(h.sequence ^ region.size());
  b[1] ^= static_cast<uint8_t>((h.sequence >> 8) ^ (region.size() >> 8));
  b[2] ^= static_cast<uint8_t>(h.channelIndex);
  b[3] ^= static_cast<uint8_t>(h.channelIndex >> 8);
  size_t i = 0;
  for (uint8_t byte : region) {
    b[i] ^= byte;
    if (++i == 4) {
      uint32_t v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
      v = (v << 5) | (v >> 27);
      for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(v >> (8 * k));
      i = 0;
    }
  }
  const uint8_t r = static_cast<uint8_t>(b[0] ^ b[1] ^ b[2] ^ b[3]);
  return r == 0 ? 255 : r;
}

TEST(ZtPacket, ChecksumsAgreeWithTheByteAtATimeFormForEveryLength) {
  uint32_t x = 12345;
  std::vector<uint8_t> all(2100);
  for (auto& b : all) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  ZtPacketHeader h;
  h.marker = kZtMarkerPort;
  h.type = kZtTypeData;
  h.half = 1;
  h.sequence = 0x1234;
  h.channelIndex = 0x0305;
  for (size_t offset : {0, 1, 3}) {
    for (size_t n = 0; n <= 2048; ++n) {
      std::vector<uint8_t> d(all.begin() + offset, all.begin() + offset + n);
      ASSERT_EQ(ZtPayloadChecksum(d), BytewisePayloadChecksum(d)) << "payload check differs at length " << n;
      std::vector<uint8_t> copy(n + 1, 0xA5);
      ASSERT_EQ(ZtCopyWithPayloadChecksum(copy.data(), d), BytewisePayloadChecksum(d)) << "copying check differs at length " << n;
      ASSERT_TRUE(std::equal(d.begin(), d.end(), copy.begin()) && copy[n] == 0xA5) << "copy differs at length " << n;
      ASSERT_EQ(h.Checksum(std::span<const uint8_t>(all).subspan(offset, n)),
                BytewiseHeaderChecksum(h, std::span<const uint8_t>(all).subspan(offset, n)))
          << "header check differs at length " << n;
    }
  }
  std::vector<uint8_t> ones(70000, 0xFF);  // byte sums that wrap past 16 bits
  EXPECT_EQ(ZtPayloadChecksum(ones), BytewisePayloadChecksum(ones)) << "payload check differs when the sum wraps";
}

TEST(ZtPacket, ScrambleAndXorAreGoldenAndTheirOwnInverse) {
  const std::string text = "BMSG 4 a0000";
  std::vector<uint8_t> d(text.begin(), text.end());
  ZtScrambleWithWord(d, 0x1234);
  EXPECT_EQ(ToHex(d), "7b506844053507661135133b");
  ZtScrambleWithWord(d, 0x1234);
  EXPECT_EQ(std::string(d.begin(), d.end()), text) << "scrambling twice did not restore";

  // Key 0 takes both substitute key bytes.
  std::vector<uint8_t> z(text.begin(), text.end());
  ZtScrambleWithWord(z, 0);
  EXPECT_EQ(ToHex(z), "148407906ae168b27ee17cef");

  const std::string succ = "SUCC 0 0 0 *ZT2.0";
  std::vector<uint8_t> x(succ.begin(), succ.end());
  ZtXorWithText(x);
  EXPECT_EQ(ToHex(x), "226219370541176a5415511d0020175f07");
  ZtXorWithText(x);
  EXPECT_EQ(std::string(x.begin(), x.end()), succ);
}

TEST(ZtPacket, TypeLengthRules) {
  struct Case {
    uint8_t marker, type;
    size_t length;
    bool ok;
  } cases[] = {
      {0xA3, 1, 14, false}, {0xA3, 1, 15, true},  {0xA3, 2, 12, false}, {0xA3, 2, 13, true},
      {0xA3, 6, 12, true},  {0xA3, 6, 13, false}, {0xA3, 7, 14, false}, {0xA3, 7, 15, true},
      {0xA3, 8, 15, false}, {0xA3, 8, 16, true},  {0xA3, 14, 13, false}, {0xD6, 15, 12, true},
      {0xA3, 10, 12, false}, {0xE8, 10, 12, true}, {0xA3, 5, 12, true},  {0xA3, 1, 1413, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ZtTypeLengthAccepted(c.marker, c.type, c.length), c.ok)
        << "type " << int(c.type) << " length " << c.length;
}

}  // namespace
