// The text lines of an established ZT2 session, one record per line kind
// with its encode and decode: the commands a requester half sends, the
// server half's replies, and the hash list that follows a hash reply. A
// received line is the text up to its first NUL, at most 5000 bytes; lines
// carry no line end. Numbers are lower-case hexadecimal without leading
// zeros, except reply codes and the swip entry count, which are decimal.
//
// Decoders accept what the halves have always accepted: blanks before a
// number, a sign on a decimal number (taken modulo 2^64), and anything after
// the last field they read. A hexadecimal field takes no sign, and a number
// past 64 bits is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace ztp2p {

class KX_ZtCore2;

enum ZtSessionVerb : int {
  kZtVerbRead = 0,
  kZtVerbWrit = 1,
  kZtVerbHash = 2,
  kZtVerbSwip = 3,
  kZtVerbCkbk = 4,
  kZtVerbGoob = 5,
  kZtVerbNoop = 6,
  kZtVerbHoop = 7,
  kZtVerbQuit = 8,
  kZtVerbUnknown = 9,
};

// Reply codes.
inline constexpr int kZtReplyOk = 200;
inline constexpr int kZtReplyRefused = 450;
inline constexpr int kZtReplyFatal = 500;
inline constexpr int kZtReplyUnknown = 550;

// Longest received command or reply, and the formatting limit of a line
// (with its terminating NUL).
inline constexpr uint32_t kZtMaxCommandBytes = 5000;
inline constexpr size_t kZtLineLimit = 1500;

// The verb of the first four bytes (ASCII letters folded); 9 for no match
// and for a null text. `core` is not consulted.
int ParseZtSessionVerb(const KX_ZtCore2* core, const char* text);
// The same for a text that need not end in a NUL.
int ZtSessionVerbOf(std::string_view text);

// Reads up to `count` numbers from `text`: 'd' in `kinds` is a decimal
// number (an optional sign), 'x' a hexadecimal one, each after optional
// blanks. Returns how many were read before the first that was not there.
int ScanZtFields(std::string_view text, const char* kinds, uint64_t* out, int count);

// The received text of a half: the bytes up to the first NUL or `length`.
std::string_view ZtReceivedText(const uint8_t* buffer, uint32_t length);

// ---------------------------------------------------------------- commands
// A command with numbers needs the byte after its verb; the numbers are
// read from the byte after that on, whatever the fifth byte is.

// "read %x %x %x": block index, offset (always 0), the block's length. The
// server half needs the index and the offset; a missing length reads as 0.
struct ZtReadCommand {
  uint64_t index = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string Encode() const;
  static std::optional<ZtReadCommand> Decode(std::string_view line);
};

// "hash %x 0": the requester's block count. The second number must be there.
struct ZtHashCommand {
  uint64_t blockCount = 0;
  std::string Encode() const;
  static std::optional<ZtHashCommand> Decode(std::string_view line);
};

// "swip 0|": the requester's own peer list, always empty, never read.
struct ZtSwipCommand {
  std::string Encode() const;
  static std::optional<ZtSwipCommand> Decode(std::string_view line);
};

// "ckbk %x 0": the first block of the bitmap asked for.
struct ZtCkbkCommand {
  uint64_t index = 0;
  std::string Encode() const;
  static std::optional<ZtCkbkCommand> Decode(std::string_view line);
};

// "goob %x 0": the base of the stream window asked for.
struct ZtGoobCommand {
  uint64_t windowBase = 0;
  std::string Encode() const;
  static std::optional<ZtGoobCommand> Decode(std::string_view line);
};

// "noop 0", and "hoop 0" (served alike, never sent by this side).
struct ZtNoopCommand {
  bool hoop = false;
  std::string Encode() const;
  static std::optional<ZtNoopCommand> Decode(std::string_view line);
};

// "quit 0".
struct ZtQuitCommand {
  std::string Encode() const;
  static std::optional<ZtQuitCommand> Decode(std::string_view line);
};

