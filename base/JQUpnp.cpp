#include "base/JQUpnp.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>

#include "base/OwnedSocket.h"

namespace {

constexpr size_t kMessageBytes = 255;
// The time-to-live of the search: the gateway is on the local network.
constexpr unsigned char kSearchTtl = 2;
// Where the search goes.
constexpr const char* kSearchAddress = "239.255.255.250";
constexpr uint16_t kSearchPort = 1900;
// One search round for gateways; those of later versions answer it too, so
// a network without one costs a single wait.
constexpr const char* kGatewayDeviceType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// miniupnpc's valid-gateway answers: a connected IGD, an IGD not connected.
constexpr int kIgdConnected = 1;
constexpr int kIgdNotConnected = 2;
// A lease of 0 asks for a mapping without an end.
constexpr const char* kPermanentLease = "0";
constexpr const char* kDefaultDescription = "P2P";
constexpr const char* kDefaultProtocol = "TCP";

// -1 while unset (the environment decides), else 0 or 1.
std::atomic<int> g_discovery_allowed{-1};

bool EnvironmentAllowsDiscovery() {
  const char* v = std::getenv("TORVANE_UPNP_DISCOVERY");
  if (v == nullptr) return true;
  return !(std::strcmp(v, "0") == 0 || strcasecmp(v, "off") == 0 || strcasecmp(v, "no") == 0);
}

// Why the search for gateways cannot be sent from this host, empty when it
// can: without a route for its multicast address each send of the search
// fails, and the library prints every failure on stderr. Asked once here,
// the host is told once.
std::string SearchRouteProblem() {
  const OwnedSocket s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::strerror(errno);
  sockaddr_in search{};
  search.sin_family = AF_INET;
  search.sin_port = htons(kSearchPort);
  inet_pton(AF_INET, kSearchAddress, &search.sin_addr);
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&search), sizeof search) != 0) return std::strerror(errno);
  return "";
}

}  // namespace

// The gateway found for the active mapping: its control address and service.
struct JQUpnp::Gateway {
  UPNPUrls urls{};
  IGDdatas data{};
  // What was mapped, whatever the owner changes in the settings later.
  std::string external_port;
  std::string protocol;
  ~Gateway() { FreeUPNPUrls(&urls); }
};

JQUpnp::JQUpnp() = default;

JQUpnp::~JQUpnp() { RemovePortMap(); }

void JQUpnp::SetDiscoveryAllowed(bool allowed) { g_discovery_allowed.store(allowed ? 1 : 0); }

bool JQUpnp::DiscoveryAllowed() {
  int v = g_discovery_allowed.load();
  return v < 0 ? EnvironmentAllowsDiscovery() : v == 1;
}

bool JQUpnp::CheckParameters() const { return internal_port > 0 && !protocol.empty() && !internal_client.empty(); }

void JQUpnp::SetMessage(const std::string& text) { message_ = text.substr(0, kMessageBytes - 1); }

