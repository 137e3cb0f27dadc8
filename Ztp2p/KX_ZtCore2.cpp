#include "Ztp2p/KX_ZtCore2.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <sched.h>
#include <unistd.h>

#include "Ztp2p/ZtTaskEngine.h"
#include "Ztp2p/ZtTaskThread.h"
#include "Ztp2p/zt_file_checks.h"
#include "transfer_formats/zt_link.h"
#include "base/JQUpnp.h"
#include "base/address_helpers.h"
#include "platform/library_log.h"
#include "base/file_helpers.h"
#include "base/socket_helpers.h"
#include "local_address/zt_local_address.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace ztp2p {

namespace {

constexpr uint16_t kBasePortDefault = 49280;
constexpr uint16_t kBasePortStepPerOctet = 300;
constexpr uint16_t kPortTries = 2000;
constexpr uint32_t kStopPollMs = 20;
constexpr uint32_t kStartPollMs = 20;

// What the setters take.
constexpr uint16_t kSetterMinPort = 1025;
constexpr int32_t kSetterMinBuffer = 131072;
constexpr uint16_t kSetterMinParallel = 5;
constexpr uint16_t kMaxParallel = 12;

// The start brings each parameter into its range: a value below `low`
// becomes `below`, one above `high` becomes `above`.
template <typename T>
struct ClampRule {
  T KX_ZtCore2::*field;
  T low, below, high, above;
};

constexpr ClampRule<uint16_t> kClampRules16[] = {
    {&KX_ZtCore2::windowSlots, 18, 18, 34, 34},
    {&KX_ZtCore2::extCount, 1, 2, 16, 16},
    {&KX_ZtCore2::cacheSize, 0, 0, 512, 512},  // MB
    {&KX_ZtCore2::pasvCount, 0, 0, 512, 512},
    {&KX_ZtCore2::portCount, 0, 0, 256, 256},
    {&KX_ZtCore2::parallelNumber, 2, 7, kMaxParallel, kMaxParallel},
};
constexpr ClampRule<int32_t> kClampRules32[] = {
    {&KX_ZtCore2::handshakeTimeout, 16, 18, 100, 100},  // seconds
    {&KX_ZtCore2::idleTimeout, 28, 36, 120, 120},
    {&KX_ZtCore2::resendLimitSetting, 28, 36, 120, 120},
    {&KX_ZtCore2::receiveBufferSize, 32768, 1048576, 3145728, 1048576},  // bytes
    {&KX_ZtCore2::sendBufferSize, 32768, 786432, 2097152, 786432},
};
constexpr ClampRule<uint32_t> kClampRulesU32[] = {
    {&KX_ZtCore2::windowLow, 100, 100, 400, 400},  // milliseconds
    {&KX_ZtCore2::windowHigh, 400, 400, 1200, 1200},
};

template <typename T, size_t N>
void ApplyClampRules(KX_ZtCore2& core, const ClampRule<T> (&rules)[N]) {
  for (const ClampRule<T>& r : rules) {
    T& value = core.*r.field;
    if (value < r.low)
      value = r.below;
    else if (value > r.high)
      value = r.above;
  }
}

// The rules that are not one field's range.
constexpr uint16_t kMinBasePort = 1024;
constexpr uint16_t kMaxBasePort = 60000;
constexpr uint16_t kLowBasePortBase = 49200;  // a base port below the minimum moves to one of ten ports from here
constexpr uint16_t kLowBasePortStep = 100;
constexpr uint16_t kPortCountForZero = 7, kPasvCountForZero = 11;
constexpr uint16_t kUdpModeParallel = 12;
constexpr uint16_t kSingleModeChannels = 2;

// A setter's value is taken only within its range.
template <typename T>
void TakeWithin(T value, T low, T high, T& field) {
  if (value >= low && value <= high) field = value;
}

uint16_t MakeWakeKey(const void* core) {
  const uint16_t key = static_cast<uint16_t>(GetTickCount() ^ (reinterpret_cast<uintptr_t>(core) >> 4));
  return key == 0 ? 1 : key;
}

uint16_t DefaultBasePort() {
  uint32_t local = 0;
  if (!FindLocalIpv4(&local)) return kBasePortDefault;
  return static_cast<uint16_t>(kBasePortDefault + (local & 0xFF) % 10 * kBasePortStepPerOctet);
}

}  // namespace