// "writ" and every verb not in the table: kept as received.
struct ZtUnknownCommand {
  int verb = kZtVerbUnknown;  // kZtVerbWrit or kZtVerbUnknown
  std::string line;
  std::string Encode() const { return line; }
  static std::optional<ZtUnknownCommand> Decode(std::string_view line);
};

using ZtCommand = std::variant<ZtReadCommand, ZtHashCommand, ZtSwipCommand, ZtCkbkCommand, ZtGoobCommand,
                               ZtNoopCommand, ZtQuitCommand, ZtUnknownCommand>;

// The command of a received line; none when a verb that takes numbers
// lacks them (the server half then releases the channel).
std::optional<ZtCommand> DecodeZtCommand(std::string_view line);

// ---------------------------------------------------------------- replies

// The leading decimal code of any reply; none when there is no number.
std::optional<uint64_t> DecodeZtReplyCode(std::string_view line);

// The read success line, "%d %x %x %I64x %x %x %I64x": code, block index,
// offset, block hash, mode (1 packed), length sent (0 with compression
// off), check of the plain block. All seven fields must be there.
struct ZtReadReply {
  uint64_t code = kZtReplyOk;
  uint64_t index = 0;
  uint64_t offset = 0;
  uint64_t hash = 0;
  uint64_t mode = 0;
  uint64_t length = 0;
  uint64_t check = 0;
  std::string Encode() const;
  static std::optional<ZtReadReply> Decode(std::string_view line);
};

// The refusals: "450 0" (not available: read and hash) and "450 0 0" (the
// block could not be read). Too short to pass for a read reply.
struct ZtRefusalReply {
  bool unreadable = false;
  std::string Encode() const;
  static std::optional<ZtRefusalReply> Decode(std::string_view line);
};

// "%d %x 0": code and a count; the reply to hash (the block count) and to
// noop and hoop (the sender's finished count). Code and count must be there.
struct ZtCountReply {
  uint64_t code = kZtReplyOk;
  uint64_t count = 0;
  std::string Encode() const;
  static std::optional<ZtCountReply> Decode(std::string_view line);
};

// "%d %d %s": code, entry count and the peer list, whose entries each open
// with "|" and which one more "|" closes. The requester accepts any reply
// with a code and a "|" somewhere: a missing entry count reads as 0, and
// the list is everything from the first "|" on.
struct ZtSwipReply {
  uint64_t code = kZtReplyOk;
  uint64_t entries = 0;
  std::string list = "|";
  std::string Encode() const;
  static std::optional<ZtSwipReply> Decode(std::string_view line);
};

// "%d %x %I64x %x": code, base, the 64 blocks' bitmap from the base (bit i
// least significant first) and the sender's finished count; the reply to
// ckbk and to goob. All four fields must be there.
struct ZtBitmapReply {
  uint64_t code = kZtReplyOk;
  uint64_t base = 0;
  uint64_t bitmap = 0;
  uint64_t finishedCount = 0;
  std::string Encode() const;
  static std::optional<ZtBitmapReply> Decode(std::string_view line);
};

// "%d goodbye": the reply to quit.
struct ZtQuitReply {
  uint64_t code = kZtReplyOk;
  std::string Encode() const;
  static std::optional<ZtQuitReply> Decode(std::string_view line);
};

// "%d 0 unknown command": the reply to writ and to unknown verbs.
struct ZtUnknownReply {
  uint64_t code = kZtReplyUnknown;
  std::string Encode() const;
  static std::optional<ZtUnknownReply> Decode(std::string_view line);
};

// ---------------------------------------------------------------- hash list
// After a hash success line: one 64-bit block hash per block, in block
// order, each as 8 little-endian bytes.

inline constexpr uint32_t kZtHashListEntryBytes = 8;

// False when `out` is not exactly 8 bytes per hash.
bool EncodeZtHashList(std::span<const uint64_t> hashes, std::span<uint8_t> out);
// False when `bytes` is not exactly 8 bytes per entry of `out`.
bool DecodeZtHashList(std::span<const uint8_t> bytes, std::span<uint64_t> out);

}  // namespace ztp2p
