#include "TorvaneP2p/engine/core_adapter.h"

#include <cstring>

#include "TorvaneCore/include/torvane_core_owned.h"

namespace {

// The library writes at most this many bytes of a start's error text.
constexpr size_t kStartErrorBytes = 46;


class NetCoreClient final : public ClientCore {
 public:
  explicit NetCoreClient(OwnedOverlayCore core) : core_(std::move(core)) {}
  ~NetCoreClient() override { TorvaneCore_Stop(Core()); }

  void SetPrivateModeAndKey(bool on, uint64_t key) override { TorvaneCore_SetPrivateModeAndKey(Core(), on, key); }
  void SetMsgThreadId(uint32_t thread_id) override { TorvaneCore_ExtSetMsgThreadId(Core(), thread_id, 0, 0); }
  bool Start(const char* program_folder, const char* ini_path, const char* static_peer_file,
             const char* static_broadcast_file, const char* user_peer_file, const char* auto_broadcast_file,
             char* error, size_t error_size) override {
    char text[kStartErrorBytes + 1] = {};
    const bool started = TorvaneCore_Start(Core(), program_folder, ini_path, static_peer_file, static_broadcast_file,
                                           user_peer_file, auto_broadcast_file, text, 0);
    if (!started && error != nullptr && error_size > 0) {
      std::strncpy(error, text, error_size - 1);
      error[error_size - 1] = '\0';
    }
    return started;
  }
  void Stop() override { TorvaneCore_Stop(Core()); }

  uint32_t GetSingleMsgCode() override { return static_cast<uint32_t>(TorvaneCore_ExtGetSingleMsgCode(Core())); }
  uint32_t GetAllChangeMsgCode() override {
    return static_cast<uint32_t>(TorvaneCore_ExtGetAllChangeMsgCode(Core()));
  }
  uint32_t GetBroadMsgCode() override { return static_cast<uint32_t>(TorvaneCore_ExtGetBroadMsgCode(Core())); }
  // The library answers with the last start's settings; a stopped core
  // has none.
  int32_t GetMaxPortChannelNum() override { return IsRunning() ? TorvaneCore_ExtGetMaxPortChannelNum(Core()) : 0; }
  int32_t GetMaxPasvTotalChannelNum() override {
    return IsRunning() ? TorvaneCore_ExtGetMaxPasvTotalChannelNum(Core()) : 0;
  }
  uint16_t GetCoreDefaultPort() override {
    return static_cast<uint16_t>(TorvaneCore_ExtTryGetCoreDefaultPort(Core()));
  }
  uint16_t GetBoundPort() override {
    uint16_t port = 0;
    TorvaneCore_ExtGetLocalIpv4(Core(), nullptr, nullptr, &port, nullptr, nullptr);
    return port;
  }
  bool TryGetNewPacket(uint8_t* buffer, uint16_t* length, CorePacketInfo* info) override {
    return TorvaneCore_ExtTryGetNewPacket(Core(), buffer, length, info);
  }

