// Transfer-engine nodes on the simulated link (tests/sim): each runs one
// ZtNetEngine with its channels and peer table. Tests play the task
// thread's part by hand (open a port channel, post a job, look at the
// posted thread messages) or run a task engine on a node.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Ztp2p/ZtNetEngine.h"
#include "tests/sim/sim_link.h"

namespace zt_sim {

using namespace ztp2p;

constexpr uint32_t kPassIntervalMs = 121;
constexpr int64_t kEpochSeconds = 1'700'000'000;

struct Posted {
  uint32_t message;
  uint16_t channel;
  bool requester;
  uint64_t atMs;
  uint32_t transferred;  // the half's bytes moved when the message was posted
};

using sim::Frame;

class SimNet;

class SimNode : public ZtNetEnv {
 public:
  SimNode(SimNet& net, Endpoint address, uint16_t ports, uint16_t pasv, uint16_t ext,
          uint64_t node_id);

  // ZtNetEnv
  uint32_t Tick() override;
  int64_t Seconds() override;
  int SendTo(const Endpoint& to, std::span<const uint8_t> datagram) override;
  void Yield() override {}
  void PostTask(uint32_t message, WPARAM wparam, LPARAM lparam) override;
  bool IsLocalAddress(const Endpoint& a) override { return isLocal && isLocal(a); }
  void ReleaseBlockClaim(uint16_t channel, uint32_t block) override;
  void ReleaseHashLock(uint16_t channel) override;

  // Builds the engine from the settings (after a test changed them).
  void Start();
  ZtChannel& Channel(uint16_t i) { return channels[i]; }

  // The task thread's parts.
  void OpenPortChannel(uint16_t index, const Endpoint& peer);
  void Wake(uint16_t channel, uint8_t half);
  void PostJob(uint16_t channel, bool requester, uint32_t kind, uint8_t* buffer, uint32_t length);
  int32_t HalfStatus(uint16_t channel, bool requester);
  uint32_t Transferred(uint16_t channel, bool requester);
  size_t CountPosted(uint16_t channel, bool requester) const;

  SimNet& net;
  Endpoint address;
  ZtNetSettings settings;
  ZtNetShared shared;
  std::unique_ptr<ZtChannel[]> channels;
  uint16_t count;
  KX_ZtIpAddr peers;
  std::unique_ptr<ZtNetEngine> engine;
  std::vector<Posted> posted;
  std::vector<uint32_t> releasedBlocks;
  int hashLockReleases = 0;
  std::function<bool(const Endpoint&)> isLocal;
  // What a release gives back, when a test runs a task side on the node.
  std::function<void(uint16_t, uint32_t)> onReleaseBlock;
  std::function<void(uint16_t)> onReleaseHashLock;
};

class SimNet : public sim::SimLink {
 public:
  explicit SimNet(uint32_t seed = 1) : SimLink(seed) {}

  // A node at `address`, its datagrams delivered to its engine and its
  // periodic pass run every 121 ms.
  SimNode& AddNode(Endpoint address, uint16_t ports, uint16_t pasv, uint16_t ext);

 private:
  std::vector<std::unique_ptr<SimNode>> nodes_;
};

// A private IPv4 address 10.0.0.x with a port.
Endpoint Node(uint8_t x, uint16_t port = 40000);

}  // namespace zt_sim
