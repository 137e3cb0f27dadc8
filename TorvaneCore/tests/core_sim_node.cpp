#include "TorvaneCore/tests/core_sim_node.h"

#include <fstream>

#include <gtest/gtest.h>

#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/core_messages.h"
#include "base/byte_order.h"

namespace coresim {

namespace {

constexpr uint32_t kDaemonTickMs = 80;
constexpr uint32_t kProbePassMs = 800;
constexpr size_t kHostBuffer = 2000;
// More messages than this in one millisecond means drivers that post to
// each other without end: the test fails instead of hanging.
constexpr int kMessagesPerStepLimit = 1'000'000;

}  // namespace

Endpoint NodeAddress(uint8_t x, bool ipv6, uint16_t port) {
  if (!ipv6) return Endpoint::V4((10u << 24) | x, port);
  uint8_t a[16] = {0xfe, 0xc0};
  a[15] = x;
  return Endpoint::V6(a, port);
}

SimCoreNode::SimCoreNode(sim::SimLink& link, const Endpoint& address, const std::filesystem::path& dir)
    : link_(link), address_(address) {
  ini_path_ = dir / ("core_" + std::to_string(address.address[0]) + "_" + std::to_string(address.address[15]) + "_" +
                     std::to_string(address.port) + ".ini");
  link_.Attach(address_, [this](sim::Frame& f) { Deliver(f); });
  link_.Every(1, [this] { TakeQueued(); });
  link_.Every(kDaemonTickMs, [this] {
    if (!running_) return;
    Post(CoreThreadRole::kCommand, CoreAllChangeMsg, 0, 0);
    Post(CoreThreadRole::kSubData, CoreAllChangeMsg, 0, 0);
    Post(CoreThreadRole::kJfile, CoreAllChangeMsg, 0, 0);
    Post(CoreThreadRole::kHost, CoreAllChangeMsg, 0, 0);
    TakeQueued();
  });
  link_.Every(kProbePassMs, [this] {
    if (running_) probes_->Pass(++probe_passes_);
  });
}

SimCoreNode::~SimCoreNode() { Stop(); }

bool SimCoreNode::Start(const std::string& program_lines, const std::string& network_lines, const Files& files) {
  std::ofstream(ini_path_) << "[Torvane_p2p_program]\n"
                           << program_lines << "[Torvane_p2p_network]\n"
                           << network_lines;
  Stop();
  if (!engine_.PrepareRun(ini_path_.c_str())) return false;
  auto path = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  engine_.LoadStartLists(path(files.peer), path(files.broadcast), path(files.peer2), path(files.broadcast2));
  sessions_ = std::make_unique<CoreSessionDriver>(engine_);
  probes_ = std::make_unique<CoreProbeDriver>(engine_, nullptr, nullptr);
  subdata_ = std::make_unique<CoreSubDataDriver>(engine_, nullptr);
  jfile_ = std::make_unique<CoreJfileDriver>(engine_, nullptr);
  probes_->Begin();
  probe_passes_ = 0;
  running_ = true;
  engine_.SetRunning(true);
  return true;
}

void SimCoreNode::Stop() {
  if (!running_) return;
  sessions_->CloseLoggedInSessions();
  running_ = false;
  engine_.SetRunning(false);
  command_queue_.clear();
  subdata_queue_.clear();
  jfile_queue_.clear();
  engine_.FreeChannels();
}

void SimCoreNode::Deliver(sim::Frame& frame) {
  if (!running_ || frame.bytes.empty()) return;
  ++received_;
  const CoreReceiver receiver{++loop_counter_, nullptr};
  engine_.HandleDatagram(frame.bytes, frame.from, receiver, &frame.to);
  TakeQueued();
}

void SimCoreNode::TakeQueued() {
  // The drivers post to each other: take messages until none is left, as the
  // threads would before the clock moves on.
  int taken = 0;
  auto take_one = [&](std::deque<HostMessage>& queue, auto&& handle) {
    if (!running_ || queue.empty()) return false;
    const HostMessage m = queue.front();
    queue.pop_front();
    handle(m);
    if (++taken > kMessagesPerStepLimit) {
      ADD_FAILURE() << "the drivers of " << address_.Text() << " post to each other without end";
      running_ = false;
    }
    return true;
  };
  for (bool any = true; any;) {
    any = take_one(command_queue_, [&](const HostMessage& m) {
      sessions_->Take(m.message, m.wparam, m.lparam, ++loop_counter_);
    });
    any = take_one(subdata_queue_, [&](const HostMessage& m) { subdata_->Take(m.message, m.wparam, m.lparam); }) ||
          any;
    any = take_one(jfile_queue_, [&](const HostMessage& m) { jfile_->Take(m.message, m.wparam, m.lparam); }) || any;
  }
  while (!host_queue_.empty()) {
    const HostMessage m = host_queue_.front();
    host_queue_.pop_front();
    HostTakes(m);
  }
}

void SimCoreNode::HostTakes(const HostMessage& m) {
  if (m.message == CoreAllChangeMsg)
    ++ticks_;
  else
    host_messages_.push_back(m);
  const bool drain_now = m.message == CoreSingleMsg || m.message == CoreAllChangeMsg || m.message == CoreBroadMsg;
  if (drain_now && draining_) Drain();
}

void SimCoreNode::Drain() {
  if (!running_) return;
  uint8_t buffer[kHostBuffer];
  uint8_t side[kCorePacketInfoSize];
  for (;;) {
    uint16_t length = sizeof buffer;
    if (!engine_.Pool().GetPacket(buffer, &length, side)) return;
    ReceivedPacket packet;
    std::memcpy(&packet.info, side, sizeof side);
    packet.bytes.assign(buffer, buffer + length);
    packets_.push_back(std::move(packet));
  }
}

std::vector<ReceivedPacket> SimCoreNode::PacketsOfType(uint8_t type) const {
  std::vector<ReceivedPacket> out;
  for (const ReceivedPacket& p : packets_)
    if (p.info.packet_type == type) out.push_back(p);
  return out;
}

int SimCoreNode::CountMessages(uint32_t message, std::optional<WPARAM> w, std::optional<LPARAM> l) const {
  int n = 0;
  for (const HostMessage& m : host_messages_)
    if (m.message == message && (!w || m.wparam == *w) && (!l || m.lparam == *l)) ++n;
  return n;
}

std::optional<ReceivedPacket> SimCoreNode::WaitForPacket(uint8_t type, const std::string& text, uint64_t timeout_ms) {
  std::optional<ReceivedPacket> found;
  link_.RunUntil(
      [&] {
        for (const ReceivedPacket& p : packets_)
          if (p.info.packet_type == type && p.Text() == text) {
            found = p;
            return true;
          }
        return false;
      },
      timeout_ms);
  return found;
}

uint32_t SimCoreNode::Tick() { return static_cast<uint32_t>(link_.now()); }

int64_t SimCoreNode::Seconds() { return kEpochSeconds + static_cast<int64_t>(link_.now() / 1000); }

void SimCoreNode::Emit(const Endpoint& to, std::span<const uint8_t> datagram) {
  if (!send_filter_) return link_.Send(address_, to, datagram);
  std::vector<uint8_t> bytes(datagram.begin(), datagram.end());
  if (send_filter_(bytes)) link_.Send(address_, to, bytes);
}

void SimCoreNode::SendNow(const Endpoint& to, std::span<const uint8_t> datagram) {
  if (CanSend(to.IsV6())) Emit(to, datagram);
}

int SimCoreNode::SendTo(const Endpoint& to, std::span<const uint8_t> datagram, uint32_t) {
  if (!CanSend(to.IsV6())) return -1;
  Emit(to, datagram);
  return static_cast<int>(datagram.size());
}

int SimCoreNode::SendWithRetry(const Endpoint& to, std::span<const uint8_t> datagram) { return SendTo(to, datagram, 0); }

void SimCoreNode::Post(CoreThreadRole to, uint32_t message, WPARAM wparam, LPARAM lparam) {
  switch (to) {
    case CoreThreadRole::kCommand:
      return command_queue_.push_back({message, wparam, lparam});
    case CoreThreadRole::kSubData:
      return subdata_queue_.push_back({message, wparam, lparam});
    case CoreThreadRole::kJfile:
      return jfile_queue_.push_back({message, wparam, lparam});
    case CoreThreadRole::kHost:
      return host_queue_.push_back({message, wparam, lparam});
  }
}

bool SimCoreNode::IsLocalAddress(const Endpoint& address) {
  return address.family == address_.family && std::memcmp(address.address, address_.address, 16) == 0;
}

std::vector<Endpoint> SimCoreNode::OwnEndpoints(bool ipv6) {
  if (address_.IsV6() != ipv6) return {};
  return {address_};
}

SimProbe::SimProbe(sim::SimLink& link, const Endpoint& at) : link_(link), at_(at) {
  link_.Attach(at_, [this](sim::Frame& f) { arrived_.push_back(f.bytes); });
}

std::vector<uint8_t> SimProbe::Receive(uint64_t timeout_ms) {
  if (arrived_.empty() && !link_.RunUntil([&] { return !arrived_.empty(); }, timeout_ms)) return {};
  std::vector<uint8_t> bytes = std::move(arrived_.front());
  arrived_.pop_front();
  return bytes;
}

std::vector<uint8_t> SimProbe::ReceiveSized(size_t size, uint64_t timeout_ms) {
  const uint64_t end = link_.now() + timeout_ms;
  while (link_.now() < end || !arrived_.empty()) {
    std::vector<uint8_t> got = Receive(end > link_.now() ? end - link_.now() : 0);
    if (got.size() == size) return got;
    if (got.empty() && arrived_.empty()) break;
  }
  return {};
}

std::optional<CoreHeader> SimProbe::ReceiveHeader(uint64_t timeout_ms) {
  std::vector<uint8_t> bytes = Receive(timeout_ms);
  std::span<uint8_t> view(bytes);
  if (bytes.empty() || EnvelopeOpen(view) != kCoreClassSession ||
      CoreHeaderValidate(view.subspan(kCoreEnvelopeSize)) != 1)
    return std::nullopt;
  return DecodeCoreHeader(view.subspan<kCoreEnvelopeSize, kCoreHeaderSize>());
}

}  // namespace coresim
