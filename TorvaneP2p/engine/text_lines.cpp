// The message thread's readers of texts, pings and advertisements: a text
// from another node becomes a log line naming its sender, a PING is
// answered, a PONG logs the time there and back, and an advertisement page
// address from a serving node waits in its queue for the window.
#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/data/utf8_text.h"
#include "TorvaneP2p/engine/ClientCore.h"
#include "TorvaneP2p/engine/PeerLineHandler.h"
#include "base/byte_order.h"

namespace {

constexpr size_t kAdvertisementQueueMax = 512;
constexpr uint32_t kPingAllowanceMs = 100;
constexpr int32_t kPongWaitMs = 2;
constexpr size_t kLoggedAddressChars = 200;

std::string AddressText(const uint8_t* address16, bool ipv6) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ipv6) {
    inet_ntop(AF_INET6, address16, text, sizeof text);
  } else {
    const uint32_t host_order = LoadLe32(address16);
    in_addr a{};
    a.s_addr = htonl(host_order);
    inet_ntop(AF_INET, &a, text, sizeof text);
  }
  return text;
}

bool IsWebAddress(std::string_view text) {
  const bool scheme = StartsWithNoCase(text, "http://") || StartsWithNoCase(text, "https://");
  if (!scheme) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7F) return false;
  return text.size() > std::string_view("https://").size();
}

}  // namespace

uint32_t PongDelay(uint32_t now, uint32_t sent) {
  const uint32_t elapsed = now - sent;
  return elapsed < kPingAllowanceMs + 1 ? 1 : elapsed - kPingAllowanceMs;
}

bool PeerLineHandler::SenderOf(const PeerPacket& p, std::string* name, int64_t* user_id) {
  auto from_advance = [&](int32_t port_index, int32_t session_id) {
    int32_t advance_session = 0;
    uint16_t check_word = 0;
    const AppNodeAdvanceStruct* advance =
        core_->TryDirectGetAppNodeAdvanceStruct(port_index, &advance_session, &check_word);
    if (advance == nullptr || advance_session != session_id) return false;
    name->assign(advance->user_name, strnlen(advance->user_name, sizeof advance->user_name));
    *user_id = static_cast<int64_t>(AppUserId(*advance));
    return true;
  };
  if (p.is_port) return from_advance(p.index, p.session_id) && !name->empty();

  // A line on an accepted session: its sender is known by the port session
  // this node holds to the same address, if any, else by the address.
  uint8_t address[16] = {};
  uint16_t port = 0;
  uint8_t ipv6 = 0;
  if (!core_->TryGetChannelIpPort(p.index, 0, p.session_id, p.check_word, address, &port, &ipv6)) return false;
  PortAddress key{};
  std::memcpy(key.bytes.data(), address, 16);
  key.ipv6 = ipv6;
  // The port session of that address, found in the index of port sessions
  // by address; a missing or stale entry rebuilds the index, at most once
  // a second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto found = port_by_address_.find(key);
    if (found != port_by_address_.end()) {
      int32_t session_id = 0;
      if (PortSessionAt(found->second, key, &session_id) && from_advance(found->second, session_id) && !name->empty())
        return true;
    }
    const int64_t now = clock_.seconds();
    if (attempt > 0 || port_index_time_ == now) break;
    port_index_time_ = now;
    IndexPortSessions();
  }
  *name = AddressText(address, ipv6 != 0);
  *user_id = -1;
  return true;
}

bool PeerLineHandler::PortSessionAt(int32_t index, const PortAddress& key, int32_t* session_id) {
  int32_t remote = 0;
  uint16_t check_word = 0;
  uint8_t in_use = 0;
  if (!core_->TryGetChannelPara(index, 1, &remote, session_id, &check_word, &in_use) || !in_use) return false;
  uint8_t other[16] = {};
  uint16_t other_port = 0;
  uint8_t other_ipv6 = 0;
  if (!core_->TryGetChannelIpPort(index, 1, *session_id, check_word, other, &other_port, &other_ipv6)) return false;
  return other_ipv6 == key.ipv6 && std::memcmp(other, key.bytes.data(), 16) == 0;
}

