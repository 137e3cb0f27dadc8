// The overlay core's state and protocol logic, apart from threads and
// sockets: the configuration, the slot arrays, the peer table, the
// broadcast list, the packet pool and the run state; what a received
// datagram does to them; and every call the host makes on sessions, peers
// and lists. It reaches the world only through its CoreEnv. KXNcNetCore runs
// an engine on real sockets and threads; tests run engines on a simulated
// link (TorvaneCore/tests).
//
// The session driver (the command thread's logic) and the probe driver (the
// broadcast thread's) work on an engine from the outside.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "TorvaneCore/CoreAdmissionGuard.h"
#include "settings_readers/CoreConfig.h"
#include "TorvaneCore/CoreEnv.h"
#include "TorvaneCore/CoreRunState.h"
#include "TorvaneCore/KX_StrStack.h"
#include "TorvaneCore/RefusedPeerLog.h"
#include "TorvaneCore/include/TorvaneCoreRecords.h"

struct CoreBroadcastEntry;
struct CoreJfileSubChannel;
struct CorePasvChannel;
struct CorePeerAddr;
struct CorePeerEntry;
struct CorePortChannel;
struct CoreSubDataChannel;
struct PeerLineFields;

inline constexpr size_t kCoreErrorTextSize = 512;
inline constexpr uint32_t kCorePoolSlotSize = 1400;

// What the receiving thread lends the engine with one datagram: its loop
// counter (mixed into new session keys) and where it notes its progress.
struct CoreReceiver {
  uint32_t loop_word = 0;
  std::atomic<uint32_t>* state_code = nullptr;  // may be null
};

class CoreEngine {
 public:
  explicit CoreEngine(CoreEnv& env);
  CoreEngine(const CoreEngine&) = delete;
  CoreEngine& operator=(const CoreEngine&) = delete;
  virtual ~CoreEngine();

  // The engine's part of a start: the configuration read from the INI file,
  // a fresh run state and the arrays. False (ErrorText tells why) when
  // memory runs out.
  bool PrepareRun(const char* ini_path);
  // The start's peer files and broadcast lists, each taken by the selector
  // that the private-mode flag gives; any path may be null.
  void LoadStartLists(const char* peer_file, const char* broadcast_file, const char* peer_file2,
                      const char* broadcast_file2);
  // Builds the arrays and the pool for the current configuration (false,
  // with ErrorText telling which, when memory runs out), and frees them.
  bool AllocChannels();
  void FreeChannels();
  // Counters to 0 and a new node seed; the service-mode flag is taken over.
  void ResetRunState();

  // One datagram as it came from the socket: opened, checked, counted and
  // handled. The buffer is unscrambled in place. False when a check refused
  // it. `to` is the endpoint the sender sent to, when the socket told it.
  bool HandleDatagram(std::span<uint8_t> bytes, const Endpoint& from, const CoreReceiver& receiver,
                      const Endpoint* to = nullptr);

  void SetPrivateModeAndKey(bool on, uint64_t key);
  // True when private mode is off: the name says the opposite, and callers
  // have always relied on the answer as it is.
  bool IsNetPrivate() const;
  bool IsNetPublic() const;
  // Read by the next start.
  void SetServiceMode(bool on) { service_mode_.store(on ? 1 : 0, std::memory_order_relaxed); }
  bool ServiceMode() const { return service_mode_.load(std::memory_order_relaxed) != 0; }

  // The peer files and broadcast lists. Each returns the number of lines
  // taken.
  int LoadPeerFile(const char* path, int selector);
  int LoadPeerFile2(const char* path, int selector);
  int LoadBroadCastList(const char* path, int selector);