KX_ZtCore2::KX_ZtCore2() : wakeKey(MakeWakeKey(this)) {
  socketLayerStarted_ = StartWinsock();
  baseUdpPort = DefaultBasePort();
  netState.core = this;
  taskState.core = this;
}

KX_ZtCore2::~KX_ZtCore2() {
  StopCore();
  upnpMapping_.reset();
  if (socketLayerStarted_) StopWinsock();
}

void KX_ZtCore2::SetTask(const std::string& name, const std::string& folder, int64_t size,
                         const ZtHash3& quick, const ZtHash3& total, bool seed_task) {
  fileName = name;
  seed = seed_task ? 1 : 0;
  fileSize = size;
  quickHash = quick;
  totalHash = total;
  taskPath = folder + name;
  files.SetTask(taskPath, size, quick, total, seed_task);
}

bool KX_ZtCore2::SetTaskByPara(const ZtTaskPara& para) {
  if (para.fileSize < 1 || !para.fileName || !para.folder) return false;
  linkText.clear();
  SetTask(para.fileName, para.folder, para.fileSize, para.quickHash, para.totalHash, para.seed != 0);
  return true;
}

bool KX_ZtCore2::SetTaskByUrl(const char* link, const char* folder, bool seed_task) {
  ZtLinkPara para;
  if (!link || !folder || !SplitZtlText(link, &para)) return false;
  linkText = link;
  SetTask(para.file_name, folder, para.file_size, para.quick_hash, para.total_hash, seed_task);
  return true;
}

void KX_ZtCore2::SetParaForSocket(uint16_t base_port, int32_t receive_buffer, int32_t send_buffer,
                                  int32_t idle_timeout, int32_t resend_limit,
                                  int32_t handshake_timeout, uint32_t window_low,
                                  uint32_t window_high, uint8_t ipv6, uint8_t, uint8_t single_transfer,
                                  uint8_t own_socket, uint8_t upnp_flag, uint8_t local_net,
                                  uint8_t udp_transfer) {
  if (TaskThreadRunning()) return;
  TakeWithin(base_port, kSetterMinPort, kMaxBasePort, baseUdpPort);
  TakeWithin(receive_buffer, kSetterMinBuffer, INT32_MAX, receiveBufferSize);
  TakeWithin(send_buffer, kSetterMinBuffer, INT32_MAX, sendBufferSize);
  idleTimeout = idle_timeout;
  resendLimitSetting = resend_limit;
  handshakeTimeout = handshake_timeout;
  windowLow = window_low;
  windowHigh = window_high;
  family = ipv6 ? 6 : 4;
  singleTransferMode = single_transfer ? 1 : 0;
  ownSocket = own_socket ? 1 : 0;
  upnp = upnp_flag ? 1 : 0;
  localNetMode = local_net ? 1 : 0;
  udpTransferMode = udp_transfer ? 1 : 0;
}

void KX_ZtCore2::SetParaForChannel(uint16_t port_count, uint16_t pasv_count, uint16_t ext_count,
                                   uint16_t cache_mb, uint16_t window_slots, uint16_t parallel) {
  if (TaskThreadRunning()) return;
  portCount = port_count;
  pasvCount = pasv_count;
  extCount = ext_count;
  cacheSize = cache_mb;
  windowSlots = window_slots;
  parallelNumber = std::clamp(parallel, kSetterMinParallel, kMaxParallel);
}

bool KX_ZtCore2::SetTransferKey(const uint8_t* key32) {
  if (EitherThreadRunning()) return false;
  if (key32)
    std::memcpy(transferKey, key32, sizeof(transferKey));
  else
    std::memset(transferKey, 0, sizeof(transferKey));
  return true;
}

