#include "base/network_kind.h"

#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "base/KX_IniRW.h"
#include "base/address_helpers.h"
#include "base/file_helpers.h"

namespace {

constexpr char kProgramSection[] = "Torvane_p2p_program";
constexpr char kAcceptKey[] = "AcceptPeerType";
constexpr char kProtocolKey[] = "NetProtocol";

constexpr uint8_t kUniqueLocalMask = 0xFE;
constexpr uint8_t kUniqueLocalPrefix = 0xFC;

LocalAddressSource g_source = nullptr;

std::vector<LocalAddress> InterfaceAddresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    LocalAddress address;
    address.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    if (entry->ifa_addr->sa_family == AF_INET) {
      address.ipv4 = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      address.ipv6 = true;
      std::memcpy(address.ipv6_bytes, &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

int32_t AddressClass(const LocalAddress& address) {
  return address.ipv6 ? ClassifyIpv6(address.ipv6_bytes) : ClassifyIpv4(address.ipv4);
}

// fc00::/7, the addresses IPv6 LANs give their machines.
bool IsUniqueLocal(const LocalAddress& address) {
  return address.ipv6 && (address.ipv6_bytes[0] & kUniqueLocalMask) == kUniqueLocalPrefix;
}

// fe80::/10, which every IPv6 interface has as soon as it is up, before
// any network has answered: it says nothing about the LAN.
bool IsLinkLocal(const LocalAddress& address) {
  return address.ipv6 && address.ipv6_bytes[0] == 0xFE && (address.ipv6_bytes[1] & 0xC0) == 0x80;
}

std::string AddressText(const LocalAddress& address) {
  return address.ipv6 ? FormatIpv6(address.ipv6_bytes) : FormatIpv4(address.ipv4);
}

}  // namespace

void SetLocalAddressSource(LocalAddressSource source) { g_source = source; }

std::vector<LocalAddress> ListLocalAddresses() { return g_source != nullptr ? g_source() : InterfaceAddresses(); }

NetworkKindChoice ChooseNetworkKind(bool ipv6) {
  const char* version = ipv6 ? "IPv6" : "IPv4";
  std::string private_ones;
  for (const LocalAddress& address : ListLocalAddresses()) {
    if (address.ipv6 != ipv6) continue;
    const int32_t address_class = AddressClass(address);
    if (PassesAddressFilter(address_class, false)) {
      return {0, std::string("the machine has the public ") + version + " address " + AddressText(address) +
                     (IsUniqueLocal(address) ? " (unique-local addresses count as public)" : "")};
    }
    if (address_class < 0) private_ones += (private_ones.empty() ? "" : ", ") + AddressText(address);
  }
  if (private_ones.empty()) return {1, std::string("the machine has no public ") + version + " address"};
  return {1, std::string("the machine's ") + version + " addresses are all private (" + private_ones + ")"};
}

bool OnlyIpv6BeyondLoopback() {
  bool ipv6 = false;
  for (const LocalAddress& address : ListLocalAddresses()) {
    if (AddressClass(address) == 0 || IsLinkLocal(address)) continue;
    if (!address.ipv6) return false;
    ipv6 = true;
  }
  return ipv6;
}

namespace {

// Writes the value unless the file already holds it, so that a file that
// already says so is left byte for byte as shipped; true when it wrote.
bool WriteIntIfOther(KX_IniRW& ini, const char* key, int32_t value) {
  if (ini.GetString(kProgramSection, key) != nullptr && ini.GetInt(kProgramSection, key) == value) return false;
  return ini.WriteInt(kProgramSection, key, value);
}

}  // namespace

std::string SetNetworkKindOfNewSettings(const std::string& ini_path) {
  if (!FileExistsUtf8(ini_path.c_str())) return {};
  KX_IniRW ini;
  ini.Open(ini_path.c_str());
  std::string protocol_note;
  bool changed = false;
  bool ipv6 = ini.GetInt(kProgramSection, kProtocolKey) == 6;
  // An IPv4 core on a machine whose only IPv4 address is loopback would
  // reach nobody.
  if (!ipv6 && OnlyIpv6BeyondLoopback()) {
    ipv6 = true;
    changed = WriteIntIfOther(ini, kProtocolKey, 6);
    protocol_note = "IPv6 (NetProtocol=6) because the machine has no IPv4 address but loopback, and ";
  }
  const NetworkKindChoice choice = ChooseNetworkKind(ipv6);
  changed = WriteIntIfOther(ini, kAcceptKey, static_cast<int32_t>(choice.accept_peer_type)) || changed;
  if (changed && !ini.Save()) return "Warning: cannot write the network kind into " + ini_path;
  const bool local = choice.accept_peer_type != 0;
  return "First run: " + protocol_note + "network kind " +
         (local ? "local (AcceptPeerType=1)" : "public (AcceptPeerType=0)") + " because " + choice.reason +
         "; in " + ini_path + " change AcceptPeerType" +
         (local ? " to 0 to reach peers on the Internet" : " to 1 for a private LAN") + ", NetProtocol" +
         (ipv6 ? " to 4 for an IPv4 network" : " to 6 for an IPv6 network");
}
