#include "Nimbsvr/nimb_status_texts.h"

#include <cstdio>
#include <memory>

#include "Nimbsvr/CmdSession.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/NimbThreadRecord.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "Nimbsvr/nimb_lines.h"
#include "Nimbsvr/nimb_log.h"
#include "Nimbsvr/node_queries.h"
#include "Ztp2p/include/ztp2p.h"
#include "transfer_formats/zt_link.h"
#include "base/byte_order.h"
#include "base/file_helpers.h"
#include "base/text_format.h"
#include "base/time_text.h"
#include "platform/clock.h"
#include "platform/memory_status.h"

namespace {

using ll = long long;
using ull = unsigned long long;
using FileHandle = std::unique_ptr<FILE, int (*)(FILE*)>;

FileHandle OpenForAppend(const std::string& path) {
  if (path.size() >= kStatusPathLimit) return FileHandle(nullptr, &std::fclose);
  return FileHandle(OpenFileUtf8(path.c_str(), "a"), &std::fclose);
}

void WriteThreadLines(FILE* out, const NimbStatusSources& s, uint32_t now) {
  const struct {
    const char* name;
    const NimbThreadRecord* record;
  } threads[] = {{"TorvaneMsg", s.overlay_thread}, {"Daemon", s.daemon_thread}, {"Listen", s.listen_thread},
                 {"Cmd", s.command_thread},        {"Alive", s.alive_thread}};
  for (const auto& t : threads) {
    char step[NimbThreadRecord::kStepChars + 1] = {};
    uint32_t tick = 0;
    if (t.record != nullptr) {
      t.record->ReadStep(step);
      tick = t.record->loop_tick.load();
    }
    std::fprintf(out, "%s thread , last tick=%u , current tick=%u , last cmd=%s\n", t.name, tick, now, step);
  }
}

void WriteSessionLines(FILE* out, const NimbStatusSources& s, int64_t now) {
  for (int32_t i = 0; i < s.sessions->Size(); ++i) {
    const CmdSession& session = s.sessions->Slot(i);
    if (session.in_use.load(std::memory_order_acquire) == 0) continue;
    std::fputs(SessionStateLine(session, now, false).Encode().c_str(), out);
  }
}

void WriteFileLines(FILE* out, const NimbStatusSources& s) {
  const std::shared_ptr<const NimbFileView> view = s.files->View();
  for (int32_t i = 0; i < s.files->Size(); ++i) {
    const ServedFile* file = s.files->FileOf(*view, i);
    if (file == nullptr) continue;
    const NimbFileTask& entry = s.files->Entry(i);
    std::fprintf(out, "Nimb file[%d]: %s , local pathfile=%s total require=%lld , current thread number=%d Seed:%d:%d\n",
                 i, file->name.c_str(), file->path.c_str(), static_cast<ll>(entry.download_requests.load()),
                 entry.work_slot.load(), 0, 0);
  }
}

void WriteWorkSlotLines(FILE* out, const NimbStatusSources& s) {
  for (int32_t i = 0; i < s.slot_count; ++i) {
    ZtWorkSlot& slot = s.slots[i];
    if (slot.alive.load(std::memory_order_relaxed) == 0) continue;
    const ull id = slot.thread_id.load();
    const int32_t task = slot.file_task.load();
    if (task < 0) {
      std::fprintf(out, "Nimb work thread[%d id=%llu]: active , but no task\n", i, id);
      continue;
    }
    std::fprintf(out, "Nimb work thread[%d id=%llu]: active , with vod task=%d ,call user id=%d\n", i, id, task,
                 slot.started_by.load());
    if (!slot.lock.TryLock()) {
      std::fprintf(out, "Failed to lock work thread:%d , nimb num=%d\n", i, task);
      continue;
    }
    if (slot.core) {
      // The figures of the slot's cores together (one per family served).
      uint32_t port = 0, pasv = 0, down = 0, up = 0;
      int64_t uploaded = 0;
      for (ZtCoreHandle* core : {slot.core.get(), slot.other_core.get()}) {
        if (core == nullptr) continue;
        port += TZT2_GetActivePortChannelNum(core);
        pasv += TZT2_GetActivePasvChannelNum(core);
        down += TZT2_GetDownloadSpeed(core);
        up += TZT2_GetUploadSpeed(core);
        uploaded += TZT2_GetUploadBytes(core);
      }
      std::fprintf(out,
                   "Nimb work thread [%d] ,current data session=%d ,down speed=%d,active seed num=%d,up speed=%d,"
                   "finished seed num=%d, pasv session:%u , port session=%u, total upload=%lld\n",
                   i, static_cast<int32_t>(port + pasv), static_cast<int32_t>(down), 0, static_cast<int32_t>(up), 0,
                   pasv, port, static_cast<ll>(uploaded));
    }
    slot.lock.Unlock();
  }
}

std::string LinkOf(const ServedFile& file) {
  char link[ztp2p::kZtLinkBufferBytes];
  const int length = ztp2p::MakeZtlText(file.name.c_str(), file.size, file.reserved, file.quick, file.total, 0, false,
                                        link, sizeof link, true, true);
  return length > 0 ? std::string(link, static_cast<size_t>(length)) : std::string();
}

}  // namespace

