// A test program that plays the administration tool's part with the
// serving node's status block, from a process of its own:
//   nimb_status_tool <block name> read    prints the block's words as
//                                         "name=value" lines
//   nimb_status_tool <block name> reload  writes the reload command word
// Exit codes: 0 done, 1 the block did not open, 2 no view, 3 bad arguments.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/Jq_WinMapFile.h"
#include "base/NimbStatusBlock.h"

namespace {

struct Word {
  const char* name;
  int64_t NimbStatusBlock::*field;
};

constexpr Word kWords[] = {
    {"version", &NimbStatusBlock::version},
    {"build_64bit", &NimbStatusBlock::build_64bit},
    {"start_time", &NimbStatusBlock::start_time},
    {"sessions", &NimbStatusBlock::sessions},
    {"file_table_size", &NimbStatusBlock::file_table_size},
    {"work_slots", &NimbStatusBlock::work_slots},
    {"open_sessions", &NimbStatusBlock::open_sessions},
    {"accepted_connections", &NimbStatusBlock::accepted_connections},
    {"active_threads", &NimbStatusBlock::active_threads},
    {"files_in_use", &NimbStatusBlock::files_in_use},
    {"subsites_in_use", &NimbStatusBlock::subsites_in_use},
    {"subsite_probes", &NimbStatusBlock::subsite_probes},
    {"free_physical", &NimbStatusBlock::free_physical},
    {"command", &NimbStatusBlock::command},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 3;
  const bool reload = std::strcmp(argv[2], "reload") == 0;
  if (!reload && std::strcmp(argv[2], "read") != 0) return 3;
  Jq_WinMapFile block;
  block.SetName(argv[1]);
  block.SetCreateMode(false);
  block.SetAccess(reload ? Jq_WinMapFile::kFileMapWrite : Jq_WinMapFile::kFileMapRead);
  // The whole block: a smaller one does not map.
  block.SetViewRange(0, 0, kNimbStatusBlockBytes);
  if (!block.Open()) return 1;
  auto* status = static_cast<NimbStatusBlock*>(block.GetView());
  if (status == nullptr) return 2;
  if (reload) {
    NimbStatusStore(status->command, kNimbCommandReloadList);
    return 0;
  }
  for (const Word& w : kWords) std::printf("%s=%" PRId64 "\n", w.name, NimbStatusLoad(status->*w.field));
  return 0;
}
