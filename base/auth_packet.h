// The authentication protocol's datagram `AuthPacket` and its request and
// reply lines: one codec that the authentication server and the client's
// authentication module both use, so that neither can drift from the other.
//
// A datagram is a 16-byte header and a payload of 0 to 1484 bytes (all
// numbers little-endian):
//
//   0  marker 114 ('r')          6  payload length (16-bit)
//   1  header check              8  sequence value (32-bit)
//   2  payload XOR / reason     12  slot index (32-bit)
//   3  type (AuthPacketType)    16  payload, scrambled
//   4  payload check, low byte
//   5  payload check, high byte
//
// The payload XOR is taken over the plain payload, the payload check over
// the scrambled one. The scramble is its own inverse and is keyed by two
// 32-bit values, by datagram:
//
//   hello                 0                      the header's sequence
//   hello reply           the client value       the header's sequence
//   request (client)      the slot's session key the header's sequence
//   reply (server)        the client value       the slot's sequence
//
// Acknowledgements and closes are header only (BuildAuthSignal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum class AuthPacketType : uint8_t {
  kData = 1,
  kAck = 2,
  kHello = 16,
  kHelloReply = 17,
  kClose = 255,
};

inline constexpr uint8_t kAuthPacketMarker = 114;
inline constexpr size_t kAuthHeaderBytes = 16;
inline constexpr size_t kAuthMaxDatagram = 1500;
inline constexpr size_t kAuthMaxPayload = kAuthMaxDatagram - kAuthHeaderBytes;
inline constexpr size_t kAuthHelloBytes = 16;
// A reply line the server sends is 1..199 bytes.
inline constexpr size_t kAuthMaxReplyLine = 199;
inline constexpr size_t kAuthMaxReplyDatagram = kAuthHeaderBytes + kAuthMaxReplyLine;
// Version of both ends; a hello below it is refused.
inline constexpr uint16_t kAuthProtocolVersion = 120;
// Reasons of a refused hello (byte 2 of the server's close).
inline constexpr uint8_t kAuthRefuseServerFull = 1;
inline constexpr uint8_t kAuthRefuseClientTooOld = 2;

// ---- The routines of the header and payload ---------------------------------

uint8_t AuthPayloadXor(std::span<const uint8_t> plain);
// Low byte in bits 0-7, high byte in bits 8-15.
uint16_t AuthPayloadCheck(std::span<const uint8_t> scrambled);
// Over a complete 16-byte header (byte 1 is not read).
uint8_t AuthHeaderCheck(const uint8_t* header);
// Scrambles or unscrambles in place.
void AuthScramble(uint8_t* data, size_t size, uint32_t first, uint32_t second);
// The 128-byte name and password block of "AUTH", in place, both ways.
inline constexpr size_t kAuthCredentialBytes = 128;
void AuthScrambleCredentials(uint8_t* block128, uint32_t first, uint32_t second);

// ---- Datagrams ---------------------------------------------------------------

struct AuthPacketHeader {
  uint8_t marker = kAuthPacketMarker;
  uint8_t check = 0;
  uint8_t payload_xor = 0;
  uint8_t type = 0;
  uint16_t payload_check = 0;
  uint16_t payload_length = 0;
  uint32_t sequence = 0;
  uint32_t slot = 0;

  // Reads the 16 header bytes as they stand (no check).
  static AuthPacketHeader Read(const uint8_t* bytes);
  void Write(uint8_t* bytes) const;
};

// A received datagram that passed CheckAuthPacket: its header and its
// still-scrambled payload (a view into the caller's buffer).
struct AuthPacket {
  AuthPacketHeader header;
  std::span<const uint8_t> payload;

  AuthPacketType Type() const { return static_cast<AuthPacketType>(header.type); }
  // Unscrambles the payload into `out` (at least payload.size() bytes) and
  // checks its XOR against the header.
  bool OpenPayload(uint32_t first, uint32_t second, uint8_t* out) const;
};

// Size 16..1500, payload length equal to size - 16, the marker, the payload
// check (when there is a payload) and the header check. On success `out`
// holds the header and the payload view.
bool CheckAuthPacket(std::span<const uint8_t> datagram, AuthPacket* out);

// A datagram with a payload: XOR over `plain`, then the scramble, the
// payload check and the header. `out` holds at least 16 + plain.size()
// bytes; the datagram's size is returned, 0 for a payload above 1484 bytes.
size_t BuildAuthPacket(uint8_t* out, AuthPacketType type, uint32_t sequence, uint32_t slot,
                       std::span<const uint8_t> plain, uint32_t first, uint32_t second);
// A header-only datagram (acknowledgement, close, refusal) whose byte 2 is
// `xor_or_reason`. Returns 16.
size_t BuildAuthSignal(uint8_t* out, AuthPacketType type, uint32_t sequence, uint32_t slot, uint8_t xor_or_reason);

// ---- Hello and hello reply (16-byte payloads, before scrambling) ------------

struct AuthHello {
  uint16_t version = kAuthProtocolVersion;
  uint16_t start = 0;          // the session's first sequence value
  uint32_t nonce = 0;          // echoed in the reply; keys the credentials
  uint32_t client_value = 0;   // keys the server's replies and the credentials

