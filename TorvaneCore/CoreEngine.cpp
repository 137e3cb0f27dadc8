#include "TorvaneCore/CoreEngine.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/CoreJfileSubChannel.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreSubDataChannel.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_receive.h"

namespace {

constexpr int kServiceBroadcastLimit = 10;
constexpr int kServicePortChannelLimit = 8;

template <typename T>
std::unique_ptr<T[]> AllocateArray(int32_t count) {
  if (count <= 0) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[static_cast<size_t>(count)]);
}

void Dispatch(CoreEngine& engine, const CoreReceivedDatagram& datagram) {
  const CoreHeader& header = datagram.header;
  if (!DispatchTakes(header.command, header.direction, engine.RunState().service_mode != 0)) return;
  switch (header.command) {
    case kCoreCmdKeepAlive:
    case kCoreCmdLogin:
    case kCoreCmdConnect:
    case kCoreCmdKeepAliveAnswer:
    case kCoreCmdConnectAccepted:
    case kCoreCmdNoFreeSlot:
    case kCoreCmdConnectRefused:
    case kCoreCmdLoginRefused:
    case kCoreCmdLoginAccepted:
    case kCoreCmdClose:
      HandleSessionCommand(engine, datagram);
      break;
    case kCoreCmdReliableData:
    case kCoreCmdAcknowledgement:
    case kCoreCmdData:
    case kCoreCmdMessage:
    case kCoreCmdGlobalMessage:
      HandleSessionTraffic(engine, datagram);
      break;
    case kCoreCmdSubChannelControl:
    case kCoreCmdSubChannelBlock:
    case kCoreCmdSubChannelBlockAck:
      HandleSubChannelPacket(engine, datagram);
      break;
    case kCoreCmdPeerRecord:
      HandlePeerRecordPacket(engine, datagram);
      break;
    default:
      break;
  }
}

}  // namespace

CoreEngine::CoreEngine(CoreEnv& env) : env_(env) {}

CoreEngine::~CoreEngine() = default;

void CoreEngine::SetErrorText(const char* text) { std::snprintf(error_text_, sizeof error_text_, "%s", text); }

void CoreEngine::SetPrivateModeAndKey(bool on, uint64_t key) {
  config_.network_key.store(on ? key : 0, std::memory_order_relaxed);
  config_.private_mode.store(on ? 1 : 0, std::memory_order_relaxed);
}

bool CoreEngine::IsNetPrivate() const { return config_.private_mode.load(std::memory_order_relaxed) == 0; }

bool CoreEngine::IsNetPublic() const { return config_.AcceptPeerType == 0; }

void CoreEngine::ResetRunState() {
  for (std::atomic<uint64_t>* counter :
       {&run_state_.total_upload, &run_state_.second_total, &run_state_.total_download, &run_state_.fourth_total,
        &run_state_.pool_overflows, &run_state_.control_received, &run_state_.control_sent,
        &run_state_.peer_already_connected})
    counter->store(0);
  run_state_.pasv_connections = 0;
  run_state_.port_connections = 0;
  run_state_.probes_running = 0;
  run_state_.node_seed = MakeNodeSeed();
  run_state_.service_mode = ServiceMode() ? 1 : 0;
}

void CoreEngine::FreeChannels() {
  broadcast_.reset();
  if (pasv_) {
    for (int32_t i = 0; i < config_.PasvSlotCount(); ++i) {
      CorePasvChannel& slot = pasv_[i];
      if (slot.copy_owned && slot.packet_queued) slot.reliable_copy.reset();
    }
    pasv_.reset();
  }
  peers_.reset();
  if (port_) {
    for (int32_t i = 0; i < config_.MaxPortChannel; ++i) {
      CorePortChannel& slot = port_[i];
      if (slot.copy_owned && slot.packet_queued) slot.reliable_copy.reset();
    }
    port_.reset();
  }
  subdata_.reset();
  jfile_.reset();
}

bool CoreEngine::AllocChannels() {
  FreeChannels();
  // A first set-up with one byte more per slot proves the memory is there
  // before the arrays take theirs; the pool is set up for good at the end.
  if (!pool_.Init(static_cast<uint64_t>(config_.MaxMsgPacketNum), kCorePoolSlotSize + 1)) return false;

  const bool service = ServiceMode();
  if (service && config_.DirectBroadCastNum > kServiceBroadcastLimit) config_.DirectBroadCastNum = kServiceBroadcastLimit;
  broadcast_ = AllocateArray<CoreBroadcastEntry>(config_.DirectBroadCastNum);
  if (!broadcast_) return SetErrorText("Error: failed to malloc memory for broadcast"), false;
  std::memset(broadcast_.get(), 0, sizeof(CoreBroadcastEntry) * static_cast<size_t>(config_.DirectBroadCastNum));

  pasv_ = AllocateArray<CorePasvChannel>(config_.PasvSlotCount());
  if (!pasv_) return SetErrorText("Error: failed to malloc memory for pasv channel"), false;

  if (service && config_.MaxPortChannel > kServicePortChannelLimit) config_.MaxPortChannel = kServicePortChannelLimit;
  port_ = AllocateArray<CorePortChannel>(config_.MaxPortChannel);
  if (!port_) return SetErrorText("Error: failed to malloc memory for port channel"), false;

  subdata_ = AllocateArray<CoreSubDataChannel>(config_.MaxSubDataChannel);
  if (!subdata_) return SetErrorText("Error: failed to malloc memory for sub data channel"), false;
  for (int32_t i = 0; i < config_.MaxSubDataChannel; ++i) subdata_[i].own_index = i;

  jfile_ = AllocateArray<CoreJfileSubChannel>(config_.JfileSlotCount());
  if (!jfile_) return SetErrorText("Error: failed to malloc memory for jfile channel"), false;

  peers_ = AllocateArray<CorePeerEntry>(config_.MaxPeerNum);
  if (!peers_) return SetErrorText("Error: failed to malloc memory for peers"), false;
  for (int32_t i = 0; i < config_.MaxPeerNum; ++i) {
    peers_[i] = CorePeerEntry{};
    peers_[i].port_channel_index = -1;
  }

  if (!pool_.Init(static_cast<uint64_t>(config_.MaxMsgPacketNum), kCorePoolSlotSize))
    return SetErrorText("Error: failed to malloc memory for message pool"), false;
  return true;
}

