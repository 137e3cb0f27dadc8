// The exported C functions of libZtp2p.so that work on a transfer core: its
// life cycle, task, settings, seeds, figures and diagnostics. Each does
// nothing for a null core and answers 0, false or null; setters follow the
// refusal rules the header gives. Nothing here may throw across the
// boundary.
#include <algorithm>
#include <cstring>
#include <new>

#include "Ztp2p/KX_ZtCore2.h"
#include "Ztp2p/include/ztp2p.h"
#include "base/byte_order.h"
#include "base/socket_helpers.h"

using ztp2p::KX_ZtCore2;
using ztp2p::ZtChannel;

namespace {

constexpr int32_t kSdkVersion = 20120520;
constexpr uint16_t kMinParallel = 5;
constexpr uint16_t kMaxParallel = 12;
constexpr int32_t kMinSpeedLimit = 65536;
constexpr int64_t kMaxSpeedIntervalMs = 16000;
constexpr int32_t kMinRestartSeconds = 5;
constexpr int32_t kMaxRestartSeconds = 100;
constexpr uint16_t kMinSeedPort = 1024;
constexpr uint32_t kIpv6Family = 6;

bool TaskRunning(const KX_ZtCore2* core) { return core->TaskThreadRunning(); }
bool EitherRunning(const KX_ZtCore2* core) { return core->EitherThreadRunning(); }

// Channels in use of one kind whose session is established.
uint32_t CountEstablished(KX_ZtCore2* core, uint8_t kind) {
  ZtChannel* channels = core->Channels();
  if (channels == nullptr) return 0;
  uint32_t count = 0;
  for (uint16_t i = 0; i < core->ChannelCount(); ++i) {
    const ZtChannel& c = channels[i];
    if (c.kind == kind && c.inUse.Load() != 0 && c.state.Load() >= ztp2p::kZtStateEstablished) ++count;
  }
  return count;
}

uint32_t CountWaitingRelease(KX_ZtCore2* core) {
  ZtChannel* channels = core->Channels();
  if (channels == nullptr || !core->TaskThreadRunning()) return 0;
  uint32_t count = 0;
  for (uint16_t i = 0; i < core->ChannelCount(); ++i)
    if (channels[i].inUse.Load() != 0 && channels[i].releaseMark.Load() != 0) ++count;
  return count;
}

uint32_t FinishPercentTimes100(KX_ZtCore2* core, double* exact) {
  const uint32_t finished = core->files.BlockMgr().FinishedCount();
  const uint32_t blocks = std::max<uint32_t>(core->files.BlockCount(), 1);
  if (exact != nullptr) *exact = std::min(100.0, finished * 100.0 / blocks);
  return std::min<uint32_t>(100, static_cast<uint32_t>(static_cast<uint64_t>(finished) * 100 / blocks));
}

bool AppendSeed(KX_ZtCore2* core, bool ipv6, const uint8_t* address16, uint32_t address4, uint16_t port) {
  if (!core->TaskThreadRunning() || port < kMinSeedPort) return false;
  if ((core->family == kIpv6Family) != ipv6) return false;
  const bool added = ipv6 ? core->peers.AddIpv6Seed(address16, port, -1) : core->peers.AddIpv4Seed(address4, port, -1);
  if (added) core->taskState.kick.store(1);
  return added;
}

}  // namespace

