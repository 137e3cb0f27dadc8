#include "Nimbsvr/nimb_login_guard.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Nimbsvr/nimb_log.h"

NimbLoginGuard::Key NimbLoginGuard::KeyOf(const Endpoint& peer) {
  Key key{};
  key[0] = peer.family;
  if (peer.IsV6()) {
    std::memcpy(key.data() + 1, peer.address, 16);
  } else {
    const uint32_t v4 = peer.Ipv4();
    std::memcpy(key.data() + 1, &v4, sizeof v4);
  }
  return key;
}

void NimbLoginGuard::MakeRoom(std::map<Key, Record>& table) {
  if (table.size() < kAddressRecords) return;
  const auto oldest = std::min_element(table.begin(), table.end(),
                                       [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
  table.erase(oldest);
}

bool NimbLoginGuard::Refuses(const Endpoint& peer, int64_t now) {
  const Key key = KeyOf(peer);
  const auto it = failures_.find(key);
  if (it != failures_.end() && now < it->second.blocked_until) return true;
  return NodeLocked(now) && known_.find(key) == known_.end();
}

void NimbLoginGuard::Failed(const Endpoint& peer, int64_t now) {
  const Key key = KeyOf(peer);
  auto it = failures_.find(key);
  if (it == failures_.end()) {
    MakeRoom(failures_);
    it = failures_.emplace(key, Record{}).first;
  }
  Record& r = it->second;
  r.seen = now;
  if (now - r.window_start >= kAddressWindowSeconds) {
    r.window_start = now;
    r.failures = 0;
  }
  if (++r.failures >= kAddressFailures && now >= r.blocked_until) r.blocked_until = now + kAddressBlockSeconds;

  if (now - node_window_start_ >= kNodeWindowSeconds) {
    node_window_start_ = now;
    node_failures_ = 0;
  }
  if (++node_failures_ >= kNodeFailures && !NodeLocked(now)) {
    node_locked_until_ = now + kNodeLockSeconds;
    NimbLog(kNimbLogAlways,
            "Warning: %d failed logins on the command port within %lld s, logins from addresses that never "
            "logged in are refused for %lld s\n",
            node_failures_, static_cast<long long>(kNodeWindowSeconds), static_cast<long long>(kNodeLockSeconds));
  }
  ++unlogged_failures_;
  latest_failure_ = peer;
  latest_failure_.port = 0;
  FlushLog(now);
}

void NimbLoginGuard::Succeeded(const Endpoint& peer, int64_t now) {
  const Key key = KeyOf(peer);
  failures_.erase(key);
  auto it = known_.find(key);
  if (it == known_.end()) {
    MakeRoom(known_);
    it = known_.emplace(key, Record{}).first;
  }
  it->second.seen = now;
}

void NimbLoginGuard::FlushLog(int64_t now) {
  if (unlogged_failures_ == 0 || now - logged_at_ < kLogIntervalSeconds) return;
  std::string from = latest_failure_.Text();
  from.erase(from.rfind(':'));  // the port says nothing
  NimbLog(kNimbLogAlways, "Warning: %lld failed logins on the command port, the latest from %s\n",
          static_cast<long long>(unlogged_failures_), from.c_str());
  logged_at_ = now;
  unlogged_failures_ = 0;
}
