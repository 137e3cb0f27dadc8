// Writes scrambled "X1" peer-file lines for the tests (no program of the
// system writes this form): the inverse of DecodePeerLine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/wire_constants.h"

inline uint16_t PeerLineCheckWord(std::string_view plain) {
  uint16_t w = 0, sum = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    const int shift = (i % 2) * 8;
    const uint8_t next = static_cast<uint8_t>(~(static_cast<uint8_t>(w >> shift) ^ static_cast<uint8_t>(plain[i])));
    w = static_cast<uint16_t>((w & ~(0xFF << shift)) | (next << shift));
    sum = static_cast<uint16_t>(sum + next);
  }
  return static_cast<uint16_t>(w ^ sum);
}

inline std::string EncodePeerLine(std::string_view plain, uint64_t key) {
  char head[32];
  std::snprintf(head, sizeof head, "X1%04X%04X%016llX", PeerLineCheckWord(plain), static_cast<unsigned>(plain.size()),
                static_cast<unsigned long long>(key));
  std::string line = head;
  for (size_t i = 0; i < plain.size(); ++i) {
    const uint8_t k = static_cast<uint8_t>(key >> (8 * (i % 8)));
    const uint8_t m = static_cast<uint8_t>(wire::kCorePeerLineMask64 >> (8 * ((i + 1) % 8)));
    const uint8_t scrambled = static_cast<uint8_t>(~(static_cast<uint8_t>(plain[i]) ^ k ^ m));
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", scrambled);
    line += digits;
  }
  return line;
}
