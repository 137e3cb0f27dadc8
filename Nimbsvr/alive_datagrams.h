// The datagrams of the node's UDP alive service: the 32-byte file probe and
// its answer, the 16-byte sub-site probe and its 32-byte answer. All
// multi-byte fields are little-endian. Probers build their probes with the
// same encoders and check words, so the two sides cannot drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "transfer_formats/zt_types.h"
#include "base/endpoint.h"

namespace alive {

inline constexpr size_t kFileProbeBytes = 32;
inline constexpr size_t kSubSiteProbeBytes = 16;
inline constexpr size_t kAnswerBytes = 32;
inline constexpr uint8_t kFileProbeKind = 1;
using Answer = std::array<uint8_t, kAnswerBytes>;

// The file probe's check words for a file and the node's start-up values.
uint64_t FileQuickCheck(const ztp2p::ZtHash3& quick, uint64_t start0, uint64_t start1);
uint64_t FileTotalCheck(const ztp2p::ZtHash3& total);

struct FileProbe {
  int32_t index = 0;
  uint64_t name_hash = 0;
  uint64_t quick_check = 0;
  uint64_t total_check = 0;

  // A 32-byte datagram of kind 1; the checks are not looked at here.
  static std::optional<FileProbe> Decode(std::span<const uint8_t> datagram);
  std::array<uint8_t, kFileProbeBytes> Encode() const;
};

struct FileAnswer {
  Endpoint prober;  // the address and port the probe came from
  int32_t index = 0;
  int64_t size = 0;

  static std::optional<FileAnswer> Decode(std::span<const uint8_t> datagram, bool ipv6);
  Answer Encode() const;
};

struct SubSiteProbe {
  uint8_t salt = 0;  // byte 1, part of the check input
  uint16_t id = 0;
  uint32_t request = 0;

  // A 16-byte datagram whose kind, marker, non-zero id and request value and
  // both checks are right (CheckSubSiteProbe).
  static std::optional<SubSiteProbe> Decode(std::span<const uint8_t> datagram);
  std::array<uint8_t, kSubSiteProbeBytes> Encode() const;
};

struct SubSiteAnswer {
  uint16_t id = 0;
  uint32_t request = 0;
  bool ipv6 = false;
  uint8_t address[16] = {};  // IPv4: host-order u32 in bytes 0..3
  uint16_t port = 0;

  // An answer whose kind, flag, family and both checks are right.
  static std::optional<SubSiteAnswer> Decode(std::span<const uint8_t> datagram);
  Answer Encode() const;
};

}  // namespace alive

bool CheckSubSiteProbe(std::span<const uint8_t> datagram);