  // ---- peer table ----
  // A node that connected in: its entry's index; -1 not running or table
  // full, -2 in service mode, -3 no table.
  int32_t AddPeerByPasvConnectIpv4(uint32_t address, uint16_t port);
  int32_t AddPeerByPasvConnectIpv6(const uint8_t* address16, uint16_t port);
  // The AcceptPeerType filter of peers the core would add; a refused one is
  // logged once with the setting that admits it.
  bool AdmitsPeer(bool ipv6, const uint8_t* address16);
  // Filtered by AcceptPeerType; true when the entry was added or refreshed.
  bool AppendIpv4PeerToList(uint32_t address, uint16_t port, bool server, uint8_t type, int32_t caller_value);
  bool AppendIpv6PeerToList(const uint8_t* address16, uint16_t port, bool server, uint8_t type,
                            int32_t caller_value);
  // One-byte datagrams to the table's entries (mode 1 odd indices, 2 even,
  // else all); the number sent.
  int KeepNatBroad(int mode);

  // ---- broadcast list ----
  // The entry's index, -1 when filtered out or the list is full.
  int32_t AppendBroadCastIp(const uint8_t* start16, bool ipv4, uint16_t address_count);

  // ---- peer exchange for the host ----
  int TryCorePeerBroadCastIpv4(uint32_t address, uint16_t port, uint8_t type, uint8_t hops, uint8_t unused,
                               uint8_t filter, int sessions, bool port_side, int start_index, int skip_index);
  int TryCorePeerBroadCastIpv6(const uint8_t* address16, uint16_t port, uint8_t type, uint8_t hops, uint8_t unused,
                               uint8_t filter, int sessions, bool port_side, int start_index, int skip_index);
  int GetSwapPeerListIpv4(uint32_t* addresses, uint16_t* ports, int count, int start_index, uint8_t filter,
                          uint32_t load_limit, bool include_pasv, bool pasv_only);
  int GetSwapPeerListIpv6(CorePeerAddr* addresses, uint16_t* ports, int count, int start_index, uint8_t filter,
                          uint32_t load_limit, bool include_pasv, bool pasv_only);
  int GetCurrentPeerList(CorePeerAddr* addresses, int count, bool include_service, bool include_pasv,
                         bool include_idle, bool ipv6);
  int GetCurrentPeerListForBroad(CorePeerAddr* addresses, int count);
  int ServiceNode(CorePeerAddr* addresses, uint16_t* ports, int count, bool ipv4);

  // ---- session access for the host ----
  // A session is named by its slot (index, is_port: the port array, else the
  // pasv array), the slot's session id and the session's check word. Every
  // call answers false, null, -1 or 0 while the core is not running.