void PeerLineHandler::IndexPortSessions() {
  port_by_address_.clear();
  for (int32_t i = 0; i < port_channel_count_; ++i) {
    int32_t remote = 0, session_id = 0;
    uint16_t check_word = 0;
    uint8_t in_use = 0;
    if (!core_->TryGetChannelPara(i, 1, &remote, &session_id, &check_word, &in_use) || !in_use) continue;
    PortAddress key{};
    uint16_t port = 0;
    if (!core_->TryGetChannelIpPort(i, 1, session_id, check_word, key.bytes.data(), &port, &key.ipv6)) continue;
    port_by_address_.emplace(key, i);
  }
}

void PeerLineHandler::OnTextLine(int code, const PeerPacket& p, std::string_view body) {
  std::string name;
  int64_t user_id = -1;
  if (!SenderOf(p, &name, &user_id)) return;
  if (!core_->IsSessionStillActive(p.index, p.is_port, p.session_id, p.check_word)) return;
  std::string line;
  if (code == kVerbMsgr) line = "Service node will restart! ";
  line += "<" + name + "|" + std::to_string(user_id);
  if (code != kVerbMsgs) line += " *";
  line += ">";
  line.append(body);
  QueueLog(line);
}

void PeerLineHandler::OnPing(const PeerPacket& p, std::string_view body) {
  const std::optional<PingLine> ping = DecodePing(body);
  if (!ping) return;
  SendPlain2(p, EncodePing(kVerbPong, *ping), kPongWaitMs);
}

void PeerLineHandler::OnPong(const PeerPacket& p, std::string_view body) {
  const std::optional<PingLine> pong = DecodePing(body);
  if (!pong) return;
  char text[160];
  std::snprintf(text, sizeof text, "<Ping> Reply:%u delay<= %u ms [%u] %ld %u", pong->value,
                PongDelay(clock_.tick_ms(), pong->value), static_cast<unsigned>(p.index),
                static_cast<long>(p.session_id), static_cast<unsigned>(p.check_word));
  QueueLog(text);
}

void PeerLineHandler::OnPadv(const PeerPacket& p, std::string_view body) {
  // Only serving nodes advertise, and they do on the sessions this node
  // opened to them.
  const AppNodeBasicStruct* basic = p.is_port ? SessionBasic(p) : nullptr;
  const bool serving_node = basic != nullptr && AppNodeType(*basic) != 0;
  if (!serving_node || !IsWebAddress(body)) {
    // A peer can send these without end: one line per sender a minute,
    // with the count of those left unlogged.
    std::string sender = "channel " + std::to_string(p.index);
    uint8_t address[16] = {};
    uint16_t port = 0;
    uint8_t ipv6 = 0;
    if (core_->TryGetChannelIpPort(p.index, p.is_port, p.session_id, p.check_word, address, &port, &ipv6))
      sender += " (" + AddressText(address, ipv6 != 0) + ")";
    const std::optional<uint64_t> unlogged = dropped_adverts_.Note(sender, clock_.seconds());
    if (!unlogged) return;
    std::string line = "Advertisement dropped from " + sender + ": " + CutToUtf16Units(body, kLoggedAddressChars);
    if (*unlogged > 0) line += " [" + std::to_string(*unlogged) + " more dropped since the last line]";
    QueueLog(line);
    return;
  }
  KX_LockGuard guard(state_.advertisement_queue.lock);
  if (state_.advertisement_queue.items.size() < kAdvertisementQueueMax)
    state_.advertisement_queue.items.emplace_back(body);
}

std::optional<uint64_t> DropLogLimit::Note(const std::string& sender, int64_t now_seconds) {
  auto found = senders_.find(sender);
  if (found != senders_.end() && now_seconds - found->second.logged_at < kWindowSeconds) {
    ++found->second.unlogged;
    return std::nullopt;
  }
  // Senders quiet for a minute are forgotten, so the table stays small.
  if (found == senders_.end() && senders_.size() >= kMaxSenders) {
    std::erase_if(senders_, [&](const auto& entry) { return now_seconds - entry.second.logged_at >= kWindowSeconds; });
    if (senders_.size() >= kMaxSenders) return std::nullopt;
  }
  Sender& entry = senders_[sender];
  const uint64_t unlogged = entry.unlogged;
  entry = Sender{now_seconds, 0};
  return unlogged;
}
