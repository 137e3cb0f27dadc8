#include "TorvaneCore/core_discovery.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TorvaneCore/CoreConfig.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/CoreThreadContext.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_peer_table.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_wire.h"

namespace {

constexpr uint8_t kLastProbedOctet = 254;
constexpr uint16_t kLastProbedGroup = 0xFFFE;

// The sealed 32-byte hello, the same for every address of a range.
bool BuildHello(uint64_t node_seed, const uint8_t bytes[4], uint64_t network_key, uint8_t (&out)[kCoreMinDatagram]) {
  CoreControlPacket packet;
  packet.sub_code = kCoreControlHello;
  std::memcpy(packet.bytes, bytes, 4);
  packet.node_seed = node_seed;
  packet.derived = DeriveNodeHello(network_key, node_seed, bytes);
  return BuildControlDatagram(packet, out) == static_cast<int>(kCoreMinDatagram);
}

// Whether the datagram's source address is one of this host's: only a
// local address can be bound.
bool FromLocalAddress(const CoreReceivedDatagram& datagram) {
  sockaddr_storage local = datagram.from;
  const int family = datagram.ipv6 ? AF_INET6 : AF_INET;
  if (datagram.ipv6)
    reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
  else
    reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
  const int probe = socket(family, SOCK_DGRAM, 0);
  if (probe < 0) return false;
  const bool local_address = bind(probe, reinterpret_cast<const sockaddr*>(&local), datagram.from_length) == 0;
  close(probe);
  return local_address;
}

bool KnownPeer(CoreThreadContext& context, bool ipv6, const uint8_t* address16, uint16_t port) {
  const CoreConfig& config = *context.config;
  KX_LockGuard guard(context.run_state->peer_lock);
  for (int32_t i = 0; i < config.MaxPeerNum; ++i) {
    const CorePeerEntry& entry = context.peers[i];
    if (entry.used && (entry.ipv6 != 0) == ipv6 && entry.port == port &&
        std::memcmp(entry.address, address16, 16) == 0)
      return true;
  }
  return false;
}

// Sends a reply (answer or confirm) to the sender of `datagram`.
void SendReply(CoreThreadContext& context, const CoreReceivedDatagram& datagram, uint8_t sub_code,
               uint64_t other_seed) {
  const CoreConfig& config = *context.config;
  const uint64_t key = config.network_key.load(std::memory_order_relaxed);
  CoreControlPacket reply;
  reply.sub_code = sub_code;
  reply.node_seed = context.run_state->node_seed != 0 ? context.run_state->node_seed : 1;
  reply.bytes[0] = 1;
  for (int i = 0; i < 3; ++i) reply.bytes[1 + i] = config.MyResourceType[i];
  reply.derived = DeriveNodeAnswer(key, reply.node_seed, other_seed, reply.bytes);
  uint8_t out[kCoreMinDatagram];
  if (BuildControlDatagram(reply, out) != static_cast<int>(kCoreMinDatagram)) return;
  sendto(datagram.socket, out, sizeof out, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&datagram.from),
         datagram.from_length);
  context.run_state->control_sent.fetch_add(1, std::memory_order_relaxed);
}

void HandleHello(CoreThreadContext& context, const CoreReceivedDatagram& datagram, const CoreControlPacket& hello) {
  context.state_code.store(kStateHello, std::memory_order_relaxed);
  const CoreConfig& config = *context.config;
  const uint64_t key = config.network_key.load(std::memory_order_relaxed);
  if (DeriveNodeHello(key, hello.node_seed, hello.bytes) != hello.derived) return;
  uint8_t sub_code = kCoreControlConfirm;
  if (context.run_state->service_mode == 0) {
    context.state_code.store(kStateLookup, std::memory_order_relaxed);
    uint8_t address[16];
    uint16_t port = 0;
    SenderAddress(datagram, address, port);
    if (!KnownPeer(context, datagram.ipv6, address, port)) sub_code = kCoreControlAnswer;
  }
  SendReply(context, datagram, sub_code, hello.node_seed);
}

