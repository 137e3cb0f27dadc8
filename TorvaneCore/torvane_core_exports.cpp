// The exported C functions of libTorvaneCore.so: each tests the core pointer
// and hands on to the core; a null core gets the answer the header gives.
// Nothing here may throw across the boundary.
#include <cstring>
#include <new>

#include "TorvaneCore/CoreThreadContext.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "text_hashes/core_string_hash.h"
#include "TorvaneCore/include/torvane_core.h"

namespace {

constexpr int32_t kVersion = 106;
constexpr int32_t kSingleMsgCode = 1125;
constexpr int32_t kAllChangeMsgCode = 1131;
constexpr int32_t kBroadMsgCode = 1135;
constexpr char kCopyRight[] = "Torvane overlay core (c) Torvane developers 2009-12";
static_assert(sizeof kCopyRight == 52, "the copyright text is 51 characters and its NUL");

// Lengths reach the core as 16-bit numbers: anything outside that range is
// refused here instead of being cut into a different, valid length.
bool FitsLength(int32_t length) { return length >= 0 && length <= 0xFFFF; }

bool Running(KXNcNetCore* core) { return core != nullptr && core->IsRunning(); }

template <typename T>
void Put(T* target, T value) {
  if (target != nullptr) *target = value;
}

}  // namespace

