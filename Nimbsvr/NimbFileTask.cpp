#include "Nimbsvr/NimbFileTask.h"

#include <cstring>

void InitNimbFileTask(NimbFileTask& task, int32_t index, bool ipv6) {
  task.in_use = 0;
  task.ipv6 = ipv6 ? 1 : 0;
  task.work_slot_token = 0;
  task.work_slot = -1;
  task.own_index = index;
  task.size = 0;
  std::memset(task.display_name, 0, sizeof task.display_name);
}
