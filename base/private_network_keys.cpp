#include "base/private_network_keys.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/KX_IniRW.h"
#include "base/byte_order.h"
#include "base/text_numbers.h"
#include "base/wire_constants.h"

namespace {

constexpr char kBase35Digits[] = "0123456789abcdefghijklmnopqrstuvwxy";

uint64_t MixWord(uint64_t state, uint64_t word) {
  state ^= word;
  state = std::rotl(state, wire::kKeyMixRotation8) ^ wire::kKeyMixWord64;
  state *= wire::kKeyMixMultiplier64;
  return state ^ (state >> wire::kKeyMixShift8);
}

// The text in little-endian 8-byte pieces (the last one zero-filled), then
// its length.
uint64_t MixText(uint64_t state, std::string_view text) {
  for (size_t at = 0; at < text.size(); at += 8) {
    uint8_t piece[8] = {};
    std::memcpy(piece, text.data() + at, std::min<size_t>(8, text.size() - at));
    state = MixWord(state, LoadLe64(piece));
  }
  return MixWord(state, text.size());
}

void FillBlock(uint64_t state, uint64_t* out, int count) {
  for (int i = 0; i < count; ++i) {
    state = MixWord(state, wire::kKeyBlockWord64 ^ static_cast<uint64_t>(i + 1));
    out[i] = state;
  }
}

void AppendBase35(std::string& out, uint64_t value) {
  char digits[16];
  int count = 0;
  for (; value != 0; value /= 35) digits[count++] = kBase35Digits[value % 35];
  while (count > 0) out += digits[--count];
}

uint64_t ReadHexKey(const KX_IniRW& ini, const char* key) {
  std::string text;
  if (!ini.GetStringTo(kKeyFileSection, key, text)) return 0;
  std::string_view view(text);
  return ScanUnsigned(view, 16).value_or(0);
}

}  // namespace

PrivateNetworkKeys ReadKeyFile(const char* path) {
  PrivateNetworkKeys keys;
  KX_IniRW ini;
  ini.Open(path);
  keys.login_key[0] = ReadHexKey(ini, "Login_Key0");
  keys.login_key[1] = ReadHexKey(ini, "Login_Key1");
  keys.transfer_key[0] = ReadHexKey(ini, "Transfer_Key0");
  keys.transfer_key[1] = ReadHexKey(ini, "Transfer_Key1");
  ini.GetStringTo(kKeyFileSection, "Unique_Key", keys.unique_key);
  if (keys.unique_key.empty()) keys.unique_key = kDefaultKeyText;
  return keys;
}

std::string MakeKeyText(std::string_view unique_key, uint64_t transfer_xor, uint64_t login_xor) {
  std::string text;
  AppendBase35(text, MixWord(MixText(wire::kKeyTextFirstSeed64, unique_key), transfer_xor));
  AppendBase35(text, MixWord(MixText(wire::kKeyTextSecondSeed64, unique_key), login_xor));
  const size_t cut = text.find_first_of("\t\r ");
  if (cut != std::string::npos) text.resize(cut);
  if (text.size() > kMaxKeyText) text.resize(kMaxKeyText);
  return text.empty() ? std::string(kDefaultKeyText) : text;
}

uint64_t DeriveSessionValue64(const uint64_t login_key[2], const uint64_t transfer_key[2], std::string_view key_text) {
  uint64_t state = MixText(wire::kNetworkKeySeed64, key_text);
  for (uint64_t word : {login_key[0], login_key[1], transfer_key[0], transfer_key[1]}) state = MixWord(state, word);
  return MixWord(state, wire::kKeyBlockWord64);
}

void DeriveLoginKey(const uint64_t login_key[2], std::string_view key_text, uint64_t out[3]) {
  uint64_t state = MixText(wire::kLoginKeySeed64, key_text);
  state = MixWord(MixWord(state, login_key[0]), login_key[1]);
  FillBlock(state, out, 3);
}

void DeriveTransferKey(const uint64_t transfer_key[2], std::string_view key_text, uint64_t out[4]) {
  uint64_t state = MixText(wire::kTransferKeySeed64, key_text);
  state = MixWord(MixWord(state, transfer_key[0]), transfer_key[1]);
  FillBlock(state, out, 4);
}

void DeriveSessionKey(const uint64_t login_key[2], const uint64_t transfer_key[2], std::string_view key_text,
                      uint64_t out[4]) {
  uint64_t state = MixText(wire::kSessionKeySeed64, key_text);
  for (uint64_t word : {login_key[0], login_key[1], transfer_key[0], transfer_key[1]}) state = MixWord(state, word);
  FillBlock(state, out, 4);
}

DerivedNetworkKeys DeriveNetworkKeys(const PrivateNetworkKeys& keys) {
  DerivedNetworkKeys derived;
  derived.key_text = MakeKeyText(keys.unique_key, keys.transfer_key[0] ^ keys.transfer_key[1],
                                 keys.login_key[0] ^ keys.login_key[1]);
  derived.network_key = DeriveSessionValue64(keys.login_key, keys.transfer_key, derived.key_text);
  DeriveLoginKey(keys.login_key, derived.key_text, derived.login_block);
  DeriveTransferKey(keys.transfer_key, derived.key_text, derived.transfer_key);
  DeriveSessionKey(keys.login_key, keys.transfer_key, derived.key_text, derived.session_block);
  return derived;
}
