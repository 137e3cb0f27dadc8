#include "TorvaneP2p/engine/core_adapter.h"

#include <cstring>
#include <new>

#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_messages.h"

namespace {

class NetCoreClient final : public ClientCore {
 public:
  explicit NetCoreClient(std::unique_ptr<KXNcNetCore> core) : core_(std::move(core)) {}
  ~NetCoreClient() override { core_->Stop(); }

  void SetPrivateModeAndKey(bool on, uint64_t key) override { core_->SetPrivateModeAndKey(on, key); }
  void SetMsgThreadId(uint32_t thread_id) override { core_->SetHostThreadId(thread_id); }
  bool Start(const char* /*program_folder*/, const char* ini_path, const char* static_peer_file,
             const char* static_broadcast_file, const char* user_peer_file, const char* auto_broadcast_file,
             char* error, size_t error_size) override {
    char text[kCoreStartErrorSize] = {};
    const bool started =
        core_->Start(ini_path, static_peer_file, static_broadcast_file, user_peer_file, auto_broadcast_file, text);
    if (!started && error != nullptr && error_size > 0) {
      std::strncpy(error, text, error_size - 1);
      error[error_size - 1] = '\0';
    }
    return started;
  }
  void Stop() override { core_->Stop(); }

  uint32_t GetSingleMsgCode() override { return CoreSingleMsg; }
  uint32_t GetAllChangeMsgCode() override { return CoreAllChangeMsg; }
  uint32_t GetBroadMsgCode() override { return CoreBroadMsg; }
  int32_t GetMaxPortChannelNum() override { return core_->IsRunning() ? core_->Config().MaxPortChannel : 0; }
  int32_t GetMaxPasvTotalChannelNum() override {
    return core_->IsRunning() ? core_->Config().PasvSlotCount() : 0;
  }
  uint16_t GetCoreDefaultPort() override { return kCoreDefaultPort; }
  uint16_t GetBoundPort() override { return core_->BoundPort(); }
  bool TryGetNewPacket(uint8_t* buffer, uint16_t* length, CorePacketInfo* info) override {
    uint8_t side[kCorePacketInfoSize];
    if (!core_->Pool().GetPacket(buffer, length, side)) return false;
    std::memcpy(info, side, sizeof side);
    return true;
  }