void KX_ZtCore2::MakeUniqueId() {
  nodeId[0] = static_cast<uint64_t>(GetTimeOfDay()) ^ (static_cast<uint64_t>(getpid()) << 32);
  nodeId[1] = static_cast<uint64_t>(GetTickCount()) | (static_cast<uint64_t>(GetCurrentThreadId()) << 32);
}

void KX_ZtCore2::CloseSocket() {
  socket.Reset();
}

void KX_ZtCore2::ResetRunState() {
  net.receivedBytes = 0;
  net.sentBytes = 0;
  net.lostPackets = 0;
  net.portConnections = 0;
  net.pasvConnections = 0;
  badBlocks = 0;
  compressionSaving = 0;
  speeds.downloadSpeed = 0;
  speeds.uploadSpeed = 0;
  downloadFinished = 0;
  netState.Reset();
  taskState.Reset();
  // A socket left from an earlier run is ours: close it rather than lose it.
  CloseSocket();
  FreeChannels();
}

void KX_ZtCore2::ClampParameters() {
  if (baseUdpPort < kMinBasePort)
    baseUdpPort = static_cast<uint16_t>(kLowBasePortBase + GetTickCount() % 10 * kLowBasePortStep);
  else if (baseUdpPort > kMaxBasePort)
    baseUdpPort = kMaxBasePort;
  ApplyClampRules(*this, kClampRules16);
  ApplyClampRules(*this, kClampRules32);
  ApplyClampRules(*this, kClampRulesU32);
  if (portCount == 0 && pasvCount == 0) {
    portCount = kPortCountForZero;
    pasvCount = kPasvCountForZero;
  }
  if (udpTransferMode) parallelNumber = kUdpModeParallel;
  if (singleTransferMode) {
    portCount = std::min(portCount, kSingleModeChannels);
    pasvCount = std::min(pasvCount, kSingleModeChannels);
  }
}

bool KX_ZtCore2::CreateUdpSocket() {
  if (TaskThreadRunning()) return false;
  CloseSocket();
  socket.Reset(family == 6 ? CreateSocketV6(false) : CreateSocketV4(false));
  if (!socket.valid()) return false;
  if (sendBufferSize >= 0) SetSendBuffer(socket.get(), sendBufferSize);
  if (receiveBufferSize >= 0) SetRecvBuffer(socket.get(), receiveBufferSize);
  SetNonBlocking(socket.get(), false);
  const uint16_t first = static_cast<uint16_t>(baseUdpPort + fileSize % kPortTries);
  boundPort = static_cast<uint16_t>(first + kPortTries);
  for (uint16_t i = 0; i < kPortTries; ++i) {
    const uint16_t port = static_cast<uint16_t>(first + i);
    if (family == 6 ? BindSocketV6(socket.get(), port) : BindSocketV4(socket.get(), port)) {
      boundPort = port;
      break;
    }
  }
  SetNonBlocking(socket.get(), false);
  if (boundPort == static_cast<uint16_t>(first + kPortTries)) {
    CloseSocket();
    return false;
  }
  if (upnp) MapUpnpPort();
  return true;
}

void KX_ZtCore2::MapUpnpPort() {
  if (TaskThreadRunning()) return;
  upnpMapping_.reset();
  upnpMapping_.reset(new (std::nothrow) JQUpnp());
  if (!upnpMapping_) return;
  char description[32];
  std::snprintf(description, sizeof(description), "ZT2.0 pnp_%u", static_cast<unsigned>(boundPort));
  upnpMapping_->description = description;
  upnpMapping_->protocol = "UDP";
  upnpMapping_->external_port = boundPort;
  upnpMapping_->internal_port = boundPort;
  bool mapped = false;
  if (family == 6) {
    uint8_t local[16];
    // Only a link-local or site-local address sits behind a gateway.
    if (FindLocalIpv6(local) && local[0] == 0xFE && (local[1] & 0x80) != 0) {
      upnpMapping_->internal_client = FormatIpv6(local);
      mapped = upnpMapping_->MapPort();
    }
  } else {
    uint32_t local = 0;
    if (FindLocalIpv4(&local) && ClassifyIpv4(local) < 0) {
      char text[16];
      std::snprintf(text, sizeof(text), "%u.%u.%u.%u", local >> 24, (local >> 16) & 0xFF,
                    (local >> 8) & 0xFF, local & 0xFF);
      upnpMapping_->internal_client = text;
      mapped = upnpMapping_->MapPort();
    }
  }
  if (!mapped) upnpMapping_.reset();
}

