#include "Nimbsvr/ZtWorkThread.h"

#include <algorithm>
#include <new>
#include <string>

#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/nimb_log.h"
#include "Ztp2p/include/ztp2p.h"
#include "transfer_formats/zt_types.h"
#include "base/byte_order.h"
#include "base/file_helpers.h"
#include "platform/paths.h"
#include "platform/clock.h"
#include "platform/thread_messages.h"

namespace {

// The status of a transfer core that started and runs.
constexpr int32_t kCoreStartRunning = 100;

constexpr int32_t kErrorLevel = 1;
constexpr int32_t kExitLevel = 2;
constexpr int32_t kCheckLevel = 3;
constexpr int32_t kFinishLevel = 8;

// The socket values of a seeding core.
constexpr int32_t kCoreBufferBytes = 786432;
constexpr int32_t kIdleTimeout = 48;
constexpr int32_t kResendLimit = 40;
constexpr int32_t kHandshakeTimeout = 40;
constexpr uint32_t kWindowLow = 350;
constexpr uint32_t kWindowHigh = 1000;
// A send limit below this is not taken.
constexpr int32_t kMinSpeedLimit = 65536;

constexpr uint16_t kMaxSpecialPort = 120;
constexpr uint16_t kSpecialPortCut = 100;
constexpr uint16_t kMaxSpecialPasv = 156;
constexpr uint16_t kMinSpecialPasv = 4;
constexpr uint16_t kLowSpecialPasv = 8;
constexpr uint16_t kPasvAbovePort = 3;
constexpr uint16_t kMaxSpecialExt = 18;
constexpr uint16_t kMinSpecialExt = 2;
constexpr int kMaxSpecialChannels = 254;
constexpr uint16_t kCrowdedPasv = 150;
constexpr uint16_t kMaxSpecialMemoryMb = 256;

// The folder of a path with its trailing separator.
std::string FolderOf(const std::string& native_path) {
  const size_t slash = native_path.find_last_of('/');
  return slash == std::string::npos ? std::string("./") : native_path.substr(0, slash + 1);
}

}  // namespace

SpecialChannels ClampSpecialChannels(uint16_t port, uint16_t pasv, uint16_t ext, uint16_t memory_mb,
                                     uint16_t default_memory_mb) {
  SpecialChannels c{port, pasv, ext, memory_mb};
  if (c.port > kMaxSpecialPort) c.port = kSpecialPortCut;
  if (c.pasv > kMaxSpecialPasv) c.pasv = kMaxSpecialPasv;
  if (c.pasv < kMinSpecialPasv) c.pasv = kLowSpecialPasv;
  if (c.port >= c.pasv) c.pasv = static_cast<uint16_t>(c.port + kPasvAbovePort);
  c.ext = std::clamp(c.ext, kMinSpecialExt, kMaxSpecialExt);
  if (c.port + c.pasv + c.ext > kMaxSpecialChannels) {
    c.ext = kMaxSpecialExt;
    c.port = 0;
    c.pasv = kCrowdedPasv;
  }
  if (c.memory_mb > kMaxSpecialMemoryMb) c.memory_mb = default_memory_mb;
  return c;
}

bool ZtWorkThread::Start() {
  Join();
  return thread_.Start(kStackBytes, [this] { Run(); });
}

void ZtWorkThread::Join() {
  if (thread_.Joinable()) thread_.Join();
}

void ZtWorkThread::Run() {
  EnsureMessageQueue();
  {
    KX_LockGuard hold(slot_->lock);
    slot_->thread_id = GetCurrentThreadId();
    slot_->alive.store(1, std::memory_order_release);
  }
  MSG message;
  // The exit request is looked at every second even without a message.
  while (slot_->exit_request.load(std::memory_order_acquire) == 0) {
    if (!WaitMessageFor(kServeCheckMs) || !PeekMessage(&message, true)) continue;
    if (message.message == kWorkThreadExitMsg) break;
    if (message.message == kWorkThreadServeMsg) ServeTask();
  }
  const bool asked = slot_->exit_request.load(std::memory_order_acquire) != 0;
  ResetSlot();
  NimbLog(kExitLevel, "Info: Work thread [%d] exit :%s \n", slot_->slot_number, asked ? "Normal" : "Warning");
  slot_->alive.store(0, std::memory_order_release);
}

