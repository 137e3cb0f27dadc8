// The core's three read-only views for the hosts' diagnostics: the session
// dump, the thread line and the running parameters. They read the state
// without slot locks while the threads run, so one line may mix instants.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "TorvaneCore/CorePasvChannel.h"
#include "TorvaneCore/CorePeerEntry.h"
#include "TorvaneCore/CorePortChannel.h"
#include "TorvaneCore/KXNcNetCore.h"
#include "TorvaneCore/core_diagnostics.h"
#include "base/file_helpers.h"

namespace {

// Each line is formatted with these limits before it is written.
constexpr size_t kDumpHeadLimit = 1000;
constexpr size_t kDumpLineLimit = 1980;

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// The address of a session as the dump shows it: dotted IPv4 or eight hex
// groups, the last part replaced by "*" unless `full`.
void FormatSessionAddress(const CoreSlotAddress& address, bool ipv6, bool full, char* out, size_t size) {
  if (!ipv6) {
    const uint32_t a = address.Ipv4();
    if (full)
      std::snprintf(out, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    else
      std::snprintf(out, size, "%u.%u.%u.*", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF);
    return;
  }
  uint8_t bytes[16];
  address.Load(bytes);
  size_t used = 0;
  out[0] = '\0';
  for (int group = 0; group < 8 && used < size; ++group) {
    const char* separator = group == 0 ? "" : ":";
    int written = (group == 7 && !full)
                      ? std::snprintf(out + used, size - used, "%s*", separator)
                      : std::snprintf(out + used, size - used, "%s%x", separator,
                                      (bytes[2 * group] << 8) | bytes[2 * group + 1]);
    if (written < 0) return;
    used += static_cast<size_t>(written);
  }
}

template <typename Slot>
void WriteSessionLine(FILE* file, const char* kind, int index, const Slot& slot, int64_t last_time, bool full) {
  char address[64];
  FormatSessionAddress(slot.address, slot.ipv6.load(std::memory_order_relaxed) != 0, full, address, sizeof address);
  const bool login_ok = AppLoginOk(slot.app_basic);
  const bool logged_in = slot.state.load(std::memory_order_relaxed) == 2;
  char line[2000];
  std::snprintf(line, kDumpLineLimit, "Torvane %s session [%d] , ip=%s , last transfer time=%" PRId64 " login=%s ses=%s\n",
                kind, index, address, last_time, login_ok ? "Yes" : "No", logged_in ? "OK" : "WAIT");
  std::fputs(line, file);
}

}  // namespace

void KXNcNetCore::DumpSessions(const char* path, bool full) { DumpCoreSessions(*this, path, full); }

void DumpCoreSessions(CoreEngine& engine, const char* path, bool full) {
  if (!engine.IsRunning() || engine.PasvChannels() == nullptr || path == nullptr) return;
  if (std::strlen(path) >= kCoreDumpPathLimit) return;
  std::unique_ptr<FILE, FileCloser> file(OpenFileUtf8(path, "a+t"));
  if (!file) return;
  const CoreConfig& config = engine.Config();
  char line[2000];
  std::snprintf(line, kDumpHeadLimit,
                "\n=========================Dump torvane core session, time=%" PRId64
                " =============================\n",
                engine.Env().Seconds());
  std::fputs(line, file.get());

  int peer_count = 0;
  if (engine.Peers() != nullptr) {
    // The table's entries change under this lock; no slot lock is taken.
    KX_LockGuard hold(engine.RunState().peer_lock);
    for (int i = 0; i < config.MaxPeerNum; ++i) peer_count += engine.Peers()[i].used != 0 ? 1 : 0;
  }
  std::snprintf(line, kDumpHeadLimit, "Peer count, total %d active peers , errors:%" PRId64 "\n", peer_count,
                static_cast<int64_t>(engine.RunState().peer_already_connected.load(std::memory_order_relaxed)));
  std::fputs(line, file.get());

  for (int i = 0; i < config.PasvSlotCount(); ++i) {
    const CorePasvChannel& slot = engine.PasvChannels()[i];
    if (slot.used.load(std::memory_order_relaxed) == 0) continue;
    WriteSessionLine(file.get(), "pasv", i, slot, slot.last_activity.load(std::memory_order_relaxed), full);
  }
  for (int i = 0; engine.PortChannels() != nullptr && i < config.MaxPortChannel; ++i) {
    const CorePortChannel& slot = engine.PortChannels()[i];
    if (slot.used.load(std::memory_order_relaxed) == 0) continue;
    WriteSessionLine(file.get(), "port", i, slot, slot.last_keep_alive_answer.load(std::memory_order_relaxed), full);
  }
  std::snprintf(line, kDumpLineLimit,
                "=======================End of torvane core dump , max pasv=%d , max port=%d "
                "====================\n\n",
                config.PasvSlotCount(), config.MaxPortChannel);
  std::fputs(line, file.get());
}

void KXNcNetCore::GetThreadsDebugInfo(char* out) const {
  if (out == nullptr) return;
  std::snprintf(out, kCoreThreadsLineSize, "x");
  if (!IsRunning() || contexts_[kCoreCommandThread].running.load(std::memory_order_relaxed) == 0) return;
  auto tick = [this](int i) { return contexts_[i].last_tick.load(std::memory_order_relaxed); };
  auto code = [this](int i) { return contexts_[i].state_code.load(std::memory_order_relaxed); };
  std::snprintf(out, kCoreThreadsLineSize,
                "Tick and Code , ipv4:%u:%u core_io:%u:%u subio:%u:%u session_start:%u:%u, daemon:%u:%u , "
                "jfile:%u:%u\n",
                tick(kCoreReadIpv4Thread), code(kCoreReadIpv4Thread), tick(kCoreCommandThread),
                code(kCoreCommandThread), tick(kCoreSubDataThread), code(kCoreSubDataThread),
                tick(kCoreBroadcastThread), code(kCoreBroadcastThread), tick(kCoreDaemonThread),
                code(kCoreDaemonThread), tick(kCoreJfileThread), code(kCoreJfileThread));
}

bool KXNcNetCore::TryGetRunningParameters(uint16_t* bound_port, int32_t* protocol, int32_t* active_nodes,
                                          int32_t* max_port_channel, int32_t* accept_peer_type,
                                          int32_t* private_mode, int32_t* pasv_sessions, int32_t* always_zero,
                                          uint64_t* total_download, uint64_t* total_upload, uint64_t* fourth_total,
                                          uint64_t* second_total, int64_t* port_connections,
                                          int64_t* pasv_connections) {
  if (!IsRunning()) return false;
  const CoreConfig& config = Config();
  CoreRunState& run = RunState();
  auto put = [](auto* target, auto value) {
    if (target != nullptr) *target = static_cast<std::remove_pointer_t<decltype(target)>>(value);
  };
  put(bound_port, bound_port_);
  put(protocol, config.NetProtocol == 6 ? 6 : 4);
  put(active_nodes, GetActiveNodeNum());
  put(max_port_channel, config.MaxPortChannel);
  put(accept_peer_type, config.AcceptPeerType);
  put(private_mode, PrivateMode() ? 1 : 0);
  put(pasv_sessions, GetTotalActivePasvSession());
  put(always_zero, 0);
  put(total_download, run.total_download.load(std::memory_order_relaxed));
  put(total_upload, run.total_upload.load(std::memory_order_relaxed));
  put(fourth_total, run.fourth_total.load(std::memory_order_relaxed));
  put(second_total, run.second_total.load(std::memory_order_relaxed));
  put(port_connections, run.port_connections.load(std::memory_order_relaxed));
  put(pasv_connections, run.pasv_connections.load(std::memory_order_relaxed));
  return true;
}
