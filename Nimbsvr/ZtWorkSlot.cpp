#include "Nimbsvr/ZtWorkSlot.h"

void InitZtWorkSlot(ZtWorkSlot& slot, int32_t index) {
  KX_LockGuard hold(slot.lock);
  slot.alive = 0;
  slot.busy = 0;
  slot.exit_request = 0;
  slot.core_running = 0;
  slot.started_by = -1;
  slot.file_task = -1;
  slot.slot_number = index;
  slot.task_token = 0;
  slot.thread_id = 0;
}