extern "C" {

// ---- library and core life cycle ----

bool TZT2_InitFirstForDll(void) { return StartWinsock(2, 2); }

int32_t TZT2_ClearEndForDll(void) { return StopWinsock(); }

int32_t TZT2_GetSDKVersion(void) { return kSdkVersion; }

ZtCoreHandle* TZT2_CreateP2PCore(void) { return new (std::nothrow) KX_ZtCore2(); }

void TZT2_FreeP2PCore(ZtCoreHandle* core) {
  if (core == nullptr) return;
  core->StopCore();
  delete core;
}

bool TZT2_TryStartCore(ZtCoreHandle* core, int32_t* status) {
  if (core == nullptr) return false;
  int32_t ignored = 0;
  return core->StartCore(status != nullptr ? status : &ignored);
}

void TZT2_TryStopCore(ZtCoreHandle* core) {
  if (core != nullptr) core->StopCore();
}

// ---- task ----

bool TZT2_SetTaskByPara(ZtCoreHandle* core, const char* file_name, const char* folder, const ZtHash3* total_hash,
                        const ZtHash3* quick_hash, void* reserved1, int64_t file_size, void* reserved2, uint8_t seed) {
  if (core == nullptr || total_hash == nullptr || quick_hash == nullptr) return false;
  ztp2p::ZtTaskPara para{file_name, folder, *total_hash, *quick_hash, reserved1, file_size, reserved2, seed};
  return core->SetTaskByPara(para);
}

bool TZT2_SetTaskByUrl(ZtCoreHandle* core, const char* zt_link, const char* folder, uint8_t seed) {
  return core != nullptr && core->SetTaskByUrl(zt_link, folder, seed != 0);
}

int64_t TZT2_GetTaskFilesize(ZtCoreHandle* core) { return core != nullptr ? core->fileSize : 0; }

void TZT2_SetDownTaskAutoRename(ZtCoreHandle* core, uint8_t on) {
  if (core != nullptr) core->autoRename = on != 0 ? 1 : 0;
}

bool TZT2_IsDownTaskFinish(ZtCoreHandle* core) { return core != nullptr && core->downloadFinished != 0; }

bool TZT2_IsTaskSuccFinishAndAutoRename(ZtCoreHandle* core) {
  return core != nullptr && core->finishedAndRenamed != 0;
}

bool TZT2_IsTaskFinished(ZtCoreHandle* core) { return core != nullptr && core->files.BlockMgr().IsAllFinished(); }

bool TZT2_IsBlockFinished(ZtCoreHandle* core, uint32_t block_index) {
  return core != nullptr && core->files.BlockMgr().IsBlockFinished(block_index);
}

uint32_t TZT2_GetFinishedBlocks(ZtCoreHandle* core) {
  return core != nullptr ? core->files.BlockMgr().FinishedCount() : 0;
}

uint32_t TZT2_GetTotalBlocks(ZtCoreHandle* core) { return core != nullptr ? core->files.BlockMgr().BlockCount() : 0; }

float TZT2_GetFinishPercentFloat(ZtCoreHandle* core) {
  if (core == nullptr) return 0.0f;
  double exact = 0;
  FinishPercentTimes100(core, &exact);
  return static_cast<float>(exact);
}

uint32_t TZT2_GetFinishPercentInt(ZtCoreHandle* core) {
  return core != nullptr ? FinishPercentTimes100(core, nullptr) : 0;
}

bool TZT2_SetRandomBlockPos(ZtCoreHandle* core, uint32_t block_index) {
  return core != nullptr && core->SetStreamPosition(block_index);
}

uint8_t TZT2_SetRandomStreamMode(ZtCoreHandle* core, uint8_t mode) {
  return core != nullptr ? core->SetStreamMode(mode) : 0;
}

void TZT2_GetTaskSettingInfo(ZtCoreHandle* core, char* out) {
  if (core != nullptr) ztp2p::ZtTaskSettingReport(*core, out);
}

// ---- settings ----

void TZT2_SetParaForSocket(ZtCoreHandle* core, uint16_t base_port, int32_t receive_buffer, int32_t send_buffer,
                           int32_t idle_timeout, int32_t resend_limit, int32_t handshake_timeout, uint32_t window_low,
                           uint32_t window_high, uint8_t ipv6, uint8_t unused, uint8_t single_transfer,
                           uint8_t own_socket, uint8_t upnp, uint8_t local_net, uint8_t udp_transfer) {
  if (core == nullptr) return;
  core->SetParaForSocket(base_port, receive_buffer, send_buffer, idle_timeout, resend_limit, handshake_timeout,
                         window_low, window_high, ipv6, unused, single_transfer, own_socket, upnp, local_net,
                         udp_transfer);
}

void TZT2_SetParaForChannel(ZtCoreHandle* core, uint16_t port_count, uint16_t pasv_count, uint16_t ext_count,
                            uint16_t cache_mb, uint16_t window_slots, uint16_t parallel) {
  if (core != nullptr) core->SetParaForChannel(port_count, pasv_count, ext_count, cache_mb, window_slots, parallel);
}

void TZT2_SetChannelNum(ZtCoreHandle* core, uint16_t port_count, uint16_t pasv_count, uint16_t ext_count) {
  if (core == nullptr || EitherRunning(core)) return;
  core->portCount = port_count;
  core->pasvCount = pasv_count;
  core->extCount = ext_count;
}

void TZT2_SetNetMode(ZtCoreHandle* core, uint8_t local_net, uint8_t ipv6) {
  if (core == nullptr || TaskRunning(core)) return;
  core->localNetMode = local_net != 0 ? 1 : 0;
  core->family = ipv6 != 0 ? 6 : 4;
}

bool TZT2_IsRunInLocalNetMode(ZtCoreHandle* core) { return core != nullptr && core->localNetMode != 0; }

void TZT2_SetUpdParrNum(ZtCoreHandle* core, uint16_t parallel) {
  if (core == nullptr || EitherRunning(core)) return;
  if (parallel >= kMinParallel && parallel <= kMaxParallel) core->parallelNumber = parallel;
}

void TZT2_SetUpdSingleTransferMode(ZtCoreHandle* core, uint8_t on) {
  if (core != nullptr && !EitherRunning(core)) core->singleTransferMode = on != 0 ? 1 : 0;
}

void TZT2_SetUpdTransferMode(ZtCoreHandle* core, uint8_t on) {
  if (core != nullptr && !EitherRunning(core)) core->udpTransferMode = on != 0 ? 1 : 0;
}

void TZT2_SetUpnpMode(ZtCoreHandle* core, uint8_t on) {
  if (core != nullptr && !TaskRunning(core)) core->upnp = on != 0 ? 1 : 0;
}

uint32_t TZT2_SetCompressMode(ZtCoreHandle* core, uint32_t mode) {
  if (core == nullptr) return 0;
  if (mode <= 1 && !EitherRunning(core) && core->Channels() == nullptr) core->compressionMode = mode;
  return core->compressionMode;
}

int64_t TZT2_GetCompressSaveBytes(ZtCoreHandle* core) {
  return core != nullptr ? core->compressionSaving.load(std::memory_order_relaxed) : 0;
}

bool TZT2_SetP2PLimitSpeed(ZtCoreHandle* core, int32_t receive_limit, int32_t send_limit) {
  if (core == nullptr || EitherRunning(core) || core->Channels() != nullptr) return false;
  if (receive_limit >= kMinSpeedLimit) core->net.receiveLimit = receive_limit;
  if (send_limit >= kMinSpeedLimit) core->net.sendLimit = send_limit;
  return true;
}

void TZT2_SetUserAttribute(ZtCoreHandle* core, int64_t attribute1, int64_t attribute2, int64_t attribute3,
                           int32_t receive_limit, int32_t send_limit) {
  if (core == nullptr) return;
  core->attribute1 = attribute1;
  core->attribute2 = attribute2;
  core->attribute3 = attribute3;
  core->net.receiveLimit = receive_limit;
  core->net.sendLimit = send_limit;
}

void TZT2_SetSpeedCountPara(ZtCoreHandle* core, uint32_t notify_window, uint32_t message, int32_t interval_seconds) {
  if (core == nullptr || TaskRunning(core)) return;
  const int64_t ms = static_cast<int64_t>(interval_seconds) * 1000;
  core->notifyWindow = notify_window;
  core->notifyMessage = message;
  core->speedInterval = static_cast<uint32_t>(ms < 0 || ms > kMaxSpeedIntervalMs ? kMaxSpeedIntervalMs : ms);
}

void TZT2_SetZtDataRestarttime(ZtCoreHandle* core, int32_t seconds) {
  if (core != nullptr && seconds >= kMinRestartSeconds && seconds <= kMaxRestartSeconds)
    core->dataRestartTime = seconds;
}

void TZT2_SetSameIpCountSwtich(ZtCoreHandle* core, uint8_t on) {
  if (core != nullptr) core->net.sameAddressExclusion = on != 0 ? 0 : 1;
}

bool TZT2_SetZtTransferKey(ZtCoreHandle* core, const uint8_t* key32) {
  return core != nullptr && key32 != nullptr && core->SetTransferKey(key32);
}

void TZT2_SetMyUniqueID(ZtCoreHandle* core, const uint8_t* id16) {
  if (core == nullptr) return;
  if (id16 == nullptr) return core->MakeUniqueId();
  core->nodeId[0] = LoadLe64(id16);
  core->nodeId[1] = LoadLe64(id16 + 8);
}

void TZT2_SetMyUniqueCode(ZtCoreHandle* core, const uint8_t* id16) { TZT2_SetMyUniqueID(core, id16); }

void TZT2_SetZtOutSideIpv4(ZtCoreHandle* core, uint32_t address) {
  if (core != nullptr) StoreLe32(core->outsideAddress, address);
}

void TZT2_SetZtOutSideIpv6(ZtCoreHandle* core, const uint8_t* address16) {
  if (core != nullptr && address16 != nullptr) std::memcpy(core->outsideAddress, address16, 16);
}

void TZT2_SetGlobalCountPointer(ZtCoreHandle* core, int64_t* received, int64_t* sent) {
  if (core == nullptr || TaskRunning(core)) return;
  core->net.callerReceived.store(received);
  core->net.callerSent.store(sent);
}

bool TZT2_AttachSocket(ZtCoreHandle* core, int socket) {
  if (core == nullptr || TaskRunning(core)) return false;
  core->socket.Reset(socket);
  return true;
}

bool TZT2_DetachSocket(ZtCoreHandle* core) {
  if (core == nullptr) return false;
  core->socket.Release();
  return true;
}

uint8_t TZT2_SetP2pCoreDebugMode(ZtCoreHandle* core, uint8_t on) {
  if (core == nullptr) return 0;
  core->debug = on;
  return core->debug;
}

uint16_t TZT2_GetMaxPortSessionNum(ZtCoreHandle* core) { return core != nullptr ? core->portCount : 0; }
uint16_t TZT2_GetMaxPasvSessionNum(ZtCoreHandle* core) { return core != nullptr ? core->pasvCount : 0; }
uint16_t TZT2_GetMaxExtSessionNum(ZtCoreHandle* core) { return core != nullptr ? core->extCount : 0; }
uint16_t TZT2_GetSocketPortNum(ZtCoreHandle* core) { return core != nullptr ? core->boundPort : 0; }

// ---- seeds and peers ----

bool TZT2_AppendIpv4Seed(ZtCoreHandle* core, uint32_t address, uint16_t port) {
  return core != nullptr && AppendSeed(core, false, nullptr, address, port);
}

bool TZT2_AppendIpv6Seed(ZtCoreHandle* core, const uint8_t* address16, uint16_t port) {
  return core != nullptr && address16 != nullptr && AppendSeed(core, true, address16, 0, port);
}

bool TZT2_AppendUnionSeed(ZtCoreHandle* core, const uint8_t* address16, uint16_t port) {
  if (core == nullptr || address16 == nullptr) return false;
  if (core->family == kIpv6Family) return AppendSeed(core, true, address16, 0, port);
  return AppendSeed(core, false, nullptr, LoadLe32(address16), port);
}

uint16_t TZT2_GetActiveSeedIpPeerNum(ZtCoreHandle* core) { return core != nullptr ? core->peers.CountActiveSeeds() : 0; }

uint16_t TZT2_GetTotalActiveIpPeer(ZtCoreHandle* core) { return core != nullptr ? core->peers.CountActive() : 0; }

// ---- figures and thread state ----

uint32_t TZT2_GetUploadSpeed(ZtCoreHandle* core) { return core != nullptr ? core->speeds.uploadSpeed.Load() : 0; }
uint32_t TZT2_GetDownloadSpeed(ZtCoreHandle* core) { return core != nullptr ? core->speeds.downloadSpeed.Load() : 0; }

int64_t TZT2_GetUploadBytes(ZtCoreHandle* core) {
  return core != nullptr ? core->net.sentBytes.load(std::memory_order_relaxed) : 0;
}

int64_t TZT2_GetDownloadBytes(ZtCoreHandle* core) {
  return core != nullptr ? core->net.receivedBytes.load(std::memory_order_relaxed) : 0;
}

int64_t TZT2_GetLostPacketNum(ZtCoreHandle* core) {
  return core != nullptr ? core->net.lostPackets.load(std::memory_order_relaxed) : 0;
}

uint32_t TZT2_GetTotalBadBlockNum(ZtCoreHandle* core) { return core != nullptr ? core->badBlocks.load() : 0; }

bool TZT2_GetLastFileFault(ZtCoreHandle* core, char* out, int32_t capacity) {
  if (out != nullptr && capacity > 0) out[0] = '\0';
  if (core == nullptr) return false;
  const std::string fault = core->files.Fault();
  if (fault.empty()) return false;
  if (out != nullptr && capacity > 0) {
    const size_t n = std::min(fault.size(), static_cast<size_t>(capacity) - 1);
    std::memcpy(out, fault.data(), n);
    out[n] = '\0';
  }
  return true;
}

uint32_t TZT2_GetPortConnectSuccTimes(ZtCoreHandle* core) {
  return core != nullptr ? core->net.portConnections.load(std::memory_order_relaxed) : 0;
}

uint32_t TZT2_GetPasvConnectSuccTimes(ZtCoreHandle* core) {
  return core != nullptr ? core->net.pasvConnections.load(std::memory_order_relaxed) : 0;
}

uint32_t TZT2_GetActivePortChannelNum(ZtCoreHandle* core) {
  return core != nullptr ? CountEstablished(core, ztp2p::kZtChannelPort) : 0;
}

uint32_t TZT2_GetActivePasvChannelNum(ZtCoreHandle* core) {
  return core != nullptr ? CountEstablished(core, ztp2p::kZtChannelPasv) : 0;
}

uint32_t TZT2_GetActiveTotalChannelNum(ZtCoreHandle* core) {
  return core != nullptr ? TZT2_GetActivePortChannelNum(core) + TZT2_GetActivePasvChannelNum(core) : 0;
}

uint32_t TZT2_GetTotalWaitReleaseChannelNum(ZtCoreHandle* core) {
  return core != nullptr ? CountWaitingRelease(core) : 0;
}

uint32_t TZT2_GetTotalWaitingKillSession(ZtCoreHandle* core) {
  return core != nullptr ? CountWaitingRelease(core) : 0;
}

bool TZT2_GetSessionDelay(ZtCoreHandle* core, uint16_t channel, int32_t* server_delay, int32_t* requester_delay) {
  if (core == nullptr || core->Channels() == nullptr || !core->TaskThreadRunning() || channel >= core->ChannelCount())
    return false;
  ZtChannel& c = core->Channels()[channel];
  if (c.inUse.Load() == 0 || c.state.Load() < ztp2p::kZtStateEstablished) return false;
  // The resend time-outs change under the channel's lock.
  KX_LockGuard hold(c.lock);
  if (server_delay != nullptr) *server_delay = static_cast<int32_t>(c.server.resendTimeout);
  if (requester_delay != nullptr) *requester_delay = static_cast<int32_t>(c.requester.resendTimeout);
  return true;
}

bool TZT2_IsTaskThreadActive(ZtCoreHandle* core) { return core != nullptr && core->taskState.active.load() != 0; }
bool TZT2_IsNetThreadActive(ZtCoreHandle* core) { return core != nullptr && core->netState.active.load() != 0; }
uint32_t TZT2_GetTaskThreadLasttick(ZtCoreHandle* core) { return core != nullptr ? core->taskState.lastTick.Load() : 0; }
uint32_t TZT2_GetNetThreadLasttick(ZtCoreHandle* core) { return core != nullptr ? core->netState.lastTick.Load() : 0; }
uint32_t TZT2_GetTaskThreadDebugCode(ZtCoreHandle* core) {
  return core != nullptr ? core->taskState.debugCode.Load() : 0;
}
uint32_t TZT2_GetNetThreadDebugCode(ZtCoreHandle* core) { return core != nullptr ? core->netState.debugCode.Load() : 0; }
uint64_t TZT2_GetDaemonThreadCPUUserTimes(ZtCoreHandle* core) {
  return core != nullptr ? core->taskState.userTime.Load() : 0;
}
uint64_t TZT2_GetDaemonThreadCPUKernalTimes(ZtCoreHandle* core) {
  return core != nullptr ? core->taskState.kernelTime.Load() : 0;
}
uint64_t TZT2_GetNetThreadCPUUserTimes(ZtCoreHandle* core) {
  return core != nullptr ? core->netState.userTime.Load() : 0;
}
uint64_t TZT2_GetNetThreadCPUKernalTimes(ZtCoreHandle* core) {
  return core != nullptr ? core->netState.kernelTime.Load() : 0;
}

void TZT2_TryDumpChannelByNum(ZtCoreHandle* core, uint16_t channel, char* out) {
  if (core != nullptr) core->DumpChannel(channel, out);
}

void TZT2_DumpLibRunUnicode(ZtCoreHandle* core, char* out) {
  if (core != nullptr) core->DumpState(out);
}

}  // extern "C"
