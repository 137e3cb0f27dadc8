// The authentication datagram codec that the server and the client share:
// golden bytes and lines pin it, round trips and refusals show its rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/auth_packet.h"

namespace {

std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

TEST(AuthPacketCodec, GoldenDatagramsAndRoutines) {
  uint8_t out[64];
  const uint8_t plain[] = {'N', 'O', 'O', 'P', ' ', '0'};
  size_t size = BuildAuthPacket(out, AuthPacketType::kData, 701, 5, plain, 0xA1B2C3D4u, 701);
  EXPECT_EQ(Hex(out, size), "72fa0e015e9a0600bd020000050000009af3d3c445ff");
  size = BuildAuthSignal(out, AuthPacketType::kAck, 701, 5, 0x2c);
  EXPECT_EQ(Hex(out, size), "72192c0200000000bd02000005000000");

  AuthHello hello{120, 700, 0x0BADF00D, 0x5EED1234};
  hello.Encode(out);
  EXPECT_EQ(Hex(out, 16), "7800bc020df0ad0b3412ed5e41e2fc57");
  uint8_t block[kAuthCredentialBytes] = {};
  AuthScrambleCredentials(block, 1, 2);
  EXPECT_EQ(Hex(block, 16), "5ac4e3ea515bc8375dc3846fa9558c81");
  EXPECT_EQ(AuthIdentityCheck("k2hx9w"), 0x87974552u);
  EXPECT_EQ(AuthPayloadCheck(std::vector<uint8_t>{}), 0xFFFF) << "both bytes 0 become 0xFF";
}

TEST(AuthPacketCodec, BuiltDatagramsPassTheCheckAndOpenWithTheirKeys) {
  const std::string line = "UPDT 1 2 3";
  uint8_t datagram[64];
  const size_t size = BuildAuthPacket(datagram, AuthPacketType::kData, 9, 77,
                                      {reinterpret_cast<const uint8_t*>(line.data()), line.size()}, 123, 9);
  AuthPacket packet;
  ASSERT_TRUE(CheckAuthPacket({datagram, size}, &packet));
  EXPECT_EQ(packet.header.slot, 77u);
  EXPECT_EQ(packet.header.sequence, 9u);
  uint8_t opened[64];
  ASSERT_TRUE(packet.OpenPayload(123, 9, opened));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(opened), line.size()), line);
  EXPECT_FALSE(packet.OpenPayload(124, 9, opened)) << "the wrong key still gave the payload's XOR";

  const std::pair<const char*, size_t> bad_sizes[] = {{"15 bytes", 15}, {"1501 bytes", 1501}};
  std::vector<uint8_t> big(1501, 0);
  for (const auto& [what, n] : bad_sizes) EXPECT_FALSE(CheckAuthPacket({big.data(), n}, &packet)) << what;
  for (size_t byte = 0; byte < size; ++byte) {
    if (byte == 2) continue;  // the XOR byte is checked when the payload opens
    uint8_t changed[64];
    std::copy(datagram, datagram + size, changed);
    changed[byte] ^= 0x10;
    EXPECT_FALSE(CheckAuthPacket({changed, size}, &packet)) << "byte " << byte << " changed unnoticed";
  }
}

