// The lines that a serving node's command port and the transfer library's
// client of it both speak: the greeting, the two logins of a client (ULOG
// with its scrambled token, PLOG with its proofs of a private network's
// keys), the file request (SVOD, SPOD) and its reply, and the short-link
// request (DSTR) and its reply. One record per line kind, each with its
// encode and decode; the node and the client go through these and nothing
// else, and both derive the login token, the check words and the proofs
// here.
//
// Every line ends with CR LF. A command's Decode takes its argument: the
// text behind the four-letter verb and the one separator after it. A
// reply's Decode takes the whole line (its end may be cut off or not) and
// returns how many numbers read, as the C scanf family counts them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer_formats/zt_types.h"
#include "base/wire_constants.h"

namespace ztp2p {

inline constexpr int32_t kNimbGreetingCode = 218;
inline constexpr int32_t kNimbProtocolVersion = 2;
inline constexpr uint32_t kNimbServerVersion = 150;
// File names of requests: UTF-8, 1 to 200 bytes.
inline constexpr size_t kNimbNameMaxBytes = 200;
// User names, passwords and login keys: at most 32 bytes.
inline constexpr size_t kNimbLoginTextMaxBytes = 32;
// A ULOG token is read as one word of at most this many characters.
inline constexpr size_t kNimbLoginTokenMaxChars = 256;
// The file request kind a client sends; a node serves kinds above 1.
inline constexpr int32_t kNimbRequestKind = 2;
// The first field of a short-link request.
inline constexpr int32_t kNimbLinkRequestForm = 1;
inline constexpr int32_t kNimbFileReplyNow = 200;
inline constexpr int32_t kNimbFileReplyAfterWait = 202;
inline constexpr int32_t kNimbLinkValuesCode = 288;

// The decimal number at the start of a reply line ("%d"); false when none
// reads.
bool ReadNimbReplyCode(std::string_view line, int32_t* code);
// A reply line whose fourth character is '-' continues: more lines follow.
inline bool IsNimbContinuationLine(std::string_view line) { return line.size() > 3 && line[3] == '-'; }

// "218 2 <protocol number> <session token> 150 <min client version> 1
// <login-key flag> 0 0 0 *Nimb server ready!"
struct NimbGreeting {
  int32_t code = kNimbGreetingCode;
  int32_t version = kNimbProtocolVersion;
  uint32_t protocol_number = wire::kNimbProtocolNumber32;
  int64_t session_token = 0;  // the connection's start, seconds since 1970
  uint32_t server_version = kNimbServerVersion;
  uint32_t min_client_version = 0;
  int32_t simple_user = 1;
  int32_t key_flag = 0;  // a login key is configured

  std::string Encode() const;
  // "%d %d %d %I64d %d %d %d %d".
  int Decode(std::string_view line);
};

// "ULOG 0 0 0 <token>": the login of a transfer-library client.
struct NimbUlogLine {
  int32_t unused1 = 0;
  int32_t unused2 = 0;
  int64_t unused3 = 0;
  std::string token;

  std::string Encode() const;
  // "%d %d %I64d %256s": all four must read.
  bool DecodeArgument(std::string_view argument);
};

// The three texts a ULOG token carries.
struct NimbLoginTexts {
  std::string user;
  std::string password;
  std::string key;
};

// The token: the tick as eight upper-case hexadecimal digits, then each
// text (its first 32 bytes) with its terminating zero, byte by byte, XORed
// with the key bytes of the session token and the tick and written as two
// upper-case digits. The user name starts at key byte 0, the password at
// key byte 1, the key text at key byte 2.
std::string MakeNimbLoginToken(std::string_view user, std::string_view password, std::string_view key,
                               int64_t session_token, uint32_t tick);
// False for a token that is not an even number of hexadecimal digits, that
// ends before a text's zero, whose texts are longer than 32 bytes, or that
// carries bytes behind the third text.
bool DecodeUlogCredentials(std::string_view token, int64_t session_token, NimbLoginTexts* out);

// "PLOG <v> <user id> <share> <upload> <credit> <4 login words> <check> 2
// *<proof>": the login of a client admitted to a private network.
struct NimbPlogLine {
  uint64_t value = 0;
  int64_t user_id = 0;
  int64_t share = 0;
  int64_t upload = 0;
  int64_t credit = 0;
  uint64_t login_words[4] = {};
  uint64_t check = 0;
  int32_t trailing = 2;
  std::string proof;