  // Enters the slot's (re-entrant) lock and keeps it when the slot still
  // holds that session; the caller leaves it with TryUnlockChannelData.
  bool TryLockChannelData(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word);
  void TryUnlockChannelData(int32_t index, uint8_t is_port);
  // Logged in at core level with the host's application login complete.
  bool IsSessionStillActive(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word);
  // True for a slot in range; `in_use` tells whether it holds a session, and
  // only then are the other outputs written. Every output may be null.
  bool TryGetChannelPara(int32_t index, uint8_t is_port, int32_t* remote_index, int32_t* session_id,
                         uint16_t* check_word, uint8_t* in_use);
  // Writes the slot's address (16 bytes), port and family whatever session
  // it holds; true only for this session with application login complete.
  bool TryGetChannelIpPort(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                           uint8_t* address16, uint16_t* port, uint8_t* ipv6);
  bool TryGetChannelUserid(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                           uint64_t* user_id);
  // Session id and check word 0 ask for the slot's stored time, in use or not.
  bool TryGetChannelStartLoginTime(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                                   int64_t* time);
  AppNodeBasicStruct* TryGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id);
  AppNodeBasicStruct* TryDirectGetAppNodeBasicStruct(int32_t index, uint8_t is_port, int32_t* session_id);
  AppNodeAdvanceStruct* TryGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id, uint16_t* check_word);
  AppNodeAdvanceStruct* TryDirectGetAppNodeAdvanceStruct(int32_t port_index, int32_t* session_id,
                                                         uint16_t* check_word);
  // -1 not logged in at core level; 0 logged in and time for the host's
  // login message (ids written); 1 the login message went or login is done.
  int32_t TryGetPortChannelLoginState(int32_t port_index, int32_t* session_id, uint16_t* check_word);
  bool TrySetChannelLoginStatusOK(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word);
  // Queues the session's one reliable packet (1 to 1400 bytes; the low 16
  // bits of `length` count). The login message must be a session's first.
  bool TrySendDataWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                          const uint8_t* data, int32_t length);
  bool TrySendLoginMsgWithAck(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word,
                              const uint8_t* data, int32_t length);
  // Marks the session (any session of the slot for ids 0, 0) to be closed and
  // has the command thread close it now. True for a slot in range.
  bool TryAbortSession(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word);
  int32_t GetActiveNodeNum();
  int32_t GetTotalActivePasvSession();
  int32_t GetTotalActiveProtSession();

  // ---- data and message packets ----
  // True when the datagram went out whole; false for bad arguments, a
  // session that is gone or not ready, or a send that failed.
  bool SendDataByDetail2(const uint8_t* data, uint16_t length, uint8_t is_port, int32_t index, uint16_t check_word,
                         int32_t session_id, int32_t wait_ms);
  bool SendDataByDetail(const uint8_t* data, uint16_t length, uint8_t is_port, int32_t index, int32_t remote_index,
                        uint16_t check_word, int32_t session_id, int32_t wait_ms);
  bool SendMsgByDetail(const uint8_t* data, uint16_t length, uint8_t is_port, int32_t index, int32_t remote_index,
                       uint16_t check_word, int32_t session_id, int32_t wait_ms);
  bool SendDataBySessionNum(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, int32_t wait_ms);
  bool SendMsgBySessionNum(const uint8_t* data, uint16_t length, int32_t index, uint8_t is_port, int32_t wait_ms);
  // A message to every session of one side with application login complete
  // (the extra pasv slots excepted); the number sent.
  int32_t BroadCastMessages(const char* text, uint8_t is_port);

  // ---- Jfile transfers ----
  // Opens a Jfile slot for one byte range [start_offset, end_offset) of
  // `file_name` (UTF-8) over a logged-in session whose host login is done:
  // `is_port` and `index` name the session slot (0: an ordinary pasv slot),
  // `session_id` its session; the sub-channel numbers and the remote index
  // are as the two hosts agreed, and so are the sequence seed, the transfer
  // id and the key words (the receiving end gives the sender's two words in
  // the opposite order). A sending slot reads the file; a receiving slot
  // writes the range into `file_name` with ".jf$" added. The slot's index,
  // or: -1 not running; -2 block size outside 8192..1048576 or no free slot
  // of that kind; -3 no free sub-data channel; -4 a file name with a control
  // byte or a ".." part, a sub-channel number 0 or a range that runs
  // backwards; -5 / -6 port / pasv index out of range; -7 / -8 that slot
  // does not hold this session logged in with the host's login done; -10
  // the session already has a sub-channel with this remote index and local
  // number. `unused` is not read.
  int32_t TryInitJfileSubChannel(const char* file_name, uint8_t is_port, int32_t index, uint8_t local_sub_channel,
                                 int32_t remote_index, uint8_t remote_sub_channel, int32_t session_id,
                                 uint16_t unused, int32_t sequence_seed, uint8_t sending, uint8_t host_byte,
                                 int64_t end_offset, int64_t start_offset, int32_t block_size, int32_t transfer_id,
                                 int32_t speed_limit, uint64_t first_key, uint64_t second_key);
  // -1 for a bad slot or a core not running; else writes the bytes done
  // (may be null) and answers 0 while the transfer runs, 888 when the whole
  // range went through, -2 when it ended otherwise.
  int32_t TryGetJfileSubChannelStatus(int32_t slot, int64_t* bytes_done);
  // Ends the transfer if it still runs and lets the Jfile thread release the
  // slot and its channel. False for a bad slot or a core not running.
  bool TryFreeJfileSubChannel(int32_t slot);

  // Whether the engine takes host calls: set by whatever runs the engine
  // (KXNcNetCore's start sequence once its threads run, a test's simulated
  // node), cleared when it stops.
  bool IsRunning() const { return running_.load(std::memory_order_acquire) != 0; }
  void SetRunning(bool on) { running_.store(on ? 1 : 0, std::memory_order_release); }
  const char* ErrorText() const { return error_text_; }
  const CoreConfig& Config() const { return config_; }
  CoreConfig& Config() { return config_; }
  CoreRunState& RunState() { return run_state_; }
  KX_StrStack& Pool() { return pool_; }
  CoreEnv& Env() { return env_; }
  CoreAdmissionGuard& Admission() { return admission_; }
  // The private-mode flag and the network key, read together.
  bool PrivateMode() const { return config_.private_mode.load(std::memory_order_relaxed) != 0; }
  uint64_t NetworkKey() const { return config_.network_key.load(std::memory_order_relaxed); }

  CorePasvChannel* PasvChannels() { return pasv_.get(); }
  CorePortChannel* PortChannels() { return port_.get(); }
  CoreSubDataChannel* SubDataChannels() { return subdata_.get(); }
  CoreJfileSubChannel* JfileChannels() { return jfile_.get(); }
  CorePeerEntry* Peers() { return peers_.get(); }
  CoreBroadcastEntry* BroadcastList() { return broadcast_.get(); }

 protected:
  void SetErrorText(const char* text);
  void ClearErrorText() { error_text_[0] = '\0'; }

 private:
  int32_t AddPeerByPasvConnect(bool ipv6, const uint8_t* address16, uint16_t port);
  bool AppendPeerToList(bool ipv6, const uint8_t* address16, uint16_t port, bool server, uint8_t type,
                        int32_t caller_value);
  bool AppendPeerFromFile(const PeerLineFields& fields);
  int ReadPeerFile(const char* path, int selector, bool scrambled);
  int AnnouncePeer(bool ipv6, const uint8_t* address16, uint16_t port, uint8_t type, uint8_t hops, uint8_t filter,
                   int sessions, bool port_side, int start_index, int skip_index);
  int SwapPeerList(bool ipv6, CorePeerAddr* addresses, uint16_t* ports, int count, int start_index, uint8_t filter,
                   uint32_t load_limit, bool include_pasv, bool pasv_only);
  bool QueueReliable(int32_t index, uint8_t is_port, int32_t session_id, uint16_t check_word, const uint8_t* data,
                     int32_t length, bool login_message);
  bool SendSessionPacket(uint8_t command, const uint8_t* data, uint16_t length, uint8_t is_port, int32_t index,
                         const int32_t* remote_index, uint16_t check_word, int32_t session_id, int32_t wait_ms);
  template <typename Result, typename Fn>
  Result OnSlot(int32_t index, uint8_t is_port, Result missing, Fn fn);
  bool SubChannelTaken(bool pasv, int32_t index, int32_t remote_index, uint8_t local_sub_channel);
  int32_t FreeJfileSlot(bool sending);
  int32_t FreeSubDataChannel();

  CoreEnv& env_;
  std::atomic<uint8_t> running_{0};
  std::atomic<uint8_t> service_mode_{0};
  char error_text_[kCoreErrorTextSize] = {};
  CoreConfig config_;
  CoreRunState run_state_;
  std::unique_ptr<CorePasvChannel[]> pasv_;
  std::unique_ptr<CorePortChannel[]> port_;
  std::unique_ptr<CoreSubDataChannel[]> subdata_;
  std::unique_ptr<CoreJfileSubChannel[]> jfile_;
  std::unique_ptr<CorePeerEntry[]> peers_;
  std::unique_ptr<CoreBroadcastEntry[]> broadcast_;
  KX_StrStack pool_;
  CoreAdmissionGuard admission_;
  RefusedPeerLog refused_peers_;
};
