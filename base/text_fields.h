// Reading the blank-separated fields of a protocol line as the C scanf family
// reads its conversions: each number skips leading blanks and takes an
// optional sign (and "0x" in hexadecimal); a word skips blanks and takes up
// to a count of non-blank characters. Reading stops at the first field that
// does not read; every later field fails too, so a caller counts the fields
// read like scanf's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class TextFieldScanner {
 public:
  explicit TextFieldScanner(std::string_view text) : rest_(text) {}

  // "%d": a decimal number within 64 bits, kept in its low 32 bits.
  bool Int32(int32_t* out);
  // "%u": the same, unsigned.
  bool Uint32(uint32_t* out);
  // "%X": hexadecimal, kept in its low 32 bits.
  bool Hex32(uint32_t* out);
  // "%I64d": decimal within the int64 range.
  bool Int64(int64_t* out);
  // "%I64X": hexadecimal within 64 bits.
  bool Hex64(uint64_t* out);
  // "%<max>s": 1 to `max` non-blank characters (a longer word leaves the
  // rest for the next field, as scanf does).
  bool Word(size_t max, std::string_view* out);

  // Fields read so far.
  int Count() const { return count_; }
  bool Failed() const { return failed_; }
  // What follows the last field read.
  std::string_view Rest() const { return rest_; }

 private:
  bool Unsigned(int base, uint64_t* out);
  bool Note(bool read);

  std::string_view rest_;
  int count_ = 0;
  bool failed_ = false;
};
