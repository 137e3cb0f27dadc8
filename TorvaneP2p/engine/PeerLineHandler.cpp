#include "TorvaneP2p/engine/PeerLineHandler.h"

#include <cstring>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/ClientTransfers.h"
#include "platform/clock.h"

namespace {

// Room for the largest packet the core hands out, with the zeros a reader
// puts behind a line.
constexpr size_t kReceiveBufferBytes = 2000;

}  // namespace

EngineClock PlatformClock() { return EngineClock{&GetTickCount, &GetTimeOfDay}; }

PeerLineHandler::PeerLineHandler(TorvaneClientState& state, MsgThreadContext& block, EngineClock clock)
    : state_(state), block_(block), clock_(clock), receive_buffer_(kReceiveBufferBytes) {}

bool PeerLineHandler::ReadCoreFigures() {
  if (figures_read_) return true;
  if (block_.core_started.load(std::memory_order_acquire) == 0 || block_.core == nullptr) return false;
  core_ = block_.core;
  single_msg_ = core_->GetSingleMsgCode();
  all_change_msg_ = core_->GetAllChangeMsgCode();
  broad_msg_ = core_->GetBroadMsgCode();
  port_channel_count_ = core_->GetMaxPortChannelNum();
  pasv_channel_total_ = core_->GetMaxPasvTotalChannelNum();
  default_port_ = core_->GetCoreDefaultPort();
  SwapLine serving;
  serving.family = state_.core_settings.NetProtocol == 6 ? kSwapFamilyIpv6 : kSwapFamilyIpv4;
  serving.mode = kSwapModePeriodic;
  serving.node_count = 10;
  serving.port_channels = 10;
  serving_node_swap_ = EncodeSwap(serving);
  figures_read_ = true;
  return true;
}

void PeerLineHandler::OnMessage(uint32_t message, uintptr_t /*wparam*/, intptr_t lparam) {
  if (!ReadCoreFigures()) return;
  if (message == single_msg_) {
    OnNewPortSession(static_cast<int32_t>(lparam));
  } else if (message == all_change_msg_) {
    OnAllChange();
    Drain();
  } else if (message == broad_msg_) {
    Drain();
  }
}

void PeerLineHandler::Drain() {
  if (!ReadCoreFigures()) return;
  CorePacketInfo info{};
  while (block_.stop.load(std::memory_order_acquire) == 0) {
    uint16_t length = static_cast<uint16_t>(receive_buffer_.size());
    if (!core_->TryGetNewPacket(receive_buffer_.data(), &length, &info)) return;
    if (!HandlePacket(std::span<const uint8_t>(receive_buffer_.data(), length), info)) return;
  }
}

