#include "TorvaneP2p/transfer/transfer_helpers.h"

#include <algorithm>

#include "TorvaneP2p/data/TorvaneClientState.h"
#include "transfer_formats/zt_link.h"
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
// The start status of a transfer core that runs.
constexpr int32_t kCoreRunningStatus = 100;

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
                   const std::string& folder, const ZtLinkFields& link, bool seed, bool ipv6) {
  const ClientSettings& s = state.client_settings;
  KX_LockGuard guard(slot.lock);
  slot.core.reset(TZT2_CreateP2PCore());
  ZtCoreHandle* core = slot.core.get();
  if (core == nullptr) return false;
  if (!TZT2_SetTaskByPara(core, name.c_str(), folder.c_str(), &link.total, &link.quick, nullptr, link.size, nullptr,
                          seed ? 1 : 0))
    return false;
  // The core settings' user attribute (all bits set) and no speed limits.
  TZT2_SetUserAttribute(core, -1, 0, 0, 0, 0);
  TZT2_SetChannelNum(core, static_cast<uint16_t>(s.Zt_PortChannelNum), static_cast<uint16_t>(s.Zt_PasvChannelNum),
                     static_cast<uint16_t>(s.Zt_ExtPasvChannelNum));
  const uint16_t base = TransferPortBase(link.size, s.Zt_BasicPortNum);
  const uint16_t port = static_cast<uint16_t>(base + state.transfer_port_offset);
  TZT2_SetParaForSocket(core, port, kSocketBufferBytes, kSocketBufferBytes, kIdleTimeout, kResendLimit,
                        kHandshakeTimeout, kWindowLow, kWindowHigh, 0, 0, 0, 1, 1, 0, 0);
  TZT2_SetNetMode(core, state.core_settings.AcceptPeerType != 0 ? 1 : 0, ipv6 ? 1 : 0);
  // A number the library does not take leaves its own.
  TZT2_SetUpdParrNum(core, static_cast<uint16_t>(s.ZT_ConcurrentPacketNum > 0 ? s.ZT_ConcurrentPacketNum : 0));
  if (s.Auth_EnablePrivateMode != 0) {
    // Both ends of a private network's transfer use the login's record A.
    uint8_t key[32];
    for (size_t i = 0; i < 4; ++i) StoreLe64(key + 8 * i, state.private_values.record_a[i]);
    TZT2_SetZtTransferKey(core, key);
  }
  if (!seed) TZT2_SetDownTaskAutoRename(core, 1);
  slot.port = base;
  int32_t status = 0;
  if (!TZT2_TryStartCore(core, &status) || status != kCoreRunningStatus) return false;
  slot.port = TZT2_GetSocketPortNum(core);
  return true;
}

void AddCoreSeed(ZtCoreHandle* core, bool ipv6, const uint8_t* address16, uint16_t port) {
  if (ipv6)
    TZT2_AppendIpv6Seed(core, address16, port);
  else
    TZT2_AppendIpv4Seed(core, LoadLe32(address16), port);
}

int DrainExtraSeeds(TaskSlotContext& slot, uint16_t min_port) {
  int added = 0;
  for (ExtraSeed& seed : slot.extra_seeds) {
    if (seed.port < min_port) continue;
    if (slot.core) AddCoreSeed(slot.core.get(), seed.ipv6 != 0, seed.address.data(), seed.port);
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

int32_t ActiveChannels(ZtCoreHandle* core) {
  return static_cast<int32_t>(TZT2_GetActiveTotalChannelNum(core));
}

float FinishedPercent(ZtCoreHandle* core) {
  const uint32_t total = std::max<uint32_t>(TZT2_GetTotalBlocks(core), 1);
  return static_cast<float>(TZT2_GetFinishedBlocks(core)) * 100.0f / static_cast<float>(total);
}

void FreeSlotCore(TaskSlotContext& slot) {
  OwnedTransferCore core;
  {
    KX_LockGuard guard(slot.lock);
    core = std::move(slot.core);
  }
  TZT2_TryStopCore(core.get());
}
