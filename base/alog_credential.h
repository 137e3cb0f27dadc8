// The administrator login line of the command port, "ALOG", with its two
// scrambled credential fields. The remote console writes it, the serving node
// reads it; both go through this one codec.
//
//   ALOG 3 <time, hex> <user field> <password field> 0 0 [TRCmd]
//
// Each field is 64 hexadecimal digits: the text (at most 32 bytes) mixed with
// the line's time value (wire_constants.h, "ALOG").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kAlogTextMaxBytes = 32;
inline constexpr size_t kAlogFieldDigits = 64;

// The scrambled field of `text` (its first 32 bytes) for time value `t`:
// 64 upper-case hexadecimal digits.
std::string ScrambleLoginText(std::string_view text, uint64_t t);

// The text back from a field; false unless the field is exactly 64
// hexadecimal digits (either letter case). The text ends at its first zero
// byte, so it has at most 32 bytes.
bool DecodeAlogCredential(std::string_view field, std::string& text, uint64_t t);

// One "ALOG" line. `mode` and `trailing` are carried but not used by the node.
struct AlogLoginLine {
  int32_t mode = 3;
  uint64_t time = 0;
  std::string user_field;
  std::string password_field;
  int32_t trailing = 0;

  // The line from plain credentials (scrambled here), without CR LF.
  static AlogLoginLine FromCredentials(std::string_view user, std::string_view password, uint64_t t);
  std::string Encode() const;
  // Reads the argument of an "ALOG" line (the text after the verb and its
  // separator) as "%d %I64X %64s %64s %d": all five must read. The fields
  // are taken as they stand (at most 64 characters each); decoding them is
  // DecodeAlogCredential's job.
  static bool Decode(std::string_view argument, AlogLoginLine& out);
};