bool PeerLineHandler::HandlePacket(std::span<const uint8_t> bytes, const CorePacketInfo& info) {
  if (bytes.size() < kPeerLineMinBytes || bytes.size() > kPeerLineMaxBytes) return false;
  if (!ReadCoreFigures() || info.side == kCorePacketSideGlobal) return true;
  const PeerLineView view = ReadPeerLine(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  block_.last_verb.store(view.code, std::memory_order_relaxed);
  if (view.code == kVerbNone) return true;
  PeerPacket p;
  p.index = info.local_index;
  p.is_port = info.side == kCorePacketSidePort ? 1 : 0;
  p.session_id = info.session_id;
  p.check_word = info.check_word;
  p.remote_index = info.remote_index;
  p.packet_type = info.packet_type;
  p.ipv6 = info.ipv6 != 0 ? 1 : 0;
  last_packet_ipv6_ = p.ipv6;
  Dispatch(view.code, p, view.body);
  return true;
}

void PeerLineHandler::Dispatch(int code, const PeerPacket& p, std::string_view body) {
  switch (code) {
    case kVerbHlok:
      return OnHlok(p, body);
    case kVerbZlog:
      return OnZlog(p, body);
    case kVerbHelo:
      return OnHelo(p, body);
    case kVerbZlok:
      return OnZlok(p, body);
    case kVerbZfal:
    case kVerbQuit:
      return Abort(p);
    case kVerbQfnd:
    case kVerbUrok:
    case kVerbAsks:
    case kVerbStzt:
    case kVerbRpzt:
    case kVerbGtjf:
      if (state_.transfers != nullptr) state_.transfers->OnTransferLine(code, p, body);
      return;
    case kVerbAuth:
    case kVerbNoop:
    case kVerbRpjf:
      return;
    default:
      break;
  }
  // Everything else only from a node that has logged in, and with fields.
  if (body.empty() || !LoggedIn(p)) return;
  switch (code) {
    case kVerbSwap:
      return OnSwap(p, body);
    case kVerbFind:
      return OnFind(p, body);
    case kVerbSfnd:
      return OnSfnd(p, body);
    case kVerbProm:
      return OnProm(p, body);
    case kVerbTask:
      return OnTask(p, body);
    case kVerbDump:
      return OnDump(p, body);
    case kVerbAwfd:
      return OnAwfd(p, body);
    case kVerbMsgs:
    case kVerbMsgb:
    case kVerbMsgr:
      return OnTextLine(code, p, body);
    case kVerbPing:
      return OnPing(p, body);
    case kVerbPong:
      return OnPong(p, body);
    case kVerbPadv:
      return OnPadv(p, body);
    default:
      return;
  }
}

// ---- helpers ----

AppNodeBasicStruct* PeerLineHandler::SessionBasic(const PeerPacket& p) {
  int32_t session_id = 0;
  AppNodeBasicStruct* basic = core_->TryDirectGetAppNodeBasicStruct(p.index, p.is_port, &session_id);
  return basic != nullptr && session_id == p.session_id ? basic : nullptr;
}

bool PeerLineHandler::LoggedIn(const PeerPacket& p) {
  const AppNodeBasicStruct* basic = SessionBasic(p);
  return basic != nullptr && AppLoginOk(*basic) && AppLoginSent(*basic);
}

void PeerLineHandler::Abort(const PeerPacket& p) {
  core_->TryAbortSession(p.index, p.is_port, p.session_id, p.check_word);
}

void PeerLineHandler::RefuseLogin(const PeerPacket& p) {
  block_.refused_logins.fetch_add(1, std::memory_order_relaxed);
  Abort(p);
}

bool PeerLineHandler::SendPlain(const PeerPacket& p, const std::string& line, int32_t wait_ms) {
  if (line.empty() || line.size() > kPeerLineMaxBuilt) return false;
  return core_->SendDataByDetail(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint16_t>(line.size()),
                                 p.index, p.is_port, p.check_word, p.session_id, p.remote_index, wait_ms);
}

bool PeerLineHandler::SendPlain2(const PeerPacket& p, const std::string& line, int32_t wait_ms) {
  if (line.empty() || line.size() > kPeerLineMaxBuilt) return false;
  return core_->SendDataByDetail2(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint16_t>(line.size()),
                                  p.index, p.is_port, p.check_word, p.session_id, wait_ms);
}

bool PeerLineHandler::SendMessage(const PeerPacket& p, const std::string& line) {
  if (line.empty() || line.size() > kPeerLineMaxBuilt) return false;
  return core_->SendMsgByDetail(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint16_t>(line.size()),
                                p.index, p.is_port, p.check_word, p.session_id, p.remote_index, 1);
}

void PeerLineHandler::SendAckedOrMessage(const PeerPacket& p, const std::string& line) {
  if (line.empty() || line.size() > kPeerLoginLineMax) return;
  if (core_->TrySendDataWithAck(p.index, p.is_port, p.session_id, p.check_word,
                                reinterpret_cast<const uint8_t*>(line.data()), static_cast<int32_t>(line.size())))
    return;
  SendMessage(p, line);
}

void PeerLineHandler::QueueLog(const std::string& line) { state_.QueueLogLine(line); }

LoginTail PeerLineHandler::OwnTail() const {
  return LoginTail{block_.user_name, block_.country, block_.language, block_.product_tag};
}