bool CoreEngine::PrepareRun(const char* ini_path) {
  ReadCoreConfig(ini_path, config_);
  ResetRunState();
  admission_.Clear();
  refused_peers_.Clear();
  if (!AllocChannels()) return false;
  ClearErrorText();
  return true;
}

void CoreEngine::LoadStartLists(const char* peer_file, const char* broadcast_file, const char* peer_file2,
                                const char* broadcast_file2) {
  const bool private_mode = config_.private_mode.load() != 0;
  const int selector = private_mode ? 0 : 1;
  LoadPeerFile(peer_file, selector);
  LoadPeerFile2(peer_file2, selector);
  LoadBroadCastList(broadcast_file, private_mode ? 1 : 0);
  LoadBroadCastList(broadcast_file2, -1);
}

bool CoreEngine::HandleDatagram(std::span<uint8_t> bytes, const Endpoint& from, const CoreReceiver& receiver,
                                const Endpoint* to) {
  CoreReceivedDatagram datagram;
  datagram.from = from;
  if (to != nullptr) datagram.to = *to;
  datagram.receiver = &receiver;
  const int packet_class = EnvelopeOpen(bytes);
  if (packet_class < 0) return false;
  datagram.payload = bytes.subspan(kCoreEnvelopeSize);
  if (packet_class == kCoreClassControl) {
    std::span<const uint8_t, kCoreControlPacketSize> packet = datagram.payload.first<kCoreControlPacketSize>();
    if (!ControlPacketCheck(packet)) return true;  // dropped without counting
    run_state_.control_received.fetch_add(1, std::memory_order_relaxed);
    HandleControlPacket(*this, datagram);
    return true;
  }
  if (CoreHeaderValidate(datagram.payload) < 0) return false;
  std::span<const uint8_t, kCoreHeaderSize> header = datagram.payload.first<kCoreHeaderSize>();
  if (CoreHeaderIndexCheck(header, static_cast<uint32_t>(config_.PasvSlotCount()),
                           static_cast<uint32_t>(config_.MaxPortChannel)) < 0)
    return false;
  datagram.header = DecodeCoreHeader(header);
  datagram.payload = datagram.payload.subspan(kCoreHeaderSize);
  datagram.NoteState(datagram.header.command);
  Dispatch(*this, datagram);
  return true;
}

void CoreReceivedDatagram::NoteState(uint32_t code) const {
  if (receiver != nullptr && receiver->state_code != nullptr)
    receiver->state_code->store(code, std::memory_order_relaxed);
}

uint32_t CoreReceivedDatagram::LoopWord() const { return receiver != nullptr ? receiver->loop_word : 0; }

bool DispatchTakes(uint8_t command, uint8_t direction, bool service_mode) {
  switch (command) {
    case kCoreCmdLogin:
    case kCoreCmdConnect:
      return direction == kCoreDirectionToPasv;
    case kCoreCmdConnectAccepted:
    case kCoreCmdNoFreeSlot:
    case kCoreCmdConnectRefused:
    case kCoreCmdLoginRefused:
    case kCoreCmdLoginAccepted:
      return direction == kCoreDirectionToPort;
    // Keep-alives go both ways: an accepting side probes its peer with them.
    case kCoreCmdKeepAlive:
    case kCoreCmdKeepAliveAnswer:
    case kCoreCmdClose:
    case kCoreCmdReliableData:
    case kCoreCmdAcknowledgement:
    case kCoreCmdData:
    case kCoreCmdMessage:
    case kCoreCmdGlobalMessage:
    case kCoreCmdSubChannelControl:
    case kCoreCmdSubChannelBlock:
    case kCoreCmdSubChannelBlockAck:
      return true;
    case kCoreCmdPeerRecord:
      return !service_mode;
    default:
      return false;
  }
}

CorePacketInfo MakeCorePacketInfo(const CoreReceivedDatagram& datagram, uint8_t side, uint8_t detail,
                                  uint16_t payload_length, int32_t local_index, int32_t session_id) {
  CorePacketInfo info{};
  info.ipv6 = datagram.Ipv6() ? 1 : 0;
  info.side = side;
  info.packet_type = datagram.header.command;
  info.detail = detail;
  info.payload_length = payload_length;
  if (side != kCorePacketSideGlobal) {
    info.check_word = datagram.header.check_word;
    info.local_index = local_index;
    info.remote_index = datagram.header.sender_index;
    info.session_id = session_id;
  }
  return info;
}
