// Test helpers for cores that talk to each other across hosts of the test
// rig: a host program's message thread that drains the pool, a node (a core
// with its host, started inside a rig host), and a plain UDP probe socket
// inside a rig host for crafted datagrams.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "TorvaneCore/include/CorePacketInfo.h"
#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/CoreSessionProbe.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "base/byte_order.h"
#include "TorvaneCore/core_messages.h"
#include "TorvaneCore/core_session.h"
#include "TorvaneCore/core_wire.h"
#include "TorvaneCore/tests/core_test_support.h"
#include "base/JQUpnp.h"
#include "base/OwnedSocket.h"
#include "base/socket_helpers.h"
#include "platform/thread_messages.h"
#include "tests/rig/net_rig.h"
#include "tests/rig/rig_gtest.h"

namespace coretest {

using namespace std::chrono_literals;

inline constexpr auto kDeadline = 15s;
// Long enough for a session probe to run out, and then some.
inline constexpr auto kProbeDeadline = kDeadline + std::chrono::milliseconds(CoreSessionProbe::kAnswerMs);

// Brings up a rig with `options` (gateway search off) into `rig` and makes
// `dir`, a folder of the running test's own named "<prefix>_<pid>_<test>".
// Skips the test where namespaces cannot be made and fails it when the rig
// does not come up; `rig` is then null.
inline void MakeRigAndFolder(const rig::RigOptions& options, const std::string& prefix,
                             std::unique_ptr<rig::NetRig>* rig, std::filesystem::path* dir) {
  TV_SKIP_UNLESS_RIG_AVAILABLE();
  JQUpnp::SetDiscoveryAllowed(false);
  std::string why;
  *rig = rig::NetRig::Create(options, &why);
  ASSERT_TRUE(*rig != nullptr) << "the test rig did not come up: " << why;
  *dir = std::filesystem::temp_directory_path() /
         (prefix + "_" + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(*dir);
}

// A host program's message thread: takes the core's messages and drains the
// pool on CoreSingleMsg, CoreAllChangeMsg and CoreBroadMsg, as the hosts do.
class TestHost {
 public:
  explicit TestHost(KXNcNetCore& core) : core_(core) {
    thread_ = std::thread([this] { Loop(); });
    while (id_.load() == 0) std::this_thread::yield();
  }
  ~TestHost() {
    PostThreadMessage(id_.load(), WM_QUIT, 0, 0);
    thread_.join();
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  uint32_t id() const { return id_.load(); }
  // A host that stops draining lets the pool fill up.
  void SetDraining(bool on) { draining_.store(on); }

  std::vector<ReceivedPacket> Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  // The packets of one type, in the order they were taken.
  std::vector<ReceivedPacket> PacketsOfType(uint8_t type) {
    std::vector<ReceivedPacket> out;
    for (ReceivedPacket& p : Packets())
      if (p.info.packet_type == type) out.push_back(p);
    return out;
  }
  // CoreSingleMsg and CoreBroadMsg as they came (the ticks are only counted).
  std::vector<MSG> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  int CountMessages(uint32_t message, std::optional<WPARAM> w = {}, std::optional<LPARAM> l = {}) {
    int n = 0;
    for (const MSG& m : Messages())
      if (m.message == message && (!w || m.wParam == *w) && (!l || m.lParam == *l)) ++n;
    return n;
  }
  uint64_t Ticks() const { return ticks_.load(); }

  // Waits for a packet of `type` whose text is `text`.
  std::optional<ReceivedPacket> WaitForPacket(uint8_t type, const std::string& text,
                                              std::chrono::milliseconds timeout = kDeadline) {
    std::optional<ReceivedPacket> found;
    rig::WaitUntil(
        [&] {
          for (ReceivedPacket& p : PacketsOfType(type))
            if (p.Text() == text) {
              found = p;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }

 private:
  void Loop() {
    EnsureMessageQueue();
    id_.store(GetCurrentThreadId());
    MSG message;
    while (GetMessage(&message)) {
      if (message.message == CoreAllChangeMsg) {
        ticks_.fetch_add(1);
      } else {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
      }
      const bool drain_now = message.message == CoreSingleMsg || message.message == CoreAllChangeMsg ||
                             message.message == CoreBroadMsg;
      if (drain_now && draining_.load()) Drain();
    }
  }

  void Drain() {
    uint8_t buffer[2000];
    uint8_t side[kCorePacketInfoSize];
    for (;;) {
      uint16_t length = sizeof buffer;
      if (!core_.Pool().GetPacket(buffer, &length, side)) return;
      ReceivedPacket packet;
      std::memcpy(&packet.info, side, sizeof side);
      packet.bytes.assign(buffer, buffer + length);
      std::lock_guard<std::mutex> lock(mutex_);
      packets_.push_back(std::move(packet));
    }
  }

  KXNcNetCore& core_;
  std::thread thread_;
  std::atomic<uint32_t> id_{0};
  std::atomic<bool> draining_{true};
  std::atomic<uint64_t> ticks_{0};
  std::mutex mutex_;
  std::vector<ReceivedPacket> packets_;
  std::vector<MSG> messages_;
};

// A core with its host thread, started and stopped inside one rig host.
class TestNode {
 public:
  TestNode(rig::NetRig& rig, int host, const std::filesystem::path& dir) : rig_(rig), host_(host) {
    ini_path_ = (dir / ("core" + std::to_string(host) + ".ini")).string();
    core_ = std::make_unique<KXNcNetCore>();
    host_thread_ = std::make_unique<TestHost>(*core_);
    core_->SetHostThreadId(host_thread_->id());
  }
  ~TestNode() { Stop(); }

  // `program_lines` go into [Torvane_p2p_program], `network_lines` into
  // [Torvane_p2p_network].
  bool Start(const std::string& program_lines, const std::string& network_lines = "") {
    std::ofstream(ini_path_) << "[Torvane_p2p_program]\n"
                             << program_lines << "[Torvane_p2p_network]\n"
                             << network_lines;
    bool started = false;
    char buffer[kCoreStartErrorSize] = {};
    rig_.RunIn(host_, [&] {
      started = core_->Start(ini_path_.c_str(), nullptr, nullptr, nullptr, nullptr, buffer);
    });
    if (!started) ADD_FAILURE() << "core in host " << host_ << " did not start: " << buffer << " / "
                                << core_->ErrorText();
    return started;
  }

  void Stop() {
    if (core_ && (core_->IsRunning() || stopped_ == false)) {
      rig_.RunIn(host_, [&] { core_->Stop(); });
      stopped_ = true;
    }
  }

  KXNcNetCore& core() { return *core_; }
  TestHost& host() { return *host_thread_; }
  CorePortChannel& Port(int32_t index) { return core_->PortChannels()[index]; }
  CorePasvChannel& Pasv(int32_t index) { return core_->PasvChannels()[index]; }
  uint16_t port() const { return core_->BoundPort(); }
  int rig_host() const { return host_; }

 private:
  rig::NetRig& rig_;
  int host_;
  std::string ini_path_;
  std::unique_ptr<KXNcNetCore> core_;
  std::unique_ptr<TestHost> host_thread_;
  bool stopped_ = false;
};

// Stops a node as if it were killed: its sessions end without a close to
// their peers, and it answers nothing more.
inline void VanishWithoutClosing(TestNode& node) {
  const auto drop = [](auto& slot) {
    KX_LockGuard guard(slot.lock);
    if (slot.state.load() == kSlotLoggedIn) slot.state.store(kSlotReleased);
  };
  for (int32_t i = 0; i < node.core().Config().MaxPortChannel; ++i) drop(node.Port(i));
  for (int32_t i = 0; i < node.core().Config().PasvSlotCount(); ++i) drop(node.Pasv(i));
  node.Stop();
}

// The 16-byte slot form of an address of the rig.
inline std::array<uint8_t, 16> SlotAddressOf(int host, bool ipv6) {
  std::array<uint8_t, 16> address{};
  if (ipv6)
    address = rig::NetRig::Ipv6(host);
  else
    StoreLe32(address.data(), rig::NetRig::Ipv4(host));
  return address;
}

// A UDP socket made inside a rig host, closed with the object.
class ProbeSocket {
 public:
  bool Open(rig::NetRig& rig, int host, bool ipv6) {
    ipv6_ = ipv6;
    rig.RunIn(host, [&] { fd_.Reset(ipv6 ? CreateSocketV6(false) : CreateSocketV4(false)); });
    return fd_.valid();
  }

  bool SendTo(int host, uint16_t port, std::span<const uint8_t> bytes) {
    std::array<uint8_t, 16> address = SlotAddressOf(host, ipv6_);
    sockaddr_storage to;
    socklen_t length = 0;
    Endpoint::Of(ipv6_, address.data(), port).ToSockaddr(&to, &length);
    return sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), length) ==
           static_cast<ssize_t>(bytes.size());
  }

  // The next session datagram that arrives within the time, opened.
  std::optional<CoreHeader> ReceiveHeader(std::chrono::milliseconds timeout) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    uint8_t buffer[kCoreReceiveBufferSize];
    const ssize_t got = recv(fd_.get(), buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    std::span<uint8_t> bytes(buffer, static_cast<size_t>(got));
    if (EnvelopeOpen(bytes) != kCoreClassSession || CoreHeaderValidate(bytes.subspan(kCoreEnvelopeSize)) != 1)
      return std::nullopt;
    return DecodeCoreHeader(bytes.subspan<kCoreEnvelopeSize, kCoreHeaderSize>());
  }

 private:
  OwnedSocket fd_;
  bool ipv6_ = false;
};

}  // namespace coretest
