// The message thread's session login and peer exchange: the login line on a
// new port session, the readers of HLOK, ZLOG, HELO and ZLOK with the hobby
// filter, the relay of a new peer's address, the periodic SWAP and the SWAP
// reader.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/PeerLineHandler.h"
#include "local_address/zt_local_address.h"
#include "base/byte_order.h"

namespace {

constexpr int32_t kNodeCountCeiling = 65531;
constexpr uint32_t kNodeCountClamped = 65000;
constexpr uint8_t kAnyPeer = 0xFF;
constexpr int kRelayStartStride = 30;
constexpr int kSwapStartStride = 20;
constexpr int32_t kServingNodeSwapStartMax = 50;
constexpr int kLoginSwapIpv4 = 80;
constexpr int kLoginSwapIpv6 = 30;
constexpr int kPeriodicSwapIpv4 = 36;
constexpr int kPeriodicSwapIpv6 = 15;
constexpr uint32_t kNoticesPerExchange = 30;
constexpr uint32_t kExchangeTickSpread = 8800;
constexpr int kExchangeMaxTries = 500;
constexpr int32_t kSendWaitMs = 1;

// A byte or word of a session block written from a wider line field; the
// core reads some of them without the slot's lock.
template <typename T>
void Store(T& field, uint32_t value) {
  StoreSharedField(field, static_cast<T>(value));
}

// A text field of a session block: the word, cut to the field's size.
template <size_t N>
void StoreText(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

}  // namespace

int RelayCount(int32_t node_count) {
  if (node_count <= 2) return 30;
  if (node_count == 3) return 20;
  if (node_count <= 5) return 10;
  return 0;
}

uint32_t ClampNodeCount(int64_t count) {
  if (count < 0) return 0;
  if (count >= kNodeCountCeiling) return kNodeCountClamped;
  return static_cast<uint32_t>(count);
}

bool HobbyAccepted(const std::array<uint8_t, 3>& own, const std::array<uint32_t, 3>& peer) {
  for (size_t i = 0; i < 3; ++i)
    if (own[i] == 0 || peer[i] == 0) return true;
  for (uint8_t h : own) {
    const uint32_t base = (h % 10u) * 10u;
    for (uint32_t c : peer)
      if (c >= base && c <= base + 10) return true;
  }
  return false;
}

int64_t SwapBaseInterval(int32_t active_nodes, int32_t port_channels, int32_t last_swap_nodes) {
  const int32_t n = active_nodes;
  int64_t base;
  if (n < 10)
    base = 1;
  else if (n < 100)
    base = 10;
  else
    base = static_cast<int64_t>(n) < static_cast<int64_t>(port_channels) * 80 / 100 ? 20 : 60;
  if (last_swap_nodes != 0 && n >= 20) {
    const int64_t d = std::llabs(static_cast<long long>(last_swap_nodes) - n);
    if (d < 5)
      base += 30;
    else if (d < 15)
      base += 25;
    else if (d < 30)
      base += 20;
    else if (d < 100)
      base += 15;
    else if (d < 300)
      base += 10;
  }
  return base;
}

// ---- login ----

void PeerLineHandler::OnNewPortSession(int32_t index) {
  if (!ReadCoreFigures()) return;
  if (index < 0 || index >= port_channel_count_) return;
  HlokLine open;
  open.attributes.reserved = block_.reserved_attribute;
  open.attributes.serving_node = block_.serving_node;
  open.attributes.net_type = block_.net_type;
  open.attributes.client = block_.client;
  for (size_t i = 0; i < 3; ++i) open.attributes.hobby[i] = block_.hobby[i];
  open.share_size = static_cast<int64_t>(block_.share_size);
  open.user_id = block_.user_id;
  std::string line;
  if (PrivateMode()) {
    const PrivateLoginValues& own = state_.private_values;
    ZlogLine z;
    z.open = open;
    z.session_words = own.session_words;
    z.network_key = own.network_key;
    z.value32 = own.value32;
    z.value64 = own.value64;
    z.record_a_mix = MixRecord64(own.record_a);
    line = EncodeZlog(z);
  } else {
    line = EncodeHlok(open);
  }
  int32_t remote = 0, session_id = 0;
  uint16_t check_word = 0;
  uint8_t in_use = 0;
  if (!core_->TryGetChannelPara(index, 1, &remote, &session_id, &check_word, &in_use) || !in_use) return;
  core_->TrySendLoginMsgWithAck(index, 1, session_id, check_word, reinterpret_cast<const uint8_t*>(line.data()),
                                static_cast<int32_t>(line.size()));
}

void PeerLineHandler::OnHlok(const PeerPacket& p, std::string_view body) {
  if (p.is_port) return;
  const AppNodeBasicStruct* basic = SessionBasic(p);
  if (basic == nullptr || AppLoginOk(*basic) || AppLoginSent(*basic)) return;
  if (PrivateMode()) return RefuseLogin(p);
  const std::optional<HlokLine> login = DecodeHlok(body);
  if (!login || login->version < kPeerMinProtocolVersion) return RefuseLogin(p);
  AcceptLogin(p, *login, nullptr, nullptr);
}

void PeerLineHandler::OnZlog(const PeerPacket& p, std::string_view body) {
  if (p.is_port) return;
  const AppNodeBasicStruct* basic = SessionBasic(p);
  if (basic == nullptr || AppLoginOk(*basic) || AppLoginSent(*basic)) return;
  if (!PrivateMode()) return RefuseLogin(p);
  const std::optional<ZlogLine> login = DecodeZlog(body);
  if (!login || login->open.version < kPeerMinProtocolVersion) return RefuseLogin(p);
  const PrivateLoginValues& own = state_.private_values;
  if (login->session_words != own.session_words || login->network_key != own.network_key ||
      login->record_a_mix != MixRecord64(own.record_a))
    return RefuseLogin(p);
  AcceptLogin(p, login->open, &login->value32, login->value64.data());
}

void PeerLineHandler::AcceptLogin(const PeerPacket& p, const HlokLine& login, const int32_t* private_value32,
                                  const int64_t* private_value64) {
  if (!core_->TryLockChannelData(p.index, 0, p.session_id, p.check_word)) return RefuseLogin(p);
  AppNodeBasicStruct* basic = SessionBasic(p);
  if (basic != nullptr) {
    const NodeAttributes& a = login.attributes;
    StoreSharedField(basic->protocol_version, static_cast<int16_t>(login.version));
    Store(basic->attribute[0], a.serving_node);
    Store(basic->attribute[1], 0);
    Store(basic->attribute[2], a.net_type);
    Store(basic->attribute[3], a.reserved);
    for (size_t i = 0; i < 3; ++i) Store(basic->attribute[4 + i], a.hobby[i]);
    Store(basic->attribute9, a.client);
    Store(basic->load, ClampNodeCount(login.node_count));
    if (private_value32 != nullptr) {
      basic->private_login32 = *private_value32;
      for (size_t i = 0; i < 3; ++i) basic->private_login64[i] = private_value64[i];
    }
    SetAppLoginSent(*basic, true);
    SetAppLoginOk(*basic, true);
  }
  core_->TryUnlockChannelData(p.index, 0);
  if (basic == nullptr) return RefuseLogin(p);

  HeloLine answer;
  answer.reserved = block_.reserved_attribute;
  for (size_t i = 0; i < 3; ++i) answer.hobby[i] = block_.hobby[i];
  answer.client = block_.client;
  answer.serving_node = block_.serving_node;
  answer.net_type = block_.net_type;
  answer.port_channels = static_cast<int32_t>(block_.port_channels);
  answer.active_nodes = core_->GetActiveNodeNum();
  answer.zt_shares = static_cast<int32_t>(block_.zt_shares);
  answer.share_size = static_cast<int64_t>(block_.share_size);
  answer.user_id = block_.user_id;
  answer.tail = OwnTail();
  std::string line;
  if (private_value32 != nullptr) {
    const PrivateLoginValues& own = state_.private_values;
    ZlokLine z;
    z.open = answer;
    z.record_a_fold = FoldRecord64(own.record_a);
    z.record_b_fold = FoldRecord64(own.record_b);
    z.value32 = own.value32;
    z.value64 = own.value64;
    line = EncodeZlok(z);
  } else {
    line = EncodeHelo(answer);
  }
  if (line.size() > kPeerLoginLineMax ||
      !core_->TrySendDataWithAck(p.index, 0, p.session_id, p.check_word, reinterpret_cast<const uint8_t*>(line.data()),
                                 static_cast<int32_t>(line.size())))
    return RefuseLogin(p);
  block_.sent_logins.fetch_add(1, std::memory_order_relaxed);

  uint8_t address[16] = {};
  uint16_t port = 0;
  uint8_t ipv6 = 0;
  if (core_->TryGetChannelIpPort(p.index, 0, p.session_id, p.check_word, address, &port, &ipv6)) {
    if (p.ipv6)
      core_->AddPeerByPasvConnectIpv6(address, port);
    else
      core_->AddPeerByPasvConnectIpv4(LoadLe32(address), port);
  }
  if (login.attributes.reserved == 0) RelayPeer(p, RelayCount(login.node_count));
}

void PeerLineHandler::OnHelo(const PeerPacket& p, std::string_view body) {
  if (!p.is_port) return;
  const AppNodeBasicStruct* basic = SessionBasic(p);
  if (basic == nullptr || AppLoginOk(*basic) || !AppLoginSent(*basic)) return;
  const std::optional<HeloLine> answer = DecodeHelo(body);
  if (!answer || answer->version < kPeerMinProtocolVersion) return RefuseLogin(p);
  CompleteLogin(p, *answer, nullptr);
}

void PeerLineHandler::OnZlok(const PeerPacket& p, std::string_view body) {
  if (!p.is_port) return;
  if (!PrivateMode()) return RefuseLogin(p);
  const AppNodeBasicStruct* basic = SessionBasic(p);
  if (basic == nullptr || AppLoginOk(*basic) || !AppLoginSent(*basic)) return;
  const std::optional<ZlokLine> answer = DecodeZlok(body);
  if (!answer || answer->open.version < kPeerMinProtocolVersion) return RefuseLogin(p);
  const PrivateLoginValues& own = state_.private_values;
  if (answer->record_a_fold != FoldRecord64(own.record_a) || answer->record_b_fold != FoldRecord64(own.record_b))
    return RefuseLogin(p);
  CompleteLogin(p, answer->open, &*answer);
}

void PeerLineHandler::CompleteLogin(const PeerPacket& p, const HeloLine& answer, const ZlokLine* private_answer) {
  if (!HobbyAccepted(block_.hobby, answer.hobby)) {
    SendPlain(p, kQuitBadHobby, kSendWaitMs);
    return RefuseLogin(p);
  }
  int32_t advance_session = 0;
  uint16_t advance_check = 0;
  AppNodeAdvanceStruct* advance = core_->TryDirectGetAppNodeAdvanceStruct(p.index, &advance_session, &advance_check);
  if (advance == nullptr || advance_session != p.session_id) return;
  if (!core_->TryLockChannelData(p.index, 1, p.session_id, p.check_word)) return RefuseLogin(p);
  AppNodeBasicStruct* basic = SessionBasic(p);
  if (basic != nullptr) {
    StoreText(advance->user_name, answer.tail.user_name);
    advance->user_name[sizeof advance->user_name - 1] = '\0';
    StoreText(advance->country, answer.tail.country);
    StoreText(advance->language, answer.tail.language);
    StoreText(advance->product_tag, answer.tail.tag);
    advance->zero_value = 0;
    advance->zt_share_count = answer.zt_shares;
    advance->port_channel_count = static_cast<uint32_t>(answer.port_channels);
    StoreSharedField(advance->load, ClampNodeCount(answer.active_nodes));
    advance->share_size = static_cast<uint64_t>(answer.share_size);
    StoreSharedField(advance->user_id, static_cast<uint64_t>(answer.user_id));

    StoreSharedField(basic->protocol_version, static_cast<int16_t>(answer.version));
    Store(basic->attribute[0], answer.net_type);
    Store(basic->attribute[1], answer.unused8);
    Store(basic->attribute[2], answer.client);
    Store(basic->attribute[3], answer.serving_node);
    for (size_t i = 0; i < 3; ++i) Store(basic->attribute[4 + i], answer.hobby[i]);
    Store(basic->attribute9, answer.reserved);
    Store(basic->attribute10, 0);
    if (private_answer != nullptr) {
      basic->private_login32 = private_answer->value32;
      for (size_t i = 0; i < 3; ++i) basic->private_login64[i] = private_answer->value64[i];
    }
    SetAppLoginOk(*basic, true);
  }
  core_->TryUnlockChannelData(p.index, 1);
  if (basic == nullptr) return RefuseLogin(p);
  block_.answered_logins.fetch_add(1, std::memory_order_relaxed);
  if (answer.serving_node == 0) RelayPeer(p, RelayCount(answer.active_nodes));
  SendLoginSwap(p, answer.serving_node != 0);
}

void PeerLineHandler::RelayPeer(const PeerPacket& p, int relay_count) {
  if (relay_count < 1 || port_channel_count_ <= 0) return;
  uint8_t address[16] = {};
  uint16_t port = 0;
  uint8_t ipv6 = 0;
  if (!core_->TryGetChannelIpPort(p.index, p.is_port, p.session_id, p.check_word, address, &port, &ipv6) ||
      ipv6 != p.ipv6)
    return;
  const int start = (p.index * kRelayStartStride) % port_channel_count_;
  if (ipv6)
    core_->TryCorePeerBroadCastIpv6(address, port, 0, 0, kAnyPeer, relay_count, true, start, p.index);
  else
    core_->TryCorePeerBroadCastIpv4(LoadLe32(address), port, 0, 0, kAnyPeer, relay_count, true, start, p.index);
}

// ---- peer exchange ----

SwapLine PeerLineHandler::PeerListLine(int32_t mode, bool ipv6, int count, int start_index) {
  SwapLine line;
  line.family = ipv6 ? kSwapFamilyIpv6 : kSwapFamilyIpv4;
  line.mode = mode;
  line.node_count = core_->GetActiveNodeNum();
  line.port_channels = block_.port_channels;
  std::array<uint16_t, kLoginSwapIpv4> ports{};
  auto port_as_written = [&](uint16_t port) { return port == default_port_ ? uint16_t{0} : port; };
  if (ipv6) {
    std::array<CorePeerAddr, kLoginSwapIpv4> addresses{};
    const int n = core_->GetSwapPeerListIpv6(addresses.data(), ports.data(), std::min(count, kLoginSwapIpv6),
                                             start_index, kAnyPeer, 0, false);
    for (int i = 0; i < n; ++i) {
      SwapEntry e;
      std::memcpy(e.address.data(), addresses[static_cast<size_t>(i)].bytes, 16);
      e.port = port_as_written(ports[static_cast<size_t>(i)]);
      line.entries.push_back(e);
    }
  } else {
    std::array<uint32_t, kLoginSwapIpv4> addresses{};
    const int n = core_->GetSwapPeerListIpv4(addresses.data(), ports.data(), std::min(count, kLoginSwapIpv4),
                                             start_index, kAnyPeer, 0, false);
    for (int i = 0; i < n; ++i) {
      SwapEntry e;
      e.address = SwapIpv4Address(addresses[static_cast<size_t>(i)]);
      e.port = port_as_written(ports[static_cast<size_t>(i)]);
      line.entries.push_back(e);
    }
  }
  line.entry_count = static_cast<int32_t>(line.entries.size());
  return line;
}

SwapLine PeerLineHandler::LineFor(const SwapLine& line, int32_t index, uint8_t is_port, int32_t session_id,
                                  uint16_t check_word) {
  uint8_t address[16] = {};
  uint16_t port = 0;
  uint8_t ipv6 = 0;
  if (line.entries.empty() ||
      !core_->TryGetChannelIpPort(index, is_port, session_id, check_word, address, &port, &ipv6))
    return line;
  SwapEntry own;
  if (ipv6)
    std::memcpy(own.address.data(), address, 16);
  else
    own.address = SwapIpv4Address(LoadLe32(address));
  own.port = port == default_port_ ? uint16_t{0} : port;
  SwapLine out = line;
  std::erase_if(out.entries, [&](const SwapEntry& e) { return e.port == own.port && e.address == own.address; });
  out.entry_count = static_cast<int32_t>(out.entries.size());
  return out;
}

void PeerLineHandler::SendLoginSwap(const PeerPacket& p, bool serving_node) {
  if (block_.port_channels == 0) return;
  int32_t start = (p.index * kSwapStartStride) % static_cast<int32_t>(block_.port_channels);
  if (serving_node) start = std::min(start, kServingNodeSwapStartMax);
  const bool ipv6 = p.ipv6 != 0;
  const SwapLine line = PeerListLine(kSwapModeLogin, ipv6, ipv6 ? kLoginSwapIpv6 : kLoginSwapIpv4, start);
  SendAckedOrMessage(p, EncodeSwap(LineFor(line, p.index, p.is_port, p.session_id, p.check_word)));
}

void PeerLineHandler::OnSwap(const PeerPacket& p, std::string_view body) {
  const std::optional<SwapLine> line = DecodeSwap(body);
  if (!line) return;
  const bool ipv6 = line->family == kSwapFamilyIpv6;
  if ((line->family != kSwapFamilyIpv4 && !ipv6) || ipv6 != (p.ipv6 != 0)) return;
  if (line->entry_count < 0 || line->entry_count > (ipv6 ? kSwapMaxIpv6Entries : kSwapMaxIpv4Entries)) return;
  if (p.is_port) {
    int32_t session_id = 0;
    uint16_t check_word = 0;
    AppNodeAdvanceStruct* advance = core_->TryDirectGetAppNodeAdvanceStruct(p.index, &session_id, &check_word);
    // Under the session's lock, since the window copies the block under it.
    if (advance != nullptr && session_id == p.session_id &&
        core_->TryLockChannelData(p.index, 1, p.session_id, p.check_word)) {
      StoreSharedField(advance->load, static_cast<uint32_t>(line->node_count));
      core_->TryUnlockChannelData(p.index, 1);
    }
  }
  last_swap_nodes_ = std::max(line->node_count, 0);
  if (state_.debug_mode.load(std::memory_order_relaxed) != 0) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Debug information: Success swap %d ip from channel %d with shakecode %u ,serial=%ld , mode=%s , "
                  "need send back=%s",
                  line->entry_count, p.index, static_cast<unsigned>(p.check_word), static_cast<long>(p.session_id),
                  p.is_port ? "Port" : "Pasv", line->mode != kSwapModeAnswer ? "Yes" : "No");
    QueueLog(text);
  }
  if (!line->entries_ok) return;
  const uint16_t own_port = core_->GetBoundPort();
  for (const SwapEntry& e : line->entries) {
    const uint16_t port = e.port == 0 ? default_port_ : e.port;
    // This node itself, as its peers see it: a session to it would log in
    // with itself.
    if (port == own_port &&
        (ipv6 ? ztp2p::IsLocalIpv6(e.address.data()) : ztp2p::IsLocalIpv4(SwapIpv4HostOrder(e.address))))
      continue;
    if (ipv6)
      core_->AppendIpv6PeerToList(e.address.data(), port, false, 0, 0);
    else
      core_->AppendIpv4PeerToList(SwapIpv4HostOrder(e.address), port, false, 0, 0);
  }
  if (line->mode != kSwapModeAnswer) AnswerSwap(p, line->mode);
}