void KX_ZtCore2::InitChannel(uint16_t index) {
  channels_[index].Init(index, portCount, pasvCount, static_cast<uint8_t>(family), GetTickCount());
}

void KX_ZtCore2::FreeChannels() {
  if (!channels_) return;
  for (uint16_t i = 0; i < channelCount_; ++i) {
    KX_LockGuard g(channels_[i].lock);
    channels_[i].FreeBuffers();
  }
  channels_.reset();
  channelCount_ = 0;
}

bool KX_ZtCore2::StartCore(int32_t* status) {
  int32_t scratch = 0;
  int32_t& st = status ? *status : scratch;
  st = kZtStartBegun;
  if (TaskThreadRunning() || channels_) StopCore();
  ResetRunState();
  finishedAndRenamed = 0;
  if (files.FileSize() < 1) {
    st = kZtStartNoTask;
    return false;
  }
  st = kZtStartTaskChecked;
  ClampParameters();
  if (ownSocket && !CreateUdpSocket()) {
    st = kZtStartNoSocket;
    return false;
  }
  const uint32_t count = uint32_t{portCount} + pasvCount + extCount;
  channels_.reset(new (std::nothrow) ZtChannel[count]);
  if (!channels_) {
    CloseSocket();
    st = kZtStartNoChannels;
    return false;
  }
  channelCount_ = static_cast<uint16_t>(count);
  for (uint16_t i = 0; i < channelCount_; ++i) InitChannel(i);
  st = kZtStartMembersReady;
  if (!peers.CreateTable(localNetMode != 0)) {
    FreeChannels();
    CloseSocket();
    st = kZtStartNoPeerTable;
    return false;
  }
  files.SetDebugMode(debug != 0);
  if (!files.Start(2u * cacheSize)) {
    peers.Clear();
    FreeChannels();
    CloseSocket();
    st = kZtStartNoFiles;
    return false;
  }
  return StartThreads(&st);
}

bool KX_ZtCore2::StartThreads(int32_t* status) {
  *status = kZtStartThreads;
  ZtThreadProc task = taskThreadProc_ ? taskThreadProc_ : ZtTaskThread;
  if (!StartThread(taskThread_, taskThreadEnded_, [this, task] { task(&taskState); })) {
    *status = kZtStartNoTaskThread;
    StopCore();
    return false;
  }
  if (!StartThread(netThread_, netThreadEnded_, [this] { ZtNetThread(&netState); })) {
    *status = kZtStartNoNetThread;
    StopCore();
    return false;
  }
  sched_yield();
  if (!WaitUntilRunning(taskState, taskThreadEnded_, "task")) {
    *status = kZtStartNoTaskThread;
    StopCore();
    return false;
  }
  if (!WaitUntilRunning(netState, netThreadEnded_, "net")) {
    *status = kZtStartNoNetThread;
    StopCore();
    return false;
  }
  *status = kZtStartRunning;
  return true;
}

bool KX_ZtCore2::StartThread(PlatformThread& thread, std::atomic<bool>& ended, std::function<void()> body) {
  ended = false;
  if (thread.Start(kStack1MB, [&ended, body = std::move(body)] {
        body();
        ended = true;
      }))
    return true;
  ended = true;
  return false;
}

