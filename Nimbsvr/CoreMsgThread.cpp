#include "Nimbsvr/CoreMsgThread.h"

#include <algorithm>
#include <cstring>

#include "TorvaneCore/CorePeerAddr.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneP2p/engine/peer_commands.h"
#include "base/byte_order.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

// Plain data packets wait this long for room in the send path.
constexpr int32_t kSendWaitMs = 0;
constexpr uint8_t kIntroduceType = 0;
constexpr uint8_t kIntroduceHops = 0;
constexpr uint8_t kIntroduceFilter = 255;
constexpr uint8_t kSwapFilter = 255;
constexpr int kMostSwapPeers = 80;

}  // namespace

AppNodeBasicStruct* CoreSessionLink::BasicStruct(const CorePacketInfo& s) {
  int32_t session_id = 0;
  AppNodeBasicStruct* block = core_.TryDirectGetAppNodeBasicStruct(s.local_index, s.side == kCorePacketSidePort ? 1 : 0, &session_id);
  return block != nullptr && session_id == s.session_id ? block : nullptr;
}

bool CoreSessionLink::Lock(const CorePacketInfo& s) {
  return core_.TryLockChannelData(s.local_index, s.side == kCorePacketSidePort ? 1 : 0, s.session_id, s.check_word);
}

void CoreSessionLink::Unlock(const CorePacketInfo& s) {
  core_.TryUnlockChannelData(s.local_index, s.side == kCorePacketSidePort ? 1 : 0);
}

bool CoreSessionLink::SendWithAck(const CorePacketInfo& s, std::string_view line) {
  return core_.TrySendDataWithAck(s.local_index, s.side == kCorePacketSidePort ? 1 : 0, s.session_id, s.check_word,
                                  reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size()));
}

bool CoreSessionLink::SendPlain(const CorePacketInfo& s, std::string_view line) {
  return core_.SendDataByDetail2(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint16_t>(line.size()),
                                 s.side == kCorePacketSidePort ? 1 : 0, s.local_index, s.check_word, s.session_id,
                                 kSendWaitMs);
}

void CoreSessionLink::Abort(const CorePacketInfo& s) {
  core_.TryAbortSession(s.local_index, s.side == kCorePacketSidePort ? 1 : 0, s.session_id, s.check_word);
}

void CoreSessionLink::Introduce(const CorePacketInfo& s, int sessions, int start) {
  uint8_t address[16] = {};
  uint16_t port = 0;
  uint8_t ipv6 = 0;
  if (!core_.TryGetChannelIpPort(s.local_index, 0, s.session_id, s.check_word, address, &port, &ipv6)) return;
  if ((ipv6 != 0) != (s.ipv6 != 0)) return;
  if (ipv6 != 0) {
    core_.TryCorePeerBroadCastIpv6(address, port, kIntroduceType, kIntroduceHops, 0, kIntroduceFilter, sessions,
                                   false, start, s.local_index);
  } else {
    core_.TryCorePeerBroadCastIpv4(LoadLe32(address), port, kIntroduceType, kIntroduceHops, 0, kIntroduceFilter,
                                   sessions, false, start, s.local_index);
  }
}

int32_t CoreSessionLink::OpenJfileSend(const CorePacketInfo& s, const JfileSend& send) {
  return core_.TryInitJfileSubChannel(send.path.c_str(), 0, s.local_index, send.local_sub_channel, s.remote_index,
                                      send.remote_sub_channel, s.session_id, 0, send.sequence_seed, 1, 0, send.end,
                                      send.start, send.block_size, send.transfer_id, send.speed_limit,
                                      send.first_key, send.second_key);
}

int32_t CoreSessionLink::JfileStatus(int32_t slot) { return core_.TryGetJfileSubChannelStatus(slot, nullptr); }

void CoreSessionLink::FreeJfile(int32_t slot) { core_.TryFreeJfileSubChannel(slot); }