void PeerLineHandler::AnswerSwap(const PeerPacket& p, int32_t mode) {
  if (port_channel_count_ <= 0) return;
  const bool ipv6 = p.ipv6 != 0;
  const int count = mode == kSwapModeLogin ? (ipv6 ? kLoginSwapIpv6 : kLoginSwapIpv4)
                                           : (ipv6 ? kPeriodicSwapIpv6 : kPeriodicSwapIpv4);
  const int start = (p.index * kSwapStartStride) % port_channel_count_;
  const SwapLine line =
      LineFor(PeerListLine(kSwapModeAnswer, ipv6, count, start), p.index, p.is_port, p.session_id, p.check_word);
  if (line.entries.empty()) return;
  const std::string text = EncodeSwap(line);
  if (p.packet_type == kCorePacketReliable)
    SendAckedOrMessage(p, text);
  else
    SendMessage(p, text);
}

void PeerLineHandler::OnAllChange() {
  if (!ReadCoreFigures()) return;
  if (++change_notices_ < kNoticesPerExchange) return;
  change_notices_ = 0;
  PeriodicExchange();
}

void PeerLineHandler::PeriodicExchange() {
  const int32_t n = core_->GetActiveNodeNum();
  const int64_t interval = SwapBaseInterval(n, port_channel_count_, last_swap_nodes_);
  const int64_t now = clock_.seconds();
  if (now < last_exchange_) last_exchange_ = now;
  if (now - last_exchange_ < interval + state_.client_settings.Swap_TimeSeconds) return;
  if (pasv_channel_total_ <= 0 || port_channel_count_ <= 0) return;
  const bool ipv6 = last_packet_ipv6_ != 0;
  const int start = static_cast<int>((static_cast<uint32_t>(std::max(n, 1)) + clock_.tick_ms() % kExchangeTickSpread) %
                                     static_cast<uint32_t>(pasv_channel_total_));
  const SwapLine line = PeerListLine(kSwapModePeriodic, ipv6, ipv6 ? kPeriodicSwapIpv6 : kPeriodicSwapIpv4, start);
  last_exchange_ = now;

  const int32_t wanted = state_.client_settings.Swap_PeerNum;
  int sent = 0, tried = 0;
  auto send_text = [&](int32_t index, const std::string& text) {
    ++tried;
    if (core_->SendDataBySessionNum(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()),
                                    index, 1, kSendWaitMs))
      ++sent;
    return sent >= wanted || tried >= kExchangeMaxTries;
  };
  // The list, without the entry of the peer it goes to.
  auto send = [&](int32_t index, const SwapLine& list) {
    int32_t remote = 0, session_id = 0;
    uint16_t check_word = 0;
    uint8_t in_use = 0;
    if (core_->TryGetChannelPara(index, 1, &remote, &session_id, &check_word, &in_use) && in_use)
      return send_text(index, EncodeSwap(LineFor(list, index, 1, session_id, check_word)));
    return send_text(index, EncodeSwap(list));
  };
  const int32_t old_position = std::clamp(send_position_, 0, port_channel_count_);
  for (int32_t i = old_position; i < port_channel_count_; ++i) {
    int32_t session_id = 0;
    const AppNodeBasicStruct* basic = core_->TryDirectGetAppNodeBasicStruct(i, 1, &session_id);
    const bool serving_node = basic != nullptr && AppNodeType(*basic) != 0;
    if (serving_node ? send_text(i, serving_node_swap_) : send(i, line)) {
      send_position_ = i;
      return;
    }
  }
  for (int32_t i = 0; i < old_position; ++i) {
    if (send(i, line)) {
      send_position_ = i;
      return;
    }
  }
  send_position_ = 0;
}
