// The serving node's command lines: the input is what one client sends on
// its connection, handled by the protocol against a prepared session (its
// first byte picks a guest, a logged-in guest or an administrator) over a
// table of served files, with every reply swallowed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "Nimbsvr/CmdSession.h"
#include "Nimbsvr/NimbCmdProtocol.h"
#include "settings_readers/NimbConfig.h"
#include "Nimbsvr/NimbFileTable.h"
#include "Nimbsvr/ZtWorkSlot.h"
#include "served_list/nimb_list_file.h"
#include "transfer_formats/zt_link.h"

namespace {

constexpr int32_t kSlots = 2;
constexpr int64_t kNow = 1800000000;

std::string ServedLine(const char* name, int64_t size, uint64_t n) {
  char link[ztp2p::kZtLinkBufferBytes];
  const ztp2p::ZtHash3 quick{{n, 2, 3}}, total{{4, 5, n}};
  ztp2p::MakeZtlText(name, size, 0, quick, total, 0, false, link, sizeof link, true, true);
  NimbListLine line;
  line.size = size;
  line.path = std::string("D:\\files\\") + name;
  line.link = link;
  return line.Encode();
}

struct Node {
  Node() {
    config.accounts.admin_name = "$admin";
    config.accounts.admin_pass = "pass";
    config.accounts.admin_enabled = true;
    config.accounts.guest_name = "anonymous";
    config.accounts.guest_pass = "90817263";
    config.server.Zt_CmdServicePort = 28;
    config.server.Zt_CmdMaxOnlineTime = 300;
    config.server.Zt_MaxStartTask = kSlots;
    sessions.Allocate(2);
    files.Allocate(8, false);
    const int fd = memfd_create("nimb8", 0);
    const std::string list = "\n" + ServedLine("a.bin", 5000000, 1) + ServedLine("b.bin", 5000000, 2) +
                             ServedLine("c.bin", 4194304, 3);
    if (write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) __builtin_trap();
    list_path = "/proc/self/fd/" + std::to_string(fd);
    files.LoadNimbList(list_path.c_str(), kNow);
    for (int32_t i = 0; i < kSlots; ++i) InitZtWorkSlot(slots[i], i);
    NimbCmdEnvironment env;
    env.now = [] { return kNow; };
    env.tick = [] { return 1000u; };
    env.send = [](CmdSession&, std::string_view) { return true; };
    env.post = [](uint32_t, uint32_t) { return true; };
    env.memory_for_task = [] { return true; };
    env.low_memory_guard = [] { return true; };
    // The administration verbs change the node's values (put back before
    // each input); their reports go to a folder that does not exist.
    env.admin.values = &config.server;
    env.admin.program_folder = "/nonexistent-nimb-fuzz/";
    env.admin.reload_list = [this] { return files.LoadNimbList(list_path.c_str(), kNow); };
    env.admin.reload_walls = [] {};
    env.admin.set_priority = [](NimbPriorityThread, bool) { return false; };
    env.admin.broadcast = [](const std::string& text) { return static_cast<int32_t>(text.size() % 3); };
    env.admin.sources = [this] {
      NimbStatusSources sources;
      sources.values = &config.server;
      sources.sessions = &sessions;
      sources.files = &files;
      sources.slots = slots;
      sources.slot_count = kSlots;
      return sources;
    };
    pristine = config.server;
    protocol = std::make_unique<NimbCmdProtocol>(config, sessions, files, slots, kSlots, std::move(env));
  }

  NimbConfig config;
  NimbServerValues pristine;
  std::string list_path;
  CmdSessionTable sessions;
  NimbFileTable files;
  ZtWorkSlot slots[kSlots];
  std::unique_ptr<NimbCmdProtocol> protocol;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Node node;
  if (size == 0) return 0;
  node.config.server = node.pristine;
  node.files.LoadNimbList(node.list_path.c_str(), kNow);  // files a DNUM took off come back
  node.protocol->RefreshFiles();
  CmdSession& s = node.sessions.Slot(0);
  InitSessionSlot(s, 0);
  s.state = kSessionReading;
  s.connect_time = s.latest_line_time = kNow - 10;
  s.flags = kSessionLoginKeyOk;
  switch (data[0] % 3) {
    case 1:
      s.flags |= kSessionLoggedIn;
      break;
    case 2:
      s.flags |= kSessionLoggedIn;
      s.user_class = kUserAdministrator;
      break;
  }
  ++data;
  --size;
  // The bytes arrive in reads of at most the buffer's room, as the command
  // thread receives them.
  while (size > 0 && s.state == kSessionReading) {
    const size_t room = kSessionLineBytes - 1 - static_cast<size_t>(s.line_length);
    const size_t n = size < room ? size : room;
    std::memcpy(s.line + s.line_length, data, n);
    s.line_length = static_cast<int16_t>(s.line_length + n);
    data += n;
    size -= n;
    node.protocol->TakeLines(s);
    if (s.state == kSessionWaitWork) node.protocol->CheckWaiting(s);
    if (static_cast<size_t>(s.line_length) >= kSessionLineBytes) __builtin_trap();
  }
  node.protocol->CheckTimeouts(s, true);
  return 0;
}
