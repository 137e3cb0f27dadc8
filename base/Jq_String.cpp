#include "base/Jq_String.h"

#include <cstring>

bool Jq_String::Assign(const char* text) {
  memory_.Free();
  if (text == nullptr || text[0] == '\0') return true;
  return memory_.Append(text, std::strlen(text));
}

void Jq_String::TrimLeft() {
  const uint64_t length = memory_.GetLength();
  if (length == 0) return;
  uint8_t* text = memory_.GetData();
  uint64_t blanks = 0;
  while (blanks < length && text[blanks] == ' ') ++blanks;
  if (blanks == 0) return;
  std::memmove(text, text + blanks, static_cast<size_t>(length - blanks));
  memory_.SetLength(length - blanks);
}

const char* Jq_String::FindChar(char c) const {
  const uint64_t length = memory_.GetLength();
  if (length == 0) return nullptr;
  return static_cast<const char*>(std::memchr(memory_.GetData(), c, static_cast<size_t>(length)));
}

const char* Jq_String::GetText() const {
  if (memory_.GetData() == nullptr) return "";
  return reinterpret_cast<const char*>(memory_.GetData());
}