int CoreSessionLink::SwapPeers(bool ipv6, int count, int start, std::array<uint8_t, 16>* addresses,
                               uint16_t* ports) {
  CorePeerAddr found[kMostSwapPeers];
  count = std::min(count, kMostSwapPeers);
  int written = 0;
  if (ipv6) {
    written = core_.GetSwapPeerListIpv6(found, ports, count, start, kSwapFilter, 0, true, true);
  } else {
    uint32_t ipv4[kMostSwapPeers];
    written = core_.GetSwapPeerListIpv4(ipv4, ports, count, start, kSwapFilter, 0, true, true);
    for (int i = 0; i < written; ++i) {
      std::memset(found[i].bytes, 0, sizeof found[i].bytes);
      StoreLe32(found[i].bytes, ipv4[i]);
    }
  }
  for (int i = 0; i < written; ++i) std::memcpy(addresses[i].data(), found[i].bytes, 16);
  return written;
}

uint16_t CoreSessionLink::DefaultPort() { return core_.Config().TorvaneDefaultPortNum; }

bool CoreSessionLink::SendMessage(const CorePacketInfo& s, std::string_view line) {
  return core_.SendMsgByDetail(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint16_t>(line.size()),
                               s.side == kCorePacketSidePort ? 1 : 0, s.local_index, s.remote_index, s.check_word,
                               s.session_id, kSendWaitMs);
}

void CoreMsgThread::Run() {
  // The queue exists before the stop flag is first read, so a stop's wake-up
  // post cannot be lost.
  EnsureMessageQueue();
  thread_id_.store(GetCurrentThreadId(), std::memory_order_release);
  // A protocol of an earlier run spoke to a core that is gone.
  protocol_.reset();
  link_.reset();
  MarkRunning();
  MSG message;
  while (!StopRequested() && GetMessage(&message)) {
    Record().loop_tick = GetTickCount();
    switch (message.message) {
      case CoreAllChangeMsg:
        if (++change_notices_ % kJfilePollNotices == 0 && protocol_) protocol_->PollJfileSlots();
        DrainPool();
        break;
      case CoreSingleMsg:
      case CoreBroadMsg:
        DrainPool();
        break;
      default:
        break;
    }
  }
}

void CoreMsgThread::Wake() { PostThreadMessage(thread_id_.load(std::memory_order_acquire), WM_USER, 0, 0); }

CoreMsgProtocol* CoreMsgThread::Protocol(KXNcNetCore& core) {
  if (protocol_ || environment_.config == nullptr || !core.IsRunning()) return protocol_.get();
  link_ = std::make_unique<CoreSessionLink>(core);
  CoreMsgEnvironment environment = environment_;
  environment.link = link_.get();
  environment.step = [this](std::string_view step) { Record().SetStep(step); };
  if (!environment.tick) environment.tick = [] { return GetTickCount(); };
  if (!environment.now) environment.now = [] { return GetTimeOfDay(); };
  protocol_ = std::make_unique<CoreMsgProtocol>(environment);
  protocol_->SetPasvTotal(core.Config().PasvSlotCount());
  return protocol_.get();
}

void CoreMsgThread::DrainPool() {
  KXNcNetCore* core = core_.load(std::memory_order_acquire);
  if (core == nullptr) return;
  CoreMsgProtocol* protocol = Protocol(*core);
  if (protocol != nullptr) protocol->RefreshFiles();
  uint8_t side[kSideBytes];
  while (!StopRequested()) {
    uint16_t length = static_cast<uint16_t>(sizeof packet_);
    if (!core->Pool().GetPacket(packet_, &length, side)) break;
    if (length < kPeerLineMinBytes || length > kPeerLineMaxBytes) break;
    Record().total.fetch_add(1, std::memory_order_relaxed);
    CorePacketInfo info;
    std::memcpy(&info, side, sizeof info);
    if (protocol != nullptr)
      protocol->HandlePacket(std::string_view(reinterpret_cast<const char*>(packet_), length), info);
  }
  if (protocol != nullptr) {
    logins_.store(protocol->Logins(), std::memory_order_relaxed);
    transfer_requests_.store(protocol->TransferRequests(), std::memory_order_relaxed);
  }
}
