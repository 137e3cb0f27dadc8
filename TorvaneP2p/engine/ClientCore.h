// What the client's engine asks of its overlay core: the calls on sessions,
// packets and peers that the message thread, the commands and the start and
// stop make. The client holds its core only through this interface; the
// one implementation over the core library is in core_adapter.h, and tests
// implement it with a table of sessions.
//
// A session is named by its slot: the index, the side (is_port 1 for a
// session this node opened, 0 for one it accepted), the slot's session id
// and the session's check word. Calls on a stopped core answer false, null
// or 0. Every call may come from any thread.
#pragma once

#include <cstdint>

#include "TorvaneCore/include/CorePacketInfo.h"
#include "TorvaneCore/include/CorePeerAddr.h"
#include "TorvaneCore/include/TorvaneCoreRecords.h"
#include "TorvaneP2p/data/peer_cache.h"

class ClientCore : public CorePeerAccess {
 public:
  ~ClientCore() override = default;

  // ---- life (window thread) ----
  virtual void SetPrivateModeAndKey(bool on, uint64_t key) = 0;
  virtual void SetMsgThreadId(uint32_t thread_id) = 0;
  // Starts sockets and threads with the settings file and the four lists
  // (any may be null). False with a text in `error` (`error_size` bytes).
  virtual bool Start(const char* program_folder, const char* ini_path, const char* static_peer_file,
                     const char* static_broadcast_file, const char* user_peer_file, const char* auto_broadcast_file,
                     char* error, size_t error_size) = 0;
  virtual void Stop() = 0;

  // ---- notifications ----
  virtual uint32_t GetSingleMsgCode() = 0;
  virtual uint32_t GetAllChangeMsgCode() = 0;
  virtual uint32_t GetBroadMsgCode() = 0;
  virtual int32_t GetMaxPortChannelNum() = 0;
  virtual int32_t GetMaxPasvTotalChannelNum() = 0;
  virtual uint16_t GetCoreDefaultPort() = 0;
  // The UDP port the running core is bound to.
  virtual uint16_t GetBoundPort() = 0;
  // Moves the oldest packet of the pool into `buffer` (capacity in
  // `*length`, payload size out). False when none waits or it does not fit.
  virtual bool TryGetNewPacket(uint8_t* buffer, uint16_t* length, CorePacketInfo* info) = 0;

