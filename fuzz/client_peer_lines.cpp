// Feeds one peer command line through the codec (every decoder on its body)
// and through the message thread's handlers against a prepared client
// state: a few shares, a result list, and on a fake core a session on each
// side, fresh (for the login lines) or logged in, in open or private mode.
// Nothing leaves: the fake core records the sends and forgets them.
//
// The first input byte picks the session: bit 0 a port session (else an
// accepted one), bit 1 logged in, bit 2 a reliable packet, bit 3 private
// mode, bit 4 a serving node's session; the rest is the line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/engine/PeerLineHandler.h"
#include "peer_commands/peer_commands.h"
#include "TorvaneP2p/tests/fake_client_core.h"
#include "transfer_formats/zt_link.h"

namespace fuzz_peer_lines {

class QuietSink : public ClientWindowSink {
 public:
  void PostWindowMessage(uint32_t, WPARAM, LPARAM) override {}
  void ShowMessage(const std::string&) override {}
  bool AskOkCancel(const std::string&) override { return false; }
  void SetClipboardText(const std::string&) override {}
  void PostQuit(uint32_t) override {}
};

uint32_t Tick() { return 123456; }
int64_t Seconds() { return 1'700'000'000; }

std::string Link(const char* name, int64_t size) {
  const ztp2p::ZtHash3 quick{{1, 2, 3}}, total{{4, 5, 6}};
  char link[ztp2p::kZtLinkBufferBytes];
  ztp2p::MakeZtlText(name, size, 0, quick, total, 0, false, link, sizeof link, true, true);
  return link;
}

struct World {
  QuietSink sink;
  TorvaneClientState state{sink, ""};
  client_test::FakeClientCore core;
  PeerLineHandler handler{state, state.msg_block, EngineClock{&Tick, &Seconds}};

  World() {
    state.client_settings.Search_MaxReturn = 8;
    state.client_settings.Swap_PeerNum = 3;
    state.core_settings.MyNetType = 4;
    client_test::PrepareMsgBlock(state, core, sink);
    state.private_values.session_words = {1, 2, 3};
    state.private_values.network_key = 4;
    for (int i = 0; i < 4; ++i) {
      KX_UResourceClass share;
      share.name = "file" + std::to_string(i) + ".bin";
      share.size = 100 * (i + 1);
      share.link = Link(share.name.c_str(), share.size);
      share.type = i == 3 ? kShareTypeJfile : kShareTypeZt;
      state.shares.items.push_back(share);
    }
    client_test::FakePeer peer{false, {}, 65108};
    peer.address = {2, 0, 0, 10};
    core.swap_list.push_back(peer);
  }
  ~World() { state.msg_block.core = nullptr; }
};

void DecodeEverything(std::string_view body) {
  (void)DecodeHlok(body);
  (void)DecodeZlog(body);
  (void)DecodeHelo(body);
  (void)DecodeZlok(body);
  (void)DecodeSwap(body);
  (void)DecodeFind(body);
  (void)DecodeSfnd(body);
  (void)DecodeQuery(body);
  (void)DecodeDump(body);
  (void)DecodeAwfd(body);
  (void)DecodeQfnd(body);
  (void)DecodeUrok(body);
  (void)DecodeServeRequest(body);
  (void)DecodeRpzt(body);
  (void)DecodeGtjf(body);
  (void)DecodeRpjf(body);
  (void)DecodeTextLine(body);
  (void)DecodePing(body);
}

}  // namespace fuzz_peer_lines

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_peer_lines;
  static World world;
  if (size < 1 || size - 1 > kPeerLineMaxBytes + 8) return 0;
  const uint8_t choice = data[0];
  const std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  const PeerLineView view = ReadPeerLine(line);
  DecodeEverything(view.body);
  DecodeEverything(line);

  const uint8_t is_port = choice & 1;
  const bool logged_in = (choice & 2) != 0;
  world.state.msg_block.private_mode = (choice & 8) != 0 ? 1 : 0;
  client_test::FakeSession& session = world.core.Open(0, is_port, 7, 0x0A000002, logged_in);
  if (is_port && !logged_in) session.basic.login_sent = 1;
  session.basic.attribute[3] = (choice & 16) != 0 ? 1 : 0;
  world.core.Open(0, is_port ? 0 : 1, 8, 0x0A000002, true);
  world.core.QueueLine(line, 0, is_port, (choice & 4) != 0 ? kCorePacketReliable : kCorePacketData);
  world.handler.Drain();
  world.core.packets.clear();

  world.core.sends.clear();
  world.core.aborts.clear();
  world.core.added_peers.clear();
  world.core.relays.clear();
  world.core.pasv_connects.clear();
  world.state.results.Clear();
  world.state.log.ClearQueue();
  world.state.advertisement_queue.items.clear();
  return 0;
}