void ZtWorkThread::ServeTask() {
  {
    KX_LockGuard hold(slot_->lock);
    slot_->progress = kTaskPreparing;
    slot_->announced_port = 0;
    slot_->core_port = 0;
    slot_->stop_task = 0;
  }
  const int32_t file_task = slot_->file_task.load(std::memory_order_acquire);
  if (file_task < 0 || file_task >= environment_->files->Size()) {
    NimbLog(kErrorLevel, "Error: Zt work thread [%d] found bad task num\n", slot_->slot_number);
    ResetSlot();
    return;
  }
  const std::shared_ptr<const ServedFile> file = CheckServedFile(file_task);
  if (!file) {
    ResetSlot();
    return;
  }
  {
    KX_LockGuard hold(slot_->lock);
    slot_->core.reset(TZT2_CreateP2PCore());
  }
  if (!slot_->core) {
    NimbLog(kCheckLevel, "Warning: Zt work thread [%d] failed to create zt task core [out of memory]\n",
            slot_->slot_number);
    ResetSlot();
    return;
  }
  slot_->speed_sample_time = GetTimeOfDay();
  slot_->sample_bytes = 0;
  const SpecialChannels channels = TakeChannels();
  const bool node_ipv6 = environment_->config->server.Cmd_ip_protocol == 6;
  if (!ConfigureCore(slot_->core.get(), *file, file_task, channels, node_ipv6)) {
    ResetSlot();
    return;
  }
  int32_t status = 0;
  if (!TZT2_TryStartCore(slot_->core.get(), &status) || status != kCoreStartRunning) {
    NimbLog(kErrorLevel, "Error: Zt work thread [%d] with local seed file %s failed ,p2p start failed! [%d]\n",
            slot_->slot_number, file->name.c_str(), status);
    ResetSlot();
    return;
  }
  if (environment_->serve_other_family) StartOtherCore(*file, file_task, channels);
  const uint16_t port = TZT2_GetSocketPortNum(slot_->core.get());
  PeerTransferRequest waiting_peer;
  bool peer_waits = false;
  {
    KX_LockGuard hold(slot_->lock);
    slot_->announced_port = port;
    slot_->core_port = port;
    slot_->progress = kTaskServing;
    slot_->core_running.store(1, std::memory_order_release);
    peer_waits = slot_->reply_pending && slot_->pending_reply.file_task == file_task;
    waiting_peer = slot_->pending_reply;
    slot_->reply_pending = false;
  }
  if (peer_waits && environment_->answer_peer) environment_->answer_peer(waiting_peer, *file, port);
  if (environment_->changed) environment_->changed();
  WhileServing(*file, file_task);
  ResetSlot();
  NimbLog(kFinishLevel, "Info : work thread [%d] success finished the zt task , result=%d ,will continue\n",
          slot_->slot_number, 0);
}

std::shared_ptr<const ServedFile> ZtWorkThread::CheckServedFile(int32_t file_task) {
  NimbFileTable& table = *environment_->files;
  const std::shared_ptr<const NimbFileView> view = table.View();
  std::shared_ptr<const ServedFile> file = table.SharedFileOf(*view, file_task);
  const int32_t number = slot_->slot_number;
  if (!file || file->path.empty()) {
    NimbLog(kCheckLevel, "Warning: Zt work thread [%d] found local seed file %s not exist\n", number,
            file ? file->name.c_str() : "");
    return nullptr;
  }
  const std::string path = ToNativePath(file->path);
  const char* name = file->name.c_str();
  uint64_t length = 0;
  if (!GetFileSizeUtf8(path.c_str(), &length) || length == 0 || length != static_cast<uint64_t>(file->size)) {
    NimbLog(kCheckLevel, "Warning: Zt work thread [%d] found local seed file %s with bad size , may not exist!\n",
            number, name);
    return nullptr;
  }
  ZtHash3 quick{};
  int64_t size = 0;
  if (!TZT2_Get3QuickHashFromFile(path.c_str(), &quick, &size) || !(quick == file->quick)) {
    NimbLog(kCheckLevel, "Warning: Zt work thread [%d] found local seed file %s with bad quickhash\n", number, name);
    return nullptr;
  }
  ZtHash3 total{};
  uint8_t size_matched = 0;
  if (!TZT2_LoadHashListFromFile((path + ztp2p::kZtHashExt).c_str(), file->size, &file->quick, &total,
                                 &size_matched)) {
    NimbLog(kCheckLevel, "Warning: Zt work thread [%d] found local seed file %s without hash file\n", number, name);
    return nullptr;
  }
  if (!(total == file->total)) {
    NimbLog(kCheckLevel, "Warning: Zt work thread [%d] found local seed file %s with bad total hash\n", number, name);
    return nullptr;
  }
  return file;
}

SpecialChannels ZtWorkThread::TakeChannels() {
  const NimbServerValues& v = environment_->config->server;
  SpecialChannels channels{0, v.Zt_PasvChannel, v.Zt_ExtChannel, 0};
  KX_LockGuard hold(slot_->lock);
  const uint16_t* special = slot_->special_channels;
  if (slot_->started_by.load() == kStartedWithChannels && special[0] != 0 && special[1] != 0 && special[2] != 0) {
    channels = ClampSpecialChannels(special[0], special[1], special[2], special[3], v.Zt_ExtMemoryMB);
    NimbLog(kCheckLevel, "Admin info: Zt work thread [%d] will start with special parameters of channel:%u %u %u %u[MB]\n",
            slot_->slot_number, channels.ext, channels.pasv, channels.port, channels.memory_mb);
  }
  for (uint16_t& value : slot_->special_channels) value = 0;
  return channels;
}