NimbSessionStateLine SessionStateLine(const CmdSession& session, int64_t now, bool reply) {
  NimbSessionStateLine line;
  line.reply = reply;
  line.slot = session.slot_index;
  line.connected = session.in_use.load(std::memory_order_acquire) != 0;
  line.user_class = session.user_class;
  line.logged_in = (session.flags & kSessionLoggedIn) != 0;
  line.ipv4 = session.IsIpv6() ? 0 : session.peer.Ipv4();
  line.address_high = LoadLe64(session.peer.address);
  line.address_low = LoadLe64(session.peer.address + 8);
  line.online_seconds = session.connect_time == 0 ? 0 : now - session.connect_time;
  return line;
}

bool WriteSnapshot(const NimbStatusSources& s, const std::string& path, bool details) {
  FileHandle out = OpenForAppend(path);
  if (!out) return false;
  const int64_t now = GetTimeOfDay();
  const uint32_t tick = GetTickCount();
  std::fprintf(out.get(), "\n\n================New snap shot is created , time=%lld======================\n",
               static_cast<ll>(now));
  std::fprintf(out.get(),
               "Max session=%d , current session=%d, max nimb file=%d , max nimb thread=%d , current active "
               "thread=%d , current working thread=%d\n",
               s.values->SessionSlotCount(), s.sessions->current_sessions.load(), s.files->Size(), s.slot_count,
               CountLiveWorkThreads(s.slots, s.slot_count), CountBusyWorkThreads(s.slots, s.slot_count));
  const bool core_diagnostics = NimbLogLevel().load(std::memory_order_relaxed) >= kSnapshotCoreLogLevel;
  if (core_diagnostics && s.core_threads) std::fputs(s.core_threads().c_str(), out.get());
  WriteThreadLines(out.get(), s, tick);
  std::fflush(out.get());
  if (details) {
    WriteSessionLines(out.get(), s, now);
    WriteFileLines(out.get(), s);
  }
  WriteWorkSlotLines(out.get(), s);
  out.reset();
  if (core_diagnostics && s.dump_core_sessions) s.dump_core_sessions(path);
  return true;
}

