// Overlay-core nodes on the simulated link (tests/sim): each runs a
// CoreEngine with its session, probe, sub-data and Jfile drivers on the
// link's clock, as the core's threads would: queued thread messages are
// taken every millisecond (and after every delivery) until none is left, the
// daemon's tick reaches the command, sub-data and Jfile drivers every 80 ms,
// a probe pass runs every 800 ms. Its host takes the core's messages and drains the packet pool as
// the hosts do. Crafted datagrams come from a SimProbe.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TorvaneCore/CoreEngine.h"
#include "TorvaneCore/CoreJfileDriver.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreProbeDriver.h"
#include "TorvaneCore/CoreSessionDriver.h"
#include "TorvaneCore/CoreSubDataDriver.h"
#include "TorvaneCore/core_wire.h"
#include "TorvaneCore/tests/core_test_support.h"
#include "tests/sim/sim_link.h"

namespace coresim {

using coretest::ConnectDatagram;
using coretest::PrivateConnectDatagram;
using coretest::ReceivedPacket;
using coretest::UnderLock;

inline constexpr uint64_t kDeadlineMs = 15'000;
inline constexpr int64_t kEpochSeconds = 1'700'000'000;

// The private IPv4 address 10.0.0.x, or fec0::x.
Endpoint NodeAddress(uint8_t x, bool ipv6, uint16_t port = 65108);

struct HostMessage {
  uint32_t message;
  WPARAM wparam;
  LPARAM lparam;
};

class SimCoreNode : public CoreEnv {
 public:
  SimCoreNode(sim::SimLink& link, const Endpoint& address, const std::filesystem::path& dir);
  ~SimCoreNode() override;

  // The peer files and broadcast lists a start loads; empty: none.
  struct Files {
    std::string peer, broadcast, peer2, broadcast2;
  };
  // `program_lines` go into [Torvane_p2p_program], `network_lines` into
  // [Torvane_p2p_network]; the core's configuration is read from them.
  bool Start(const std::string& program_lines, const std::string& network_lines = "", const Files& files = {});
  // As the stop sequence: every logged-in session is told, the arrays go.
  void Stop();

  CoreEngine& core() { return engine_; }
  CorePortChannel& Port(int32_t index) { return engine_.PortChannels()[index]; }
  CorePasvChannel& Pasv(int32_t index) { return engine_.PasvChannels()[index]; }
  uint16_t port() const { return address_.port; }
  const Endpoint& address() const { return address_; }
  // Datagrams the link handed to this node.
  uint64_t DatagramsReceived() const { return received_; }
  // Sees every datagram this node sends before the link does; it may change
  // it, and a false answer drops it.
  using SendFilter = std::function<bool(std::vector<uint8_t>&)>;
  void SetSendFilter(SendFilter filter) { send_filter_ = std::move(filter); }

  // ---- the host ----
  // A host that stops draining lets the pool fill up.
  void SetDraining(bool on) { draining_ = on; }
  const std::vector<ReceivedPacket>& Packets() const { return packets_; }
  std::vector<ReceivedPacket> PacketsOfType(uint8_t type) const;
  // CoreSingleMsg and CoreBroadMsg as they came (ticks are only counted).
  int CountMessages(uint32_t message, std::optional<WPARAM> w = {}, std::optional<LPARAM> l = {}) const;
  uint64_t Ticks() const { return ticks_; }
  // Runs the link until a packet of `type` with this text reached the host.
  std::optional<ReceivedPacket> WaitForPacket(uint8_t type, const std::string& text,
                                              uint64_t timeout_ms = kDeadlineMs);

  // ---- CoreEnv ----
  uint32_t Tick() override;
  int64_t Seconds() override;
  bool CanSend(bool ipv6) override { return running_ && ipv6 == address_.IsV6(); }
  void SendNow(const Endpoint& to, std::span<const uint8_t> datagram) override;
  int SendTo(const Endpoint& to, std::span<const uint8_t> datagram, uint32_t wait_ms) override;
  int SendWithRetry(const Endpoint& to, std::span<const uint8_t> datagram) override;
  void Post(CoreThreadRole to, uint32_t message, WPARAM wparam, LPARAM lparam) override;
  bool IsLocalAddress(const Endpoint& address) override;
  std::vector<Endpoint> OwnEndpoints(bool ipv6) override;

 private:
  void Deliver(sim::Frame& frame);
  void Emit(const Endpoint& to, std::span<const uint8_t> datagram);
  void TakeQueued();
  void HostTakes(const HostMessage& message);
  void Drain();

  sim::SimLink& link_;
  Endpoint address_;
  std::filesystem::path ini_path_;
  CoreEngine engine_{*this};
  std::unique_ptr<CoreSessionDriver> sessions_;
  std::unique_ptr<CoreProbeDriver> probes_;
  std::unique_ptr<CoreSubDataDriver> subdata_;
  std::unique_ptr<CoreJfileDriver> jfile_;
  SendFilter send_filter_;
  bool running_ = false;
  uint32_t loop_counter_ = 0;
  uint32_t probe_passes_ = 0;
  uint64_t received_ = 0;
  std::deque<HostMessage> command_queue_;
  std::deque<HostMessage> subdata_queue_;
  std::deque<HostMessage> jfile_queue_;
  std::deque<HostMessage> host_queue_;
  bool draining_ = true;
  uint64_t ticks_ = 0;
  std::vector<ReceivedPacket> packets_;
  std::vector<HostMessage> host_messages_;
};

// A plain endpoint on the link for crafted datagrams: what arrives is kept
// until the test takes it.
class SimProbe {
 public:
  SimProbe(sim::SimLink& link, const Endpoint& at);

  void SendTo(const Endpoint& to, std::span<const uint8_t> bytes) { link_.Send(at_, to, bytes); }
  // The next datagram within the time; empty when none came.
  std::vector<uint8_t> Receive(uint64_t timeout_ms = kDeadlineMs);
  // Skips datagrams until one of `size` bytes comes.
  std::vector<uint8_t> ReceiveSized(size_t size, uint64_t timeout_ms = kDeadlineMs);
  // The next session datagram that arrives within the time, opened.
  std::optional<CoreHeader> ReceiveHeader(uint64_t timeout_ms = kDeadlineMs);
  const Endpoint& at() const { return at_; }

 private:
  sim::SimLink& link_;
  Endpoint at_;
  std::deque<std::vector<uint8_t>> arrived_;
};

}  // namespace coresim
