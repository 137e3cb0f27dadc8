// Node discovery through real cores, each in a host of the test rig, over a
// real bridge: hellos, port slots and sessions. The discovery logic's other
// cases, peer files and peer exchange run on the simulated link
// (core_discovery_sim_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "TorvaneCore/CoreBroadcastEntry.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/include/CorePeerAddr.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_keys.h"
#include "TorvaneCore/core_wire.h"
#include "TorvaneCore/tests/core_test_nodes.h"
#include "TorvaneCore/tests/peer_line_writer.h"
#include "base/JQUpnp.h"
#include "base/socket_helpers.h"
#include "platform/clock.h"
#include "tests/rig/rig_gtest.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 15s;
constexpr uint16_t kCorePort = 65108;

class CoreDiscoveryConcurrent : public ::testing::Test {
 protected:
  void Bring(int hosts) {
    rig::RigOptions options;
    options.hosts = hosts;
    coretest::MakeRigAndFolder(options, "core_discovery", &rig_, &dir_);
    if (rig_ == nullptr) return;
    for (int i = 0; i < hosts; ++i) cores_.push_back(std::make_unique<KXNcNetCore>());
  }

  void TearDown() override {
    for (size_t i = 0; i < cores_.size(); ++i)
      if (rig_) rig_->RunIn(static_cast<int>(i), [&] { cores_[i]->Stop(); });
    cores_.clear();
    TestClock::Reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  struct Files {
    std::string peer, broadcast, peer2, broadcast2;
  };

  bool StartCore(int host, const std::string& ini_lines, const Files& files = {}) {
    const std::string ini = WriteFile("core" + std::to_string(host) + ".ini", "[Torvane_p2p_program]\n" + ini_lines);
    auto c = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    bool started = false;
    char error[kCoreStartErrorSize] = {};
    rig_->RunIn(host, [&] {
      started = cores_[host]->Start(ini.c_str(), c(files.peer), c(files.broadcast), c(files.peer2),
                                    c(files.broadcast2), error);
    });
    EXPECT_TRUE(started) << "core " << host << " did not start: " << error << " " << cores_[host]->ErrorText();
    return started;
  }

  // Used peer entries (address, port), read under the peer lock.
  std::vector<CorePeerEntry> Peers(int host) {
    KXNcNetCore& core = *cores_[host];
    std::vector<CorePeerEntry> used;
    KX_LockGuard guard(core.RunState().peer_lock);
    if (core.Peers() == nullptr) return used;
    for (int32_t i = 0; i < core.Config().MaxPeerNum; ++i)
      if (core.Peers()[i].used) used.push_back(core.Peers()[i]);
    return used;
  }

  const CorePeerEntry* FindPeer(const std::vector<CorePeerEntry>& peers, uint32_t address, uint16_t port) {
    for (const CorePeerEntry& entry : peers)
      if (!entry.ipv6 && LoadLe32(entry.address) == address && entry.port == port) return &entry;
    return nullptr;
  }

  bool BroadcastEntryUsed(int host, int index) {
    KXNcNetCore& core = *cores_[host];
    KX_LockGuard guard(core.RunState().broadcast_lock);
    return core.BroadcastList()[index].used != 0;
  }

  // Whether a port slot of `host` is given to the core at `peer_host`.
  bool PortSlotFor(int host, int peer_host) {
    KXNcNetCore& core = *cores_[host];
    for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
      CorePortChannel& slot = core.PortChannels()[i];
      if (!slot.used.load()) continue;
      KX_LockGuard guard(slot.lock);
      if (slot.used && slot.address.Ipv4() == rig::NetRig::Ipv4(peer_host) && slot.remote_port == kCorePort)
        return true;
    }
    return false;
  }

  bool OpenedSessionTo(int host, int peer_host) {
    KXNcNetCore& core = *cores_[host];
    for (int32_t i = 0; i < core.Config().MaxPortChannel; ++i) {
      CorePortChannel& slot = core.PortChannels()[i];
      if (slot.used.load() && slot.state.load() == 2 && slot.address.Ipv4() == rig::NetRig::Ipv4(peer_host))
        return true;
    }
    return false;
  }

  std::unique_ptr<rig::NetRig> rig_;
  std::filesystem::path dir_;
  std::vector<std::unique_ptr<KXNcNetCore>> cores_;
};

constexpr const char* kLocalNetwork = "AcceptPeerType=1\n";
// The rig's bridge: 10.0.0.1 to 10.0.0.254.
constexpr const char* kBridgeRange = "4:0A000001:0:0\n";

TEST_F(CoreDiscoveryConcurrent, NodesOnOneBridgeFindEachOtherByHellosAndClaimPortSlots) {
  constexpr int kNodes = 3;
  Bring(kNodes);
  if (IsSkipped()) return;
  const std::string list = WriteFile("broadcast.txt", std::string("; the bridge\n") + kBridgeRange);
  for (int i = 0; i < kNodes; ++i) ASSERT_TRUE(StartCore(i, kLocalNetwork, Files{"", list, "", ""}));
  for (int i = 0; i < kNodes; ++i) {
    const bool found = rig::WaitUntil(
        [&] {
          const std::vector<CorePeerEntry> peers = Peers(i);
          for (int other = 0; other < kNodes; ++other)
            if (other != i && !FindPeer(peers, rig::NetRig::Ipv4(other), kCorePort)) return false;
          return true;
        },
        kDeadline);
    EXPECT_TRUE(found) << "node " << i << " did not learn every other node from hellos";
    EXPECT_EQ(FindPeer(Peers(i), rig::NetRig::Ipv4(i), kCorePort), nullptr) << "node " << i << " added itself";
    EXPECT_EQ(Peers(i).size(), static_cast<size_t>(kNodes - 1)) << "node " << i << " holds unexpected peers";
    EXPECT_FALSE(BroadcastEntryUsed(i, 0)) << "the probed range still waits";
    for (int other = 0; other < kNodes; ++other) {
      if (other == i) continue;
      EXPECT_TRUE(rig::WaitUntil([&] { return PortSlotFor(i, other); }, kDeadline))
          << "node " << i << " gave no port slot to node " << other;
    }
    EXPECT_GT(cores_[i]->RunState().control_sent.load(), 0u);
    EXPECT_GT(cores_[i]->RunState().control_received.load(), 0u);
  }
  for (int i = 0; i < kNodes; ++i) {
    for (int other = 0; other < kNodes; ++other) {
      if (other == i) continue;
      EXPECT_TRUE(rig::WaitUntil([&] { return OpenedSessionTo(i, other); }, kDeadline))
          << "node " << i << " opened no session to node " << other << " on its own";
    }
  }
}

}  // namespace
