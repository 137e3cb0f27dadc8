// One transfer core: it moves one file (the task) between this node and its
// peers over its own UDP socket. It owns the channel records, the peer
// table, the file manager and two threads (the net thread, which owns the
// socket, and the task thread, which drives the blocks). The host sets the
// task and the parameters, starts the core, feeds it seeds, reads its
// figures and stops it; a finished download then takes its final name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/OwnedSocket.h"
#include "Ztp2p/KX_ZtDirFile.h"
#include "Ztp2p/KX_ZtIpAddr.h"
#include "Ztp2p/ZtChannel.h"
#include "Ztp2p/ZtNetThread.h"
#include "Ztp2p/ZtTaskContext.h"
#include "Ztp2p/ZtThreadState.h"
#include "Ztp2p/zt_thread_wait.h"
#include "transfer_formats/zt_types.h"
#include "platform/compat.h"
#include "platform/threads.h"

class JQUpnp;

namespace ztp2p {

// The two byte counters a host owns and may share between its cores: the
// net thread adds received payload bytes to the first and sent ones to the
// second, atomically.
struct ZtGlobalCounters {
  int64_t received;
  int64_t sent;
};
static_assert(sizeof(ZtGlobalCounters) == 16);
static_assert(offsetof(ZtGlobalCounters, received) == 0 && offsetof(ZtGlobalCounters, sent) == 8);

// The task as a host hands it over.
struct ZtTaskPara {
  const char* fileName;  // UTF-8, no folder
  const char* folder;    // UTF-8, ending in its separator
  ZtHash3 totalHash;
  ZtHash3 quickHash;
  void* reserved1;
  int64_t fileSize;  // at least 1
  void* reserved2;
  uint8_t seed;
};
static_assert(offsetof(ZtTaskPara, fileName) == 0 && offsetof(ZtTaskPara, folder) == 8 &&
              offsetof(ZtTaskPara, totalHash) == 16 && offsetof(ZtTaskPara, quickHash) == 40 &&
              offsetof(ZtTaskPara, reserved1) == 64 && offsetof(ZtTaskPara, fileSize) == 72 &&
              offsetof(ZtTaskPara, reserved2) == 80 && offsetof(ZtTaskPara, seed) == 88);
static_assert(sizeof(ZtTaskPara) == 96);

// StartCore status values.
enum ZtStartStatus : int32_t {
  kZtStartBegun = 1,
  kZtStartTaskChecked = 2,
  kZtStartMembersReady = 3,
  kZtStartThreads = 98,
  kZtStartRunning = 100,
  kZtStartNoTask = -2,
  kZtStartNoSocket = -3,
  kZtStartNoPeerTable = -11,
  kZtStartNoFiles = -12,
  kZtStartNoTaskThread = -98,
  kZtStartNoNetThread = -99,
  kZtStartNoChannels = -101,
};

inline constexpr size_t kZtStateDumpMinBytes = 128;
inline constexpr size_t kZtChannelDumpBytes = 330;
inline constexpr size_t kZtTaskReportBytes = 1024;

// A thread procedure of the core; it runs until its state's stop flag is set.
using ZtThreadProc = int (*)(ZtThreadState* state);

class KX_ZtCore2 {
 public:
  KX_ZtCore2();
  virtual ~KX_ZtCore2();
  KX_ZtCore2(const KX_ZtCore2&) = delete;
  KX_ZtCore2& operator=(const KX_ZtCore2&) = delete;

  bool SetTaskByPara(const ZtTaskPara& para);
  bool SetTaskByUrl(const char* link, const char* folder, bool seed);
  // Playing while downloading: the block a player reads next (ignored past
  // the last block) and the block order (1: stream order from that block),
  // both under the block manager's lock, which the task thread reads them
  // under.
  bool SetStreamPosition(uint32_t index) {
    files.BlockMgr().SetPosition(index);
    return true;
  }
  uint8_t SetStreamMode(uint8_t mode) { return files.BlockMgr().SetOrderMode(mode); }
  // In the exported order; values outside what a setter takes leave the
  // field unchanged. Ignored while the task thread runs.
  void SetParaForSocket(uint16_t base_port, int32_t receive_buffer, int32_t send_buffer,
                        int32_t idle_timeout, int32_t resend_limit, int32_t handshake_timeout,
                        uint32_t window_low, uint32_t window_high, uint8_t ipv6, uint8_t unused,
                        uint8_t single_transfer, uint8_t own_socket, uint8_t upnp, uint8_t local_net,
                        uint8_t udp_transfer);
  void SetParaForChannel(uint16_t port_count, uint16_t pasv_count, uint16_t ext_count,
                         uint16_t cache_mb, uint16_t window_slots, uint16_t parallel);
  // Null sets the all-zero key. False while either thread runs.
  bool SetTransferKey(const uint8_t* key32);
  void MakeUniqueId();
  void ResetRunState();
  void ClampParameters();
  bool CreateUdpSocket();
  void MapUpnpPort();
  bool StartCore(int32_t* status);
  void StopCore();
  void InitChannel(uint16_t index);

  // Run the net thread's and the task thread's work on the calling thread
  // (ZtNetThread, ZtTaskThread).
  void RunNetThread(ZtThreadState& state);
  void RunTaskThread(ZtThreadState& state);
  // The task thread's procedure; null runs ZtTaskThread. Tests put a
  // stand-in there to drive the channels themselves.
  void SetTaskThreadProc(ZtThreadProc proc) { taskThreadProc_ = proc; }

