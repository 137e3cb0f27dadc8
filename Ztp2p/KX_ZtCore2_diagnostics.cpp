// The three texts that let a host look into a running transfer core: the
// state dump, one channel's dump and the task report.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Ztp2p/KX_ZtCore2.h"

namespace ztp2p {

namespace {

// Appends `line` to the text already in `out`, which has room for `room`
// more bytes with the terminating zero; what does not fit is left off.
void AppendText(char* out, size_t room, const char* line) {
  if (room == 0) return;
  const size_t used = std::strlen(out);
  const size_t length = std::min(std::strlen(line), room - 1);
  std::memcpy(out + used, line, length);
  out[used + length] = '\0';
}

struct HalfFigures {
  uint32_t closed;
  uint32_t delay;
  uint32_t window;
  int32_t step;
  int32_t kind;
  int32_t status;
};

HalfFigures FiguresOf(const ZtChannelHalf& half) {
  return {half.closedMark.Load(), half.resendTimeout, half.packetWindow, half.step,
          static_cast<int32_t>(half.transferKind), half.status.Load()};
}

}  // namespace

void KX_ZtCore2::DumpState(char* out) const {
  if (out == nullptr) return;
  out[0] = '\0';
  if (taskState.active == 0 || netState.active == 0) return;
  std::snprintf(out, kZtStateDumpMinBytes,
                "Dump 6: %" PRId64 " : %" PRId64 "\nDump 7: %d : %d\nDump 8: %" PRId64 ":%s \n",
                net.receivedBytes.load(std::memory_order_relaxed), net.sentBytes.load(std::memory_order_relaxed),
                static_cast<int>(speeds.downloadSpeed.Load()), static_cast<int>(speeds.uploadSpeed.Load()),
                fileSize, files.IsSeed() ? "Seed" : "Down");
}

void KX_ZtCore2::DumpChannel(uint16_t index, char* out) {
  if (channels_ == nullptr || taskState.active == 0 || netState.active == 0 || index >= channelCount_) return;
  ZtChannel& channel = channels_[index];
  if (channel.inUse.Load() == 0 || channel.state.Load() < kZtStateEstablished) return;
  HalfFigures server{};
  HalfFigures requester{};
  {
    // The halves' figures change under the channel's lock.
    KX_LockGuard hold(channel.lock);
    server = FiguresOf(channel.server);
    requester = FiguresOf(channel.requester);
  }
  char lines[3][kZtChannelDumpBytes / 2];
  int count = 0;
  std::snprintf(lines[count++], sizeof lines[0],
                "\nChannel :%u , active , start dump [pasv:%u port:%u] debugcode=%u:%u\n", index, server.closed,
                requester.closed, netState.debugCode.Load(), taskState.debugCode.Load());
  auto half_line = [&](const char* name, const HalfFigures& f) {
    std::snprintf(lines[count++], sizeof lines[0], "%s: active [%u] , delay=%u,packnum=%u\n Cmd=%d status=%d step=%d\n",
                  name, f.closed, f.delay, f.window, f.step, f.kind, f.status);
  };
  if (server.closed != kZtHalfClosedByRelease) half_line("Pasv", server);
  if (requester.closed != kZtHalfClosedByRelease) half_line("Port", requester);
  char text[kZtChannelDumpBytes] = {};
  for (int i = 0; i < count; ++i) {
    if (out == nullptr)
      std::fputs(lines[i], stderr);
    else
      AppendText(text, sizeof text - std::strlen(text), lines[i]);
  }
  if (out != nullptr) AppendText(out, kZtChannelDumpBytes, text);
}

void ZtTaskSettingReport(const KX_ZtCore2& core, char* out) {
  if (out == nullptr) return;
  const ZtHash3& quick = core.files.QuickHash();
  const ZtHash3& total = core.files.TotalHash();
  std::snprintf(out, kZtTaskReportBytes,
                "Report: task filesize=%" PRId64 "\nSeed mode=%s Net mode=%s\nPathfile=%s\nFile name=%s\n"
                "Quick hash=%" PRIx64 " %" PRIx64 " %" PRIx64 " Total hash=%" PRIx64 " %" PRIx64 " %" PRIx64
                "\nChannel port=%u pasv=%u ext=%u protocol=%d\nCreate socket:%s Upnp:%s\n",
                core.fileSize, core.files.IsSeed() ? "Yes" : "No", core.localNetMode ? "Local" : "Internet",
                core.files.BasePath().c_str(), core.fileName.c_str(), quick.word[0], quick.word[1], quick.word[2],
                total.word[0], total.word[1], total.word[2], core.portCount, core.pasvCount, core.extCount,
                static_cast<int>(core.family), core.ownSocket ? "Yes" : "No", core.upnp ? "Yes" : "No");
}

}  // namespace ztp2p
