// A lossy UDP relay for tests: it stands in for a bad network link, since
// these machines have no traffic shaper. It listens on one address and
// forwards every datagram to a target, NAT-like: each client gets a back
// socket of its own, so the target's answers find their way to the client
// that caused them. Both directions pass the same losses: drop, duplicate,
// reorder (a datagram is held back until the next one of its flow has gone)
// and delay with jitter, drawn from a seeded random generator.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace rig {

// An IPv4 or IPv6 address with a port (host order).
struct UdpEndpoint {
  int family = 0;  // AF_INET or AF_INET6
  uint32_t ipv4 = 0;  // host order
  std::array<uint8_t, 16> ipv6{};
  uint16_t port = 0;

  static UdpEndpoint V4(uint32_t address, uint16_t port);
  static UdpEndpoint V6(const std::array<uint8_t, 16>& address, uint16_t port);
  // From address text of either family; family 0 when the text is neither.
  static UdpEndpoint Parse(const std::string& text, uint16_t port);
  socklen_t ToSockaddr(sockaddr_storage* out) const;
  static UdpEndpoint FromSockaddr(const sockaddr_storage& sa);
  bool operator==(const UdpEndpoint& o) const;
};

struct LossProfile {
  double drop = 0;       // share of datagrams dropped
  double duplicate = 0;  // share of forwarded datagrams sent twice
  double reorder = 0;    // share of forwarded datagrams held behind the next one
  uint32_t delay_ms = 0;   // every datagram waits this long ...
  uint32_t jitter_ms = 0;  // ... plus up to this much more, at random
  // Longest a held datagram waits for a follower before it goes anyway.
  uint32_t reorder_hold_ms = 200;
  uint64_t seed = 1;
};

// What the relay did in one direction.
struct RelayCounts {
  uint64_t received = 0;    // datagrams that came in
  uint64_t sent = 0;        // datagrams that went out, copies included
  uint64_t dropped = 0;     // dropped on purpose (or past the client limit)
  uint64_t duplicated = 0;  // extra copies sent
  uint64_t reordered = 0;   // held back and overtaken by a later datagram
};

// The start of a datagram as it reached the relay, before any loss.
struct CapturedDatagram {
  static constexpr size_t kHeadBytes = 16;
  bool to_target = true;  // from a client, else from the target
  size_t length = 0;
  std::array<uint8_t, kHeadBytes> head{};  // the first bytes, zero past the end
};

class LossyUdpRelay {
 public:
  LossyUdpRelay();
  ~LossyUdpRelay();
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  // Starts the relay thread inside the network namespace `ns` (empty: the
  // caller's), listening on `listen` (port 0 picks a free one) and
  // forwarding to `target` of the same family. False with the reason.
  bool Start(const std::string& ns, const UdpEndpoint& listen, const UdpEndpoint& target, const LossProfile& profile,
             std::string* why = nullptr);
  // Stops the thread and closes every socket; datagrams still waiting are
  // discarded. The counters stay readable.
  void Stop();

  // The address clients send to, with the port actually bound.
  UdpEndpoint listen_endpoint() const { return listen_; }
  RelayCounts ToTarget() const;
  RelayCounts ToClients() const;
  // Datagrams held or waiting for their time.
  uint64_t Pending() const;
  uint64_t Clients() const;
  // With `on` before Start, the relay keeps the head of every datagram it
  // receives, in the order it received them.
  void CaptureHeads(bool on) { capture_ = on; }
  std::vector<CapturedDatagram> Captured() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
  UdpEndpoint listen_;
  bool capture_ = false;
};

}  // namespace rig
