#include "Nimbsvr/CoreMsgThread.h"

#include <algorithm>
#include <cstring>

#include "TorvaneCore/include/torvane_core.h"
#include "peer_commands/peer_commands.h"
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

namespace {

uint8_t IsPort(const CorePacketInfo& s) { return s.side == kCorePacketSidePort ? 1 : 0; }

const uint8_t* Bytes(std::string_view line) { return reinterpret_cast<const uint8_t*>(line.data()); }

int32_t Length(std::string_view line) { return static_cast<int32_t>(line.size()); }

}  // namespace

AppNodeBasicStruct* CoreSessionLink::BasicStruct(const CorePacketInfo& s) {
  int32_t session_id = 0;
  AppNodeBasicStruct* block = TorvaneCore_ExtTryDirectGetAppNodeBasicStruct(core_, s.local_index, IsPort(s), &session_id);
  return block != nullptr && session_id == s.session_id ? block : nullptr;
}

bool CoreSessionLink::Lock(const CorePacketInfo& s) {
  return TorvaneCore_ExtTryLockChannelData(core_, s.local_index, IsPort(s), s.session_id, s.check_word);
}

void CoreSessionLink::Unlock(const CorePacketInfo& s) {
  TorvaneCore_ExtTryUnlockChannelData(core_, s.local_index, IsPort(s));
}

bool CoreSessionLink::SendWithAck(const CorePacketInfo& s, std::string_view line) {
  return TorvaneCore_ExtTrySendDataWithAck(core_, s.local_index, IsPort(s), s.session_id, s.check_word, Bytes(line),
                                           Length(line));
}

bool CoreSessionLink::SendPlain(const CorePacketInfo& s, std::string_view line) {
  return TorvaneCore_ExtSendDataByDetail2(core_, Bytes(line), Length(line), s.local_index, IsPort(s), s.check_word,
                                          s.session_id, kSendWaitMs);
}

void CoreSessionLink::Abort(const CorePacketInfo& s) {
  TorvaneCore_ExtTryAbortSession(core_, s.local_index, IsPort(s), s.session_id, s.check_word);
}

void CoreSessionLink::Introduce(const CorePacketInfo& s, int sessions, int start) {
  uint8_t address[16] = {};
  uint16_t port = 0;
  uint8_t ipv6 = 0;
  if (!TorvaneCore_ExtTryGetChannelIpPort(core_, s.local_index, 0, s.session_id, s.check_word, address, &port, &ipv6))
    return;
  if ((ipv6 != 0) != (s.ipv6 != 0)) return;
  if (ipv6 != 0) {
    TorvaneCore_ExtTryCorePeerBroadCastIpv6(core_, address, port, kIntroduceType, kIntroduceHops, 0, kIntroduceFilter,
                                            sessions, 0, start, s.local_index);
  } else {
    TorvaneCore_ExtTryCorePeerBroadCastIpv4(core_, LoadLe32(address), port, kIntroduceType, kIntroduceHops, 0,
                                            kIntroduceFilter, sessions, 0, start, s.local_index);
  }
}

int32_t CoreSessionLink::OpenJfileSend(const CorePacketInfo& s, const JfileSend& send) {
  return TorvaneCore_ExtTryInitJfileSubChannel(core_, send.path.c_str(), 0, s.local_index, send.local_sub_channel,
                                               s.remote_index, send.remote_sub_channel, s.session_id, 0,
                                               send.sequence_seed, 1, 0, send.end, send.start, send.block_size,
                                               send.transfer_id, send.speed_limit, send.first_key, send.second_key);
}

int32_t CoreSessionLink::JfileStatus(int32_t slot) {
  return TorvaneCore_ExtTryGetJfileSubChannelStatus(core_, slot, nullptr);
}

void CoreSessionLink::FreeJfile(int32_t slot) { TorvaneCore_ExtTryFreeJfileSubChannel(core_, slot); }

int CoreSessionLink::SwapPeers(bool ipv6, int count, int start, std::array<uint8_t, 16>* addresses,
                               uint16_t* ports) {
  CorePeerAddr found[kMostSwapPeers];
  count = std::min(count, kMostSwapPeers);
  int written = 0;
  if (ipv6) {
    written = TorvaneCore_ExtGetSwapPeerListServiceIPV6(core_, found, ports, count, start, kSwapFilter, 0);
  } else {
    uint32_t ipv4[kMostSwapPeers];
    written = TorvaneCore_ExtGetSwapPeerListServiceIPV4(core_, ipv4, ports, count, start, kSwapFilter, 0);
    for (int i = 0; i < written; ++i) {
      std::memset(found[i].bytes, 0, sizeof found[i].bytes);
      StoreLe32(found[i].bytes, ipv4[i]);
    }
  }
  for (int i = 0; i < written; ++i) std::memcpy(addresses[i].data(), found[i].bytes, 16);
  return written;
}

