#include "transfer_formats/nimb_command_lines.h"

#include <cstdio>

#include "base/byte_order.h"
#include "base/text_fields.h"
#include "base/text_format.h"
#include "base/text_numbers.h"

namespace ztp2p {

namespace {

constexpr size_t kTickDigits = 8;

using ull = unsigned long long;
using ll = long long;

bool Hash3(TextFieldScanner& in, ZtHash3* hash) {
  return in.Hex64(&hash->word[0]) && in.Hex64(&hash->word[1]) && in.Hex64(&hash->word[2]);
}

// The key byte k of a token's key: byte k (least significant first) of the
// session token with its high half XORed with the tick, all complemented.
uint64_t LoginTokenKey(int64_t session_token, uint32_t tick) {
  return ~(static_cast<uint64_t>(session_token) ^ (static_cast<uint64_t>(tick) << 32));
}

uint8_t KeyByte(uint64_t key, size_t k) { return static_cast<uint8_t>(key >> (8 * (k % 8))); }

void AppendScrambled(std::string& token, std::string_view text, uint64_t key, size_t first_key_byte) {
  if (text.size() > kNimbLoginTextMaxBytes) text = text.substr(0, kNimbLoginTextMaxBytes);
  char digits[3];
  for (size_t i = 0; i <= text.size(); ++i) {
    const uint8_t plain = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
    std::snprintf(digits, sizeof digits, "%02X", plain ^ KeyByte(key, i + first_key_byte));
    token += digits;
  }
}

// One text of a token from `*at` on, up to the zero that comes out.
bool TakeScrambled(std::string_view hex, size_t* at, uint64_t key, size_t first_key_byte, std::string* text) {
  text->clear();
  for (size_t i = 0;; ++i) {
    uint64_t byte = 0;
    if (*at + 2 > hex.size() || TakeDigits(hex.substr(*at, 2), 16, 2, &byte) != 2) return false;
    *at += 2;
    const char plain = static_cast<char>(static_cast<uint8_t>(byte) ^ KeyByte(key, i + first_key_byte));
    if (plain == '\0') return true;
    if (text->size() == kNimbLoginTextMaxBytes) return false;
    *text += plain;
  }
}

}  // namespace

bool ReadNimbReplyCode(std::string_view line, int32_t* code) {
  TextFieldScanner in(line);
  return in.Int32(code);
}

bool TakeNimbStarName(std::string_view argument, std::string* name) {
  const size_t star = argument.find('*');
  if (star == std::string_view::npos) return false;
  const std::string_view text = argument.substr(star + 1);
  if (text.empty() || text.size() > kNimbNameMaxBytes) return false;
  name->assign(text);
  return true;
}

std::string NimbGreeting::Encode() const {
  return FormatText("%d %d %u %lld %u %u %d %d 0 0 0 *Nimb server ready!\r\n", code, version, protocol_number,
                static_cast<ll>(session_token), server_version, min_client_version, simple_user, key_flag);
}

int NimbGreeting::Decode(std::string_view line) {
  TextFieldScanner in(line);
  int32_t protocol = 0, server = 0, min_version = 0;
  (void)(in.Int32(&code) && in.Int32(&version) && in.Int32(&protocol) && in.Int64(&session_token) && in.Int32(&server) &&
      in.Int32(&min_version) && in.Int32(&simple_user) && in.Int32(&key_flag));
  protocol_number = static_cast<uint32_t>(protocol);
  server_version = static_cast<uint32_t>(server);
  min_client_version = static_cast<uint32_t>(min_version);
  return in.Count();
}

std::string NimbUlogLine::Encode() const {
  return FormatText("ULOG %d %d %lld %s\r\n", unused1, unused2, static_cast<ll>(unused3), token.c_str());
}

bool NimbUlogLine::DecodeArgument(std::string_view argument) {
  TextFieldScanner in(argument);
  std::string_view word;
  if (!(in.Int32(&unused1) && in.Int32(&unused2) && in.Int64(&unused3) && in.Word(kNimbLoginTokenMaxChars, &word)))
    return false;
  token.assign(word);
  return true;
}

std::string MakeNimbLoginToken(std::string_view user, std::string_view password, std::string_view key,
                               int64_t session_token, uint32_t tick) {
  std::string token = FormatText("%08X", tick);
  const uint64_t k = LoginTokenKey(session_token, tick);
  AppendScrambled(token, user, k, 0);
  AppendScrambled(token, password, k, 1);
  AppendScrambled(token, key, k, 2);
  return token;
}

bool DecodeUlogCredentials(std::string_view token, int64_t session_token, NimbLoginTexts* out) {
  uint64_t tick = 0;
  if (token.size() % 2 != 0 || token.size() < kTickDigits ||
      TakeDigits(token, 16, kTickDigits, &tick) != kTickDigits)
    return false;
  const uint64_t k = LoginTokenKey(session_token, static_cast<uint32_t>(tick));
  size_t at = kTickDigits;
  return TakeScrambled(token, &at, k, 0, &out->user) && TakeScrambled(token, &at, k, 1, &out->password) &&
         TakeScrambled(token, &at, k, 2, &out->key) && at == token.size();
}

std::string NimbPlogLine::Encode() const {
  return FormatText("PLOG %llX %lld %lld %lld %lld %llX %llX %llX %llX %llX %d *%s\r\n", static_cast<ull>(value),
                static_cast<ll>(user_id), static_cast<ll>(share), static_cast<ll>(upload), static_cast<ll>(credit),
                static_cast<ull>(login_words[0]), static_cast<ull>(login_words[1]),
                static_cast<ull>(login_words[2]), static_cast<ull>(login_words[3]), static_cast<ull>(check),
                trailing, proof.c_str());
}

bool NimbPlogLine::DecodeArgument(std::string_view argument) {
  TextFieldScanner in(argument);
  if (!(in.Hex64(&value) && in.Int64(&user_id) && in.Int64(&share) && in.Int64(&upload) && in.Int64(&credit) &&
        in.Hex64(&login_words[0]) && in.Hex64(&login_words[1]) && in.Hex64(&login_words[2]) &&
        in.Hex64(&login_words[3]) && in.Hex64(&check)))
    return false;
  const std::string_view rest = in.Rest();
  const size_t star = rest.find('*');
  if (star == std::string_view::npos) return false;
  TextFieldScanner tail(rest.substr(0, star));
  if (!tail.Int32(&trailing)) trailing = 0;
  proof.assign(rest.substr(star + 1));
  return true;
}

uint64_t NimbPrivateLoginCheck(uint64_t value, const uint64_t transfer_key[4]) {
  return value ^ transfer_key[0] ^ transfer_key[1] ^ transfer_key[2] ^ transfer_key[3];
}

std::string NimbPrivateProofText(uint64_t value, const uint64_t transfer_key[4]) {
  uint64_t proof = value ^ transfer_key[0];
  for (int step = 0; step < 3; ++step)
    proof = Rotl64(proof, wire::kNimbProofRotation8[step]) ^ transfer_key[step + 1];
  proof = Rotl64(proof, wire::kNimbProofRotation8[3]);
  return FormatText("%llX%s", static_cast<ull>(proof), wire::kNimbProofSuffixText14);
}

std::string NimbFileRequest::Encode() const {
  return FormatText("%s %d %X %lld %llX %llX %llX %llX %d %llX %llX %llX %llX *%s\r\n", private_form ? "SPOD" : "SVOD",
                kind, tick, static_cast<ll>(size), static_cast<ull>(name_hash), static_cast<ull>(quick.word[0]),
                static_cast<ull>(quick.word[1]), static_cast<ull>(quick.word[2]), unused,
                static_cast<ull>(total.word[0]), static_cast<ull>(total.word[1]), static_cast<ull>(total.word[2]),
                static_cast<ull>(check), name.c_str());
}

bool NimbFileRequest::DecodeArgument(std::string_view argument) {
  TextFieldScanner in(argument);
  return in.Int32(&kind) && in.Hex32(&tick) && in.Int64(&size) && in.Hex64(&name_hash) && Hash3(in, &quick) &&
         in.Int32(&unused) && Hash3(in, &total) && in.Hex64(&check) && TakeNimbStarName(in.Rest(), &name);
}

uint32_t NimbRequestTick(uint32_t tick) { return tick == 0 ? wire::kNimbTickSubstitute32 : tick; }

uint64_t NimbRequestCheckWord(int64_t session_token, uint32_t tick, uint64_t name_hash, int64_t size) {
  const uint64_t key = static_cast<uint64_t>(session_token) ^ (static_cast<uint64_t>(tick) << 32);
  return ~(key ^ name_hash ^ static_cast<uint64_t>(size));
}

uint64_t NimbPrivateRequestCheckWord(uint64_t open_check, const uint64_t transfer_key[4]) {
  uint64_t check = open_check;
  for (int i = 0; i < 4; ++i) check ^= Rotl64(transfer_key[i], wire::kNimbPrivateRequestRotation8[i]);
  return check;
}

std::string NimbFileReply::Encode() const {
  return FormatText("%d %u %d 0 0 0 0 0 %d %u %d\r\n", code, command_port, task_index, unused8, transfer_port,
                ip_version);
}

int NimbFileReply::Decode(std::string_view line) {
  TextFieldScanner in(line);
  uint64_t zero = 0;
  int32_t field7 = 0;
  (void)(in.Int32(&code) && in.Uint32(&command_port) && in.Int32(&task_index) && in.Hex64(&zero) && in.Hex64(&zero) &&
      in.Hex64(&zero) && in.Hex64(&zero) && in.Int32(&field7) && in.Int32(&unused8) && in.Uint32(&transfer_port) &&
               in.Int32(&ip_version));
  return in.Count();
}

std::string NimbLinkRequest::Encode() const {
  return FormatText("DSTR %d %lld %llX %llX %llX *%s\r\n", form, static_cast<ll>(size), static_cast<ull>(quick_xor),
                static_cast<ull>(total_word), static_cast<ull>(name_hash), name.c_str());
}

bool NimbLinkRequest::DecodeArgument(std::string_view argument) {
  TextFieldScanner in(argument);
  return in.Int32(&form) && in.Int64(&size) && in.Hex64(&quick_xor) && in.Hex64(&total_word) &&
         in.Hex64(&name_hash) && TakeNimbStarName(in.Rest(), &name);
}

std::string NimbLinkValuesReply::Encode() const {
  return FormatText("%d %d %d %llX %lld %llX %llX %llX %llX %llX %llX\r\n", code, ip_version, served,
                static_cast<ull>(name_hash), static_cast<ll>(reserved), static_cast<ull>(quick.word[0]),
                static_cast<ull>(quick.word[1]), static_cast<ull>(quick.word[2]), static_cast<ull>(total.word[0]),
                static_cast<ull>(total.word[1]), static_cast<ull>(total.word[2]));
}

int NimbLinkValuesReply::Decode(std::string_view line) {
  TextFieldScanner in(line);
  (void)(in.Int32(&code) && in.Int32(&ip_version) && in.Int32(&served) && in.Hex64(&name_hash) && in.Int64(&reserved) &&
               Hash3(in, &quick) && Hash3(in, &total));
  return in.Count();
}

}  // namespace ztp2p