extern "C" {

// ---- life cycle and settings ----

KXNcNetCore* TorvaneCore_NewCore(void) { return new (std::nothrow) KXNcNetCore(); }

void TorvaneCore_FreeCore(KXNcNetCore* core) { delete core; }

bool TorvaneCore_Start(KXNcNetCore* core, const char* /*program_folder*/, const char* ini_path, const char* peer_file,
                       const char* broadcast_file, const char* peer_file2, const char* broadcast_file2,
                       char* error_text, uint8_t /*flag*/) {
  if (core == nullptr) return false;
  return core->Start(ini_path, peer_file, broadcast_file, peer_file2, broadcast_file2, error_text);
}

bool TorvaneCore_Stop(KXNcNetCore* core) { return core != nullptr && core->Stop(); }

void TorvaneCore_SetPrivateModeAndKey(KXNcNetCore* core, uint8_t on, uint64_t network_key) {
  if (core != nullptr) core->SetPrivateModeAndKey(on != 0, network_key);
}

void TorvaneCore_ExtSetMsgThreadId(KXNcNetCore* core, uint32_t host_thread_id, int32_t /*unused*/,
                                   uint8_t service_mode) {
  if (core == nullptr) return;
  core->SetHostThreadId(host_thread_id);
  core->SetServiceMode(service_mode != 0);
}

void TorvaneCore_ExtSetServiceMode(KXNcNetCore* core) {
  if (core != nullptr) core->SetServiceMode(true);
}

bool TorvaneCore_IsNetPrivate(KXNcNetCore* core) { return core != nullptr && core->IsNetPrivate(); }

bool TorvaneCore_IsNetPublic(KXNcNetCore* core) { return core != nullptr && core->IsNetPublic(); }

int32_t TorvaneCore_ExtTryGetCoreDefaultPort(KXNcNetCore* core) { return core != nullptr ? kCoreDefaultPort : 0; }

int32_t TorvaneCore_GetCurrentVersion(void) { return kVersion; }

void TorvaneCore_GetCurrentCopyRight(char* out) {
  if (out != nullptr) std::memcpy(out, kCopyRight, sizeof kCopyRight);
}

uint32_t TorvaneCore_StdGetStringHash32Value(const char* text) {
  return StdGetStringHash32Value(text != nullptr ? std::string_view(text) : std::string_view());
}

// ---- receiving ----

bool TorvaneCore_ExtTryGetNewPacket(KXNcNetCore* core, uint8_t* payload, uint16_t* length, CorePacketInfo* info) {
  if (core == nullptr || payload == nullptr || length == nullptr || info == nullptr) return false;
  return core->Pool().GetPacket(payload, length, reinterpret_cast<uint8_t*>(info));
}

int32_t TorvaneCore_ExtGetSingleMsgCode(const void* any) { return any != nullptr ? kSingleMsgCode : 0; }
int32_t TorvaneCore_ExtGetAllChangeMsgCode(const void* any) { return any != nullptr ? kAllChangeMsgCode : 0; }
int32_t TorvaneCore_ExtGetBroadMsgCode(const void* any) { return any != nullptr ? kBroadMsgCode : 0; }

// ---- sending ----

bool TorvaneCore_ExtSendDataByDetail(KXNcNetCore* core, const uint8_t* data, int32_t length, int32_t index,
                                     uint8_t is_port, uint16_t check_word, int32_t session_id, int32_t remote_index,
                                     int32_t wait_ms) {
  if (core == nullptr || !FitsLength(length)) return false;
  return core->SendDataByDetail(data, static_cast<uint16_t>(length), is_port, index, remote_index, check_word,
                                session_id, wait_ms);
}

bool TorvaneCore_ExtSendDataByDetail2(KXNcNetCore* core, const uint8_t* data, int32_t length, int32_t index,
                                      uint8_t is_port, uint16_t check_word, int32_t session_id, int32_t wait_ms) {
  if (core == nullptr || !FitsLength(length)) return false;
  return core->SendDataByDetail2(data, static_cast<uint16_t>(length), is_port, index, check_word, session_id,
                                 wait_ms);
}

bool TorvaneCore_ExtSendMsgByDetail(KXNcNetCore* core, const uint8_t* data, int32_t length, int32_t index,
                                    uint8_t is_port, uint16_t check_word, int32_t session_id, int32_t remote_index,
                                    int32_t wait_ms) {
  if (core == nullptr || !FitsLength(length)) return false;
  return core->SendMsgByDetail(data, static_cast<uint16_t>(length), is_port, index, remote_index, check_word,
                               session_id, wait_ms);
}

bool TorvaneCore_ExtSendDataBySessionNum(KXNcNetCore* core, const uint8_t* data, int32_t length, int32_t index,
                                         uint8_t is_port, int32_t wait_ms) {
  if (core == nullptr || !FitsLength(length)) return false;
  return core->SendDataBySessionNum(data, static_cast<uint16_t>(length), index, is_port, wait_ms);
}

bool TorvaneCore_ExtSendMsgBySessionNum(KXNcNetCore* core, const uint8_t* data, int32_t length, int32_t index,
                                        uint8_t is_port, int32_t wait_ms) {
  if (core == nullptr || !FitsLength(length)) return false;
  return core->SendMsgBySessionNum(data, static_cast<uint16_t>(length), index, is_port, wait_ms);
}

int32_t TorvaneCore_ExtBroadCastMessages(KXNcNetCore* core, const char* text, uint8_t to_port) {
  return core != nullptr ? core->BroadCastMessages(text, to_port) : -1;
}

bool TorvaneCore_ExtTrySendDataWithAck(KXNcNetCore* core, int32_t index, uint8_t is_port, int32_t session_id,
                                       uint16_t check_word, const uint8_t* data, int32_t length) {
  return core != nullptr && core->TrySendDataWithAck(index, is_port, session_id, check_word, data, length);
}

bool TorvaneCore_ExtTrySendLoginMsgWithAck(KXNcNetCore* core, int32_t index, uint8_t is_port, int32_t session_id,
                                           uint16_t check_word, const uint8_t* data, int32_t length) {
  return core != nullptr && core->TrySendLoginMsgWithAck(index, is_port, session_id, check_word, data, length);
}

// ---- session state and data ----

bool TorvaneCore_ExtTryLockChannelData(KXNcNetCore* core, int32_t index, uint8_t is_port, int32_t session_id,
                                       uint16_t check_word) {
  return core != nullptr && core->TryLockChannelData(index, is_port, session_id, check_word);
}

void TorvaneCore_ExtTryUnlockChannelData(KXNcNetCore* core, int32_t index, uint8_t is_port) {
  if (core != nullptr) core->TryUnlockChannelData(index, is_port);
}

bool TorvaneCore_ExtIsSessionStillActive(KXNcNetCore* core, int32_t index, uint8_t is_port, int32_t session_id,
                                         uint16_t check_word) {
  return core != nullptr && core->IsSessionStillActive(index, is_port, session_id, check_word);
}

bool TorvaneCore_ExtTryGetChannelPara(KXNcNetCore* core, int32_t index, uint8_t is_port, int32_t* remote_index,
                                      int32_t* session_id, uint16_t* check_word, uint8_t* in_use) {
  return core != nullptr && core->TryGetChannelPara(index, is_port, remote_index, session_id, check_word, in_use);
}

bool TorvaneCore_ExtTryGetChannelIpPort(KXNcNetCore* core, int32_t index, uint8_t is_port, int32_t session_id,
                                        uint16_t check_word, uint8_t* address16, uint16_t* port, uint8_t* ipv6) {
  return core != nullptr && core->TryGetChannelIpPort(index, is_port, session_id, check_word, address16, port, ipv6);
}

bool TorvaneCore_ExtTryGetChannelUserid(KXNcNetCore* core, int32_t index, uint8_t is_port, int32_t session_id,
                                        uint16_t check_word, uint64_t* user_id) {
  return core != nullptr && core->TryGetChannelUserid(index, is_port, session_id, check_word, user_id);
}

bool TorvaneCore_ExtTryGetChannelStartLoginTime(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                int32_t session_id, uint16_t check_word, int64_t* time) {
  return core != nullptr && core->TryGetChannelStartLoginTime(index, is_port, session_id, check_word, time);
}

AppNodeBasicStruct* TorvaneCore_ExtTryGetAppNodeBasicStruct(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                            int32_t* session_id) {
  return core != nullptr ? core->TryGetAppNodeBasicStruct(index, is_port, session_id) : nullptr;
}

AppNodeBasicStruct* TorvaneCore_ExtTryDirectGetAppNodeBasicStruct(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                                                  int32_t* session_id) {
  return core != nullptr ? core->TryDirectGetAppNodeBasicStruct(index, is_port, session_id) : nullptr;
}

AppNodeAdvanceStruct* TorvaneCore_ExtTryGetAppNodeAdvanceStruct(KXNcNetCore* core, int32_t port_index,
                                                                int32_t* session_id, uint16_t* check_word) {
  return core != nullptr ? core->TryGetAppNodeAdvanceStruct(port_index, session_id, check_word) : nullptr;
}

AppNodeAdvanceStruct* TorvaneCore_ExtTryDirectGetAppNodeAdvanceStruct(KXNcNetCore* core, int32_t port_index,
                                                                      int32_t* session_id, uint16_t* check_word) {
  return core != nullptr ? core->TryDirectGetAppNodeAdvanceStruct(port_index, session_id, check_word) : nullptr;
}

int32_t TorvaneCore_ExtTryGetPortChannelLoginState(KXNcNetCore* core, int32_t port_index, int32_t* session_id,
                                                   uint16_t* check_word) {
  return core != nullptr ? core->TryGetPortChannelLoginState(port_index, session_id, check_word) : -1;
}

bool TorvaneCore_ExtTrySetChannelLoginStatusOK(KXNcNetCore* core, int32_t index, uint8_t is_port,
                                               int32_t session_id, uint16_t check_word) {
  return core != nullptr && core->TrySetChannelLoginStatusOK(index, is_port, session_id, check_word);
}

bool TorvaneCore_ExtTryAbortSession(KXNcNetCore* core, int32_t index, uint8_t is_port, int32_t session_id,
                                    uint16_t check_word) {
  return core != nullptr && core->TryAbortSession(index, is_port, session_id, check_word);
}

// ---- peers and discovery ----

int32_t TorvaneCore_AddPeerByPasvConnectIPV4(KXNcNetCore* core, uint32_t address, uint16_t port) {
  return core != nullptr ? core->AddPeerByPasvConnectIpv4(address, port) : -1;
}

int32_t TorvaneCore_AddPeerByPasvConnectIPV6(KXNcNetCore* core, const uint8_t* address16, uint16_t port) {
  return core != nullptr ? core->AddPeerByPasvConnectIpv6(address16, port) : -1;
}

bool TorvaneCore_ExtAppendIPV4PeerToList(KXNcNetCore* core, uint32_t address, uint16_t port, uint8_t server,
                                         uint8_t type, int32_t value) {
  return core != nullptr && core->AppendIpv4PeerToList(address, port, server != 0, type, value);
}

bool TorvaneCore_ExtAppendIPV6PeerToList(KXNcNetCore* core, const uint8_t* address16, uint16_t port, uint8_t server,
                                         uint8_t type, int32_t value) {
  return core != nullptr && core->AppendIpv6PeerToList(address16, port, server != 0, type, value);
}

bool TorvaneCore_ExtAppendBroadCastIp(KXNcNetCore* core, const uint8_t* start16, uint8_t ipv4,
                                      uint16_t address_count) {
  return Running(core) && core->AppendBroadCastIp(start16, ipv4 != 0, address_count) >= 0;
}

int32_t TorvaneCore_KeepNatBroad(KXNcNetCore* core, int32_t mode) {
  return core != nullptr ? core->KeepNatBroad(mode) : -1;
}

int32_t TorvaneCore_ExtGetCurrentPeerList(KXNcNetCore* core, CorePeerAddr* addresses, int32_t count,
                                          uint8_t include_service, uint8_t include_pasv, uint8_t include_idle,
                                          uint8_t ipv6) {
  if (core == nullptr) return 0;
  return core->GetCurrentPeerList(addresses, count, include_service != 0, include_pasv != 0, include_idle != 0,
                                  ipv6 != 0);
}

int32_t TorvaneCore_ExtGetCurrentPeerListForBroad(KXNcNetCore* core, CorePeerAddr* addresses, int32_t count) {
  return core != nullptr ? core->GetCurrentPeerListForBroad(addresses, count) : 0;
}

int32_t TorvaneCore_ExtGetSwapPeerListIPV4(KXNcNetCore* core, uint32_t* addresses, uint16_t* ports, int32_t count,
                                           int32_t start_index, uint8_t filter, uint16_t load_limit,
                                           uint8_t include_pasv) {
  if (core == nullptr) return 0;
  return core->GetSwapPeerListIpv4(addresses, ports, count, start_index, filter, load_limit, include_pasv != 0, false);
}

int32_t TorvaneCore_ExtGetSwapPeerListIPV6(KXNcNetCore* core, CorePeerAddr* addresses, uint16_t* ports,
                                           int32_t count, int32_t start_index, uint8_t filter, uint16_t load_limit,
                                           uint8_t include_pasv) {
  if (core == nullptr) return 0;
  return core->GetSwapPeerListIpv6(addresses, ports, count, start_index, filter, load_limit, include_pasv != 0, false);
}

int32_t TorvaneCore_ExtGetSwapPeerListServiceIPV4(KXNcNetCore* core, uint32_t* addresses, uint16_t* ports,
                                                  int32_t count, int32_t start_index, uint8_t filter,
                                                  uint16_t load_limit) {
  if (core == nullptr) return 0;
  return core->GetSwapPeerListIpv4(addresses, ports, count, start_index, filter, load_limit, true, true);
}

int32_t TorvaneCore_ExtGetSwapPeerListServiceIPV6(KXNcNetCore* core, CorePeerAddr* addresses, uint16_t* ports,
                                                  int32_t count, int32_t start_index, uint8_t filter,
                                                  uint16_t load_limit) {
  if (core == nullptr) return 0;
  return core->GetSwapPeerListIpv6(addresses, ports, count, start_index, filter, load_limit, true, true);
}

int32_t TorvaneCore_ServiceNode(KXNcNetCore* core, CorePeerAddr* addresses, uint16_t* ports, int32_t count,
                                uint8_t ipv4) {
  return core != nullptr ? core->ServiceNode(addresses, ports, count, ipv4 != 0) : 0;
}

int32_t TorvaneCore_ExtTryCorePeerBroadCastIpv4(KXNcNetCore* core, uint32_t address, uint16_t port, uint8_t type,
                                                uint8_t hops, uint8_t unused, uint8_t filter, int32_t sessions,
                                                uint8_t port_side, int32_t start_index, int32_t skip_index) {
  if (core == nullptr) return -1;
  return core->TryCorePeerBroadCastIpv4(address, port, type, hops, unused, filter, sessions, port_side != 0,
                                        start_index, skip_index);
}

int32_t TorvaneCore_ExtTryCorePeerBroadCastIpv6(KXNcNetCore* core, const uint8_t* address16, uint16_t port,
                                                uint8_t type, uint8_t hops, uint8_t unused, uint8_t filter,
                                                int32_t sessions, uint8_t port_side, int32_t start_index,
                                                int32_t skip_index) {
  if (core == nullptr) return -1;
  return core->TryCorePeerBroadCastIpv6(address16, port, type, hops, unused, filter, sessions, port_side != 0,
                                        start_index, skip_index);
}

// ---- Jfile sub-channels ----

int32_t TorvaneCore_ExtTryInitJfileSubChannel(KXNcNetCore* core, const char* file_name, uint8_t is_port,
                                              int32_t index, uint8_t local_sub_channel, int32_t remote_index,
                                              uint8_t remote_sub_channel, int32_t session_id, uint16_t unused,
                                              int32_t sequence_seed, uint8_t sending, uint8_t host_byte,
                                              int64_t end_offset, int64_t start_offset, int32_t block_size,
                                              int32_t transfer_id, int32_t speed_limit, uint64_t first_key,
                                              uint64_t second_key) {
  if (core == nullptr) return -1;
  return core->TryInitJfileSubChannel(file_name, is_port, index, local_sub_channel, remote_index, remote_sub_channel,
                                      session_id, unused, sequence_seed, sending, host_byte, end_offset,
                                      start_offset, block_size, transfer_id, speed_limit, first_key, second_key);
}

int32_t TorvaneCore_ExtTryGetJfileSubChannelStatus(KXNcNetCore* core, int32_t slot, int64_t* bytes_done) {
  return core != nullptr ? core->TryGetJfileSubChannelStatus(slot, bytes_done) : -1;
}

bool TorvaneCore_ExtTryFreeJfileSubChannel(KXNcNetCore* core, int32_t slot) {
  return core != nullptr && core->TryFreeJfileSubChannel(slot);
}

// ---- figures and diagnostics ----

int32_t TorvaneCore_ExtGetActiveNodeNum(KXNcNetCore* core) { return core != nullptr ? core->GetActiveNodeNum() : 0; }

int32_t TorvaneCore_ExtGetTotalActivePasvSession(KXNcNetCore* core) {
  return core != nullptr ? core->GetTotalActivePasvSession() : 0;
}

int32_t TorvaneCore_ExtGetTotalActiveProtSession(KXNcNetCore* core) {
  return core != nullptr ? core->GetTotalActiveProtSession() : 0;
}

int32_t TorvaneCore_ExtGetMaxPasvChannelNum(KXNcNetCore* core) {
  return core != nullptr ? core->Config().MaxPasvChannel : 0;
}

int32_t TorvaneCore_ExtGetMaxPasvExtChannelNum(KXNcNetCore* core) {
  return core != nullptr ? core->Config().MaxExtPasvChannel : 0;
}

int32_t TorvaneCore_ExtGetMaxPasvTotalChannelNum(KXNcNetCore* core) {
  return core != nullptr ? core->Config().PasvSlotCount() : 0;
}

int32_t TorvaneCore_ExtGetMaxPortChannelNum(KXNcNetCore* core) {
  return core != nullptr ? core->Config().MaxPortChannel : 0;
}

uint64_t TorvaneCore_ExtGetTotalUpload(KXNcNetCore* core) {
  return Running(core) ? core->RunState().total_upload.load(std::memory_order_relaxed) : 0;
}

uint64_t TorvaneCore_ExtGetTotalDownload(KXNcNetCore* core) {
  return Running(core) ? core->RunState().total_download.load(std::memory_order_relaxed) : 0;
}

int32_t TorvaneCore_ExtGetTotalPortConnection(KXNcNetCore* core) {
  return Running(core) ? core->RunState().port_connections.load(std::memory_order_relaxed) : 0;
}

int32_t TorvaneCore_ExtGetTotalPasvConnection(KXNcNetCore* core) {
  return Running(core) ? core->RunState().pasv_connections.load(std::memory_order_relaxed) : 0;
}

bool TorvaneCore_ExtTryGetRunningParameters(KXNcNetCore* core, uint16_t* bound_port, int32_t* protocol,
                                            int32_t* active_nodes, int32_t* max_port_channel,
                                            int32_t* accept_peer_type, int32_t* private_mode, int32_t* pasv_sessions,
                                            int32_t* always_zero, uint64_t* total_download, uint64_t* total_upload,
                                            uint64_t* fourth_total, uint64_t* second_total, int64_t* port_connections,
                                            int64_t* pasv_connections) {
  if (core == nullptr) return false;
  return core->TryGetRunningParameters(bound_port, protocol, active_nodes, max_port_channel, accept_peer_type,
                                       private_mode, pasv_sessions, always_zero, total_download, total_upload,
                                       fourth_total, second_total, port_connections, pasv_connections);
}

void TorvaneCore_ExtGetLocalIpv4(KXNcNetCore* core, uint32_t* local, uint32_t* upnp_external, uint16_t* bound_port,
                                 uint16_t* external_port, uint8_t* mapped) {
  if (core == nullptr) return;
  const bool known = core->StartedOnce();
  const uint16_t external = known ? core->UpnpExternalPortIpv4() : 0;
  Put<uint32_t>(local, known ? core->LocalIpv4() : 0);
  Put<uint32_t>(upnp_external, known ? core->UpnpExternalIpv4() : 0);
  Put<uint16_t>(bound_port, known ? core->BoundPort() : 0);
  Put<uint16_t>(external_port, external);
  Put<uint8_t>(mapped, external != 0 ? 1 : 0);
}

void TorvaneCore_ExtGetLocalIpv6(KXNcNetCore* core, uint8_t* local16, uint8_t* upnp_external16, uint16_t* bound_port,
                                 uint16_t* external_port, uint8_t* mapped) {
  if (core == nullptr) return;
  const bool known = core->StartedOnce();
  const uint16_t external = known ? core->UpnpExternalPortIpv6() : 0;
  if (local16 != nullptr) known ? (void)std::memcpy(local16, core->LocalIpv6(), 16) : (void)std::memset(local16, 0, 16);
  if (upnp_external16 != nullptr)
    known ? (void)std::memcpy(upnp_external16, core->UpnpExternalIpv6(), 16) : (void)std::memset(upnp_external16, 0, 16);
  Put<uint16_t>(bound_port, known ? core->BoundPort() : 0);
  Put<uint16_t>(external_port, external);
  Put<uint8_t>(mapped, external != 0 ? 1 : 0);
}

void TorvaneCore_ExtGetUpnpIpAddress(KXNcNetCore* core, uint32_t* local_ipv4, uint32_t* upnp_ipv4,
                                     uint8_t* local_ipv6_16, uint8_t* upnp_ipv6_16, uint16_t* bound_port,
                                     uint16_t* external_port, uint8_t ipv6) {
  if (core == nullptr) return;
  uint16_t external4 = 0;
  uint16_t external6 = 0;
  TorvaneCore_ExtGetLocalIpv4(core, local_ipv4, upnp_ipv4, bound_port, &external4, nullptr);
  TorvaneCore_ExtGetLocalIpv6(core, local_ipv6_16, upnp_ipv6_16, nullptr, &external6, nullptr);
  Put<uint16_t>(external_port, ipv6 != 0 ? external6 : external4);
}

void TorvaneCore_GetThreadsDebugInfo(KXNcNetCore* core, char* out) {
  if (core != nullptr) core->GetThreadsDebugInfo(out);
}

void TorvaneCore_DumpSessions(KXNcNetCore* core, const char* path, uint8_t full) {
  if (core != nullptr) core->DumpSessions(path, full != 0);
}

}  // extern "C"