  void Encode(uint8_t* out16) const;
  // False when the hello check does not hold.
  static bool Decode(const uint8_t* in16, AuthHello* out);
};

struct AuthHelloReply {
  uint16_t version = kAuthProtocolVersion;
  uint16_t server_value = 0;
  uint32_t nonce = 0;
  uint32_t session_key = 0;  // keys the client's requests

  void Encode(uint8_t* out16, uint32_t client_value) const;
  // False when the reply check (over `client_value`) does not hold.
  static bool Decode(const uint8_t* in16, uint32_t client_value, AuthHelloReply* out);
};

// ---- Request lines -------------------------------------------------------------

// The first four characters of a request, upper-cased ("" when shorter).
std::string AuthRequestVerb(std::string_view line);

// "AUTH": the verb and a blank, the user name and the password in 64-byte
// NUL-padded fields (the 128 bytes credential-scrambled), a blank, then the
// text "%x %d %d %x %I64x %I64x %I64x".
inline constexpr size_t kAuthCredentialField = 64;
inline constexpr size_t kAuthLoginTextOffset = 5 + kAuthCredentialBytes + 1;  // 134

struct AuthLoginRequest {
  std::string user;       // at most 64 bytes, no NUL
  std::string password;   // at most 64 bytes, no NUL
  uint32_t credential_value = 0;  // keys the credentials with the client value
  int32_t group = 0;      // the value the last login reply handed back
  int32_t number = 0;     // the client's version
  uint32_t hex_number = 0;
  uint64_t share = 0;     // announced share size in bytes
  uint64_t reserved[2] = {};

  // The plain payload; the credentials scrambled with (credential_value,
  // client_value).
  std::string Encode(uint32_t client_value) const;
  // Reads the number text and unscrambles the credentials. False when the
  // payload is not longer than 134 bytes or the seven numbers do not read.
  static bool Decode(std::span<const uint8_t> plain, uint32_t client_value, AuthLoginRequest* out);
};

// "UPDT %x %I64x %I64x %I64x %I64x %x %I64x %I64x": the reply value, upload
// and download bytes since the last report, three reserved values, a time
// value and the check.
struct AuthTrafficReport {
  uint32_t reply_value = 0;
  uint64_t upload = 0;
  uint64_t download = 0;
  uint64_t reserved1 = 0;
  uint64_t reserved2 = 0;
  uint32_t reserved3 = 0;
  uint64_t time = 0;
  uint64_t check = 0;

  // The check the other fields call for.
  uint64_t ExpectedCheck() const { return upload ^ download ^ reserved1 ^ reserved2 ^ time; }
  std::string Encode() const;
  // Reads a whole "UPDT ..." line. False when a number is missing or does
  // not fit its width (a number is never wrapped).
  static bool Decode(std::string_view line, AuthTrafficReport* out);
};

// ---- Reply lines -----------------------------------------------------------------

// "200 OK", "500 Unknown" and the other fixed replies are plain text; these
// two carry values.

// "200 %x 0 0" after an accepted traffic report.
std::string EncodeTrafficReply(uint16_t reply_value);
// The three numbers of a "200 %x %x %x" reply; false unless all three read.
bool DecodeTrafficReply(std::string_view line, uint32_t* reply_value);

// The login replies "220" (database), "221" (administrator) and "222"
// (guest): the code, 18 numbers, a blank, "*" and the identity text.
struct AuthLoginReply {
  uint16_t code = 220;
  int32_t version = kAuthProtocolVersion;  // 1
  int32_t slot = 0;                        // 2
  int64_t user_id = -1;                    // 3
  int32_t group = 0;                       // 4
  uint64_t download = 0;                   // 5, traffic blocks
  uint64_t upload = 0;                     // 6, traffic blocks
  uint64_t attribute = 0;                  // 7
  int32_t block_bytes = 0;                 // 8
  int32_t reserved9 = 0;                   // 9
  int32_t noop_seconds = 0;                // 10
  int32_t update_seconds = 0;              // 11
  uint64_t login_key[2] = {};              // 12, 13
  uint64_t reserved14 = 0;                 // 14
  uint64_t credit = 0;                     // 15
  uint64_t transfer_key[2] = {};           // 16, 17
  uint32_t identity_check = 0;             // 18
  std::string identity;

  std::string Encode() const;

  enum class DecodeResult { kOk, kNotLogin, kTooFewNumbers, kNoIdentityMark, kEmptyIdentity };
  // Reads a whole reply line. kNotLogin when the code is not 200..299.
  static DecodeResult Decode(std::string_view line, AuthLoginReply* out);
};

// The 32-bit identity check of an identity text: four bytes from zero, each
// character (at most 32) XORed into byte (position mod 4), which is then
// inverted; read little-endian.
uint32_t AuthIdentityCheck(std::string_view identity);

// The reply value the first traffic report after a login quotes, made by
// both ends from the slot index of the login reply.
inline uint16_t AuthFirstReplyValue(uint32_t slot) { return static_cast<uint16_t>(slot % 60000 + 1); }
