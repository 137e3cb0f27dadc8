// The text lines of an established ZT2 session: the verbs a requester half
// sends, the server half's replies, and the readers that take numbers out
// of a received line (a NUL-terminated text of at most 5000 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

// Longest received command or reply, and the formatting limit of a line.
inline constexpr uint32_t kZtMaxCommandBytes = 5000;
inline constexpr size_t kZtLineLimit = 1500;

// The verb of the first four bytes (ASCII letters folded); 9 for no match
// and for a null text. `core` is not consulted.
int ParseZtSessionVerb(const KX_ZtCore2* core, const char* text);

// Reads up to `count` numbers from `text`: 'd' in `kinds` is a decimal
// number (an optional minus sign), 'x' a hexadecimal one, each after
// optional blanks. Returns how many were read before the first that was
// not there. Numbers that overflow 64 bits are not read.
int ScanZtFields(std::string_view text, const char* kinds, uint64_t* out, int count);

// The received text of a half: the bytes up to the first NUL or `length`.
std::string_view ZtReceivedText(const uint8_t* buffer, uint32_t length);

// Whether a waiting requester half may try again (elapsed seconds since
// the last block or the start of the wait).
bool ZtBlockTimeoutRule(int64_t elapsed, uint32_t round, int64_t base, int64_t file_size, uint32_t blocks,
                        uint32_t gain);

}  // namespace ztp2p