  std::string Encode() const;
  // "%I64X %I64d %I64d %I64d %I64d %I64X %I64X %I64X %I64X %I64X", then the
  // proof after the next "*"; false when a number does not read or no "*"
  // follows.
  bool DecodeArgument(std::string_view argument);
};

// The private login's derivations from its value and the transfer key.
uint64_t NimbPrivateLoginCheck(uint64_t value, const uint64_t transfer_key[4]);
std::string NimbPrivateProofText(uint64_t value, const uint64_t transfer_key[4]);

// "SVOD" (open network) or "SPOD" (private network): "<kind> <tick, hex>
// <size> <name hash> <3 quick-hash words> 0 <3 total-hash words> <check>
// *<name>".
struct NimbFileRequest {
  bool private_form = false;
  int32_t kind = kNimbRequestKind;
  uint32_t tick = 0;
  int64_t size = 0;
  uint64_t name_hash = 0;
  ZtHash3 quick{};
  int32_t unused = 0;
  ZtHash3 total{};
  uint64_t check = 0;
  std::string name;

  std::string Encode() const;
  // The twelve numbers, then a name of 1 to 200 bytes after the first "*".
  bool DecodeArgument(std::string_view argument);
};

// The tick a request carries: 0 is sent as the substitute word.
uint32_t NimbRequestTick(uint32_t tick);
// NOT (session token with its high half XORed with the tick, XOR the name
// hash XOR the size).
uint64_t NimbRequestCheckWord(int64_t session_token, uint32_t tick, uint64_t name_hash, int64_t size);
// The open check word XOR each transfer key word rotated by its amount.
uint64_t NimbPrivateRequestCheckWord(uint64_t open_check, const uint64_t transfer_key[4]);

// The file reply, "200" at once or "202" after a wait:
// "<code> <command port> <table index> 0 0 0 0 0 -1 <transfer port> <4|6>".
struct NimbFileReply {
  int32_t code = kNimbFileReplyNow;
  uint32_t command_port = 0;
  int32_t task_index = 0;
  int32_t unused8 = -1;
  uint32_t transfer_port = 0;  // 0: no transfer core serves the file
  int32_t ip_version = 4;

  std::string Encode() const;
  // "%d %u %d %I64X %I64X %I64X %I64X %d %d %u %d".
  int Decode(std::string_view line);
};

// "DSTR 1 <size> <quick-hash XOR> <third total-hash word> <name hash>
// *<name>": the full link values of a short nimb link.
struct NimbLinkRequest {
  int32_t form = kNimbLinkRequestForm;
  int64_t size = 0;
  uint64_t quick_xor = 0;
  uint64_t total_word = 0;
  uint64_t name_hash = 0;
  std::string name;

  std::string Encode() const;
  // "%d %I64d %I64X %I64X %I64X", then a name of 1 to 200 bytes after the
  // first "*".
  bool DecodeArgument(std::string_view argument);
};

// "288 <4|6> <1 served, else 0> <name hash> <reserved number> <3 quick-hash
// words> <3 total-hash words>".
struct NimbLinkValuesReply {
  int32_t code = kNimbLinkValuesCode;
  int32_t ip_version = 4;
  int32_t served = 0;
  uint64_t name_hash = 0;
  int64_t reserved = 0;
  ZtHash3 quick{};
  ZtHash3 total{};

  std::string Encode() const;
  // "%d %d %d %I64X %I64d %I64X %I64X %I64X %I64X %I64X %I64X".
  int Decode(std::string_view line);
};

// The name behind the first "*" of an argument when it has 1 to 200 bytes.
bool TakeNimbStarName(std::string_view argument, std::string* name);

}  // namespace ztp2p
