#include "TorvaneP2p/tests/engine_test_support.h"

#include "transfer_formats/zt_link.h"

namespace client_test {

uint32_t ManualClock::tick = 100000;
int64_t ManualClock::seconds = 1'700'000'000;

std::string MadeUpZtLink(const std::string& name, int64_t size) {
  const uint64_t seed = name.size() * 0x10001ull + static_cast<uint64_t>(size);
  const ztp2p::ZtHash3 quick{{seed, seed + 1, seed + 2}};
  const ztp2p::ZtHash3 total{{seed + 3, seed + 4, seed + 5}};
  char link[ztp2p::kZtLinkBufferBytes];
  ztp2p::MakeZtlText(name.c_str(), size, 0, quick, total, 0, false, link, sizeof link, true, true);
  return link;
}

EngineWorld::EngineWorld() {
  ManualClock::tick = 100000;
  ManualClock::seconds = 1'700'000'000;
  state.client_settings.Search_MaxReturn = 8;
  state.client_settings.Swap_TimeSeconds = 25;
  state.client_settings.Swap_PeerNum = 3;
  state.core_settings.NetProtocol = 4;
  state.core_settings.MyNetType = 2;
  PrepareMsgBlock(state, core, sink);
  state.msg_block.hobby = {12, 35, 47};
  state.msg_block.share_size = 4096;
  state.msg_block.zt_shares = 2;
  handler = std::make_unique<PeerLineHandler>(state, state.msg_block, EngineClock{&ManualClock::Tick, &ManualClock::Seconds});
}

EngineWorld::~EngineWorld() { state.msg_block.core = nullptr; }

void EngineWorld::AddShare(const std::string& name, int64_t size, uint8_t type, const std::string& link) {
  KX_UResourceClass share;
  share.name = name;
  share.folder = folder.Path();
  share.size = size;
  share.type = type;
  share.link = link.empty() ? MadeUpZtLink(name, size) : link;
  KX_LockGuard guard(state.shares.lock);
  state.shares.items.push_back(share);
}

FakeSession& EngineWorld::LoggedIn(int32_t index, uint8_t is_port, uint32_t ipv4) {
  return core.Open(index, is_port, 5000 + index + (is_port ? 100 : 0), ipv4, true);
}

void EngineWorld::Feed(const std::string& line, int32_t index, uint8_t is_port, uint8_t packet_type) {
  core.QueueLine(line, index, is_port, packet_type);
  handler->Drain();
}

std::vector<std::string> EngineWorld::LogLines() {
  state.log.OnLogQueued();
  return state.log.Lines();
}

std::vector<FakeSend> EngineWorld::TakeSends() {
  std::vector<FakeSend> out;
  out.swap(core.sends);
  return out;
}

}  // namespace client_test
