// The running core's environment: its UDP sockets (one per family, owned
// here), the system clocks, the thread queues of the command, sub-data and
// Jfile threads and the host, and the kernel's answer to "is this address mine".
//
// The sockets are opened and closed only while no core thread runs; the
// thread ids are set by the start sequence and read by every thread.
#pragma once

#include <atomic>
#include <optional>

#include "TorvaneCore/CoreEnv.h"
#include "base/OwnedSocket.h"

class CoreSocketEnv : public CoreEnv {
 public:
  uint32_t Tick() override;
  int64_t Seconds() override;
  bool CanSend(bool ipv6) override { return Socket(ipv6) != INVALID_SOCKET; }
  void SendNow(const Endpoint& to, std::span<const uint8_t> datagram) override;
  int SendTo(const Endpoint& to, std::span<const uint8_t> datagram, uint32_t wait_ms) override;
  int SendWithRetry(const Endpoint& to, std::span<const uint8_t> datagram) override;
  void Post(CoreThreadRole to, uint32_t message, WPARAM wparam, LPARAM lparam) override;
  bool IsLocalAddress(const Endpoint& address) override;
  std::vector<Endpoint> OwnEndpoints(bool ipv6) override;
  std::optional<Endpoint> ForwardedEndpoint(bool ipv6) override { return forwarded_[ipv6 ? 1 : 0]; }

  SOCKET Socket(bool ipv6) const { return (ipv6 ? ipv6_ : ipv4_).get(); }
  void SetSocket(bool ipv6, OwnedSocket socket) { (ipv6 ? ipv6_ : ipv4_) = std::move(socket); }
  void CloseSockets() {
    ipv4_.Reset();
    ipv6_.Reset();
    forwarded_[0].reset();
    forwarded_[1].reset();
  }
  // The endpoint a router forwards to this node's socket (its port mapping),
  // one of the node's own endpoints too; set by the start sequence before
  // the threads run.
  void SetForwarded(bool ipv6, const Endpoint& at) { forwarded_[ipv6 ? 1 : 0] = at; }

  // Set by the start sequence once every thread has its queue; all 0 in the
  // stop sequence.
  void SetThreadId(CoreThreadRole role, uint32_t id) {
    threads_[static_cast<int>(role)].store(id, std::memory_order_relaxed);
  }

 private:
  OwnedSocket ipv4_;
  OwnedSocket ipv6_;
  std::optional<Endpoint> forwarded_[2];  // by family: IPv4, IPv6
  std::atomic<uint32_t> threads_[kCoreThreadRoleCount] = {};  // by CoreThreadRole
};
