// The serving node's overlay message handling: each input's first byte
// picks the packet's side, family, kind and whether the session has logged
// in; the rest is one peer command line handed to the node's protocol over
// a core that accepts everything. Lines it sends must fit a core packet.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Nimbsvr/CoreMsgProtocol.h"
#include "Nimbsvr/KX_HtmlAdv.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/ZtWorkSlot.h"

namespace {

constexpr size_t kMostLineBytes = 1400;

class AcceptingLink : public PeerCoreLink {
 public:
  AppNodeBasicStruct* BasicStruct(const CorePacketInfo&) override { return &block; }
  bool Lock(const CorePacketInfo&) override { return true; }
  void Unlock(const CorePacketInfo&) override {}
  bool SendWithAck(const CorePacketInfo&, std::string_view line) override { return Check(line); }
  bool SendPlain(const CorePacketInfo&, std::string_view line) override { return Check(line); }
  void Abort(const CorePacketInfo&) override {}
  void Introduce(const CorePacketInfo&, int sessions, int) override {
    if (sessions <= 0) __builtin_trap();
  }
  int SwapPeers(bool, int count, int, std::array<uint8_t, 16>* addresses, uint16_t* ports) override {
    for (int i = 0; i < count; ++i) {
      addresses[i].fill(static_cast<uint8_t>(i));
      ports[i] = static_cast<uint16_t>(1000 + i);
    }
    return count;
  }
  // The asker stands at the second entry SwapPeers gives, so the answer
  // leaves one out.
  bool PeerAt(const CorePacketInfo&, std::array<uint8_t, 16>* address, uint16_t* port) override {
    address->fill(1);
    *port = 1001;
    return true;
  }
  uint16_t DefaultPort() override { return 1001; }
  bool SendMessage(const CorePacketInfo&, std::string_view line) override { return Check(line); }
  int32_t OpenJfileSend(const CorePacketInfo&, const JfileSend&) override { return 0; }
  int32_t JfileStatus(int32_t) override { return 0; }
  void FreeJfile(int32_t) override {}

  static bool Check(std::string_view line) {
    if (line.size() < 4 || line.size() > kMostLineBytes) __builtin_trap();
    return true;
  }
  AppNodeBasicStruct block{};
};

struct Node {
  NimbConfig config;
  NimbFileTable files;
  std::unique_ptr<ZtWorkSlot[]> slots{new ZtWorkSlot[2]};
  PeerTransferQueue queue;
  KX_HtmlAdv ads;
  AcceptingLink link;
  std::unique_ptr<CoreMsgProtocol> protocol;
  Node() {
    files.Allocate(4, false);
    for (int i = 0; i < 2; ++i) InitZtWorkSlot(slots[i], i);
    config.client.Sys_DefaultUrl = "http://node.example/";
    ads.AddItem("http://ad.example/", 2);
    CoreMsgEnvironment env;
    env.config = &config;
    env.files = &files;
    env.slots = slots.get();
    env.slot_count = 2;
    env.queue = &queue;
    env.adverts = &ads;
    env.link = &link;
    env.tick = [] { return 12345u; };
    env.now = [] { return int64_t{1800000000}; };
    protocol = std::make_unique<CoreMsgProtocol>(env);
    protocol->SetPasvTotal(64);
    protocol->RefreshFiles();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Node node;
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  CorePacketInfo info{};
  info.side = (pick & 1) ? kCorePacketSidePasv : kCorePacketSidePort;
  info.ipv6 = (pick >> 1) & 1;
  info.packet_type = (pick & 4) ? kCorePacketReliable : kCorePacketData;
  info.local_index = (pick >> 4) & 7;
  const bool logged_in = (pick & 8) != 0;
  node.link.block = AppNodeBasicStruct{};
  node.link.block.app_login_ok = node.link.block.login_sent = logged_in ? 1 : 0;
  node.protocol->HandlePacket(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), info);
  for (int i = 0; i < PeerTransferQueue::kEntries; ++i) node.queue.Release(i);
  return 0;
}
