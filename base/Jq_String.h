// A text kept in a Jq_Memory; its length is the bytes held.
#pragma once

#include <cstdint>

#include "base/Jq_Memory.h"

class Jq_String {
 public:
  Jq_String() = default;
  Jq_String(const Jq_String&) = delete;
  Jq_String& operator=(const Jq_String&) = delete;
  virtual ~Jq_String() = default;

  // Frees the buffer, then takes a copy of the text when it is not empty.
  // False when the copy could not be made.
  bool Assign(const char* text);
  // Removes the leading blanks (' ' only).
  void TrimLeft();
  // First occurrence within the held text; null when absent or empty.
  const char* FindChar(char c) const;
  // The held text; an empty text when nothing is held.
  const char* GetText() const;
  uint64_t GetLength() const { return memory_.GetLength(); }
  void Clear() { memory_.Clear(); }
  void Free() { memory_.Free(); }

 private:
  Jq_Memory memory_;
};
