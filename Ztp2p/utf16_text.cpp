#include "Ztp2p/utf16_text.h"

namespace ztp2p {

namespace {

constexpr uint32_t kHighFirst = 0xD800;
constexpr uint32_t kHighLast = 0xDBFF;
constexpr uint32_t kLowFirst = 0xDC00;
constexpr uint32_t kLowLast = 0xDFFF;
constexpr uint32_t kSupplementaryBase = 0x10000;
// Lead byte marks for 1 to 5 continuation bytes.
constexpr uint8_t kLeadMarks[] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

int ContinuationCount(uint32_t code_point) {
  if (code_point < (1u << 11)) return 1;
  if (code_point < (1u << 16)) return 2;
  if (code_point < (1u << 21)) return 3;
  if (code_point < (1u << 26)) return 4;
  return 5;
}

void PutByte(char* out, size_t* used, uint8_t byte) {
  if (out != nullptr) out[*used] = static_cast<char>(byte);
  ++*used;
}

void PutCodePoint(char* out, size_t* used, uint32_t code_point) {
  if (code_point < 0x80) return PutByte(out, used, static_cast<uint8_t>(code_point));
  const int k = ContinuationCount(code_point);
  PutByte(out, used, static_cast<uint8_t>((code_point >> (6 * k)) + kLeadMarks[k]));
  for (int shift = 6 * (k - 1); shift >= 0; shift -= 6)
    PutByte(out, used, static_cast<uint8_t>(0x80 | ((code_point >> shift) & 0x3F)));
}

void PutUnit(uint16_t* out, size_t* used, uint32_t unit) {
  if (out != nullptr) out[*used] = static_cast<uint16_t>(unit);
  ++*used;
}

int LeadContinuations(uint8_t lead) {
  if (lead <= 0xDF) return 1;
  if (lead <= 0xEF) return 2;
  if (lead <= 0xF7) return 3;
  if (lead <= 0xFB) return 4;
  return 5;
}

}  // namespace

bool Utf16ToUtf8Text(const uint16_t* text, size_t units, char* out, size_t* bytes) {
  size_t used = 0;
  bool ok = text != nullptr || units == 0;
  for (size_t i = 0; ok && i < units; ++i) {
    uint32_t unit = text[i];
    if (unit >= kLowFirst && unit <= kLowLast) {
      ok = false;
    } else if (unit >= kHighFirst && unit <= kHighLast) {
      const bool paired = i + 1 < units && text[i + 1] >= kLowFirst && text[i + 1] <= kLowLast;
      if (!paired) {
        ok = false;
      } else {
        unit = (((unit - kHighFirst) << 10) | (text[++i] - kLowFirst)) + kSupplementaryBase;
        PutCodePoint(out, &used, unit);
      }
    } else {
      PutCodePoint(out, &used, unit);
    }
  }
  if (bytes != nullptr) *bytes = used;
  return ok;
}

bool Utf8ToUtf16Text(const char* text, size_t bytes, uint16_t* out, size_t* units) {
  size_t used = 0;
  bool ok = text != nullptr || bytes == 0;
  size_t i = 0;
  while (ok && i < bytes) {
    const uint8_t lead = static_cast<uint8_t>(text[i++]);
    if (lead < 0x80) {
      PutUnit(out, &used, lead);
      continue;
    }
    if (lead < 0xC0) {
      ok = false;
      break;
    }
    const int k = LeadContinuations(lead);
    uint32_t code_point = lead - kLeadMarks[k];
    for (int n = 0; n < k && i < bytes; ++n) {
      const uint8_t next = static_cast<uint8_t>(text[i++]);
      if (next < 0x80 || next > 0xBF) break;  // consumed, not converted
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (code_point < kSupplementaryBase) {
      PutUnit(out, &used, code_point);
    } else if (code_point - kSupplementaryBase < 0x100000) {
      PutUnit(out, &used, kHighFirst + ((code_point - kSupplementaryBase) >> 10));
      PutUnit(out, &used, kLowFirst + ((code_point - kSupplementaryBase) & 0x3FF));
    } else {
      ok = false;
    }
  }
  if (units != nullptr) *units = used;
  return ok;
}

}  // namespace ztp2p