  bool IsRunning() override { return core_->IsRunning(); }
  int32_t GetActiveNodeNum() override { return core_->GetActiveNodeNum(); }
  bool IsSessionStillActive(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) override {
    return core_->IsSessionStillActive(index, is_port, session_id, check_word);
  }
  bool TryGetChannelPara(int32_t index, uint8_t is_port, int32_t* remote_index, int32_t* session_id,
                         uint16_t* check_word, uint8_t* in_use) override {
    return core_->TryGetChannelPara(index, is_port, remote_index, session_id, check_word, in_use);
  }
  bool TryGetChannelIpPort(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                           uint8_t* address16, uint16_t* port, uint8_t* ipv6) override {
    return core_->TryGetChannelIpPort(index, is_port, session_id, check_word, address16, port, ipv6);
  }
  bool TryGetChannelUserid(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                           uint64_t* user_id) override {
    return core_->TryGetChannelUserid(index, is_port, session_id, check_word, user_id);
  }
  int32_t TryInitJfileSubChannel(const char* file_name, uint8_t is_port, int32_t index, uint8_t local_sub_channel,
                                 int32_t remote_index, uint8_t remote_sub_channel, int32_t session_id,
                                 int32_t sequence_seed, uint8_t sending, int64_t end_offset, int64_t start_offset,
                                 int32_t block_size, int32_t transfer_id, int32_t speed_limit, uint64_t first_key,
                                 uint64_t second_key) override {
    return core_->TryInitJfileSubChannel(file_name, is_port, index, local_sub_channel, remote_index,
                                         remote_sub_channel, session_id, 0, sequence_seed, sending, 0, end_offset,
                                         start_offset, block_size, transfer_id, speed_limit, first_key, second_key);
  }
  int32_t TryGetJfileSubChannelStatus(int32_t slot, int64_t* bytes_done) override {
    return core_->TryGetJfileSubChannelStatus(slot, bytes_done);
  }
  bool TryFreeJfileSubChannel(int32_t slot) override { return core_->TryFreeJfileSubChannel(slot); }
  bool TryLockChannelData(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) override {
    return core_->TryLockChannelData(index, is_port, session_id, check_word);
  }
  void TryUnlockChannelData(int32_t index, uint8_t is_port) override { core_->TryUnlockChannelData(index, is_port); }
  AppNodeBasicStruct* TryDirectGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id) override {
    return core_->TryDirectGetAppNodeBasicStruct(index, is_port, session_id);
  }
  AppNodeAdvanceStruct* TryDirectGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                         uint16_t* check_word) override {
    return core_->TryDirectGetAppNodeAdvanceStruct(port_index, session_id, check_word);
  }
  AppNodeBasicStruct* TryGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id) override {
    return core_->TryGetAppNodeBasicStruct(index, is_port, session_id);
  }
  AppNodeAdvanceStruct* TryGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                   uint16_t* check_word) override {
    return core_->TryGetAppNodeAdvanceStruct(port_index, session_id, check_word);
  }
  bool TryAbortSession(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) override {
    return core_->TryAbortSession(index, is_port, session_id, check_word);
  }

  bool TrySendLoginMsgWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                              const uint8_t* data, int32_t length) override {
    return core_->TrySendLoginMsgWithAck(index, is_port, session_id, check_word, data, length);
  }
  bool TrySendDataWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                          const uint8_t* data, int32_t length) override {
    return core_->TrySendDataWithAck(index, is_port, session_id, check_word, data, length);
  }
  bool SendDataByDetail(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, uint16_t check_word,
                        int32_t session_id, int32_t remote_index, int32_t wait_ms) override {
    return core_->SendDataByDetail(data, length, is_port, index, remote_index, check_word, session_id, wait_ms);
  }
  bool SendDataByDetail2(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, uint16_t check_word,
                         int32_t session_id, int32_t wait_ms) override {
    return core_->SendDataByDetail2(data, length, is_port, index, check_word, session_id, wait_ms);
  }
  bool SendMsgByDetail(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, uint16_t check_word,
                       int32_t session_id, int32_t remote_index, int32_t wait_ms) override {
    return core_->SendMsgByDetail(data, length, is_port, index, remote_index, check_word, session_id, wait_ms);
  }
  bool SendDataBySessionNum(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port,
                            int32_t wait_ms) override {
    return core_->SendDataBySessionNum(data, length, index, is_port, wait_ms);
  }

  void AddPeerByPasvConnectIpv4(uint32_t address, uint16_t port) override {
    core_->AddPeerByPasvConnectIpv4(address, port);
  }
  void AddPeerByPasvConnectIpv6(const uint8_t* address16, uint16_t port) override {
    core_->AddPeerByPasvConnectIpv6(address16, port);
  }
  int TryCorePeerBroadCastIpv4(uint32_t address, uint16_t port, uint8_t type, uint8_t hops, uint8_t filter,
                               int sessions, bool port_side, int start_index, int skip_index) override {
    return core_->TryCorePeerBroadCastIpv4(address, port, type, hops, 0, filter, sessions, port_side, start_index,
                                           skip_index);
  }
  int TryCorePeerBroadCastIpv6(const uint8_t* address16, uint16_t port, uint8_t type, uint8_t hops, uint8_t filter,
                               int sessions, bool port_side, int start_index, int skip_index) override {
    return core_->TryCorePeerBroadCastIpv6(address16, port, type, hops, 0, filter, sessions, port_side, start_index,
                                           skip_index);
  }
  int GetSwapPeerListIpv4(uint32_t* addresses, uint16_t* ports, int count, int start_index, uint8_t filter,
                          uint32_t load_limit, bool include_pasv) override {
    return core_->GetSwapPeerListIpv4(addresses, ports, count, start_index, filter, load_limit, include_pasv, false);
  }
  int GetSwapPeerListIpv6(CorePeerAddr* addresses, uint16_t* ports, int count, int start_index, uint8_t filter,
                          uint32_t load_limit, bool include_pasv) override {
    return core_->GetSwapPeerListIpv6(addresses, ports, count, start_index, filter, load_limit, include_pasv, false);
  }
  bool AppendBroadCastIp(const CorePeerAddr& start, bool ipv4, uint16_t count) override {
    return core_->AppendBroadCastIp(start.bytes, ipv4, count) >= 0;
  }

  int ServiceNode(CorePeerAddr* addresses, uint16_t* ports, int count, bool ipv4) override {
    return core_->ServiceNode(addresses, ports, count, ipv4);
  }
  int GetCurrentPeerListForBroad(CorePeerAddr* addresses, int count) override {
    return core_->GetCurrentPeerListForBroad(addresses, count);
  }
  bool AppendIpv4PeerToList(uint32_t address, uint16_t port, bool server, uint8_t type, int32_t value) override {
    return core_->AppendIpv4PeerToList(address, port, server, type, value);
  }
  bool AppendIpv6PeerToList(const uint8_t* address16, uint16_t port, bool server, uint8_t type,
                            int32_t value) override {
    return core_->AppendIpv6PeerToList(address16, port, server, type, value);
  }

 private:
  std::unique_ptr<KXNcNetCore> core_;
};

}  // namespace

std::unique_ptr<ClientCore> NewClientCore() {
  std::unique_ptr<KXNcNetCore> core(new (std::nothrow) KXNcNetCore());
  if (!core) return nullptr;
  return std::make_unique<NetCoreClient>(std::move(core));
}
