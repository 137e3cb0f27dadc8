#include "Nimbsvr/NimbFileTask.h"

void InitNimbFileTask(NimbFileTask& task, int32_t index, bool ipv6) {
  task.live.store(nullptr, std::memory_order_release);
  task.ipv6 = ipv6 ? 1 : 0;
  task.work_slot_token = 0;
  task.work_slot = -1;
  task.own_index = index;
  task.load_time = 0;
  task.hand_out_time = 0;
  task.bytes_received = 0;
  task.bytes_sent = 0;
  task.download_requests = 0;
}
