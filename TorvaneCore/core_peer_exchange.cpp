#include "TorvaneCore/core_peer_exchange.h"

#include <cstring>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/CoreEngine.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_peer_table.h"
#include "TorvaneCore/core_receive.h"
#include "TorvaneCore/core_session_view.h"

namespace {

constexpr uint8_t kVersionStep = 21;
constexpr int32_t kVersionSlotsPerStep = 30;
constexpr int32_t kVersionSteps = 10;

uint8_t HeaderVersion(int32_t slot_index) {
  return static_cast<uint8_t>(kVersionStep * ((slot_index / kVersionSlotsPerStep) % kVersionSteps) + 1);
}

// Builds and sends the command-34 datagram for one session.
void SendRecordTo(CoreEnv& env, const CoreSessionView& session, int32_t slot_index, bool port_side,
                  const CorePeerRecord& record) {
  uint8_t plain[kCorePeerRecordSize];
  EncodePeerRecord(record, plain);
  CoreHeader header;
  header.direction = port_side ? kCoreDirectionToPasv : kCoreDirectionToPort;
  header.version = HeaderVersion(slot_index);
  header.command = kCoreCmdPeerRecord;
  header.check_word = session.check_word;
  header.sender_index = slot_index;
  header.receiver_index = session.remote_index;
  uint8_t out[kCoreEnvelopeSize + kCoreHeaderSize + kCorePeerRecordSize];
  const int length = BuildSessionDatagramWithTick(header, plain, true, session.receiver_key, out, env.Tick());
  if (length <= 0) return;
  env.SendNow(Endpoint::Of(session.ipv6, session.address, session.port),
              std::span<const uint8_t>(out, static_cast<size_t>(length)));
}

int Relay(CoreEngine* engine, bool ipv6, const CorePeerRecord& record, uint8_t filter, int sessions,
          bool port_side, int start_index, int skip_index) {
  if (engine == nullptr) return -1;
  // Records go out on the socket of their family only.
  if (!engine->Env().CanSend(ipv6)) return -2;
  const CoreConfig& config = engine->Config();
  CorePortChannel* port = engine->PortChannels();
  CorePasvChannel* pasv = engine->PasvChannels();
  const int32_t slots = port_side ? config.MaxPortChannel : config.PasvSlotCount();
  if ((port_side ? static_cast<void*>(port) : static_cast<void*>(pasv)) == nullptr) return 0;
  if (start_index < 0 || start_index >= slots) start_index = 0;
  int sent = 0;
  for (int32_t step = 0; step < slots && sent < sessions; ++step) {
    const int32_t i = (start_index + step) % slots;
    if (i == skip_index) continue;
    const bool used = port_side ? port[i].used.load(std::memory_order_relaxed) != 0
                                : pasv[i].used.load(std::memory_order_relaxed) != 0;
    if (!used) continue;
    const CoreSessionView session = port_side ? ReadPortSession(port[i]) : ReadPasvSession(pasv[i]);
    if (!session.used || !session.app_login || session.ipv6 != ipv6) continue;
    if (!PeerFilterMatches(filter, ipv6, session.address)) continue;
    // A node is not told of itself: it would open a session to itself.
    if (session.port == record.port && std::memcmp(session.address, record.address, 16) == 0) continue;
    SendRecordTo(engine->Env(), session, i, port_side, record);
    ++sent;
  }
  return sent;
}

// Checks a received record against the session it names. The plain record
// and whether it may be used.
bool AcceptRecord(CoreEngine& engine, const CoreReceivedDatagram& datagram, bool port_side,
                  CorePeerRecord& record) {
  const CoreHeader& header = datagram.header;
  const int32_t index = header.receiver_index;
  if (header.sender_sub_channel != 0 || header.receiver_sub_channel != 0) return false;
  if (header.payload_length != kCorePeerRecordSize || datagram.payload.size() != kCorePeerRecordSize) return false;
  const CoreSessionView session =
      port_side ? ReadPortSession(engine.PortChannels()[index]) : ReadPasvSession(engine.PasvChannels()[index]);
  if (!session.Counts() || session.abort || session.ipv6 != datagram.Ipv6()) return false;
  if (session.remote_index != header.sender_index) return false;
  if (datagram.from.port != session.port || std::memcmp(datagram.from.address, session.address, 16) != 0) return false;
  uint8_t plain[kCorePeerRecordSize];
  std::memcpy(plain, datagram.payload.data(), kCorePeerRecordSize);
  if (!PayloadOpen(plain, session.own_key, header.word_a, header.word_b)) return false;
  record = DecodePeerRecord(plain);
  if (record.version != kPeerRecordKind || record.hops > kPeerRecordMaxHops) return false;
  if ((record.ipv6 != 0) != datagram.Ipv6()) return false;
  // The session must still be the one that was checked.
  const int32_t now_id = port_side ? engine.PortChannels()[index].session_id.load(std::memory_order_relaxed)
                                   : engine.PasvChannels()[index].session_id.load(std::memory_order_relaxed);
  return now_id == session.session_id;
}

void AddAnnouncedNode(CoreEngine& engine, const CorePeerRecord& record) {
  const CoreConfig& config = engine.Config();
  CoreRunState& run = engine.RunState();
  // Announced nodes meet the same address filter as every other peer, so a
  // logged-in peer cannot make this node punch or connect to any address.
  if (!engine.AdmitsPeer(record.ipv6 != 0, record.address)) return;
  const int32_t index =
      record.ipv6 ? AddPeerIpv6WithPunch(engine.Peers(), &run.peer_lock, config.MaxPeerNum, record.address,
                                         record.port, &engine.Env())
                  : AddPeerIpv4WithPunch(engine.Peers(), &run.peer_lock, config.MaxPeerNum, LoadLe32(record.address),
                                         record.port, &engine.Env());
  if (index < 0) return;
  KX_LockGuard guard(run.peer_lock);
  engine.Peers()[index].type = record.type;
  engine.Peers()[index].server = 0;
  engine.Peers()[index].caller_value = 0;
}

}  // namespace