// An answer or a confirm: checked against this node's seed; the sender
// joins the peer table (outside service mode), an answer is confirmed.
void HandleReply(CoreThreadContext& context, const CoreReceivedDatagram& datagram, const CoreControlPacket& reply) {
  context.state_code.store(kStateAnswerConfirm, std::memory_order_relaxed);
  const CoreConfig& config = *context.config;
  CoreRunState& run = *context.run_state;
  const uint64_t key = config.network_key.load(std::memory_order_relaxed);
  if (DeriveNodeAnswer(key, reply.node_seed, run.node_seed, reply.bytes) != reply.derived) return;
  if (reply.sub_code == kCoreControlAnswer) SendReply(context, datagram, kCoreControlConfirm, reply.node_seed);
  if (run.service_mode != 0) return;
  uint8_t address[16];
  uint16_t port = 0;
  SenderAddress(datagram, address, port);
  if (datagram.ipv6)
    AddPeerIpv6WithPunch(context.peers, &run.peer_lock, config.MaxPeerNum, address, port, datagram.socket);
  else
    AddPeerIpv4WithPunch(context.peers, &run.peer_lock, config.MaxPeerNum, LoadLe32(address), port, datagram.socket);
}

}  // namespace

uint32_t NextProbeIpv4(uint32_t address) {
  uint32_t b = (address >> 16) & 0xFF, c = (address >> 8) & 0xFF, d = address & 0xFF;
  if (d < kLastProbedOctet) {
    ++d;
  } else {
    d = 0;
    if (++c > 0xFF) {
      c = 0;
      b = (b + 1) & 0xFF;
    }
  }
  return (address & 0xFF000000u) | (b << 16) | (c << 8) | d;
}

void NextProbeIpv6(uint8_t* address16) {
  uint16_t last = static_cast<uint16_t>((address16[14] << 8) | address16[15]);
  uint16_t before = static_cast<uint16_t>((address16[12] << 8) | address16[13]);
  if (last < kLastProbedGroup) {
    ++last;
  } else {
    last = 0;
    ++before;  // wraps from 0xFFFF to 0 with the last group
  }
  address16[12] = static_cast<uint8_t>(before >> 8);
  address16[13] = static_cast<uint8_t>(before);
  address16[14] = static_cast<uint8_t>(last >> 8);
  address16[15] = static_cast<uint8_t>(last);
}

uint32_t SendHelloIpv4(uint32_t start, uint16_t count, SOCKET socket, uint64_t node_seed, const uint8_t bytes[4],
                       uint16_t port, uint64_t network_key) {
  uint8_t hello[kCoreMinDatagram];
  if (count == 0 || !BuildHello(node_seed, bytes, network_key, hello)) return 0;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  uint32_t address = start;
  for (uint32_t i = 0; i < count; ++i) {
    to.sin_addr.s_addr = htonl(address);
    sendto(socket, hello, sizeof hello, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    address = NextProbeIpv4(address);
  }
  return count;
}

uint32_t SendHelloIpv6(const uint8_t* start16, uint16_t count, SOCKET socket, uint64_t node_seed,
                       const uint8_t bytes[4], uint16_t port, uint64_t network_key) {
  uint8_t hello[kCoreMinDatagram];
  if (count == 0 || start16 == nullptr || !BuildHello(node_seed, bytes, network_key, hello)) return 0;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  uint8_t address[16];
  std::memcpy(address, start16, 16);
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(&to.sin6_addr, address, 16);
    sendto(socket, hello, sizeof hello, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    NextProbeIpv6(address);
  }
  return count;
}

void HandleControlPacket(CoreThreadContext& context, const CoreReceivedDatagram& datagram) {
  const CoreControlPacket packet = DecodeControlPacket(datagram.payload.first<kCoreControlPacketSize>());
  // A node probing a range that holds its own address hears its own hello;
  // it must not answer itself into its own peer table. Node seeds are not
  // unique (nodes started at the same moment may share one), so a packet
  // with this node's seed is its own only when it came from a local address.
  if (packet.node_seed == context.run_state->node_seed && FromLocalAddress(datagram)) return;
  switch (packet.sub_code) {
    case kCoreControlHello:
      HandleHello(context, datagram, packet);
      break;
    case kCoreControlAnswer:
    case kCoreControlConfirm:
      HandleReply(context, datagram, packet);
      break;
    default:
      break;
  }
}
