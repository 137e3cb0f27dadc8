#include "tests/rig/upnp_gateway.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace rig {
namespace {

constexpr const char* kDaemon = "/usr/sbin/miniupnpd";
constexpr const char* kExternalLink = "wan0";
constexpr const char* kExternalPeer = "wan1";
constexpr const char* kLanLink = "eth0";
constexpr auto kStartDeadline = std::chrono::seconds(10);
constexpr const char* kTcpListenState = "0A";

// The tables and chains the daemon's nftables backend fills by default.
constexpr const char* kRuleset = R"(table inet filter {
    chain forward {
        type filter hook forward priority 0;
        policy drop;
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100;
        policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100;
        policy accept;
        jump postrouting_miniupnpd
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
)";

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether a socket of the calling thread's namespace is bound to `port`
// (for TCP: listening on it), read from the kernel's socket tables.
bool PortBound(const char* table, int port, bool need_listen) {
  std::ifstream in(std::string("/proc/thread-self/net/") + table);
  char wanted[8];
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0 &&
        (!need_listen || state == kTcpListenState)) {
      return true;
    }
  }
  return false;
}

}  // namespace

UpnpGateway::~UpnpGateway() { Stop(); }

bool UpnpGateway::Start(NetRig& rig, int host, std::string* why) {
  Stop();
  rig_ = &rig;
  host_ = host;
  char dir[] = "/tmp/tv-upnp-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    *why = "cannot make a folder for the gateway's files";
    return false;
  }
  dir_ = dir;
  if (access(kDaemon, X_OK) != 0) {
    *why = std::string(kDaemon) + " is not installed";
    return false;
  }
  if (!rig.Ip(host, {"link", "add", kExternalLink, "type", "veth", "peer", "name", kExternalPeer}, why) ||
      !rig.Ip(host, {"link", "set", kExternalLink, "up"}, why) ||
      !rig.Ip(host, {"link", "set", kExternalPeer, "up"}, why) ||
      !rig.Ip(host, {"addr", "add", std::string(kExternalIpv4Text) + "/24", "dev", kExternalLink}, why)) {
    return false;
  }

  std::string rules = dir_ + "/rules.nft";
  std::string nft_output;
  netfilter_ready_ = WriteFile(rules, kRuleset) && rig.RunProgramIn(host, {"nft", "-f", rules}, &nft_output) == 0;

  std::string conf = dir_ + "/miniupnpd.conf";
  std::string text = std::string("ext_ifname=") + kExternalLink + "\n" + "listening_ip=" + kLanLink + "\n" +
                     "http_port=" + std::to_string(kHttpPort) + "\n" +
                     "enable_natpmp=no\nenable_upnp=yes\nipv6_disable=yes\nsecure_mode=no\nsystem_uptime=yes\n"
                     "uuid=6b1f0c52-3e7a-4d8e-9a41-2c5d7e9f1a30\n"
                     "allow 1024-65535 10.0.0.0/24 1024-65535\n"
                     "deny 0-65535 0.0.0.0/0 0-65535\n";
  if (!WriteFile(conf, text)) {
    *why = "cannot write the gateway's configuration";
    return false;
  }
  if (!rig.StartProgramIn(host, daemon_, {kDaemon, "-d", "-f", conf, "-P", dir_ + "/miniupnpd.pid"},
                          dir_ + "/miniupnpd.log", why)) {
    return false;
  }
  bool ready = WaitUntil(
      [&] {
        bool bound = false;
        rig.RunIn(host, [&] { bound = PortBound("udp", kSsdpPort, false) && PortBound("tcp", kHttpPort, true); });
        return bound || !daemon_.Running();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kStartDeadline));
  if (!ready || !daemon_.Running()) {
    *why = "miniupnpd did not come up" + std::string(netfilter_ready_ ? "" : " (no netfilter: " + nft_output + ")") +
           "; it logged: " + Log();
    return false;
  }
  return true;
}

void UpnpGateway::Stop() {
  daemon_.Stop();
  if (!dir_.empty()) {
    for (const char* name : {"rules.nft", "miniupnpd.conf", "miniupnpd.pid", "miniupnpd.log"}) {
      unlink((dir_ + "/" + name).c_str());
    }
    rmdir(dir_.c_str());
    dir_.clear();
  }
  if (rig_ != nullptr) rig_->Ip(host_, {"link", "del", kExternalLink});
  rig_ = nullptr;
  netfilter_ready_ = false;
}

std::string UpnpGateway::RedirectRules() {
  if (rig_ == nullptr) return "";
  std::string out;
  if (rig_->RunProgramIn(host_, {"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"}, &out) != 0) {
    return "";
  }
  return out;
}

std::string UpnpGateway::Log() const { return dir_.empty() ? "" : ReadFile(dir_ + "/miniupnpd.log"); }

}  // namespace rig
