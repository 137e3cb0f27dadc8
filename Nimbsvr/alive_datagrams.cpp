#include "Nimbsvr/alive_datagrams.h"

#include <cstring>

#include "base/byte_order.h"
#include "base/wire_constants.h"

namespace alive {
namespace {

uint64_t Fold64(uint64_t value, uint64_t word) {
  value = Rotl64(value ^ word, wire::kAliveFoldRotation8) * wire::kAliveFoldMultiplier64;
  return value ^ (value >> 29);
}

uint32_t FoldBytes(uint32_t h, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) h = (h ^ b) * 0x01000193u;
  return h;
}

uint32_t Finish32(uint32_t h) {
  h ^= h >> 15;
  h *= wire::kAliveByteFinish32;
  return h ^ (h >> 13);
}

uint16_t ProbeCheck16(const uint8_t* probe) {
  return static_cast<uint16_t>(Finish32(FoldBytes(wire::kAliveProbeCheck16Start32, {probe + 1, 7})));
}

uint32_t ProbeCheck32(const uint8_t* probe) {
  return Finish32(FoldBytes(wire::kAliveProbeCheck32Start32, {probe + 1, 11}));
}

// The answer's fields that its checks cover: bytes 0..24 and 26..27.
uint32_t AnswerFold(uint32_t start, const uint8_t* answer) {
  return FoldBytes(FoldBytes(start, {answer, 25}), {answer + 26, 2});
}

uint8_t AnswerCheck8(const uint8_t* answer) {
  return static_cast<uint8_t>(Finish32(AnswerFold(wire::kAliveAnswerCheck8Start32, answer)));
}

uint32_t AnswerCheck32(const uint8_t* answer, uint32_t request) {
  uint8_t value[4];
  StoreLe32(value, request);
  return Finish32(FoldBytes(AnswerFold(wire::kAliveAnswerCheck32Start32, answer), value));
}

}  // namespace

uint64_t FileQuickCheck(const ztp2p::ZtHash3& quick, uint64_t start0, uint64_t start1) {
  uint64_t v = wire::kAliveQuickCheckStart64;
  for (uint64_t word : {quick.word[0], quick.word[1], quick.word[2], start0, start1}) v = Fold64(v, word);
  return v;
}

uint64_t FileTotalCheck(const ztp2p::ZtHash3& total) {
  uint64_t v = wire::kAliveTotalCheckStart64;
  for (uint64_t word : total.word) v = Fold64(v, word);
  return v;
}

std::optional<FileProbe> FileProbe::Decode(std::span<const uint8_t> d) {
  if (d.size() != kFileProbeBytes || d[0] != kFileProbeKind) return std::nullopt;
  FileProbe p;
  p.index = static_cast<int32_t>(LoadLe32(&d[4]));
  p.name_hash = LoadLe64(&d[8]);
  p.quick_check = LoadLe64(&d[16]);
  p.total_check = LoadLe64(&d[24]);
  return p;
}

std::array<uint8_t, kFileProbeBytes> FileProbe::Encode() const {
  std::array<uint8_t, kFileProbeBytes> d{};
  d[0] = kFileProbeKind;
  StoreLe32(&d[4], static_cast<uint32_t>(index));
  StoreLe64(&d[8], name_hash);
  StoreLe64(&d[16], quick_check);
  StoreLe64(&d[24], total_check);
  return d;
}

std::optional<FileAnswer> FileAnswer::Decode(std::span<const uint8_t> d, bool ipv6) {
  if (d.size() != kAnswerBytes || d[0] != kFileProbeKind) return std::nullopt;
  FileAnswer a;
  a.prober = Endpoint::Of(ipv6, &d[16], LoadLe16(&d[2]));
  if (!ipv6) std::memset(a.prober.address + 4, 0, 12);
  a.index = static_cast<int32_t>(LoadLe32(&d[4]));
  a.size = static_cast<int64_t>(LoadLe64(&d[8]));
  return a;
}

Answer FileAnswer::Encode() const {
  Answer d{};
  d[0] = kFileProbeKind;
  StoreLe16(&d[2], prober.port);
  StoreLe32(&d[4], static_cast<uint32_t>(index));
  StoreLe64(&d[8], static_cast<uint64_t>(size));
  // The endpoint keeps an IPv4 address in the answer's own form.
  std::memcpy(&d[16], prober.address, prober.IsV6() ? 16 : 4);
  return d;
}

std::optional<SubSiteProbe> SubSiteProbe::Decode(std::span<const uint8_t> d) {
  if (!CheckSubSiteProbe(d)) return std::nullopt;
  SubSiteProbe p;
  p.salt = d[1];
  p.id = LoadLe16(&d[2]);
  p.request = LoadLe32(&d[4]);
  return p;
}

std::array<uint8_t, kSubSiteProbeBytes> SubSiteProbe::Encode() const {
  std::array<uint8_t, kSubSiteProbeBytes> d{};
  d[0] = wire::kAliveSubSiteKind8;
  d[1] = salt;
  StoreLe16(&d[2], id);
  StoreLe32(&d[4], request);
  StoreLe16(&d[8], wire::kAliveSubSiteMarker16);
  StoreLe16(&d[10], ProbeCheck16(d.data()));
  StoreLe32(&d[12], ProbeCheck32(d.data()));
  return d;
}

std::optional<SubSiteAnswer> SubSiteAnswer::Decode(std::span<const uint8_t> d) {
  if (d.size() != kAnswerBytes || d[0] != wire::kAliveSubSiteKind8 || d[1] != 1 || (d[24] != 4 && d[24] != 6))
    return std::nullopt;
  SubSiteAnswer a;
  a.id = LoadLe16(&d[2]);
  a.request = LoadLe32(&d[4]);
  a.ipv6 = d[24] == 6;
  std::memcpy(a.address, &d[8], 16);
  a.port = LoadLe16(&d[26]);
  if (d[25] != AnswerCheck8(d.data()) || LoadLe32(&d[28]) != AnswerCheck32(d.data(), a.request))
    return std::nullopt;
  return a;
}

Answer SubSiteAnswer::Encode() const {
  Answer d{};
  d[0] = wire::kAliveSubSiteKind8;
  d[1] = 1;
  StoreLe16(&d[2], id);
  StoreLe32(&d[4], request);
  std::memcpy(&d[8], address, ipv6 ? 16 : 4);
  d[24] = ipv6 ? 6 : 4;
  StoreLe16(&d[26], port);
  d[25] = AnswerCheck8(d.data());
  StoreLe32(&d[28], AnswerCheck32(d.data(), request));
  return d;
}

}  // namespace alive

bool CheckSubSiteProbe(std::span<const uint8_t> d) {
  return d.size() == alive::kSubSiteProbeBytes && d[0] == wire::kAliveSubSiteKind8 && LoadLe16(&d[2]) != 0 &&
         LoadLe32(&d[4]) != 0 && LoadLe16(&d[8]) == wire::kAliveSubSiteMarker16 &&
         LoadLe16(&d[10]) == alive::ProbeCheck16(d.data()) && LoadLe32(&d[12]) == alive::ProbeCheck32(d.data());
}