bool PeerFilterMatches(uint8_t filter, bool ipv6, const uint8_t* address16) {
  if (filter == kPeerFilterAll) return true;
  // Byte 0 is the last octet of an IPv4 address (stored little-endian) and
  // the first byte of an IPv6 address.
  (void)ipv6;
  return address16[0] == filter;
}

int RelayPeerRecordIpv4(CoreEngine* engine, const CorePeerRecord& record, uint8_t filter, int sessions,
                        bool port_side, int start_index, int skip_index) {
  return Relay(engine, false, record, filter, sessions, port_side, start_index, skip_index);
}

int RelayPeerRecordIpv6(CoreEngine* engine, const CorePeerRecord& record, uint8_t filter, int sessions,
                        bool port_side, int start_index, int skip_index) {
  return Relay(engine, true, record, filter, sessions, port_side, start_index, skip_index);
}

void HandlePeerRecordPacket(CoreEngine& engine, const CoreReceivedDatagram& datagram) {
  if (engine.RunState().service_mode != 0) return;
  const bool port_side = datagram.header.direction == kCoreDirectionToPort;
  CorePeerRecord record;
  if (!AcceptRecord(engine, datagram, port_side, record)) return;
  AddAnnouncedNode(engine, record);
  ++record.filter;
  if (record.filter == kPeerFilterAll || record.hops == 0) return;
  --record.hops;
  if (record.fan_out == 0 || record.fan_out > kPeerRecordMaxFanOut) record.fan_out = kPeerRecordMaxFanOut;
  const CoreConfig& config = engine.Config();
  const uint32_t modulus = static_cast<uint32_t>(port_side ? config.MaxPortChannel : config.MaxPasvChannel);
  const int start = modulus == 0 ? 0 : static_cast<int>(engine.Env().Tick() % modulus);
  Relay(&engine, datagram.Ipv6(), record, record.filter, record.fan_out, port_side, start,
        datagram.header.receiver_index);
}
