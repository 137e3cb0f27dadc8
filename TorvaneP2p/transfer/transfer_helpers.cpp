#include "TorvaneP2p/transfer/transfer_helpers.h"

#include "base/byte_order.h"

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "Ztp2p/zt_link.h"
#include "base/byte_order.h"
#include "base/endpoint.h"

namespace {

constexpr int64_t kPortSpread = 1200;
constexpr int32_t kLowestBasicPort = 2000;
constexpr int32_t kHighestBasicPort = 59999;
constexpr int32_t kSocketBufferBytes = 0xC0000;
// Timing values handed to the transfer core unchanged.
constexpr int32_t kIdleTimeout = 48;
constexpr int32_t kResendLimit = 36;
constexpr int32_t kHandshakeTimeout = 40;
constexpr uint32_t kWindowLow = 350;
constexpr uint32_t kWindowHigh = 1000;
constexpr uint16_t kWindowSlots = 18;

}  // namespace

bool IsUnsafeFileName(std::string_view name) {
  if (name.empty() || name.find("..") != std::string_view::npos) return true;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return true;
  return false;
}

std::optional<ZtLinkFields> SplitZtLink(std::string_view link) {
  const std::string text(link);
  ztp2p::ZtLinkPara para;
  if (!ztp2p::SplitZtlText(text.c_str(), &para) || para.file_name.empty()) return std::nullopt;
  ZtLinkFields f;
  f.name = para.file_name;
  f.size = para.file_size;
  f.quick = para.quick_hash;
  f.total = para.total_hash;
  return f;
}

uint16_t TransferPortBase(int64_t size, int32_t basic_port) {
  if (basic_port < kLowestBasicPort || basic_port > kHighestBasicPort) return 0;
  return static_cast<uint16_t>(size % kPortSpread + basic_port);
}

bool StartSlotCore(TorvaneClientState& state, TaskSlotContext& slot, const std::string& name,
                   const std::string& folder, const ZtLinkFields& link, bool seed, bool ipv6,
                   int64_t progress_save_seconds) {
  const ClientSettings& s = state.client_settings;
  KX_LockGuard guard(slot.lock);
  slot.core = std::make_unique<ztp2p::KX_ZtCore2>();
  ztp2p::KX_ZtCore2& core = *slot.core;
  const ztp2p::ZtTaskPara para{name.c_str(), folder.c_str(), link.total, link.quick, nullptr,
                               link.size,    nullptr,        static_cast<uint8_t>(seed ? 1 : 0)};
  if (!core.SetTaskByPara(para)) return false;
  core.attribute1 = -1;
  const uint16_t base = TransferPortBase(link.size, s.Zt_BasicPortNum);
  const uint16_t port = static_cast<uint16_t>(base + state.transfer_port_offset);
  core.SetParaForSocket(port, kSocketBufferBytes, kSocketBufferBytes, kIdleTimeout, kResendLimit,
                        kHandshakeTimeout, kWindowLow, kWindowHigh, 0, 0, 0, 1, 1, 0, 0);
  core.localNetMode = state.core_settings.AcceptPeerType != 0 ? 1 : 0;
  core.family = ipv6 ? 6 : 4;
  const uint16_t parallel = static_cast<uint16_t>(s.ZT_ConcurrentPacketNum > 0 ? s.ZT_ConcurrentPacketNum : 0);
  core.SetParaForChannel(static_cast<uint16_t>(s.Zt_PortChannelNum), static_cast<uint16_t>(s.Zt_PasvChannelNum),
                         static_cast<uint16_t>(s.Zt_ExtPasvChannelNum), 0, kWindowSlots,
                         parallel ? parallel : core.parallelNumber);
  if (s.Auth_EnablePrivateMode != 0) {
    // Both ends of a private network's transfer use the login's record A.
    uint8_t key[32];
    for (size_t i = 0; i < 4; ++i) StoreLe64(key + 8 * i, state.private_values.record_a[i]);
    core.SetTransferKey(key);
  }
  if (!seed) core.autoRename = 1;
  if (progress_save_seconds != 0) core.files.SetProgressSaveInterval(progress_save_seconds);
  slot.port = base;
  int32_t status = 0;
  if (!core.StartCore(&status) || status != ztp2p::kZtStartRunning) return false;
  slot.port = core.boundPort;
  return true;
}

void AddCoreSeed(ztp2p::KX_ZtCore2& core, bool ipv6, const uint8_t* address16, uint16_t port) {
  core.peers.AddSeed(Endpoint::Of(ipv6, address16, port), -1);
  core.taskState.kick = 1;
}

int DrainExtraSeeds(TaskSlotContext& slot, uint16_t min_port) {
  int added = 0;
  for (ExtraSeed& seed : slot.extra_seeds) {
    if (seed.port < min_port) continue;
    if (slot.core) AddCoreSeed(*slot.core, seed.ipv6 != 0, seed.address.data(), seed.port);
    seed = ExtraSeed{};
    ++added;
  }
  return added;
}

bool RecordExtraSeed(TaskSlotContext& slot, bool ipv6, const uint8_t* address16, uint16_t port) {
  for (ExtraSeed& seed : slot.extra_seeds) {
    if (seed.port >= kFirstSeedPort) continue;
    std::copy(address16, address16 + 16, seed.address.begin());
    seed.port = port;
    seed.ipv6 = ipv6 ? 1 : 0;
    return true;
  }
  return false;
}

int32_t ActiveChannels(ztp2p::KX_ZtCore2& core) {
  return static_cast<int32_t>(core.net.portConnections.load() + core.net.pasvConnections.load());
}

void FreeSlotCore(TaskSlotContext& slot) {
  std::unique_ptr<ztp2p::KX_ZtCore2> core;
  {
    KX_LockGuard guard(slot.lock);
    core = std::move(slot.core);
  }
  if (core) core->StopCore();
}