  // ---- diagnostics ----
  // The state dump into `out` (at least kZtStateDumpMinBytes): empty unless
  // both threads are active.
  void DumpState(char* out) const;
  // Appends the dump of one established channel to `out` (room for
  // kZtChannelDumpBytes more), or writes its lines to the debug output
  // (stderr) when `out` is null. Nothing for a channel not in that state.
  void DumpChannel(uint16_t index, char* out);

  uint16_t ChannelCount() const { return channelCount_; }
  ZtChannel* Channels() { return channels_.get(); }
  // A thread runs while its active flag is set; its started flag stays set
  // after it has ended, until the next start.
  bool TaskThreadRunning() const { return taskState.active != 0; }
  bool EitherThreadRunning() const { return TaskThreadRunning() || netState.active != 0; }

  // Fields, as the exports and the threads use them.
  uint8_t debug = 0;
  uint8_t autoRename = 0;
  uint8_t downloadFinished = 0;
  uint8_t finishedAndRenamed = 0;
  std::atomic<uint32_t> badBlocks{0};
  uint32_t compressionMode = 0;
  uint32_t speedInterval = 1000;  // ms
  // On this platform a window is reached through its thread's message queue:
  // the notify window is that thread's id.
  uint32_t notifyWindow = 0;
  uint32_t notifyMessage = 0;
  // How long the start waits for a thread to begin (it fails after that)
  // and the stop for the threads to end (logged after that; it waits on).
  uint32_t threadDeadlineMs = kZtThreadDeadlineMs;
  const uint16_t wakeKey;
  uint64_t nodeId[2] = {0, 0};
  std::atomic<int64_t> compressionSaving{0};
  OwnedSocket socket;
  ZtThreadState netState;
  ZtThreadState taskState;
  uint8_t udpTransferMode = 1;
  // 0 turns off UDP segmentation offload on send and receive offload on
  // receive (as the environment variable TORVANE_ZT_UDP_OFFLOAD=0 does for
  // every core); either stays off where the kernel refuses it.
  uint8_t udpOffload = 1;
  uint8_t singleTransferMode = 0;
  uint8_t localNetMode = 0;
  uint8_t ownSocket = 1;
  uint8_t upnp = 1;
  uint16_t portCount = 12;
  uint16_t pasvCount = 10;
  uint16_t extCount = 3;
  uint16_t cacheSize = 0;  // MB
  uint16_t baseUdpPort;
  uint16_t parallelNumber = 8;
  uint16_t windowSlots = 18;
  uint16_t boundPort = 0;
  uint32_t windowLow = 200;
  uint32_t windowHigh = 800;
  uint32_t family = 4;
  int32_t handshakeTimeout = 40;
  int32_t idleTimeout = 48;
  int32_t resendLimitSetting = 40;
  int32_t receiveBufferSize = 786432;
  int32_t sendBufferSize = 786432;
  ZtRelaxed<int64_t> dataRestartTime{35};  // seconds; the task thread reads it as it runs
  int64_t attribute1 = -1;
  int64_t attribute2 = 0;
  int64_t attribute3 = 0;
  uint8_t outsideAddress[16] = {};  // IPv4 host order in bytes 0..3, or the IPv6 bytes
  uint8_t seed = 0;
  ZtHash3 quickHash{};
  ZtHash3 totalHash{};
  uint8_t transferKey[32] = {};
  int64_t fileSize = 0;
  std::string fileName;
  std::string linkText;
  std::string taskPath;  // folder followed by the file name
  KX_ZtDirFile files;
  KX_ZtIpAddr peers;
  // Shared with the net thread while it runs: the limits and exclusion that
  // take effect at once, the byte counters and the connection counts.
  ZtNetShared net;
  ZtSpeedFigures speeds;

 private:
  void SetTask(const std::string& name, const std::string& folder, int64_t size,
               const ZtHash3& quick, const ZtHash3& total, bool seed_task);
  ZtNetSettings NetSettings() const;
  ZtTaskSettings TaskSettings() const;
  void CloseSocket();
  void FreeChannels();
  bool StartThreads(int32_t* status);
  static bool StartThread(PlatformThread& thread, std::atomic<bool>& ended, std::function<void()> body);
  bool WaitUntilRunning(const ZtThreadState& state, const std::atomic<bool>& ended, const char* name) const;
  void WaitForThreadsToEnd();
  void RenameFinishedDownload();

  std::unique_ptr<ZtChannel[]> channels_;
  uint16_t channelCount_ = 0;
  std::unique_ptr<JQUpnp> upnpMapping_;
  PlatformThread taskThread_;
  PlatformThread netThread_;
  // Set by each thread as its procedure returns; cleared by the start.
  std::atomic<bool> taskThreadEnded_{true};
  std::atomic<bool> netThreadEnded_{true};
  ZtThreadProc taskThreadProc_ = nullptr;
  bool socketLayerStarted_ = false;
};

// The task report of `core` into `out` (kZtTaskReportBytes, at most 1023
// characters and the NUL).
void ZtTaskSettingReport(const KX_ZtCore2& core, char* out);

}  // namespace ztp2p
