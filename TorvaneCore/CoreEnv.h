// Everything the overlay core's protocol logic needs from outside itself:
// the clocks, sending a datagram, posting a thread message, and telling this
// machine's addresses from others. The engine and its drivers (sessions,
// probing, sub-data units, Jfile transfers) reach the world only through this
// interface: the running core
// hands them its sockets, system clocks and thread queues (CoreSocketEnv);
// tests hand them a simulated link and clock, so that the session,
// reliable-packet, discovery and Jfile logic runs without root or namespaces.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/endpoint.h"
#include "platform/compat.h"

// The threads the core posts to.
enum class CoreThreadRole : uint8_t {
  kCommand,  // the command thread (its session driver)
  kHost,     // the host program's message thread
  kSubData,  // the sub-data thread (its unit driver)
  kJfile,    // the Jfile thread (its transfer driver)
};
inline constexpr int kCoreThreadRoleCount = 4;

class CoreEnv {
 public:
  virtual ~CoreEnv() = default;

  virtual uint32_t Tick() = 0;    // milliseconds, wrapping
  virtual int64_t Seconds() = 0;  // since 1970

  // Whether datagrams of this family can be sent (its socket is open).
  virtual bool CanSend(bool ipv6) = 0;
  // Sends one datagram on the socket of `to`'s family, errors ignored.
  virtual void SendNow(const Endpoint& to, std::span<const uint8_t> datagram) = 0;
  // Sends one datagram once the socket of `to`'s family has room, waiting
  // up to `wait_ms` for it (0: only a look). The bytes sent; 0 when the wait
  // ran out and nothing was sent; -1 on an error or with no socket.
  virtual int SendTo(const Endpoint& to, std::span<const uint8_t> datagram, uint32_t wait_ms) = 0;
  // Sends; when the socket has no room, waits up to 100 ms for it and tries
  // again, three attempts in all. The length when the datagram went out
  // whole, 0 when it never found room, -1 on any other error.
  virtual int SendWithRetry(const Endpoint& to, std::span<const uint8_t> datagram) = 0;

  // Posts a thread message; a thread that is not there misses it.
  virtual void Post(CoreThreadRole to, uint32_t message, WPARAM wparam, LPARAM lparam) = 0;

  // Whether the address (the port is ignored) belongs to this machine.
  virtual bool IsLocalAddress(const Endpoint& address) = 0;
  // The endpoints at which this node's socket of the family takes
  // datagrams: each of its addresses with the socket's port. Empty without
  // a socket. It lists the machine's addresses: for the rare caller (a
  // session about to be opened), not for every datagram.
  virtual std::vector<Endpoint> OwnEndpoints(bool ipv6) = 0;
  // Whether datagrams sent to `at` reach this node's socket.
  bool IsOwnEndpoint(const Endpoint& at) {
    for (const Endpoint& own : OwnEndpoints(at.IsV6()))
      if (own == at) return true;
    return false;
  }
  // The endpoint a router forwards to this node's socket of the family (a
  // port mapping), one of its own endpoints that no datagram names as its
  // destination; none without a mapping.
  virtual std::optional<Endpoint> ForwardedEndpoint(bool /*ipv6*/) { return std::nullopt; }
};
