// The serving node: its configuration, sockets, tables and threads, and the
// start and stop sequences that the service frame runs.
//
// Start order: the configuration and the log, the command and alive sockets
// (both families; a family that cannot bind is logged and left out, both
// failing ends the start), the tables, the IP walls, then the daemon,
// command, alive and listen threads, the overlay core with its message
// thread last. Stop runs the overlay side first, then the daemon, which
// stops the other threads, then closes the sockets and frees the tables.
// Stop is safe after a partial start and when called twice.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Nimbsvr/AliveThread.h"
#include "Nimbsvr/CmdSession.h"
#include "Nimbsvr/CoreMsgThread.h"
#include "Nimbsvr/DaemonThread.h"
#include "Nimbsvr/KX_HtmlAdv.h"
#include "Nimbsvr/KX_SubSite.h"
#include "Nimbsvr/ListenThread.h"
#include "Nimbsvr/MainCmdThread.h"
#include "Nimbsvr/NimbCmdProtocol.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/NimbIpGuard.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/ZtWorkThread.h"
#include "TorvaneCore/include/torvane_core_owned.h"
#include "base/JQUpnp.h"
#include "base/OwnedSocket.h"
#include "base/ServiceFrame.h"
#include "base/server_instance_lock.h"


// The receive buffer of the alive sockets.
inline constexpr int kAliveReceiveBuffer = 196608;
// The buffer the overlay core writes its start error into.
inline constexpr size_t kCoreErrorBytes = 256;
// The buffer the overlay core writes its threads' line into.
inline constexpr size_t kCoreThreadsTextBytes = 1000;

class NimbServer : public ServiceProgram {
 public:
  NimbServer();
  ~NimbServer() override;
  NimbServer(const NimbServer&) = delete;
  NimbServer& operator=(const NimbServer&) = delete;

  // ServiceProgram.
  const ServiceProgramTexts& Texts() const override;
  std::span<const SampleFile> SampleFiles() const override;
  // A core settings file made by this run gets the network kind that fits
  // the machine's addresses; the console and the log say which.
  void SamplesWritten(const std::string& home, const std::vector<std::string>& names) override;
  bool Start(const std::string& home, char* error, size_t error_size) override {
    return NimbServiceStart(home, error, error_size);
  }
  void Stop() override { NimbServiceStop(); }
  void DumpThreadStates(char* out, size_t size) const override;

  // True when the node runs; on failure one line in `error`.
  bool NimbServiceStart(const std::string& home, char* error, size_t error_size);
  void NimbServiceStop();
  // Reads the configuration, opens the log, the sockets and the tables. True
  // when at least one command and one alive socket are open and the tables
  // were allocated. `home_` must be set.
  bool InitServerParameters();

  const NimbConfig& Config() const { return config_; }
  CmdSessionTable& Sessions() { return sessions_; }
  NimbIpGuard& IpGuard() { return ip_guard_; }
  const ListenThread& Listener() const { return listen_thread_; }
  const MainCmdThread& CommandThread() const { return command_thread_; }
  bool CoreRunning() const { return core_running_.load(std::memory_order_acquire); }
  bool CommandSocketOpen(bool ipv6) const { return (ipv6 ? command_ipv6_ : command_ipv4_).valid(); }
  // The two random start values that the alive service and "GKEY" use.
  uint64_t StartValue(int index) const { return start_values_[index]; }
  int32_t WorkSlotCount() const { return work_slot_count_; }
  ZtWorkSlot& WorkSlot(int32_t index) { return work_slots_[index]; }
  int32_t FileTaskCount() const { return files_.Size(); }
  NimbFileTable& Files() { return files_; }
  const NimbCmdProtocol* Protocol() const { return protocol_.get(); }
  KX_SubSite& SubSites() { return sub_sites_; }
  KX_HtmlAdv& Adverts() { return adverts_; }
  // Overlay transfer requests waiting for the command thread.
  PeerTransferQueue& PeerRequests() { return peer_requests_; }
  // Reloads the served-file list; the number of files added.
  int32_t ReloadNimbList();
  // The status block's name (set before the start; tests use their own).
  void SetStatusBlockName(const std::string& name) { status_block_name_ = name; }
  // The figures the daemon publishes in the status block.
  NimbStatusFigures StatusFigures() const;

 private:
  void ReadConfiguration();
  void OpenLog();
  void TellSettingsWarnings();
  void PrepareAccounts();
  bool OpenCommandSockets();
  bool OpenAliveSockets();
  bool OpenBothFamilies(OwnedSocket& ipv4, OwnedSocket& ipv6, bool alive);
  OwnedSocket OpenCommandSocket(bool ipv6);
  OwnedSocket OpenAliveSocket(bool ipv6);
  void MapGatewayPort(JQUpnp& upnp, bool alive);
  bool AllocateTables();
  void PrepareWorkThreads();
  NimbCmdEnvironment CommandEnvironment();
  NimbAdminEnvironment AdminEnvironment();
  NimbStatusSources StatusSources();
  bool SetPriority(NimbPriorityThread thread, bool raise);
  bool StartThreads(char* error, size_t error_size);
  bool StartCore(char* error, size_t error_size);
  void StopCore();
  // Sends an answer to the overlay peer of a queued transfer request, as
  // the session's acknowledged packet or else a plain one.
  void AnswerPeer(const PeerTransferRequest& request, std::string_view line);
  void CloseSockets();
  void FreeTables();

  std::string home_;
  NimbConfig config_;
  std::string new_admin_password_;  // made by this start, told once
  std::string network_kind_note_;   // the first run's choice, logged once
  std::vector<std::string> settings_warnings_;      // told once the log is open
  std::vector<std::string> command_bind_problems_;  // why each command socket failed
  uint64_t start_values_[2] = {};
  OwnedSocket command_ipv4_;
  OwnedSocket command_ipv6_;
  OwnedSocket alive_ipv4_;
  OwnedSocket alive_ipv6_;
  JQUpnp upnp_command_;
  JQUpnp upnp_alive_;
  CmdSessionTable sessions_;
  std::unique_ptr<ZtWorkSlot[]> work_slots_;
  std::unique_ptr<ZtWorkThread[]> work_threads_;
  int32_t work_slot_count_ = 0;
  WorkThreadEnvironment work_environment_;
  NimbFileTable files_;
  std::unique_ptr<NimbCmdProtocol> protocol_;
  NimbIpGuard ip_guard_;
  KX_SubSite sub_sites_;
  KX_HtmlAdv adverts_;
  PeerTransferQueue peer_requests_;
  MainCmdThread command_thread_;
  ListenThread listen_thread_;
  AliveThread alive_thread_;
  DaemonThread daemon_thread_;
  CoreMsgThread core_msg_thread_;
  OwnedOverlayCore core_;
  // Guards core_ for the threads that answer overlay peers (command and
  // work threads) against the stop sequence, which takes it to free the core.
  std::mutex peer_answer_lock_;
  std::atomic<bool> core_exists_{false};
  std::atomic<bool> core_running_{false};
  std::string status_block_name_ = kNimbStatusBlockName;
  // Held from the start to the end of the stop: one node per status block.
  ServerInstanceLock instance_lock_;
  // Keeps the core from being stopped while the command thread broadcasts
  // through it; taken by the stop and the command thread.
  KX_Lock core_use_lock_;
};