// A thread that has not begun by the deadline, or that ended without
// beginning, fails the start.
bool KX_ZtCore2::WaitUntilRunning(const ZtThreadState& state, const std::atomic<bool>& ended,
                                  const char* name) const {
  auto begun = [&state] { return state.active || state.started; };
  ZtWaitUntil([&] { return begun() || ended; }, threadDeadlineMs, kStartPollMs);
  if (begun()) return true;
  LibraryLog("Error: the transfer core's %s thread did not begin within %u ms; the start fails", name,
             threadDeadlineMs);
  return false;
}

// Nothing the threads use may go before they have ended: past each
// deadline the stop logs what still runs and waits on.
void KX_ZtCore2::WaitForThreadsToEnd() {
  auto post_stop = [this] {
    if (const uint32_t id = taskState.threadId) PostThreadMessage(id, kZtMsgStop, 0, 0);
  };
  auto ended = [this] { return taskThreadEnded_ && netThreadEnded_; };
  auto late = [this](uint64_t waited) {
    const char* which = !taskThreadEnded_ && !netThreadEnded_ ? "task and net threads have"
                        : !taskThreadEnded_                   ? "task thread has"
                                                              : "net thread has";
    LibraryLog("Error: the transfer core's %s not ended %llu ms after the stop (progress: task %u, net %u); "
               "waiting for it",
               which, static_cast<unsigned long long>(waited), taskState.debugCode.Load(), netState.debugCode.Load());
  };
  post_stop();
  const uint64_t waited = ZtWaitForEnd(ended, threadDeadlineMs, kStopPollMs, post_stop, late);
  if (waited != 0)
    LibraryLog("Warning: the transfer core's threads ended %llu ms after the stop",
               static_cast<unsigned long long>(waited));
}

void KX_ZtCore2::StopCore() {
  downloadFinished = (channels_ && !seed && !fileName.empty() && fileSize > 0 &&
                      files.BlockMgr().BlockCount() > 0 && files.BlockMgr().IsAllFinished())
                         ? 1
                         : 0;
  netState.stop = 1;
  taskState.stop = 1;
  WaitForThreadsToEnd();
  taskThread_.Join();
  netThread_.Join();
  sched_yield();
  CloseSocket();
  FreeChannels();
  files.SaveProgress();
  peers.Clear();
  if (upnpMapping_) {
    upnpMapping_->RemovePortMap();
    upnpMapping_.reset();
  }
  RenameFinishedDownload();
}

void KX_ZtCore2::RenameFinishedDownload() {
  if (!downloadFinished) return;
  // Found complete under its final name at the start: nothing to rename.
  if (files.FoundFinishedFile()) {
    finishedAndRenamed = autoRename ? 1 : 0;
    return;
  }
  if (!autoRename) return;
  const std::string data_path = taskPath + kZtTempExt;
  uint64_t length = 0;
  if (!GetFileSizeUtf8(data_path.c_str(), &length) || length != static_cast<uint64_t>(fileSize)) {
    downloadFinished = 0;
    return;
  }
  // Every block was checked against the hash list as it arrived or as the
  // download resumed, but the file on disk is what takes the final name:
  // one whose total hash is not the link's never does. The download then
  // reads as not finished, and its next start checks every block again and
  // fetches the ones that fail.
  if (!FileHasTotalHash(data_path.c_str(), fileSize, totalHash, nullptr)) {
    LibraryLog("Error: the finished download %s does not have the total hash of its link; it keeps its "
               "temporary name",
               data_path.c_str());
    downloadFinished = 0;
    return;
  }
  // The final name is never taken from a file that is already there.
  if (!RenameFileUtf8(data_path.c_str(), taskPath.c_str())) {
    downloadFinished = 0;
    return;
  }
  finishedAndRenamed = 1;
  DeleteFileUtf8((taskPath + kZtProgressExt).c_str());
}