  // The running parameters are given only while the core runs.
  bool IsRunning() override {
    return TorvaneCore_ExtTryGetRunningParameters(Core(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr);
  }
  int32_t GetActiveNodeNum() override { return TorvaneCore_ExtGetActiveNodeNum(Core()); }
  bool IsSessionStillActive(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) override {
    return TorvaneCore_ExtIsSessionStillActive(Core(), index, is_port, session_id, check_word);
  }
  bool TryGetChannelPara(int32_t index, uint8_t is_port, int32_t* remote_index, int32_t* session_id,
                         uint16_t* check_word, uint8_t* in_use) override {
    return TorvaneCore_ExtTryGetChannelPara(Core(), index, is_port, remote_index, session_id, check_word, in_use);
  }
  bool TryGetChannelIpPort(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                           uint8_t* address16, uint16_t* port, uint8_t* ipv6) override {
    return TorvaneCore_ExtTryGetChannelIpPort(Core(), index, is_port, session_id, check_word, address16, port, ipv6);
  }
  bool TryGetChannelUserid(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                           uint64_t* user_id) override {
    return TorvaneCore_ExtTryGetChannelUserid(Core(), index, is_port, session_id, check_word, user_id);
  }
  int32_t TryInitJfileSubChannel(const char* file_name, uint8_t is_port, int32_t index, uint8_t local_sub_channel,
                                 int32_t remote_index, uint8_t remote_sub_channel, int32_t session_id,
                                 int32_t sequence_seed, uint8_t sending, int64_t end_offset, int64_t start_offset,
                                 int32_t block_size, int32_t transfer_id, int32_t speed_limit, uint64_t first_key,
                                 uint64_t second_key) override {
    return TorvaneCore_ExtTryInitJfileSubChannel(Core(), file_name, is_port, index, local_sub_channel, remote_index,
                                         remote_sub_channel, session_id, 0, sequence_seed, sending, 0, end_offset,
                                         start_offset, block_size, transfer_id, speed_limit, first_key, second_key);
  }
  int32_t TryGetJfileSubChannelStatus(int32_t slot, int64_t* bytes_done) override {
    return TorvaneCore_ExtTryGetJfileSubChannelStatus(Core(), slot, bytes_done);
  }
  bool TryFreeJfileSubChannel(int32_t slot) override { return TorvaneCore_ExtTryFreeJfileSubChannel(Core(), slot); }
  bool TryLockChannelData(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) override {
    return TorvaneCore_ExtTryLockChannelData(Core(), index, is_port, session_id, check_word);
  }
  void TryUnlockChannelData(int32_t index, uint8_t is_port) override { TorvaneCore_ExtTryUnlockChannelData(Core(), index, is_port); }
  AppNodeBasicStruct* TryDirectGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id) override {
    return TorvaneCore_ExtTryDirectGetAppNodeBasicStruct(Core(), index, is_port, session_id);
  }
  AppNodeAdvanceStruct* TryDirectGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                         uint16_t* check_word) override {
    return TorvaneCore_ExtTryDirectGetAppNodeAdvanceStruct(Core(), port_index, session_id, check_word);
  }
  AppNodeBasicStruct* TryGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id) override {
    return TorvaneCore_ExtTryGetAppNodeBasicStruct(Core(), index, is_port, session_id);
  }
  AppNodeAdvanceStruct* TryGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                   uint16_t* check_word) override {
    return TorvaneCore_ExtTryGetAppNodeAdvanceStruct(Core(), port_index, session_id, check_word);
  }
  bool TryAbortSession(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) override {
    return TorvaneCore_ExtTryAbortSession(Core(), index, is_port, session_id, check_word);
  }

  bool TrySendLoginMsgWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                              const uint8_t* data, int32_t length) override {
    return TorvaneCore_ExtTrySendLoginMsgWithAck(Core(), index, is_port, session_id, check_word, data, length);
  }
  bool TrySendDataWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                          const uint8_t* data, int32_t length) override {
    return TorvaneCore_ExtTrySendDataWithAck(Core(), index, is_port, session_id, check_word, data, length);
  }
  bool SendDataByDetail(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, uint16_t check_word,
                        int32_t session_id, int32_t remote_index, int32_t wait_ms) override {
    return TorvaneCore_ExtSendDataByDetail(Core(), data, length, index, is_port, check_word, session_id, remote_index,
                                           wait_ms);
  }
  bool SendDataByDetail2(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, uint16_t check_word,
                         int32_t session_id, int32_t wait_ms) override {
    return TorvaneCore_ExtSendDataByDetail2(Core(), data, length, index, is_port, check_word, session_id, wait_ms);
  }
  bool SendMsgByDetail(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, uint16_t check_word,
                       int32_t session_id, int32_t remote_index, int32_t wait_ms) override {
    return TorvaneCore_ExtSendMsgByDetail(Core(), data, length, index, is_port, check_word, session_id, remote_index,
                                          wait_ms);
  }
  bool SendDataBySessionNum(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port,
                            int32_t wait_ms) override {
    return TorvaneCore_ExtSendDataBySessionNum(Core(), data, length, index, is_port, wait_ms);
  }

  void AddPeerByPasvConnectIpv4(uint32_t address, uint16_t port) override {
    TorvaneCore_AddPeerByPasvConnectIPV4(Core(), address, port);
  }
  void AddPeerByPasvConnectIpv6(const uint8_t* address16, uint16_t port) override {
    TorvaneCore_AddPeerByPasvConnectIPV6(Core(), address16, port);
  }
  int TryCorePeerBroadCastIpv4(uint32_t address, uint16_t port, uint8_t type, uint8_t hops, uint8_t filter,
                               int sessions, bool port_side, int start_index, int skip_index) override {
    return TorvaneCore_ExtTryCorePeerBroadCastIpv4(Core(), address, port, type, hops, 0, filter, sessions, port_side, start_index,
                                           skip_index);
  }
  int TryCorePeerBroadCastIpv6(const uint8_t* address16, uint16_t port, uint8_t type, uint8_t hops, uint8_t filter,
                               int sessions, bool port_side, int start_index, int skip_index) override {
    return TorvaneCore_ExtTryCorePeerBroadCastIpv6(Core(), address16, port, type, hops, 0, filter, sessions, port_side, start_index,
                                           skip_index);
  }
  int GetSwapPeerListIpv4(uint32_t* addresses, uint16_t* ports, int count, int start_index, uint8_t filter,
                          uint32_t load_limit, bool include_pasv) override {
    return TorvaneCore_ExtGetSwapPeerListIPV4(Core(), addresses, ports, count, start_index, filter,
                                              LoadLimit(load_limit), include_pasv);
  }
  int GetSwapPeerListIpv6(CorePeerAddr* addresses, uint16_t* ports, int count, int start_index, uint8_t filter,
                          uint32_t load_limit, bool include_pasv) override {
    return TorvaneCore_ExtGetSwapPeerListIPV6(Core(), addresses, ports, count, start_index, filter,
                                              LoadLimit(load_limit), include_pasv);
  }
  bool AppendBroadCastIp(const CorePeerAddr& start, bool ipv4, uint16_t count) override {
    return TorvaneCore_ExtAppendBroadCastIp(Core(), start.bytes, ipv4, count);
  }

  int ServiceNode(CorePeerAddr* addresses, uint16_t* ports, int count, bool ipv4) override {
    return TorvaneCore_ServiceNode(Core(), addresses, ports, count, ipv4);
  }
  int GetCurrentPeerListForBroad(CorePeerAddr* addresses, int count) override {
    return TorvaneCore_ExtGetCurrentPeerListForBroad(Core(), addresses, count);
  }
  bool AppendIpv4PeerToList(uint32_t address, uint16_t port, bool server, uint8_t type, int32_t value) override {
    return TorvaneCore_ExtAppendIPV4PeerToList(Core(), address, port, server, type, value);
  }
  bool AppendIpv6PeerToList(const uint8_t* address16, uint16_t port, bool server, uint8_t type,
                            int32_t value) override {
    return TorvaneCore_ExtAppendIPV6PeerToList(Core(), address16, port, server, type, value);
  }

  int32_t KeepNatBroad(int32_t mode) override { return TorvaneCore_KeepNatBroad(Core(), mode); }
  void GetLocalIpv4(uint32_t* local, uint32_t* mapped, uint16_t* bound_port, uint16_t* mapped_port) override {
    TorvaneCore_ExtGetLocalIpv4(Core(), local, mapped, bound_port, mapped_port, nullptr);
  }
  void GetLocalIpv6(uint8_t* local16, uint8_t* mapped16, uint16_t* bound_port, uint16_t* mapped_port) override {
    TorvaneCore_ExtGetLocalIpv6(Core(), local16, mapped16, bound_port, mapped_port, nullptr);
  }
  int32_t GetTotalActivePortSessions() override { return TorvaneCore_ExtGetTotalActiveProtSession(Core()); }
  int32_t GetTotalActivePasvSessions() override { return TorvaneCore_ExtGetTotalActivePasvSession(Core()); }
  void DumpSessions(const char* path, bool full) override { TorvaneCore_DumpSessions(Core(), path, full ? 1 : 0); }

 private:
  KXNcNetCore* Core() const { return core_.get(); }
  // The library takes a load limit of 16 bits; a larger one means no limit
  // below the largest it takes.
  static uint16_t LoadLimit(uint32_t limit) { return limit > 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(limit); }

  OwnedOverlayCore core_;
};

}  // namespace

std::unique_ptr<ClientCore> NewClientCore() {
  OwnedOverlayCore core(TorvaneCore_NewCore());
  if (!core) return nullptr;
  return std::make_unique<NetCoreClient>(std::move(core));
}
