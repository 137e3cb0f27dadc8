// The serving node's "nimbsub.txt": every line through the line decoder
// (a decoded line must keep to the id and port rules and survive its own
// encoding), and the whole input loaded as a sub-site table.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Nimbsvr/KX_SubSite.h"
#include "base/host_resolution.h"
#include "fuzz/fuzz_input_file.h"

namespace {

// Numeric addresses only: a host name would send the target to the network.
int NumericHost(const char* host, uint32_t* ipv4, Ipv6Address* ipv6) {
  in_addr v4{};
  if (inet_pton(AF_INET, host, &v4) == 1) {
    *ipv4 = ntohl(v4.s_addr);
    return kResolvedIpv4;
  }
  return inet_pton(AF_INET6, host, ipv6->data()) == 1 ? kResolvedIpv6 : kResolveFailed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const auto line = SubSiteLine::Decode(std::string_view(input).substr(start, end - start));
    if (line) {
      if (line->id < 0 || line->id > SubSiteLine::kMaxId || line->port < 1 || line->port > SubSiteLine::kMaxPort)
        __builtin_trap();
      const auto again = SubSiteLine::Decode(line->Encode());
      if (line->Encode().size() >= SubSiteLine::kMinBytes && line->Encode().size() <= SubSiteLine::kMaxBytes &&
          (!again || again->id != line->id || again->port != line->port || again->host != line->host))
        __builtin_trap();
    }
    start = end + 1;
  }
  KX_SubSite sites;
  sites.LoadSubSiteList(FuzzInputFile(data, size).c_str(), 8, NumericHost);
  SubSiteEntry entry;
  for (uint16_t id : {0, 1, 7, 65534}) {
    if (sites.FindSubSiteById(id, &entry) && (entry.id != id || entry.port == 0)) __builtin_trap();
  }
  if (sites.CountSubSites() > 8) __builtin_trap();
  return 0;
}
