// The keys of a private network: the key file that the serving node, the
// authentication server and the administration tool share, and the values
// every program of the network derives from it. The derivations mix their
// input words and the key text with rotations, multiplications and fixed
// words (wire_constants.h); they are computed at run time, never stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* kKeyFileSection = "T_AuthSvrKey";
// The text key's default: a key file whose Unique_Key is empty reads as this,
// and a key text that comes out empty becomes it.
inline constexpr const char* kDefaultKeyText = "quillmarbex";
inline constexpr size_t kMaxKeyText = 32;

struct PrivateNetworkKeys {
  uint64_t login_key[2] = {};
  uint64_t transfer_key[2] = {};
  std::string unique_key;
};

struct DerivedNetworkKeys {
  std::string key_text;
  uint64_t network_key = 0;
  uint64_t login_block[3] = {};
  uint64_t transfer_key[4] = {};  // the 32-byte transfer key of the transfer cores
  uint64_t session_block[4] = {};
};

// Reads the section of the key file: each key as hexadecimal after leading
// blanks (0 when missing or not a number), Unique_Key after leading blanks
// (kDefaultKeyText when empty). A missing file gives the defaults.
PrivateNetworkKeys ReadKeyFile(const char* path);

// Two 64-bit words from the text key and the key XORs, each written in base
// 35 (digits 0-9, a-y) and joined; cut at its first tab, CR or blank and to
// kMaxKeyText characters; kDefaultKeyText when it comes out empty.
std::string MakeKeyText(std::string_view unique_key, uint64_t transfer_xor, uint64_t login_xor);
// The private network key handed to the overlay core.
uint64_t DeriveSessionValue64(const uint64_t login_key[2], const uint64_t transfer_key[2], std::string_view key_text);
void DeriveLoginKey(const uint64_t login_key[2], std::string_view key_text, uint64_t out[3]);
void DeriveTransferKey(const uint64_t transfer_key[2], std::string_view key_text, uint64_t out[4]);
void DeriveSessionKey(const uint64_t login_key[2], const uint64_t transfer_key[2], std::string_view key_text,
                      uint64_t out[4]);
// All of the above from one key file's values.
DerivedNetworkKeys DeriveNetworkKeys(const PrivateNetworkKeys& keys);