bool WriteDownloadCounts(const NimbStatusSources& s, const std::string& path, int32_t form) {
  FileHandle out = OpenForAppend(path);
  if (!out) return false;
  char time_text[kTimeTextBytes];
  FormatCurrentTimeText(time_text, sizeof time_text, false, ' ');
  std::fprintf(out.get(), "\n\nNimb and zt download count, time=%s\n", time_text);
  const std::shared_ptr<const NimbFileView> view = s.files->View();
  for (int32_t i = 0; i < s.files->Size(); ++i) {
    const ServedFile* file = s.files->FileOf(*view, i);
    if (file == nullptr) continue;
    const ll requests = static_cast<ll>(s.files->Entry(i).download_requests.load());
    if (requests == 0 && form != 0) continue;
    const char* name = file->name.c_str();
    const ll size = static_cast<ll>(file->size);
    switch (form) {
      case 0:
      case 3:
        std::fprintf(out.get(), "[%d] Filename=%s | Ztlink=%s | Filesize=%lld | download=%lld\n", i, name,
                     LinkOf(*file).c_str(), size, requests);
        break;
      case 1:
        std::fprintf(out.get(), "[%d] Filename=%s | Filesize=%lld | download=%lld\n", i, name, size, requests);
        break;
      case 2:
        std::fprintf(out.get(), "[%d] Filename=%s | Pathfile=%s | Filesize=%lld | download=%lld\n", i, name,
                     file->path.c_str(), size, requests);
        break;
      default:
        std::fprintf(out.get(), "[%d] Filename=%s | download=%lld\n", i, name, requests);
    }
  }
  std::fputs("\n\n", out.get());
  return true;
}

std::string BuildInfoText(const NimbStatusSources& s) {
  const NimbServerValues& v = *s.values;
  const std::string summary = FormatText(
      "Thread min:%d , smart:%d , high:%d , normal seed:%d-%d high seed:%d-%d , torvane online:%d[%d] Upload:%lld",
      v.Zt_DirectStartIfThreadLessThan, v.Zt_SmartActThreadNum, v.Zt_HighStateThreadNum,
      v.Zt_NormalThreadFinishSeedNum, v.Zt_NormalThreadTotalUserNum, v.Zt_HighThreadFinishSeedNum,
      v.Zt_HighThreadTotalUserNum, static_cast<int32_t>(s.pasv_sessions), static_cast<int32_t>(s.pasv_channels),
      static_cast<ll>(s.bytes_sent));
  MemoryStatus memory;
  GetMemoryStatus(&memory);
  char start[kTimeTextBytes] = "!";
  if (s.start_time != 0) FormatTimeLine(s.start_time, start, sizeof start);
  std::string text;
  text += FormatText("200-Service_tye:%d zt core concurent packet num=%u\r\n", v.Service_SupportType,
                     static_cast<uint32_t>(v.Zt_UdpPacketPerTime));
  text += FormatText("200-Phyical memory:%llu:%llu\r\n", static_cast<ull>(memory.physical_free),
                     static_cast<ull>(memory.physical_total));
  text += FormatText("200-Virtual memory:%llu:%llu\r\n", static_cast<ull>(memory.virtual_free),
                     static_cast<ull>(memory.virtual_total));
  text += FormatText("200-Total active nimb thread:%d [working:%d]\r\n", CountLiveWorkThreads(s.slots, s.slot_count),
                     CountBusyWorkThreads(s.slots, s.slot_count));
  text += FormatText("200-Maximum nimb files:%d\r\n", s.files->Size());
  text += FormatText("200-Total login:%lld [Cur=%lld]\r\n", static_cast<ll>(s.accepted_connections),
                     static_cast<ll>(s.sessions->current_sessions.load()));
  text += FormatText("200-Server version:%d.%02d%s\r\n", 1, 50, "X64");
  text += FormatText("200-Start at:%s\r\n", start);
  text += FormatText("200-Total active nimb files:%d\r\n", s.files->CountInUse());
  text += FormatText("200-Total vod cmds:%lld , seed cmds:%lld , torvane cmds:%lld\r\n",
                     static_cast<ll>(s.file_requests), 0LL, static_cast<ll>(s.stzt_requests));
  text += FormatText("200-Port:%u pasv:%u ext:%u extmemory:%d\r\n", v.Zt_PortChannel, v.Zt_PasvChannel,
                     v.Zt_ExtChannel, v.Zt_ExtMemoryMB);
  text += "200 " + summary + "\r\n";
  if (text.size() >= kInfoTextBytes) text.resize(kInfoTextBytes - 1);
  return text;
}
