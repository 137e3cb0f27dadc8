#include "TorvaneCore/core_discovery.h"

#include <cstring>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/CoreEngine.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_peer_table.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_wire.h"

namespace {

constexpr uint8_t kLastProbedOctet = 254;
constexpr uint16_t kLastProbedGroup = 0xFFFE;

// The sealed 32-byte hello, the same for every address of a range.
bool BuildHello(uint64_t node_seed, const uint8_t bytes[4], uint64_t network_key, uint32_t tick,
                uint8_t (&out)[kCoreMinDatagram]) {
  CoreControlPacket packet;
  packet.sub_code = kCoreControlHello;
  std::memcpy(packet.bytes, bytes, 4);
  packet.node_seed = node_seed;
  packet.derived = DeriveNodeHello(network_key, node_seed, bytes);
  return BuildControlDatagramWithTick(packet, out, tick) == static_cast<int>(kCoreMinDatagram);
}

bool KnownPeer(CoreEngine& engine, const Endpoint& sender) {
  const CoreConfig& config = engine.Config();
  KX_LockGuard guard(engine.RunState().peer_lock);
  for (int32_t i = 0; i < config.MaxPeerNum; ++i) {
    const CorePeerEntry& entry = engine.Peers()[i];
    if (entry.used && (entry.ipv6 != 0) == sender.IsV6() && entry.port == sender.port &&
        std::memcmp(entry.address, sender.address, 16) == 0)
      return true;
  }
  return false;
}

// Sends a reply (answer or confirm) to the sender of `datagram`.
void SendReply(CoreEngine& engine, const CoreReceivedDatagram& datagram, uint8_t sub_code,
               uint64_t other_seed) {
  const CoreConfig& config = engine.Config();
  const uint64_t key = config.network_key.load(std::memory_order_relaxed);
  CoreControlPacket reply;
  reply.sub_code = sub_code;
  reply.node_seed = engine.RunState().node_seed != 0 ? engine.RunState().node_seed : 1;
  reply.bytes[0] = 1;
  for (int i = 0; i < 3; ++i) reply.bytes[1 + i] = config.MyResourceType[i];
  reply.derived = DeriveNodeAnswer(key, reply.node_seed, other_seed, reply.bytes);
  uint8_t out[kCoreMinDatagram];
  if (BuildControlDatagramWithTick(reply, out, engine.Env().Tick()) != static_cast<int>(kCoreMinDatagram)) return;
  engine.Env().SendNow(datagram.from, out);
  engine.RunState().control_sent.fetch_add(1, std::memory_order_relaxed);
}

void HandleHello(CoreEngine& engine, const CoreReceivedDatagram& datagram, const CoreControlPacket& hello) {
  datagram.NoteState(kStateHello);
  const CoreConfig& config = engine.Config();
  const uint64_t key = config.network_key.load(std::memory_order_relaxed);
  if (DeriveNodeHello(key, hello.node_seed, hello.bytes) != hello.derived) return;
  uint8_t sub_code = kCoreControlConfirm;
  if (engine.RunState().service_mode == 0) {
    datagram.NoteState(kStateLookup);
    if (!KnownPeer(engine, datagram.from)) sub_code = kCoreControlAnswer;
  }
  SendReply(engine, datagram, sub_code, hello.node_seed);
}

// An answer or a confirm: checked against this node's seed; the sender
// joins the peer table (outside service mode), an answer is confirmed.
void HandleReply(CoreEngine& engine, const CoreReceivedDatagram& datagram, const CoreControlPacket& reply) {
  datagram.NoteState(kStateAnswerConfirm);
  const CoreConfig& config = engine.Config();
  CoreRunState& run = engine.RunState();
  const uint64_t key = config.network_key.load(std::memory_order_relaxed);
  if (DeriveNodeAnswer(key, reply.node_seed, run.node_seed, reply.bytes) != reply.derived) return;
  if (reply.sub_code == kCoreControlAnswer) SendReply(engine, datagram, kCoreControlConfirm, reply.node_seed);
  if (run.service_mode != 0) return;
  const Endpoint& sender = datagram.from;
  if (sender.IsV6())
    AddPeerIpv6WithPunch(engine.Peers(), &run.peer_lock, config.MaxPeerNum, sender.address, sender.port, &engine.Env());
  else
    AddPeerIpv4WithPunch(engine.Peers(), &run.peer_lock, config.MaxPeerNum, sender.Ipv4(), sender.port, &engine.Env());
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

uint32_t SendHelloIpv4(CoreEnv& env, uint32_t start, uint16_t count, uint64_t node_seed, const uint8_t bytes[4],
                       uint16_t port, uint64_t network_key) {
  uint8_t hello[kCoreMinDatagram];
  if (count == 0 || !BuildHello(node_seed, bytes, network_key, env.Tick(), hello)) return 0;
  uint32_t address = start;
  for (uint32_t i = 0; i < count; ++i) {
    env.SendNow(Endpoint::V4(address, port), hello);
    address = NextProbeIpv4(address);
  }
  return count;
}

uint32_t SendHelloIpv6(CoreEnv& env, const uint8_t* start16, uint16_t count, uint64_t node_seed,
                       const uint8_t bytes[4], uint16_t port, uint64_t network_key) {
  uint8_t hello[kCoreMinDatagram];
  if (count == 0 || start16 == nullptr || !BuildHello(node_seed, bytes, network_key, env.Tick(), hello)) return 0;
  uint8_t address[16];
  std::memcpy(address, start16, 16);
  for (uint32_t i = 0; i < count; ++i) {
    env.SendNow(Endpoint::V6(address, port), hello);
    NextProbeIpv6(address);
  }
  return count;
}

void HandleControlPacket(CoreEngine& engine, const CoreReceivedDatagram& datagram) {
  const CoreControlPacket packet = DecodeControlPacket(datagram.payload.first<kCoreControlPacketSize>());
  // A node probing a range that holds its own address hears its own hello;
  // it must not answer itself into its own peer table. Node seeds are not
  // unique (nodes started at the same moment may share one), so a packet
  // with this node's seed is its own only when it came from a local address.
  if (packet.node_seed == engine.RunState().node_seed && engine.Env().IsLocalAddress(datagram.from)) return;
  switch (packet.sub_code) {
    case kCoreControlHello:
      HandleHello(engine, datagram, packet);
      break;
    case kCoreControlAnswer:
    case kCoreControlConfirm:
      HandleReply(engine, datagram, packet);
      break;
    default:
      break;
  }
}
