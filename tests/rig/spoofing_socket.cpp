#include "tests/rig/spoofing_socket.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

namespace rig {

bool SpoofingSocket::Open(NetRig& rig, int host) {
  rig.RunIn(host, [&] { socket_.Reset(socket(AF_INET, SOCK_RAW, IPPROTO_RAW)); });
  return socket_.valid();
}

bool SpoofingSocket::OpenHere() {
  socket_.Reset(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
  return socket_.valid();
}

bool SpoofingSocket::Send(const Endpoint& from, const Endpoint& to, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload || from.family != 4 || to.family != 4) return false;
  uint8_t packet[sizeof(iphdr) + sizeof(udphdr) + kMaxPayload] = {};
  auto* ip = reinterpret_cast<iphdr*>(packet);
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->saddr = htonl(from.Ipv4());
  ip->daddr = htonl(to.Ipv4());
  const size_t total = sizeof(iphdr) + sizeof(udphdr) + payload.size();
  ip->tot_len = htons(static_cast<uint16_t>(total));  // the kernel fills in the checksum
  auto* udp = reinterpret_cast<udphdr*>(packet + sizeof(iphdr));
  udp->source = htons(from.port);
  udp->dest = htons(to.port);
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
  if (!payload.empty()) std::memcpy(packet + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
  sockaddr_storage address;
  socklen_t length = 0;
  to.ToSockaddr(&address, &length);
  return sendto(socket_.get(), packet, total, 0, reinterpret_cast<sockaddr*>(&address), length) ==
         static_cast<ssize_t>(total);
}

}  // namespace rig
