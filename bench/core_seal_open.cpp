// Seal and open of 1400-byte core session datagrams against a plain memcpy of
// the same 1400 bytes, in one run.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "TorvaneCore/core_wire.h"

namespace {

constexpr size_t kDatagramSize = 1400;
constexpr size_t kPayloadSize = kDatagramSize - kCoreEnvelopeSize - kCoreHeaderSize;
constexpr int kRounds = 400000;
constexpr uint16_t kKey = 0x5A17;

// Keeps the compiler from dropping work whose result is not otherwise used.
void Consume(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Report(const char* what, double seconds) {
  const double per_second = kRounds / seconds;
  std::printf("%-34s %10.0f datagrams/s  %8.1f MB/s\n", what, per_second, per_second * kDatagramSize / 1e6);
}

}  // namespace

int main() {
  std::vector<uint8_t> payload(kPayloadSize);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13 + 7);
  std::vector<uint8_t> datagram(kCoreReceiveBufferSize), copy(kDatagramSize);
  CoreHeader header;
  header.direction = kCoreDirectionToPasv;
  header.version = 1;
  header.command = kCoreCmdData;
  header.check_word = 0x1234;
  header.sender_index = 3;
  header.receiver_index = 9;

  uint64_t failures = 0;
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    payload[0] = static_cast<uint8_t>(round);
    const int length = BuildSessionDatagramWithTick(header, payload, true, kKey, datagram, round);
    std::span<uint8_t> received(datagram.data(), static_cast<size_t>(length));
    if (EnvelopeOpen(received) != kCoreClassSession) ++failures;
    std::span<uint8_t> session = received.subspan(kCoreEnvelopeSize);
    if (CoreHeaderValidate(session) != 1) ++failures;
    const CoreHeader got = DecodeCoreHeader(session.first<kCoreHeaderSize>());
    if (!PayloadOpen(session.subspan(kCoreHeaderSize), kKey, got.word_a, got.word_b)) ++failures;
    Consume(datagram.data());
  }
  const double seal_open = Seconds(std::chrono::steady_clock::now() - start);

  start = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    datagram[0] = static_cast<uint8_t>(round);
    std::memcpy(copy.data(), datagram.data(), kDatagramSize);
    Consume(copy.data());
  }
  const double copy_time = Seconds(std::chrono::steady_clock::now() - start);

  std::printf("1400-byte datagrams, %d rounds\n", kRounds);
  Report("seal + open (session data packet)", seal_open);
  Report("memcpy of the same bytes", copy_time);
  std::printf("seal + open costs %.1f times a memcpy\n", seal_open / copy_time);
  if (failures != 0) {
    std::printf("FAILED: %llu datagrams did not open\n", static_cast<unsigned long long>(failures));
    return 1;
  }
  return 0;
}