bool ZtWorkThread::ConfigureCore(ZtCoreHandle* core, const ServedFile& file, int32_t file_task,
                                 const SpecialChannels& channels, bool ipv6) {
  const NimbConfig& config = *environment_->config;
  const NimbServerValues& v = config.server;
  TZT2_SetChannelNum(core, channels.port, channels.pasv, channels.ext);
  const std::string path = ToNativePath(file.path);
  const std::string folder = FolderOf(path);
  if (!TZT2_SetTaskByPara(core, file.name.c_str(), folder.c_str(), &file.total, &file.quick, nullptr, file.size,
                          nullptr, 1))
    return false;
  TZT2_SetParaForSocket(core, v.Zt_Basicportnum, kCoreBufferBytes, kCoreBufferBytes, kIdleTimeout, kResendLimit,
                        kHandshakeTimeout, kWindowLow, kWindowHigh, 0, 0, 0, 1, 0, 0, 0);
  TZT2_SetNetMode(core, config.core.AcceptPeerType != 0 ? 1 : 0, ipv6 ? 1 : 0);
  NimbFileTask& entry = environment_->files->Entry(file_task);
  TZT2_SetGlobalCountPointer(core, &entry.bytes_received, &entry.bytes_sent);
  if (v.Torvane_PrivateMode) {
    uint8_t key[32];
    for (int i = 0; i < 4; ++i) StoreLe64(key + 8 * i, config.derived.transfer_key[i]);
    TZT2_SetZtTransferKey(core, key);
  }
  if (v.Limit_vod_channelmaxspeed >= kMinSpeedLimit) TZT2_SetP2PLimitSpeed(core, 0, v.Limit_vod_channelmaxspeed);
  if (environment_->memory_ok && !environment_->memory_ok()) {
    NimbLog(kCheckLevel, "Warning: Zt work thread [%d] with local seed file %s failed for no enough memory, start failed!\n",
            slot_->slot_number, file.name.c_str());
    return false;
  }
  TZT2_SetUpdTransferMode(core, v.Zt_UdpPacketPerTime == 0 ? 1 : 0);
  return true;
}

void ZtWorkThread::StartOtherCore(const ServedFile& file, int32_t file_task, const SpecialChannels& channels) {
  const bool ipv6 = environment_->config->server.Cmd_ip_protocol != 6;
  OwnedTransferCore core(TZT2_CreateP2PCore());
  int32_t status = 0;
  if (!core || !ConfigureCore(core.get(), file, file_task, channels, ipv6) ||
      !TZT2_TryStartCore(core.get(), &status) || status != kCoreStartRunning) {
    NimbLog(kErrorLevel, "Warning: Zt work thread [%d] with local seed file %s serves no IPV%d peers: its core did not start [%d]\n",
            slot_->slot_number, file.name.c_str(), ipv6 ? 6 : 4, status);
    if (core) TZT2_TryStopCore(core.get());
    return;
  }
  const uint16_t port = TZT2_GetSocketPortNum(core.get());
  KX_LockGuard hold(slot_->lock);
  slot_->other_core = std::move(core);
  slot_->other_port = port;
}

void ZtWorkThread::WhileServing(const ServedFile& file, int32_t file_task) {
  const NimbFileTask& entry = environment_->files->Entry(file_task);
  ZtCoreHandle* core = slot_->core.get();
  ZtCoreHandle* other = slot_->other_core.get();
  while ((TZT2_IsTaskThreadActive(core) || (other != nullptr && TZT2_IsTaskThreadActive(other))) &&
         slot_->exit_request.load(std::memory_order_acquire) == 0) {
    slot_->WaitForNudge(kServeCheckMs);
    if (slot_->stop_task.exchange(0) != 0) return;
    // A file taken off the table (or its entry given to another file) is
    // no longer served.
    if (entry.live.load(std::memory_order_acquire) != &file) return;
  }
}

void ZtWorkThread::ResetSlot() {
  {
    KX_LockGuard hold(slot_->lock);
    for (uint16_t& value : slot_->special_channels) value = 0;
    for (OwnedTransferCore* core : {&slot_->core, &slot_->other_core}) {
      if (!*core) continue;
      TZT2_TryStopCore(core->get());
      core->reset();
    }
    slot_->other_port = 0;
    slot_->stop_task = 0;
    slot_->core_running.store(0, std::memory_order_release);
    slot_->busy = 0;
    slot_->started_by = kStartedNormally;
    slot_->file_task = -1;
    slot_->progress = kTaskPreparing;
    slot_->announced_port = 0;
    slot_->core_port = 0;
  }
  if (environment_->changed) environment_->changed();
}