  // ---- sessions ----
  virtual int32_t GetActiveNodeNum() = 0;
  virtual bool IsSessionStillActive(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) = 0;
  virtual bool TryGetChannelPara(int32_t index, uint8_t is_port, int32_t* remote_index, int32_t* session_id,
                                 uint16_t* check_word, uint8_t* in_use) = 0;
  // The remote address (16 bytes; IPv4 in the core's host-order form), port
  // and family; true only while the ids match and the application login
  // is done.
  virtual bool TryGetChannelIpPort(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                   uint8_t* address16, uint16_t* port, uint8_t* ipv6) = 0;
  virtual bool TryLockChannelData(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) = 0;
  virtual void TryUnlockChannelData(int32_t index, uint8_t is_port) = 0;
  // The blocks of a session logged in at core level ("direct"), or only of
  // one whose application login is done.
  virtual AppNodeBasicStruct* TryDirectGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id) = 0;
  virtual AppNodeAdvanceStruct* TryDirectGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                                 uint16_t* check_word) = 0;
  virtual AppNodeBasicStruct* TryGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id) = 0;
  virtual AppNodeAdvanceStruct* TryGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                           uint16_t* check_word) = 0;
  virtual bool TryAbortSession(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word) = 0;
  // The user id the node gave at its login; true only while the ids of a
  // port session match and its application login is done.
  virtual bool TryGetChannelUserid(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                   uint64_t* user_id) = 0;

  // ---- sending ----
  virtual bool TrySendLoginMsgWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                      const uint8_t* data, int32_t length) = 0;
  virtual bool TrySendDataWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                  const uint8_t* data, int32_t length) = 0;
  virtual bool SendDataByDetail(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port,
                                uint16_t check_word, int32_t session_id, int32_t remote_index, int32_t wait_ms) = 0;
  virtual bool SendDataByDetail2(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port,
                                 uint16_t check_word, int32_t session_id, int32_t wait_ms) = 0;
  virtual bool SendMsgByDetail(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port,
                               uint16_t check_word, int32_t session_id, int32_t remote_index, int32_t wait_ms) = 0;
  virtual bool SendDataBySessionNum(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port,
                                    int32_t wait_ms) = 0;

  // ---- Jfile sub-channels: one file range sent or received on a session ----
  // The sub-channel's slot, or a negative code (the core's own codes).
  virtual int32_t TryInitJfileSubChannel(const char* file_name, uint8_t is_port, int32_t index,
                                         uint8_t local_sub_channel, int32_t remote_index, uint8_t remote_sub_channel,
                                         int32_t session_id, int32_t sequence_seed, uint8_t sending,
                                         int64_t end_offset, int64_t start_offset, int32_t block_size,
                                         int32_t transfer_id, int32_t speed_limit, uint64_t first_key,
                                         uint64_t second_key) = 0;
  // 0 while the transfer runs, 888 when the whole range went through,
  // anything else when it ended otherwise; the bytes done (may be null).
  virtual int32_t TryGetJfileSubChannelStatus(int32_t slot, int64_t* bytes_done) = 0;
  virtual bool TryFreeJfileSubChannel(int32_t slot) = 0;

  // ---- peers ----
  virtual void AddPeerByPasvConnectIpv4(uint32_t address, uint16_t port) = 0;
  virtual void AddPeerByPasvConnectIpv6(const uint8_t* address16, uint16_t port) = 0;
  virtual int TryCorePeerBroadCastIpv4(uint32_t address, uint16_t port, uint8_t type, uint8_t hops, uint8_t filter,
                                       int sessions, bool port_side, int start_index, int skip_index) = 0;
  virtual int TryCorePeerBroadCastIpv6(const uint8_t* address16, uint16_t port, uint8_t type, uint8_t hops,
                                       uint8_t filter, int sessions, bool port_side, int start_index,
                                       int skip_index) = 0;
  // Addresses of logged-in port sessions (IPv4 in host byte order), round
  // robin from `start_index`.
  virtual int GetSwapPeerListIpv4(uint32_t* addresses, uint16_t* ports, int count, int start_index, uint8_t filter,
                                  uint32_t load_limit, bool include_pasv) = 0;
  virtual int GetSwapPeerListIpv6(CorePeerAddr* addresses, uint16_t* ports, int count, int start_index,
                                  uint8_t filter, uint32_t load_limit, bool include_pasv) = 0;
  // A probe range; true when added or already held.
  virtual bool AppendBroadCastIp(const CorePeerAddr& start, bool ipv4, uint16_t count) = 0;

  // ---- upkeep and diagnostics (window thread) ----
  // Sends the NAT keep-alive to the odd (mode 1) or even (mode 2) entries
  // of the peer table; the number sent, -1 without a core.
  virtual int32_t KeepNatBroad(int32_t mode) = 0;
  // The local and the mapped address of the last start (IPv4 in host byte
  // order) and their ports; all 0 before the first start.
  virtual void GetLocalIpv4(uint32_t* local, uint32_t* mapped, uint16_t* bound_port, uint16_t* mapped_port) = 0;
  virtual void GetLocalIpv6(uint8_t* local16, uint8_t* mapped16, uint16_t* bound_port, uint16_t* mapped_port) = 0;
  virtual int32_t GetTotalActivePortSessions() = 0;
  virtual int32_t GetTotalActivePasvSessions() = 0;
  // Appends a dump of the sessions to the file at `path`.
  virtual void DumpSessions(const char* path, bool full) = 0;
};
