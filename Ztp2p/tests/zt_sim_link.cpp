#include "zt_sim_link.h"

#include <algorithm>

namespace zt_sim {

Endpoint Node(uint8_t x, uint16_t port) {
  return Endpoint::V4((10u << 24) | x, port);
}

SimNode::SimNode(SimNet& n, Endpoint a, uint16_t ports, uint16_t pasv, uint16_t ext,
                 uint64_t node_id)
    : net(n), address(a), count(static_cast<uint16_t>(ports + pasv + ext)) {
  settings.family = a.family;
  settings.localNetMode = true;
  settings.udpTransferMode = true;
  settings.parallelNumber = 12;
  settings.windowSlots = 18;
  settings.wakeKey = 0x5A17;
  settings.boundPort = a.port;
  settings.portCount = ports;
  settings.pasvCount = pasv;
  settings.extCount = ext;
  ZtIdentity& id = settings.identity;
  const uint8_t key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  id.SetKey(key);
  id.quickHash[0] = 0x1111;
  id.quickHash[1] = 0x2222;
  id.quickHash[2] = 0x3333;
  id.totalHash[0] = 0x4444;
  id.totalHash[1] = 0x5555;
  id.totalHash[2] = 0x6666;
  id.fileSize = 5'000'000;
  id.fileName = "movie.mkv";
  id.nodeId[0] = node_id;
  id.nodeId[1] = ~node_id;
  channels.reset(new ZtChannel[count]);
  for (uint16_t i = 0; i < count; ++i)
    channels[i].Init(i, ports, pasv, a.family, static_cast<uint32_t>(node_id * 7919));
  peers.CreateTable(true);
  Start();
}

void SimNode::Start() {
  engine = std::make_unique<ZtNetEngine>(*this, settings, shared, channels.get(), count, peers);
}

uint32_t SimNode::Tick() { return static_cast<uint32_t>(net.now()); }

int64_t SimNode::Seconds() { return kEpochSeconds + static_cast<int64_t>(net.now() / 1000); }

int SimNode::SendTo(const Endpoint& to, std::span<const uint8_t> datagram) {
  net.Send(address, to, datagram);
  return static_cast<int>(datagram.size());
}

void SimNode::PostTask(uint32_t message, WPARAM wparam, LPARAM lparam) {
  const uint16_t channel = static_cast<uint16_t>(wparam);
  const uint32_t moved = channel < count ? channels[channel].Half(lparam != 0).transferred : 0;
  posted.push_back({message, channel, lparam != 0, net.now(), moved});
}

void SimNode::ReleaseBlockClaim(uint16_t channel, uint32_t block) {
  releasedBlocks.push_back(block);
  if (onReleaseBlock) onReleaseBlock(channel, block);
}

void SimNode::ReleaseHashLock(uint16_t channel) {
  ++hashLockReleases;
  if (onReleaseHashLock) onReleaseHashLock(channel);
}

void SimNode::OpenPortChannel(uint16_t index, const Endpoint& peer) {
  ZtChannel& ch = channels[index];
  {
    KX_LockGuard g(ch.lock);
    ch.OpenSession(settings.windowSlots, Tick(), Seconds());
    if (settings.udpTransferMode)
      ch.requester.packetWindow = ch.server.packetWindow = settings.parallelNumber;
    ch.peer = peer;
    ch.state = kZtStateRequestPending;
    ch.sessionCounter = static_cast<uint16_t>(ch.sessionCounter + 1);
    ch.inUse = 1;
  }
  Wake(index, kZtWakeHandshakeHalf);
}

void SimNode::Wake(uint16_t channel, uint8_t half) {
  uint8_t d[kZtHeaderBytes];
  ZtBuildWakeDatagram(d, settings.wakeKey, channel, half, channels[channel].sessionCounter);
  Endpoint self = Endpoint::V4(0x7F000001, settings.boundPort);
  engine->HandleDatagram(d, self);
}

void SimNode::PostJob(uint16_t channel, bool requester, uint32_t kind, uint8_t* buffer,
                      uint32_t length) {
  ZtChannel& ch = channels[channel];
  {
    KX_LockGuard g(ch.lock);
    ZtChannelHalf& half = ch.Half(requester);
    half.transferKind = kind;
    half.UseExternalBuffer(buffer);
    half.length = length;
    half.transferred = 0;
    half.status = kZtHalfPosted;
  }
  Wake(channel, requester ? 1 : 0);
}

int32_t SimNode::HalfStatus(uint16_t channel, bool requester) {
  ZtChannel& ch = channels[channel];
  KX_LockGuard g(ch.lock);
  return ch.Half(requester).status;
}

uint32_t SimNode::Transferred(uint16_t channel, bool requester) {
  ZtChannel& ch = channels[channel];
  KX_LockGuard g(ch.lock);
  return ch.Half(requester).transferred;
}

size_t SimNode::CountPosted(uint16_t channel, bool requester) const {
  return std::count_if(posted.begin(), posted.end(), [&](const Posted& p) {
    return p.message == kZtMsgChannelWork && p.channel == channel && p.requester == requester;
  });
}

SimNode& SimNet::AddNode(Endpoint address, uint16_t ports, uint16_t pasv, uint16_t ext) {
  nodes_.push_back(std::make_unique<SimNode>(*this, address, ports, pasv, ext, nodes_.size() + 11));
  SimNode* node = nodes_.back().get();
  Attach(address, [node](Frame& f) { node->engine->HandleDatagram(f.bytes, f.from); });
  Every(kPassIntervalMs, [node] { node->engine->PeriodicPass(); });
  return *node;
}

}  // namespace zt_sim