bool JQUpnp::AddPortMap(int& status) {
  status = 0;
  if (!CheckParameters()) {
    SetMessage("Bad parameters of upnp\n");
    status = -1;
    return false;
  }
  // A mapping that is still active leaves the gateway first; the settings
  // just checked stay, so the new mapping goes ahead.
  if (mapped_) RemoveFromGateway();
  mapped_ = false;
  gateway_.reset();

  SetMessage("Failed to start com model \n");
  if (!discovery || !DiscoveryAllowed()) {
    RemovePortMap();
    return false;
  }
  if (const std::string problem = SearchRouteProblem(); !problem.empty()) {
    SetMessage("The gateway search cannot be sent: " + problem + "\n");
    last_result_ = UPNPDISCOVER_SOCKET_ERROR;  // what the search itself gives
    RemovePortMap();
    return false;
  }
  int error = 0;
  UPNPDev* devices = upnpDiscoverDevice(kGatewayDeviceType, kDiscoveryWaitMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY,
                                        0, kSearchTtl, &error);
  last_result_ = error;
  if (devices == nullptr) {
    RemovePortMap();
    return false;
  }

  SetMessage("Failed to call cocreateinstance function \n");
  auto gateway = std::make_unique<Gateway>();
  char lan_address[64] = "";
  int igd = UPNP_GetValidIGD(devices, &gateway->urls, &gateway->data, lan_address, sizeof(lan_address));
  freeUPNPDevlist(devices);
  if (igd != kIgdConnected && igd != kIgdNotConnected) {
    SetMessage("Failed to call get static port map , upnp failed\n");
    last_result_ = kResultFail;
    RemovePortMap();
    return false;
  }
  gateway_ = std::move(gateway);

  SetMessage("Failed to verify parameters of string for upnp\n");
  if (protocol.empty() || internal_client.empty() || description.empty()) {
    SetMessage("Failed to verify parameters \n");
    last_result_ = kResultOutOfMemory;
    RemovePortMap();
    return false;
  }

  SetMessage("Failed to add port map\n");
  std::string external = std::to_string(external_port);
  std::string internal = std::to_string(internal_port);
  last_result_ = UPNP_AddPortMapping(gateway_->urls.controlURL, gateway_->data.first.servicetype, external.c_str(),
                                     internal.c_str(), internal_client.c_str(), description.c_str(),
                                     protocol.c_str(), nullptr, kPermanentLease);
  if (last_result_ == UPNPCOMMAND_SUCCESS) {
    gateway_->external_port = external;
    gateway_->protocol = protocol;
    mapped_ = true;
    return true;
  }
  SetMessage("Failed to add port map , result failed\n");
  mapped_ = false;
  RemovePortMap();
  return false;
}

bool JQUpnp::RemoveFromGateway() {
  if (!gateway_ || gateway_->external_port.empty()) return false;
  last_result_ = UPNP_DeletePortMapping(gateway_->urls.controlURL, gateway_->data.first.servicetype,
                                        gateway_->external_port.c_str(), gateway_->protocol.c_str(), nullptr);
  return last_result_ == UPNPCOMMAND_SUCCESS;
}

bool JQUpnp::RemovePortMap() {
  bool was_mapped = mapped_;
  if (mapped_ && !protocol.empty() && !internal_client.empty() && !description.empty()) RemoveFromGateway();
  mapped_ = false;
  external_text_.clear();
  internal_client.clear();
  description = kDefaultDescription;
  protocol = kDefaultProtocol;
  external_port = 0;
  internal_port = 0;
  external_ipv4_ = 0;
  gateway_.reset();
  return was_mapped;
}

bool JQUpnp::GetExternalIpText(std::string& out) {
  if (!mapped_ || !enabled || !gateway_) return false;
  out.clear();
  const char* control = gateway_->urls.controlURL;
  const char* service = gateway_->data.first.servicetype;
  // The mapping must still be on the gateway before its address is read.
  char client[64] = "", port[16] = "", desc[256] = "", on[16] = "", lease[32] = "";
  last_result_ = UPNP_GetSpecificPortMappingEntry(control, service, gateway_->external_port.c_str(),
                                                  gateway_->protocol.c_str(), nullptr, client, port, desc, on, lease);
  if (last_result_ != UPNPCOMMAND_SUCCESS) return false;
  char address[64] = "";
  last_result_ = UPNP_GetExternalIPAddress(control, service, address);
  if (last_result_ != UPNPCOMMAND_SUCCESS) return false;
  out = address;
  return !out.empty();
}

uint32_t JQUpnp::GetExternalIpv4() {
  if (external_text_.empty()) GetExternalIpText(external_text_);
  if (external_text_.empty()) return 0;
  // inet_addr, as owners have always had it: a text that is no dotted
  // address gives all bits set.
  external_ipv4_ = ntohl(inet_addr(external_text_.c_str()));
  return external_ipv4_;
}

uint32_t JQUpnp::GetExternalAddress(bool ipv6) {
  if (!ipv6) return GetExternalIpv4();
  uint8_t address[16];
  if (inet_pton(AF_INET6, external_text_.c_str(), address) != 1) return 0;
  std::memcpy(external_ipv6_, address, sizeof(address));
  return 6;
}

bool JQUpnp::MapPort() {
  if (!enabled) return false;
  int status = 0;
  if (!AddPortMap(status)) return false;
  if (GetExternalIpv4() != 0) return true;
  RemovePortMap();
  return false;
}