bool CoreSessionLink::PeerAt(const CorePacketInfo& s, std::array<uint8_t, 16>* address, uint16_t* port) {
  uint8_t ipv6 = 0;
  return TorvaneCore_ExtTryGetChannelIpPort(core_, s.local_index, IsPort(s), s.session_id, s.check_word,
                                            address->data(), port, &ipv6) &&
         (ipv6 != 0) == (s.ipv6 != 0);
}

uint16_t CoreSessionLink::DefaultPort() {
  return static_cast<uint16_t>(TorvaneCore_ExtTryGetCoreDefaultPort(core_));
}

bool CoreSessionLink::SendMessage(const CorePacketInfo& s, std::string_view line) {
  return TorvaneCore_ExtSendMsgByDetail(core_, Bytes(line), Length(line), s.local_index, IsPort(s), s.check_word,
                                        s.session_id, s.remote_index, kSendWaitMs);
}

void CoreMsgThread::Run() {
  // The queue exists before the stop flag is first read, so a stop's wake-up
  // post cannot be lost.
  EnsureMessageQueue();
  thread_id_.store(GetCurrentThreadId(), std::memory_order_release);
  // A protocol of an earlier run spoke to a core that is gone.
  protocol_.reset();
  link_.reset();
  // The core names its message numbers; any nonzero argument asks for them.
  const uint32_t all_change = static_cast<uint32_t>(TorvaneCore_ExtGetAllChangeMsgCode(this));
  const uint32_t single = static_cast<uint32_t>(TorvaneCore_ExtGetSingleMsgCode(this));
  const uint32_t broadcast = static_cast<uint32_t>(TorvaneCore_ExtGetBroadMsgCode(this));
  MarkRunning();
  MSG message;
  while (!StopRequested() && GetMessage(&message)) {
    Record().loop_tick = GetTickCount();
    if (message.message == all_change) {
      CountPasvSessions();
      if (++change_notices_ % kJfilePollNotices == 0 && protocol_) protocol_->PollJfileSlots();
      DrainPool();
    } else if (message.message == single || message.message == broadcast) {
      DrainPool();
    }
  }
  current_pasv_.store(0, std::memory_order_relaxed);
}

void CoreMsgThread::CountPasvSessions() {
  KXNcNetCore* core = core_.load(std::memory_order_acquire);
  current_pasv_.store(core != nullptr ? TorvaneCore_ExtGetTotalActivePasvSession(core) : 0,
                      std::memory_order_relaxed);
}

void CoreMsgThread::Wake() { PostThreadMessage(thread_id_.load(std::memory_order_acquire), WM_USER, 0, 0); }

CoreMsgProtocol* CoreMsgThread::Protocol(KXNcNetCore* core) {
  if (protocol_ || environment_.config == nullptr) return protocol_.get();
  // The running parameters are there only while the core runs.
  if (!TorvaneCore_ExtTryGetRunningParameters(core, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return nullptr;
  link_ = std::make_unique<CoreSessionLink>(core);
  CoreMsgEnvironment environment = environment_;
  environment.link = link_.get();
  environment.step = [this](std::string_view step) { Record().SetStep(step); };
  if (!environment.tick) environment.tick = [] { return GetTickCount(); };
  if (!environment.now) environment.now = [] { return GetTimeOfDay(); };
  protocol_ = std::make_unique<CoreMsgProtocol>(environment);
  protocol_->SetPasvTotal(TorvaneCore_ExtGetMaxPasvTotalChannelNum(core));
  return protocol_.get();
}

void CoreMsgThread::DrainPool() {
  KXNcNetCore* core = core_.load(std::memory_order_acquire);
  if (core == nullptr) return;
  CoreMsgProtocol* protocol = Protocol(core);
  if (protocol != nullptr) protocol->RefreshFiles();
  while (!StopRequested()) {
    uint16_t length = static_cast<uint16_t>(sizeof packet_);
    CorePacketInfo info;
    if (!TorvaneCore_ExtTryGetNewPacket(core, packet_, &length, &info)) break;
    if (length < kPeerLineMinBytes || length > kPeerLineMaxBytes) break;
    Record().total.fetch_add(1, std::memory_order_relaxed);
    if (protocol != nullptr)
      protocol->HandlePacket(std::string_view(reinterpret_cast<const char*>(packet_), length), info);
  }
  if (protocol != nullptr) {
    logins_.store(protocol->Logins(), std::memory_order_relaxed);
    transfer_requests_.store(protocol->TransferRequests(), std::memory_order_relaxed);
  }
}
