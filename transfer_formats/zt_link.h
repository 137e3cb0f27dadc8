// Link texts of the transfer library: the Zt link (file name, size, quick
// and total hash), the ztp link (a Zt link with a serving peer's host and
// ports) and the nimb link of a serving node (read only).
//
// A file name inside a link becomes a file name on disk, so every writer and
// reader refuses names that hold '\', '/', a control byte (below 0x20 or
// 0x7F), or are "." or "..". A name holding '*' cannot be read back from the
// plain forms (the reader takes the name after the last '*'), so writers put
// such names in the Base64 form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer_formats/zt_types.h"

namespace ztp2p {

inline constexpr size_t kZtLinkBufferBytes = 700;
inline constexpr size_t kZtpLinkBufferBytes = 1000;
inline constexpr size_t kZtNameBufferBytes = kZtMaxNameBytes + 1;
inline constexpr size_t kLinkHostBufferBytes = 256;
inline constexpr size_t kNimbText1BufferBytes = 33;
inline constexpr size_t kNimbText2BufferBytes = 128;

// What MakeZtlText writes instead of a link when it refuses the name.
inline constexpr char kZtInvalidParameter[] = "Zt:Invalid ztl paramter";
inline constexpr char kZtBadUrl[] = "? bad url";

// Name forms of the Zt link.
enum ZtNameForm : int {
  kZtNameLegacy = 0,         // legacy code page, as it is
  kZtNameLegacyPercent = 1,  // legacy code page, percent-encoded
  kZtNameUtf8 = 8,           // UTF-8, as it is
  kZtNameUtf8Base64 = 68,    // UTF-8 in Base64
};

// The fields of a Zt link.
struct ZtLinkPara {
  int name_form = kZtNameUtf8;
  int64_t file_size = 0;
  ZtHash3 quick_hash{};
  ZtHash3 total_hash{};
  int64_t reserved1 = 0;
  uint64_t reserved2 = 0;
  std::string file_name;  // UTF-8
};

// True when the name holds a byte that must not reach a path on disk or is
// "." or "..". The empty name is not forbidden here; readers refuse it for
// its length.
bool IsForbiddenLinkName(std::string_view name);

// Writes a Zt link, or one of the two refusal texts, into `out` (room for
// `out_size` bytes, kZtLinkBufferBytes always suffice) and returns the length
// written. `name_is_utf8` tells how `name` is given, `utf8_form` whether the
// link carries it in UTF-8 (forms 8 and 68) or in the legacy code page
// (forms 0 and 1); `encode` picks Base64 or percent encoding.
int MakeZtlText(const char* name, int64_t file_size, int64_t reserved1, const ZtHash3& quick, const ZtHash3& total,
                uint64_t reserved2, bool encode, char* out, size_t out_size, bool name_is_utf8, bool utf8_form);

// Reads a Zt link ("Zt:|" or "zt:|"); the name (UTF-8, kZtNameBufferBytes)
// and the numbers may be partly written when it fails. Any output may be null.
bool SplitZtlText(const char* link, char* name, int64_t* file_size, int64_t* reserved1, ZtHash3* quick,
                  ZtHash3* total, uint64_t* reserved2);
bool SplitZtlText(const char* link, ZtLinkPara* para);

// Percent encoding of a link name: bytes 0x21 to 0x7E other than '%' stay,
// every other byte becomes "%XX". `out` holds 3 x length + 1 bytes.
size_t PercentEncodeName(const char* name, char* out);
// Decodes in place; a '%' without two hex digits behind it stays.
size_t PercentDecodeName(char* name);

// "ztp:host|port1|port2||" followed by the Zt link without its "zt:|";
// `out` holds kZtpLinkBufferBytes. False when refused or when it would not fit.
bool MakeZtpLink(const char* zt_link, const char* host, uint16_t port1, uint16_t port2, char* out);
// Any output may be null; `zt_link` holds kZtpLinkBufferBytes and receives
// "zt:|" and the link's rest before the host is checked.
bool SplitZtpLink(const char* link, char* host, uint16_t* port1, uint16_t* port2, char* zt_link);

// Nimb link results.
enum NimbSplitResult : int {
  kNimbOk = 1,
  kNimbNoSeparator = -1,
  kNimbBadPrefix = -2,
  kNimbNoHostEnd = -3,
  kNimbBadHost = -4,
  kNimbBadNumbers = -6,
  kNimbBadSize = -7,
  kNimbNoStar = -8,
  kNimbNoName = -9,
  kNimbBadName = -10,
  kNimbForbiddenName = -100,
};

// Reads a nimb link. Buffers: host kLinkHostBufferBytes, text 1
// kNimbText1BufferBytes, text 2 kNimbText2BufferBytes, name kZtNameBufferBytes
// (UTF-8). The two flags may be null.
int SplitNimbLinkStd(const char* link, char* host, uint16_t* port, char* text1, char* text2, int64_t* file_size,
                     uint64_t* word1, uint64_t* word2, char* name, uint8_t* private_flag, uint8_t* second_flag);

}  // namespace ztp2p