ZtNetSettings KX_ZtCore2::NetSettings() const {
  ZtNetSettings s;
  s.family = static_cast<uint8_t>(family);
  s.localNetMode = localNetMode != 0;
  s.udpTransferMode = udpTransferMode != 0;
  s.parallelNumber = parallelNumber;
  s.windowSlots = windowSlots;
  s.handshakeTimeout = handshakeTimeout;
  s.idleTimeout = idleTimeout;
  s.windowLow = windowLow;
  s.windowHigh = windowHigh;
  s.resendLimitSetting = resendLimitSetting;
  s.wakeKey = wakeKey;
  s.boundPort = boundPort;
  s.portCount = portCount;
  s.pasvCount = pasvCount;
  s.extCount = extCount;
  std::memcpy(s.outsideAddress, outsideAddress, sizeof(s.outsideAddress));
  ZtIdentity& id = s.identity;
  id.SetKey(transferKey);
  std::memcpy(id.quickHash, quickHash.word, sizeof(id.quickHash));
  std::memcpy(id.totalHash, totalHash.word, sizeof(id.totalHash));
  id.fileSize = fileSize;
  id.fileName = fileName;
  id.attribute1 = attribute1;
  id.attribute2 = attribute2;
  id.nodeId[0] = nodeId[0];
  id.nodeId[1] = nodeId[1];
  id.seed = seed != 0;
  return s;
}

ZtTaskSettings KX_ZtCore2::TaskSettings() const {
  ZtTaskSettings s;
  s.ipv6 = family == 6;
  s.portCount = portCount;
  s.pasvCount = pasvCount;
  s.windowSlots = windowSlots;
  s.udpTransferMode = udpTransferMode != 0;
  s.parallelNumber = parallelNumber;
  s.compressionMode = compressionMode;
  s.fileSize = fileSize;
  s.totalHash = totalHash;
  return s;
}

void KX_ZtCore2::RunTaskThread(ZtThreadState& state) {
  // The queue comes first: the stop posts to the thread id once it is known.
  EnsureMessageQueue();
  state.socket = socket.get();
  state.threadId = GetCurrentThreadId();
  state.kernelTime = 0;
  state.userTime = 0;
  ZtSocketTaskEnv env(socket.get(), family == 6 ? 6 : 4, boundPort, wakeKey);
  ZtTaskShared shared;
  shared.channels = channels_.get();
  shared.count = channelCount_;
  shared.files = &files;
  shared.peers = &peers;
  shared.state = &state;
  shared.net = &net;
  shared.badBlocks = &badBlocks;
  shared.compressionSaving = &compressionSaving;
  shared.dataRestartTime = &dataRestartTime;
  ZtTaskEngine engine(env, TaskSettings(), shared);
  ZtRunTaskLoop(engine, state, net);
}

void KX_ZtCore2::RunNetThread(ZtThreadState& state) {
  if (nodeId[0] == 0 && nodeId[1] == 0) MakeUniqueId();
  const ZtNetSettings settings = NetSettings();
  const ZtOffloadMode offload = ZtProbeUdpOffload(socket.get(), udpOffload != 0 && ZtOffloadAllowedByEnvironment());
  ZtSocketNetEnv env(socket.get(), &taskState.threadId, offload.send);
  env.isLocal = [](const Endpoint& a) {
    return a.family == 6 ? IsLocalIpv6(a.Ipv6()) : IsLocalIpv4(a.Ipv4());
  };
  env.onReleaseBlock = [this](uint16_t channel, uint32_t block) {
    files.BlockMgr().ReleaseBlock(block, channel, false);
  };
  env.onReleaseHashLock = [this](uint16_t channel) { files.ReleaseHashLock(channel, false); };
  ZtNetEngine engine(env, settings, net, channels_.get(), channelCount_, peers);
  engine.SetDebugCodeSink(&state.debugCode);
  ZtNetLoopConfig config;
  config.socket = socket.get();
  config.engine = &engine;
  config.state = &state;
  config.shared = &net;
  config.speeds = &speeds;
  config.env = &env;
  config.speedInterval = speedInterval;
  config.notifyWindow = notifyWindow;
  config.notifyMessage = notifyMessage;
  config.coalescedReceive = offload.receive;
  ZtRunNetLoop(config);
}

int ZtNetThread(ZtThreadState* state) {
  if (!state || !state->core) return 0;
  state->core->RunNetThread(*state);
  return 0;
}

}  // namespace ztp2p
