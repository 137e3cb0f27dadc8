// A real UPnP Internet gateway for tests: miniupnpd running in one host of
// the rig, serving the other hosts on the bridge. Its external side is a
// link held inside the gateway's own namespace with an address the daemon
// accepts as public; no route leads there from anywhere else, so nothing can
// be sent to it: clients only read it as text. Mappings are permitted for
// ports 1024-65535 to the rig's 10.0.0.0/24 only.
#pragma once

#include <string>

#include "tests/rig/net_rig.h"

namespace rig {

class UpnpGateway {
 public:
  static constexpr const char* kExternalIpv4Text = "25.0.0.1";
  static constexpr int kHttpPort = 5555;
  static constexpr int kSsdpPort = 1900;

  UpnpGateway() = default;
  ~UpnpGateway();
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  // Brings the gateway up in `host` and waits until it answers searches.
  // False with the reason when it could not start.
  bool Start(NetRig& rig, int host, std::string* why);
  void Stop();

  // Whether the netfilter tables the daemon writes its mappings into could
  // be made in the gateway's namespace. Without them mappings are refused.
  bool netfilter_ready() const { return netfilter_ready_; }
  // The daemon's redirect rules as nft prints them; empty when none.
  std::string RedirectRules();
  // What the daemon logged so far.
  std::string Log() const;

 private:
  NetRig* rig_ = nullptr;
  int host_ = -1;
  std::string dir_;
  NsProcess daemon_;
  bool netfilter_ready_ = false;
};

}  // namespace rig
