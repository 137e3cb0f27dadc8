// Feeds one transfer line (QFND, UROK, ASKS, STZT, RPZT, GTJF) to the
// transfer part's handlers against a client state with a few shares on a
// fake core, with one download slot waiting for answers and the upload
// slots free or busy. Threads are not started: the starts are stand-ins.
//
// The first input byte: bit 0 a port session (else an accepted one), bit 1
// logged in, bit 2 every upload slot busy, bits 4-7 the verb (modulo 6);
// the rest is the body of the line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "TorvaneP2p/tests/fake_client_core.h"
#include "TorvaneP2p/transfer/TorvaneTransfers.h"
#include "base/KX_JfileUrlClass.h"
#include "transfer_formats/zt_link.h"

namespace fuzz_transfer_lines {

class QuietSink : public ClientWindowSink {
 public:
  void PostWindowMessage(uint32_t, WPARAM, LPARAM) override {}
  void ShowMessage(const std::string&) override {}
  bool AskOkCancel(const std::string&) override { return false; }
  void SetClipboardText(const std::string&) override {}
  void PostQuit(uint32_t) override {}
};

std::string Link(const char* name, int64_t size) {
  const ztp2p::ZtHash3 quick{{1, 2, 3}}, total{{4, 5, 6}};
  char link[ztp2p::kZtLinkBufferBytes];
  ztp2p::MakeZtlText(name, size, 0, quick, total, 0, false, link, sizeof link, true, true);
  return link;
}

TransferEnv StandInThreads() {
  TransferEnv env;
  env.now = [] { return int64_t{1'700'000'000}; };
  env.start_download = [](TaskSlotContext&) { return true; };
  env.start_upload = [](TaskSlotContext&) { return true; };
  env.start_auto_share = [](TaskSlotContext&) { return true; };
  return env;
}

struct World {
  QuietSink sink;
  TorvaneClientState state{sink, ""};
  client_test::FakeClientCore* core = nullptr;
  TorvaneTransfers transfers{StandInThreads()};

  World() {
    state.client_settings.Max_DownloadSession = 2;
    state.client_settings.Max_UploadSession = 3;
    state.client_settings.Max_MaxPeerPerTask = 8;
    auto owned = std::make_unique<client_test::FakeClientCore>();
    core = owned.get();
    state.core = std::move(owned);
    state.started = 1;
    for (int i = 0; i < 3; ++i) {
      KX_UResourceClass share;
      share.name = "file" + std::to_string(i) + ".bin";
      share.folder = "/nonexistent/";
      share.size = 100 * (i + 1);
      share.link = Link(share.name.c_str(), share.size);
      state.shares.items.push_back(share);
    }
    // A Jfile share, so that a Jfile request can be offered.
    KX_UResourceClass jfile;
    jfile.name = "file3.pdf";
    jfile.folder = "/nonexistent/";
    jfile.size = 400;
    jfile.type = kShareTypeJfile;
    KX_JfileUrlClass().MakeUrl(jfile.name.c_str(), 400, 0x11, 0x22, false, jfile.link);
    state.shares.items.push_back(jfile);
    state.core_settings.JfilePacketSize = 131072;
    transfers.BuildSlots(state);
  }
  ~World() { transfers.FreeSlots(); }

  void Reset(bool uploads_busy) {
    TaskSlotContext& d = transfers.DownloadSlot(0);
    transfers.InitSlot(&d);
    d.running = d.accepting = d.busy = 1;
    d.request_id = 0x10;
    d.serial = 0x20;
    d.task.name = "file0.bin";
    d.task.size = 100;
    d.task.link = state.shares.items[0].link;
    for (size_t i = 0; i < transfers.UploadSlotCount(); ++i) {
      TaskSlotContext& u = transfers.UploadSlot(i);
      transfers.InitSlot(&u);
      u.busy = u.running = uploads_busy ? 1 : 0;
      transfers.ReleaseJfileSession(i);
    }
  }
};

constexpr int kVerbs[] = {kVerbQfnd, kVerbUrok, kVerbAsks, kVerbStzt, kVerbRpzt, kVerbGtjf};

}  // namespace fuzz_transfer_lines

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_transfer_lines;
  static World world;
  if (size < 1 || size - 1 > kPeerLineMaxBytes) return 0;
  const uint8_t choice = data[0];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint8_t is_port = choice & 1;
  world.Reset((choice & 4) != 0);
  client_test::FakeSession& s = world.core->Open(0, is_port, 7, 0x0A000002, (choice & 2) != 0);
  PeerPacket p;
  p.index = 0;
  p.is_port = is_port;
  p.session_id = s.session_id;
  p.check_word = s.check_word;
  p.remote_index = s.remote_index;
  world.transfers.OnTransferLine(kVerbs[(choice >> 4) % 6], p, body);
  world.core->sends.clear();
  return 0;
}
