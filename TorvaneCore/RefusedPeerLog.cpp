#include "TorvaneCore/RefusedPeerLog.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/address_helpers.h"
#include "base/byte_order.h"
#include "platform/library_log.h"

namespace {

const char* KindText(bool local_network_only) {
  return local_network_only ? "local (AcceptPeerType=1)" : "public (AcceptPeerType=0)";
}

}  // namespace

bool RefusedPeerLog::Logged(const Key& key) const {
  return std::find(logged_.begin(), logged_.end(), key) != logged_.end();
}

void RefusedPeerLog::Note(bool ipv6, const uint8_t* address16, bool local_network_only, int64_t now) {
  const int32_t address_class = ipv6 ? ClassifyIpv6(address16) : ClassifyIpv4(LoadLe32(address16));
  if (!PassesAddressFilter(address_class, !local_network_only)) return;
  Key key{};
  key[0] = ipv6 ? 6 : 4;
  std::memcpy(key.data() + 1, address16, 16);
  uint64_t held_back = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // An address held back by the throttle is not remembered: its line
    // comes with its next refusal.
    if (Logged(key) || !throttle_.Admit(now, &held_back)) return;
    if (logged_.size() < kRemembered) logged_.push_back(key);
  }
  const std::string text = ipv6 ? FormatIpv6(address16) : FormatIpv4(LoadLe32(address16));
  const std::string more =
      held_back == 0 ? std::string() : " (" + std::to_string(held_back) + " more refusals were not logged)";
  LibraryLog("Warning: peer %s refused: the network kind is %s and its address is a %s one; %s admits it%s",
             text.c_str(), KindText(local_network_only), address_class < 0 ? "private" : "public",
             KindText(!local_network_only), more.c_str());
}

void RefusedPeerLog::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  logged_.clear();
  throttle_ = LogThrottle(kLinesPerWindow, kWindowSeconds);
}
