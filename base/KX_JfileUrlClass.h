// Jfile links: one line of text that names a file by its name, size and two
// 64-bit content words, protected by a 16-bit check word:
//   Jfile:|8|<check>|<size>|<hash1>|<hash2>|*<name>          (name as it is)
//   Jfile:|6|<check>|<size>|<hash1>|<hash2>|*<Base64 of name>
// with every number in upper-case hexadecimal. A link is accepted only when
// its check word matches the fields read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class KX_JfileUrlClass {
 public:
  static constexpr size_t kMaxNameBytes = 1600;
  static constexpr size_t kMaxBuiltLinkChars = 1979;
  static constexpr size_t kMinLinkChars = 12;
  static constexpr size_t kMaxLinkChars = 4000;
  static constexpr int kKindPlainName = 8;
  static constexpr int kKindBase64Name = 6;

  KX_JfileUrlClass() = default;
  virtual ~KX_JfileUrlClass() = default;

  // Never 0.
  uint16_t CheckWord(const char* name, uint64_t size, uint64_t hash1, uint64_t hash2) const;
  // False for a missing or empty name, a name over kMaxNameBytes, or a link
  // that would be longer than kMaxBuiltLinkChars.
  bool MakeUrl(const char* name, uint64_t size, uint64_t hash1, uint64_t hash2, bool base64_name,
               std::string& link) const;
  // The outputs are written only when the result is true; `extra` always
  // receives 0 then.
  bool ParseUrl(const char* link, std::string& name, uint64_t* size, uint64_t* hash1, uint64_t* hash2,
                uint64_t* extra) const;
};