TEST(AuthPacketCodec, HelloAndLoginRequestRoundTrip) {
  AuthHello hello{120, 33, 0x11223344, 0x55667788};
  uint8_t bytes[16];
  hello.Encode(bytes);
  AuthHello read;
  ASSERT_TRUE(AuthHello::Decode(bytes, &read));
  EXPECT_EQ(read.client_value, 0x55667788u);
  bytes[12] ^= 1;
  EXPECT_FALSE(AuthHello::Decode(bytes, &read));

  AuthHelloReply reply{120, 7, 0x11223344, 0xCAFE};
  reply.Encode(bytes, 0x55667788);
  AuthHelloReply reply_read;
  ASSERT_TRUE(AuthHelloReply::Decode(bytes, 0x55667788, &reply_read));
  EXPECT_EQ(reply_read.session_key, 0xCAFEu);
  EXPECT_FALSE(AuthHelloReply::Decode(bytes, 0x55667789, &reply_read));

  AuthLoginRequest login;
  login.user = "jürgen";
  login.password = std::string(64, 'p');
  login.credential_value = 0x11223344;
  login.group = -5;
  login.number = 120;
  login.share = 0x123456789ull;
  const std::string payload = login.Encode(0x55667788);
  EXPECT_EQ(payload.substr(0, 5), "AUTH ");
  EXPECT_EQ(payload.substr(kAuthLoginTextOffset), "11223344 -5 120 0 123456789 0 0");
  EXPECT_EQ(payload.find("jürgen"), std::string::npos) << "the name travels in the clear";
  AuthLoginRequest decoded;
  const auto bytes_of = [](const std::string& text) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  };
  ASSERT_TRUE(AuthLoginRequest::Decode(bytes_of(payload), 0x55667788, &decoded));
  EXPECT_EQ(decoded.user, "jürgen");
  EXPECT_EQ(decoded.password, login.password);
  EXPECT_EQ(decoded.group, -5);
  EXPECT_EQ(decoded.share, 0x123456789ull);
  EXPECT_FALSE(AuthLoginRequest::Decode(bytes_of(payload.substr(0, kAuthLoginTextOffset)), 0x55667788, &decoded));
  EXPECT_FALSE(AuthLoginRequest::Decode(bytes_of(payload.substr(0, payload.size() - 4)), 0x55667788, &decoded))
      << "six numbers read as seven";
}

TEST(AuthPacketCodec, RequestAndReplyLines) {
  AuthTrafficReport report;
  report.reply_value = 0x1f;
  report.upload = 0x1000;
  report.download = 0x20;
  report.time = 5;
  report.check = report.ExpectedCheck();
  EXPECT_EQ(report.Encode(), "UPDT 1f 1000 20 0 0 0 5 1025");
  AuthTrafficReport read;
  ASSERT_TRUE(AuthTrafficReport::Decode("updt 1f 1000 20 0 0 0 5 1025", &read));
  EXPECT_EQ(read.upload, 0x1000u);
  EXPECT_EQ(read.check, read.ExpectedCheck());
  EXPECT_FALSE(AuthTrafficReport::Decode("UPDT 1f 1000 20 0 0 0 5", &read));
  EXPECT_FALSE(AuthTrafficReport::Decode("UPDT 100000000 1 1 0 0 0 0 0", &read)) << "a 33-bit %x wrapped";
  EXPECT_FALSE(AuthTrafficReport::Decode("UPDT 1 10000000000000000 1 0 0 0 0 0", &read)) << "a 65-bit value wrapped";

  uint32_t value = 0;
  EXPECT_EQ(EncodeTrafficReply(0xbeef), "200 beef 0 0");
  ASSERT_TRUE(DecodeTrafficReply("200 beef 0 0", &value));
  EXPECT_EQ(value, 0xbeefu);
  EXPECT_FALSE(DecodeTrafficReply("200 OK", &value));

  AuthLoginReply reply;
  reply.code = 221;
  reply.slot = 3;
  reply.group = -2;
  reply.block_bytes = 1048576;
  reply.noop_seconds = 150;
  reply.update_seconds = 300;
  reply.login_key[0] = 0xABC;
  reply.transfer_key[1] = ~0ull;
  reply.identity_check = 0xdeadbeef;
  reply.identity = "k2hx9w";
  const std::string line = reply.Encode();
  EXPECT_EQ(line, "221 120 3 -1 -2 0 0 0 1048576 0 150 300 abc 0 0 0 0 ffffffffffffffff deadbeef *k2hx9w");
  AuthLoginReply back;
  ASSERT_EQ(AuthLoginReply::Decode(line, &back), AuthLoginReply::DecodeResult::kOk);
  EXPECT_EQ(back.Encode(), line);
  using R = AuthLoginReply::DecodeResult;
  EXPECT_EQ(AuthLoginReply::Decode("550 Failed login", &back), R::kNotLogin);
  EXPECT_EQ(AuthLoginReply::Decode("220 120 3 -1", &back), R::kTooFewNumbers);
  EXPECT_EQ(AuthLoginReply::Decode(line.substr(0, line.find('*')), &back), R::kNoIdentityMark);
  EXPECT_EQ(AuthLoginReply::Decode(line.substr(0, line.find('*') + 1), &back), R::kEmptyIdentity);
  EXPECT_EQ(AuthRequestVerb("authx"), "AUTH");
  EXPECT_EQ(AuthFirstReplyValue(60001), 2);
}

}  // namespace
