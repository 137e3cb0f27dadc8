// The lines a transfer-library client and a serving node's command port
// share, pinned by golden texts and values: a change here breaks every
// node and client of a network at once.
#include "transfer_formats/nimb_command_lines.h"

#include <gtest/gtest.h>

#include "text_hashes/zt_text_hash.h"

namespace {

using namespace ztp2p;

constexpr int64_t kToken = 1700000000;
constexpr uint32_t kTick = 0x12345678;
constexpr uint64_t kTransferKey[4] = {0x1111111111111111ULL, 0x2222222222222222ULL, 0x3333333333333333ULL,
                                      0x4444444444444444ULL};

TEST(NimbTextHash, GoldenValues) {
  EXPECT_EQ(HashStringNoCase("abc"), 0xFFFFFFFFFF9C9D9EULL);
  EXPECT_EQ(HashStringNoCase("ABC"), 0xFFFFFFFFFF9C9D9EULL);
  EXPECT_EQ(HashStringNoCase("movie.bin"), 0x69622E6569766F03ULL);
  EXPECT_EQ(HashStringNoCase(""), 0u);
  EXPECT_EQ(HashStringNoCase(static_cast<const char*>(nullptr)), 0u);
}

TEST(NimbCommandLines, LoginTokenGoldenAndBack) {
  const std::string token = MakeNimbLoginToken("anonymous", "90817263", "0", kToken, kTick);
  EXPECT_EQ(token, "123456789E60C3F4FEC4A4988C0E379CA2B69EF9DBCC0E9C9A");
  NimbLoginTexts texts;
  ASSERT_TRUE(DecodeUlogCredentials(token, kToken, &texts));
  EXPECT_EQ(texts.user, "anonymous");
  EXPECT_EQ(texts.password, "90817263");
  EXPECT_EQ(texts.key, "0");
  // Another session's token gives other texts, never these.
  NimbLoginTexts other;
  EXPECT_FALSE(DecodeUlogCredentials(token, kToken + 1, &other) && other.user == "anonymous");
  // Malformed tokens.
  for (const std::string& bad : {token.substr(0, token.size() - 1), token.substr(0, token.size() - 2),
                                token + "00", std::string("1234567"), token.substr(0, 8) + "ZZ" + token.substr(10)}) {
    EXPECT_FALSE(DecodeUlogCredentials(bad, kToken, &other)) << bad;
  }
  // A text longer than 32 bytes is cut by the writer and read back cut.
  const std::string long_user(40, 'u');
  ASSERT_TRUE(DecodeUlogCredentials(MakeNimbLoginToken(long_user, "p", "k", kToken, 7), kToken, &texts));
  EXPECT_EQ(texts.user, std::string(32, 'u'));
}

TEST(NimbCommandLines, CheckWordsAndPrivateProofsGolden) {
  const uint64_t name_hash = HashStringNoCase("movie.bin");
  const uint64_t check = NimbRequestCheckWord(kToken, kTick, name_hash, 104857600);
  EXPECT_EQ(check, 0x84A987E2F59A61FCULL);
  EXPECT_EQ(NimbPrivateRequestCheckWord(check, kTransferKey), 0x59745A3F2847BC21ULL);
  EXPECT_EQ(NimbPrivateLoginCheck(0x0123456789ABCDEFULL, kTransferKey), 0x45670123CDEF89ABULL);
  EXPECT_EQ(NimbPrivateProofText(0x0123456789ABCDEFULL, kTransferKey), "8F37BE26AD159C04QuillmarLedger");
  EXPECT_EQ(NimbRequestTick(0), wire::kNimbTickSubstitute32);
  EXPECT_EQ(NimbRequestTick(5), 5u);
}

TEST(NimbCommandLines, GreetingGoldenAndReadBack) {
  NimbGreeting greeting;
  greeting.session_token = kToken;
  greeting.min_client_version = 3;
  greeting.key_flag = 1;
  const std::string line = greeting.Encode();
  EXPECT_EQ(line, "218 2 47193028 1700000000 150 3 1 1 0 0 0 *Nimb server ready!\r\n");
  NimbGreeting read;
  EXPECT_EQ(read.Decode(line), 8);
  EXPECT_EQ(read.session_token, kToken);
  EXPECT_EQ(read.protocol_number, wire::kNimbProtocolNumber32);
  EXPECT_EQ(read.key_flag, 1);
  EXPECT_EQ(read.Decode("218 2 47193028 17"), 4);
  EXPECT_TRUE(IsNimbContinuationLine("218-2 47193028"));
  EXPECT_FALSE(IsNimbContinuationLine(line));
}

TEST(NimbCommandLines, ClientLinesGoldenAndReadBack) {
  NimbUlogLine ulog;
  ulog.token = "12345678ABCDEF";
  EXPECT_EQ(ulog.Encode(), "ULOG 0 0 0 12345678ABCDEF\r\n");
  NimbUlogLine ulog_read;
  ASSERT_TRUE(ulog_read.DecodeArgument("0 0 0 12345678ABCDEF"));
  EXPECT_EQ(ulog_read.token, ulog.token);
  EXPECT_FALSE(ulog_read.DecodeArgument("0 0 ABCDEF")) << "three numbers must come before the token";
  EXPECT_FALSE(ulog_read.DecodeArgument("0 0 0")) << "no token";
  ASSERT_TRUE(ulog_read.DecodeArgument("1 2 3 " + std::string(300, 'A')));
  EXPECT_EQ(ulog_read.token.size(), kNimbLoginTokenMaxChars) << "the token is one word of at most 256";

  NimbFileRequest request;
  request.tick = 0xABC;
  request.size = 104857600;
  request.name_hash = 0x69622E6569766F03ULL;
  request.quick = {{1, 2, 3}};
  request.total = {{0xA, 0xB, 0xC}};
  request.check = 0x84A987E2F59A61FCULL;
  request.name = "movie name.bin";
  const std::string svod = request.Encode();
  EXPECT_EQ(svod, "SVOD 2 ABC 104857600 69622E6569766F03 1 2 3 0 A B C 84A987E2F59A61FC *movie name.bin\r\n");
  request.private_form = true;
  EXPECT_EQ(request.Encode().substr(0, 5), "SPOD ");
  NimbFileRequest read;
  ASSERT_TRUE(read.DecodeArgument(std::string_view(svod).substr(5, svod.size() - 7)));
  EXPECT_EQ(read.tick, request.tick);
  EXPECT_EQ(read.size, request.size);
  EXPECT_EQ(read.quick, request.quick);
  EXPECT_EQ(read.total, request.total);
  EXPECT_EQ(read.check, request.check);
  EXPECT_EQ(read.name, "movie name.bin");
  EXPECT_FALSE(read.DecodeArgument("2 ABC 104857600 69622E6569766F03 1 2 3 0 A B C 84A987E2F59A61FC *"));
  EXPECT_FALSE(read.DecodeArgument("2 ABC 104857600 69622E6569766F03 1 2 3 0 A B C *x"));
  EXPECT_FALSE(read.DecodeArgument("2 ABC 1 2 1 2 3 0 A B C 9 *" + std::string(201, 'n')));

  NimbLinkRequest dstr;
  dstr.size = 1234;
  dstr.quick_xor = 0xFEED;
  dstr.total_word = 0xBEEF;
  dstr.name_hash = 0x77;
  dstr.name = "a.bin";
  EXPECT_EQ(dstr.Encode(), "DSTR 1 1234 FEED BEEF 77 *a.bin\r\n");
  NimbLinkRequest dstr_read;
  ASSERT_TRUE(dstr_read.DecodeArgument("1 1234 FEED BEEF 77 *a.bin"));
  EXPECT_EQ(dstr_read.total_word, 0xBEEFu);
  EXPECT_EQ(dstr_read.name, "a.bin");

  NimbPlogLine plog;
  plog.value = 0x0123456789ABCDEFULL;
  plog.user_id = 42;
  plog.login_words[0] = 0xA;
  plog.login_words[3] = 0xD;
  plog.check = 0x45670123CDEF89ABULL;
  plog.proof = "8F37BE26AD159C04QuillmarLedger";
  const std::string plog_line = plog.Encode();
  EXPECT_EQ(plog_line, "PLOG 123456789ABCDEF 42 0 0 0 A 0 0 D 45670123CDEF89AB 2 *8F37BE26AD159C04QuillmarLedger\r\n");
  NimbPlogLine plog_read;
  ASSERT_TRUE(plog_read.DecodeArgument(std::string_view(plog_line).substr(5, plog_line.size() - 7)));
  EXPECT_EQ(plog_read.value, plog.value);
  EXPECT_EQ(plog_read.user_id, 42);
  EXPECT_EQ(plog_read.login_words[3], 0xDu);
  EXPECT_EQ(plog_read.proof, plog.proof);
  EXPECT_FALSE(plog_read.DecodeArgument("123 42 0 0 0 A 0 0 D 45 2 no proof"));
}

TEST(NimbCommandLines, RepliesGoldenAndReadBack) {
  NimbFileReply file;
  file.code = 202;
  file.command_port = 28;
  file.task_index = 5;
  file.transfer_port = 47321;
  file.ip_version = 6;
  EXPECT_EQ(file.Encode(), "202 28 5 0 0 0 0 0 -1 47321 6\r\n");
  NimbFileReply file_read;
  EXPECT_EQ(file_read.Decode(file.Encode()), 11);
  EXPECT_EQ(file_read.transfer_port, 47321u);
  EXPECT_EQ(file_read.unused8, -1);
  EXPECT_EQ(file_read.Decode("200 28 5 0 0"), 5);

  NimbLinkValuesReply values;
  values.ip_version = 4;
  values.served = 1;
  values.name_hash = 0x77;
  values.reserved = 0;
  values.quick = {{1, 2, 3}};
  values.total = {{4, 5, 0xFF}};
  EXPECT_EQ(values.Encode(), "288 4 1 77 0 1 2 3 4 5 FF\r\n");
  NimbLinkValuesReply values_read;
  EXPECT_EQ(values_read.Decode(values.Encode()), 11);
  EXPECT_EQ(values_read.total, values.total);

  int32_t code = 0;
  EXPECT_TRUE(ReadNimbReplyCode("485 Anti-leech key failed!\r\n", &code));
  EXPECT_EQ(code, 485);
  EXPECT_FALSE(ReadNimbReplyCode("Nimb", &code));
}

}  // namespace
