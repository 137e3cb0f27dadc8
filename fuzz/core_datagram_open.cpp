// Opens and checks one datagram as the core's receive threads do: envelope,
// then the control packet or the session header, index check and payload.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "TorvaneCore/core_wire.h"

namespace {

constexpr uint32_t kPasvSlots = 524;
constexpr uint32_t kPortSlots = 256;

void OpenSessionPayload(std::span<uint8_t> payload) {
  if (CoreHeaderValidate(payload) != 1) return;
  std::span<const uint8_t, kCoreHeaderSize> header_bytes = payload.first<kCoreHeaderSize>();
  if (CoreHeaderIndexCheck(header_bytes, kPasvSlots, kPortSlots) < 0) return;
  const CoreHeader header = DecodeCoreHeader(header_bytes);
  std::span<uint8_t> body = payload.subspan(kCoreHeaderSize);
  if (header.command == kCoreCmdGlobalMessage) {
    MessageFrameOpen(body, header.check_word, static_cast<uint16_t>(body.size()));
    return;
  }
  // The session keys live in the slots; the check word stands in for them.
  if (!PayloadOpen(body, header.check_word, header.word_a, header.word_b)) return;
  if (header.command == kCoreCmdMessage) {
    MessageFrameOpen(body, header.word_c, header.check_word);
  } else if (header.command == kCoreCmdPeerRecord && body.size() == kCorePeerRecordSize) {
    DecodePeerRecord(body.first<kCorePeerRecordSize>());
  } else if (header.command == kCoreCmdSubChannelBlock && body.size() >= kJfileBlockHeadSize) {
    const auto head = body.first<kJfileBlockHeadSize>();
    if (JfileBlockHeadCheck(head) == head[3]) {
      uint64_t value;
      uint16_t sum;
      JfileBlockChecksum(body.subspan(kJfileBlockHeadSize), &value, &sum);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t buffer[kCoreReceiveBufferSize];
  if (size > sizeof buffer) return 0;
  std::memcpy(buffer, data, size);
  std::span<uint8_t> datagram(buffer, size);
  const int packet_class = EnvelopeOpen(datagram);
  if (packet_class == kCoreClassControl) {
    const auto packet = datagram.subspan(kCoreEnvelopeSize).first<kCoreControlPacketSize>();
    if (ControlPacketCheck(packet)) DecodeControlPacket(packet);
  } else if (packet_class == kCoreClassSession) {
    OpenSessionPayload(datagram.subspan(kCoreEnvelopeSize));
  }
  return 0;
}
